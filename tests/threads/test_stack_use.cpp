// How much stack the library's calls take: each runs on a thread of its
// own whose stack was filled before (tests/support/stack_scan.h), and the
// deepest byte it changed is its use, the thread's own record and storage
// at the top included. The background worker runs on a thread of the
// support library, which gives it a small stack (256 KiB in the stand-in),
// and the tests' own threads have as much (test_thread.h); every call here
// must leave three quarters of that free, and the figures are printed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypt_jwe.h"
#include "nyrelcrypto.h"
#include "pbkdf2_challenge.h"
#include "rsa_test_keys.h"
#include "stack_scan.h"
#include "test_support.h"
#include "test_thread.h"

using namespace nytest;

namespace {

constexpr char kFileTag[] = "test_stack_use";
constexpr size_t kMostStackUse = kTestThreadStackBytes / 4;

void release_text(void *text) { slab_cbcontext_free(text, kFileTag, __LINE__); }

// Measures |call| and checks it against the bound; |ok| is what the call
// itself reports, so that a call that failed early is not measured short.
void expect_small(const std::string &name, const std::function<bool()> &call) {
    bool ok = false;
    size_t used = deepest_stack_use([&] { ok = call(); });
    std::printf("stack use: %6zu bytes  %s\n", used, name.c_str());
    EXPECT_TRUE(ok) << name;
    EXPECT_GT(used, 0u) << name << ": no thread";
    EXPECT_LE(used, kMostStackUse) << name;
}

class StackUse : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef NY_STACK_DEPTH_MEANINGLESS
        GTEST_SKIP() << "a sanitizer build: the stack's fill shows nothing";
#endif
    }
};

// The background worker's work, as it runs it: a generation, the encrypted
// write of the key and the release of the thread's backend state, on a
// thread that has not used the backend yet. Then the whole job from the
// caller's side: the start, and the timer service on the same thread until
// the completion callback has run there.
TEST_F(StackUse, BackgroundGenerationAndItsCompletion) {
    TempDir dir;
    const std::string path = dir.file("key.pem");
    const struct {
        int bits;
        const char *passphrase;
    } kJobs[] = {{2048, nullptr}, {2048, "worker passphrase"}, {4096, "worker passphrase"}};
    for (const auto &job : kJobs) {
        expect_small("worker: " + std::to_string(job.bits) + "-bit key" +
                         (job.passphrase != nullptr ? ", encrypted" : ""),
                     [&] {
                         EVP_PKEY *key = ny_gen_rsa_private_key(job.bits);
                         bool ok = key != nullptr &&
                                   ny_write_private_key(path.c_str(), job.passphrase, key) == 0;
                         EVP_PKEY_free(key);
                         OPENSSL_thread_stop();
                         return ok;
                     });
    }
    expect_small("caller: background job and its callback", [&] {
        int result = 1, calls = 0;
        std::pair<int *, int *> out(&result, &calls);
        if (ny_gen_rsa_private_key_async(
                path.c_str(), "job passphrase", 1024,
                [](int rc, void *arg) {
                    auto *o = static_cast<std::pair<int *, int *> *>(arg);
                    *o->first = rc;
                    ++*o->second;
                },
                &out) != 0)
            return false;
        for (int tick = 0; calls == 0 && tick < 60000; ++tick) ctimer_loop_run_once(10);
        return calls == 1 && result == 0;
    });
}

