// Private-key files for the certificate and request makers' tests, written
// with the backend: one RSA key per test program, stored plain and under a
// short and the longest passphrase, an Ed25519 key and a file that holds no
// PEM key; and the common name of a subject, which both makers write.
#ifndef NY_TEST_KEY_FILES_H
#define NY_TEST_KEY_FILES_H

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "test_support.h"

namespace nytest {

struct KeyFiles {
    static constexpr const char *kPassphrase = "correct horse";
    // The longest passphrase the library takes, and one byte more, which
    // the backend would cut to the first.
    static inline const std::string kLongestPassphrase = std::string(1024, 'L');
    static inline const std::string kTooLongPassphrase = kLongestPassphrase + "L";

    TempDir dir;
    EVP_PKEY *rsa = nullptr;
    std::string plain = dir.file("rsa.pem");
    std::string encrypted = dir.file("rsa-encrypted.pem");
    std::string encrypted_longest = dir.file("rsa-encrypted-longest.pem");
    std::string ed25519 = dir.file("ed25519.pem");
    std::string not_pem = dir.file("not-a-key.pem");
    std::string missing = dir.file("missing.pem");

    KeyFiles() {
        rsa = EVP_RSA_gen(2048);
        EVP_PKEY *ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        if (rsa == nullptr || ed == nullptr) ADD_FAILURE() << "key generation failed";
        write(plain, rsa, nullptr, nullptr);
        write(encrypted, rsa, EVP_aes_256_cbc(), kPassphrase);
        write(encrypted_longest, rsa, EVP_aes_256_cbc(), kLongestPassphrase.c_str());
        write(ed25519, ed, nullptr, nullptr);
        EVP_PKEY_free(ed);
        write_file(not_pem, "this is not a key\n");
    }
    ~KeyFiles() { EVP_PKEY_free(rsa); }

    static void write(const std::string &path, EVP_PKEY *key, const EVP_CIPHER *cipher,
                      const char *passphrase) {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        int klen = passphrase ? static_cast<int>(std::strlen(passphrase)) : 0;
        EXPECT_EQ(PEM_write_PrivateKey(f, key, cipher,
                                       reinterpret_cast<const unsigned char *>(passphrase), klen,
                                       nullptr, nullptr),
                  1);
        std::fclose(f);
    }
};

// The one common name of |name|, or a text that says what is wrong.
inline std::string common_name_of(const X509_NAME *name) {
    if (X509_NAME_entry_count(name) != 1) return "<not one entry>";
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, 0);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) return "<not CN>";
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(ASN1_STRING_length(value)));
}

}  // namespace nytest

#endif  // NY_TEST_KEY_FILES_H
