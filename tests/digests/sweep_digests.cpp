// Every allocation of the digest functions fails once, in each allocator;
// the secrets they handle never stay in released memory.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "alloc_checks.h"
#include "nyrelcrypto.h"

using namespace nytest;

namespace {

// Computes each reference result with OpenSSL directly, before any allocation is made to fail,
// then hands sweep_allocators a lambda that makes one library call. The lambda returns the call's
// own code, or kWrongOutput when the code and the output bytes disagree. Each test ends by
// requiring a non-zero backend count, so a sweep that counted nothing there cannot pass.
const Bytes kPassword = to_bytes("correct horse battery staple");
const Bytes kSalt = to_bytes("NaCl-and-pepper");

TEST(Sweep, HashSha256) {
    Bytes expected(SHA256_DIGEST_LENGTH);
    SHA256(kPassword.data(), kPassword.size(), expected.data());
    SweepRuns runs = sweep_allocators({"ny_hash_sha256",
                                       [&] {
                                           // A new buffer for each call, so bytes from an earlier
                                           // run cannot pass for this run's output.
                                           Bytes digest(32);
                                           int rc = ny_hash_sha256(kPassword.data(),
                                                                   kPassword.size(), digest.data());
                                           return rc == 0 && digest != expected ? kWrongOutput : rc;
                                       },
                                       {NY_HASH_SHA256_NO_CONTEXT, NY_HASH_SHA256_BACKEND},
                                       {kPassword, expected}});
    EXPECT_GT(runs.backend, 0u);
}

TEST(Sweep, HashPbkdf2Sha256) {
    constexpr int kIterations = 3;
    Bytes expected(32);
    // A failed derivation ends the test here, since expected would then be no reference to compare
    // with.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(kPassword.data()),
                                static_cast<int>(kPassword.size()), kSalt.data(),
                                static_cast<int>(kSalt.size()), kIterations, EVP_sha256(), 32,
                                expected.data()),
              1);
    SweepRuns runs = sweep_allocators({"ny_hash_pbkdf2_sha256",
                                       [&] {
                                           Bytes key(32);
                                           int rc = ny_hash_pbkdf2_sha256(
                                               kPassword.data(), static_cast<int>(kPassword.size()),
                                               kSalt.data(), static_cast<int>(kSalt.size()),
                                               kIterations, key.data());
                                           // The key is compared only on success; an error code
                                           // goes back unchanged.
                                           return rc == 0 && key != expected ? kWrongOutput : rc;
                                       },
                                       {-1},
                                       {kPassword, expected}});
    EXPECT_GT(runs.backend, 0u);
}

TEST(Sweep, CheckFileHashSha1) {
    TempDir dir;
    std::string path = dir.file("watched");
    write_file(path, std::string(3000, 'x'));
    Bytes fresh(20);
    // The temporary string lives until the end of this full expression, so its data stays valid
    // while SHA1 reads it.
    SHA1(reinterpret_cast<const unsigned char *>(std::string(3000, 'x').data()), 3000,
         fresh.data());
    SweepRuns runs =
        sweep_allocators({"ny_check_file_hash_sha1",
                          [&] {
                              // Reset to zeros for each call: the stored digest then differs from
                              // the file's, and a result of 1 must come with the fresh one.
                              Bytes digest(20, 0);
                              int rc = ny_check_file_hash_sha1(path.c_str(), digest.data(), 20);
                              if (rc == 1 && digest != fresh) return kWrongOutput;
                              // A negative result must leave the caller's digest as it was, here
                              // twenty zero bytes.
                              if (rc < 0 && digest != Bytes(20, 0)) return kWrongOutput;
                              return rc;
                          },
                          {NY_CHECK_FILE_HASH_NO_CONTEXT, NY_CHECK_FILE_HASH_READ},
                          {},
                          1});
    EXPECT_GT(runs.backend, 0u);
}

}  // namespace
