// Keys, numbers and certificates for the RSA tests, made with the backend.
#ifndef NY_RSA_TEST_KEYS_H
#define NY_RSA_TEST_KEYS_H

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "backend_holders.h"
#include "nyrelcrypto.h"
#include "test_support.h"

namespace nytest {

using Pkey = ny::Ptr<EVP_PKEY>;
using Bn = ny::Ptr<BIGNUM>;

// One 2048-bit key per test program: generation is slow.
inline EVP_PKEY *shared_key() {
    static Pkey key(ny_gen_rsa_private_key(2048));
    EXPECT_NE(key, nullptr);
    return key.get();
}

inline Bn bn_param(const EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    return Bn(bn);
}

inline Bytes sha256(const Bytes &data) {
    Bytes out(32);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
    return out;
}

inline std::string bio_text(BIO *bio) {
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

// The unencrypted PKCS#8 PEM text of |key|, or of the key encrypted with
// AES-128-CBC under |passphrase|.
inline std::string private_key_pem(EVP_PKEY *key, const char *passphrase = nullptr) {
    BIO *bio = BIO_new(BIO_s_mem());
    const EVP_CIPHER *cipher = passphrase != nullptr ? EVP_aes_128_cbc() : nullptr;
    EXPECT_EQ(
        PEM_write_bio_PKCS8PrivateKey(
            bio, key, cipher, passphrase,
            passphrase != nullptr ? static_cast<int>(strlen(passphrase)) : 0, nullptr, nullptr),
        1);
    std::string pem = bio_text(bio);
    BIO_free(bio);
    return pem;
}

// A self-signed certificate for |key| as PEM text (|md| NULL for keys that
// sign messages whole, such as Ed25519).
inline std::string self_signed_cert_pem(EVP_PKEY *key, const EVP_MD *md = EVP_sha256()) {
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    EXPECT_GT(X509_sign(cert, key, md), 0);
    BIO *bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_X509(bio, cert), 1);
    std::string pem = bio_text(bio);
    BIO_free(bio);
    X509_free(cert);
    return pem;
}

}  // namespace nytest

#endif  // NY_RSA_TEST_KEYS_H
