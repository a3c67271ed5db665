// A verified plaintext that holds a NUL byte cannot be handed out as a
// text and is refused; its buffer is wiped before it is released, as on
// every other path.
#include <string>

#include <openssl/evp.h>

#include "alloc_checks.h"
#include "backend_holders.h"
#include "nyrelcrypto.h"

using namespace nytest;

namespace {

// An A256GCM document of |plaintext| under the key SHA-256("pw"), made
// with the backend and the test's own base64url, as a peer may send it.
std::string gcm_document(const std::string &plaintext) {
    unsigned char key[32];
    unsigned int key_len = 0;
    EXPECT_EQ(EVP_Digest("pw", 2, key, &key_len, EVP_sha256(), nullptr), 1);
    const std::string protected_b64 = b64url(R"({"enc":"A256GCM","alg":"dir"})");
    const std::string iv(12, '\x5a');
    std::string ct(plaintext.size() + 16, '\0'), tag(16, '\0');
    ny::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    int n = 0, m = 0, ignored = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key,
                                 reinterpret_cast<const unsigned char *>(iv.data())),
              1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &ignored,
                                reinterpret_cast<const unsigned char *>(protected_b64.data()),
                                static_cast<int>(protected_b64.size())),
              1);
    auto *out = reinterpret_cast<unsigned char *>(&ct[0]);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out, &n,
                                reinterpret_cast<const unsigned char *>(plaintext.data()),
                                static_cast<int>(plaintext.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out + n, &m), 1);
    ct.resize(static_cast<size_t>(n + m));
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, &tag[0]), 1);
    return "{\"protected\":\"" + protected_b64 + "\",\"iv\":\"" + b64url(iv) +
           "\",\"ciphertext\":\"" + b64url(ct) + "\",\"tag\":\"" + b64url(tag) + "\"}";
}

TEST(JweNulSecret, RefusedPlaintextIsWipedBeforeItsRelease) {
    const std::string secret = "a verified plaintext";
    const std::string document = gcm_document(secret + std::string(1, '\0') + secret);
    NoLeakScope no_leak;
    char *aad = nullptr, *plaintext = nullptr;
    SecretScan scan({to_bytes(secret)});
    EXPECT_EQ(ny_jwe_decrypt(NY_JWE_A256GCM, "pw", document.c_str(), &aad, &plaintext),
              NY_JWE_DECRYPT_A256GCM);
    EXPECT_GE(scan.released_count(), 1u);
    EXPECT_EQ(plaintext, nullptr);
    EXPECT_EQ(aad, nullptr);
}

}  // namespace
