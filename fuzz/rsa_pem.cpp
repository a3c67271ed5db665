// Encryption with the certificate of any PEM text, and decryption with a
// fixed private key of what it gives; the first byte picks the padding
// (PKCS#1 v1.5 or OAEP). A refusal is a
// documented code with nothing handed out; a certificate of the fixed key
// (as some seeds are) gives a ciphertext of the key's size that the key
// decrypts. Any private-key text, and decryption of any bytes, are the
// slower target rsa_pem_private_key.
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "backend_holders.h"
#include "fuzz_rsa_pem.h"
#include "fuzz_support.h"
#include "nyrelcrypto.h"
#include "x509_holders.h"

namespace {

constexpr char kFileTag[] = "fuzz_rsa_pem";
// A 512-bit key keeps each decryption cheap; the seeds' certificates hold
// its public half or another key's.
constexpr char kPrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBVgIBADANBgkqhkiG9w0BAQEFAASCAUAwggE8AgEAAkEAmDrZJXZ61XkBQ6M1\n"
    "oIx6fugDZxarNcFC+M6oDK9H7rQiNtL7b+iwtoe2SrQF5PjebWwSrnyfre2h4+XD\n"
    "PCd2ZQIDAQABAkEAgpJvcP+4CmS5Hd/e/q+f3jx5trGt9vSm0izH3eF2rJoI0Kn7\n"
    "ZDDfwAYPx1QGqQsLB+v0FuVIVceDkmYzNcaynQIhAMiE2z1FE3xEsZDU0ISGE5Od\n"
    "Ee2mWVypUs24tZOesquzAiEAwlmVIxcP71T/B4nKgNw9XSBIBO46TMpzFV/y1uMz\n"
    "6YcCIQCHAZSPOxv0dlfLeM3v/EngAEga5v6RudtrcWqnupj3qwIgbzTLPXTozU2Z\n"
    "UDrsAKgFBNB/5TJbca02BLkOPx9qiOkCIQDCpgoMLUA4OkIU9gIarGpsrAndRH6N\n"
    "7yHQa7PI0YA0Qw==\n"
    "-----END PRIVATE KEY-----\n";
constexpr size_t kKeyBytes = 512 / 8;

// The fixed key, read once here independently of the library.
const EVP_PKEY *fixed_key() {
    static const ny::Ptr<EVP_PKEY> key = [] {
        ny::Ptr<BIO> bio(BIO_new_mem_buf(kPrivateKey, -1));
        return ny::Ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    }();
    NY_FUZZ_CHECK(key != nullptr);
    return key.get();
}

// Whether the first certificate of |text| holds the fixed key's public half.
bool certifies_fixed_key(const std::string &text) {
    ny::Ptr<BIO> bio(BIO_new_mem_buf(text.c_str(), -1));
    ny::Ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    bool same = cert && X509_check_private_key(cert.get(), fixed_key()) == 1;
    ERR_clear_error();
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    nyfuzz::PemInput input;
    if (!nyfuzz::read_pem_input(data, size, &input)) return 0;
    if (input.sealed_rc != 0) {
        ERR_clear_error();
        return 0;
    }

    unsigned char *opened = nullptr;
    size_t opened_len = 0;
    int rc2 = ny_rsa_decrypt(kPrivateKey, input.padding, input.sealed, input.sealed_len, &opened,
                             &opened_len);
    NY_FUZZ_CHECK(rc2 == 0 || rc2 == -2);
    NY_FUZZ_CHECK((rc2 == 0) == (opened != nullptr));
    if (rc2 == 0) NY_FUZZ_CHECK(opened_len <= kKeyBytes);
    bool came_back = nyfuzz::is_message(opened, opened_len);
    if (came_back) NY_FUZZ_CHECK(input.sealed_len == kKeyBytes);
    // The costly independent reading only when the message did not come back.
    if (!came_back) NY_FUZZ_CHECK(!certifies_fixed_key(input.text));
    slab_cbcontext_free(input.sealed, kFileTag, __LINE__);
    slab_cbcontext_free(opened, kFileTag, __LINE__);
    ERR_clear_error();
    return 0;
}