// Every other family of calls at the sizes that take the most: the largest
// JWE document the library gathers on its stack, a 4096-bit key, both
// makers and a whole login.
TEST_F(StackUse, OtherCalls) {
    Pkey key(EVP_RSA_gen(4096));
    ASSERT_NE(key, nullptr);
    const std::string key_pem = private_key_pem(key.get(), "key passphrase");
    const std::string plain_pem = private_key_pem(key.get());
    const std::string cert_pem = self_signed_cert_pem(key.get());
    std::printf("stack use: %6zu bytes  an empty call: the thread's own record and storage\n",
                deepest_stack_use([] {}));
    TempDir dir;
    const std::string key_file = dir.file("key.pem"), data_file = dir.file("data");
    write_file(key_file, key_pem);
    write_file(data_file, std::string(100000, 'd'));
    const std::string text(2000, 't');
    Bytes digest(32, 0x42);

    for (const JweEncryption &e : kJweEncryptions) {
        expect_small(std::string("JWE encrypt and decrypt, ") + e.enc, [&] {
            char *document = nullptr, *aad = nullptr, *plaintext = nullptr;
            bool ok = ny_jwe_encrypt(e.selector, "password", "aad", text.c_str(), &document) == 0 &&
                      ny_jwe_decrypt(e.selector, "password", document, &aad, &plaintext) == 0 &&
                      plaintext != nullptr && text == plaintext;
            release_text(document);
            release_text(aad);
            if (plaintext != nullptr) ny_secret_free(plaintext, std::strlen(plaintext) + 1);
            return ok;
        });
    }
    expect_small("RSA sign, verify, encrypt with a certificate and decrypt", [&] {
        Bytes signature(512);
        unsigned char *sealed = nullptr, *opened = nullptr;
        size_t sealed_len = 0, opened_len = 0;
        bool ok = ny_rsa_sign_sha256_digest(signature.data(), signature.size(), key.get(),
                                            digest.data(), digest.size()) == 0 &&
                  ny_check_signature(EVP_sha256(), digest.data(), 32, signature.data(),
                                     signature.size(), key.get()) == 1 &&
                  ny_rsa_encrypt_with_cert(cert_pem.c_str(), RSA_PKCS1_OAEP_PADDING, digest.data(),
                                           digest.size(), &sealed, &sealed_len) == 0 &&
                  ny_rsa_decrypt(plain_pem.c_str(), RSA_PKCS1_OAEP_PADDING, sealed, sealed_len,
                                 &opened, &opened_len) == 0 &&
                  Bytes(opened, opened + opened_len) == digest;
        release_text(sealed);
        if (opened != nullptr) ny_secret_free(opened, opened_len);
        return ok;
    });
    expect_small("encrypted key file read and checked", [&] {
        EVP_PKEY *read = nullptr;
        bool ok = ny_read_private_key_from_file(key_file.c_str(), "key passphrase", &read) == 0 &&
                  ny_check_private_key(read) == 0;
        EVP_PKEY_free(read);
        return ok;
    });
    expect_small("certificate and request made from an encrypted key file", [&] {
        std::string cert = dir.file("cert.pem"), request = dir.file("request.pem");
        ny_mkcert_context *mkcert = ny_mkcert_context_alloc();
        ny_mkcsr_context *mkcsr = ny_mkcsr_context_alloc();
        bool ok = mkcert != nullptr && mkcsr != nullptr &&
                  ny_mkcert_set_privatekeyfile(mkcert, key_file.c_str(), "key passphrase") == 0 &&
                  ny_mkcert_set_commonname(mkcert, "device.example") == 0 &&
                  ny_mkcert_set_subjectalternativenames(mkcert, "DNS:device.example") == 0 &&
                  ny_mkcert_set_certificatefile(mkcert, cert.c_str()) == 0 &&
                  ny_mkcert_set_durationdays(mkcert, 7) == 0 && ny_mkcert(mkcert) == 0 &&
                  ny_mkcsr_set_privatekeyfile(mkcsr, key_file.c_str(), "key passphrase") == 0 &&
                  ny_mkcsr_set_commonname(mkcsr, "device.example") == 0 &&
                  ny_mkcsr_set_requestfile(mkcsr, request.c_str(), 1) == 0 && ny_mkcsr(mkcsr) == 0;
        ny_mkcert_context_free(&mkcert);
        ny_mkcsr_context_free(&mkcsr);
        return ok;
    });
    expect_small("digests, PBKDF2 and a file's SHA-1", [&] {
        Bytes sha256(32), derived(32), sha1(20, 0);
        return ny_hash_sha256(text.data(), text.size(), sha256.data()) == 0 &&
               ny_hash_pbkdf2_sha256("password", 8, "salt", 4, 1000, derived.data()) == 0 &&
               ny_check_file_hash_sha1(data_file.c_str(), sha1.data(), sha1.size()) == 1;
    });
    expect_small("a login: challenge, the client's response and its check", [&] {
        ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
        if (ctx == nullptr) return false;
        ctx->long_term_iterations = 5;  // the depth does not depend on the counts
        ny_challenge *challenge = ny_challenge_new(ctx);
        if (challenge != nullptr) challenge->iterations = 5;
        char *long_term_salt = nullptr, *salt = nullptr, *hash = nullptr, *response = nullptr;
        uint32_t long_term_count = 0, count = 0;
        char *long_term = ny_challenge_find_long_term_hash(ctx, "login password");
        bool ok = long_term != nullptr &&
                  ny_challenge_get_parameters(ctx, challenge, &long_term_salt, &long_term_count,
                                              &salt, &count) == 0 &&
                  ny_challenge_calculate_response_ex(long_term_salt, long_term_count, salt, count,
                                                     "login password", &hash) == 0 &&
                  cstr_asprintf(&response, "%s$%s", salt, hash) >= 0 &&
                  ny_challenge_find_by_response(ctx, response) == challenge &&
                  ny_challenge_check_response(challenge, long_term, response) == 1;
        for (char *t : {long_term_salt, salt, response}) release_text(t);
        for (char *secret : {long_term, hash})
            if (secret != nullptr) ny_secret_free(secret, std::strlen(secret) + 1);
        ny_challenge_ctx_free(&ctx);
        return ok;
    });
}

}  // namespace
