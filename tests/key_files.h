// Private-key files for the certificate and request makers' tests, written
// with the backend: one RSA key per test program, stored plain and under a
// short and the longest passphrase, an Ed25519 key and a file that holds no
// PEM key.
#ifndef NY_TEST_KEY_FILES_H
#define NY_TEST_KEY_FILES_H

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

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
                                       reinterpret_cast<const unsigned char *>(passphrase),
                                       klen, nullptr, nullptr),
                  1);
        std::fclose(f);
    }
};

}  // namespace nytest

#endif  // NY_TEST_KEY_FILES_H
