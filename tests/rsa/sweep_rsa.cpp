// Every allocation of the RSA key calls fails once, in each allocator: each
// reports a documented failure or succeeds with the right result, nothing
// stays allocated, a failed write leaves the earlier file, and passphrases and
// decrypted bytes never stay in released memory.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "alloc_checks.h"
#include "file_faults.h"
#include "rsa_test_keys.h"

using namespace nytest;

namespace {

constexpr char kFileTag[] = "sweep_rsa";
constexpr int kNull = -1;  // a constructor that handed out NULL

// Reading a PEM key makes thousands of backend allocations, nearly all in
// the backend's decoder set-up.
constexpr size_t kDecoderStride = 7;

// The sweeps of the key-file and background calls also hand this text over as the secret to look
// for in released memory, so the text used for encrypting and the text searched for must stay the
// same.
const char kPassphrase[] = "rsa sweep passphrase";
// The text is exactly 32 bytes. A 1024-bit key takes at most 117 bytes under PKCS#1 v1.5 padding
// and fewer under OAEP (86 with SHA-1, 62 with SHA-256), so a longer message must still fit the
// smaller limit.
const std::string kMessage = "a secret for the key, 32 bytes!!";

// One small key for the program: a sweep repeats each call thousands of
// times.
EVP_PKEY *key() {
    // The key is made on the first call and stays with the static, so callers borrow the pointer
    // and must not free it. Results are compared with this one key throughout the program.
    static Pkey k(EVP_RSA_gen(1024));
    EXPECT_NE(k, nullptr);
    return k.get();
}

std::string key_pem() {
    static const std::string pem = private_key_pem(key());
    return pem;
}

std::string cert_pem() {
    static const std::string pem = self_signed_cert_pem(key());
    return pem;
}

// EVP_PKEY_eq gives 0 for different keys and negative values for keys it can't compare, so only 1
// counts as equal. It looks at the public half alone.
bool same_public_key(const EVP_PKEY *a, const EVP_PKEY *b) { return EVP_PKEY_eq(a, b) == 1; }

// Takes over the key a swept call returned and turns it into a sweep result: kNull for no key,
// kWrongOutput for a key that differs from key(), 0 for a match.
int key_result(EVP_PKEY *made, bool want_private) {
    SweepPause pause;  // the checks allocate too
    // Declared after the pause, so it is destroyed first and the key is released while the pause
    // still holds.
    Pkey hold(made);
    if (!hold) return kNull;
    if (!same_public_key(hold.get(), key())) return kWrongOutput;
    // Callers size their buffers by these.
    if (EVP_PKEY_get_bits(hold.get()) != 1024 || EVP_PKEY_get_size(hold.get()) != 128)
        return kWrongOutput;
    // The comparison above says nothing about the private numbers, so a key that should have them
    // gets this check as well.
    if (want_private && ny_check_private_key(hold.get()) != 0) return kWrongOutput;
    return 0;
}

TEST(Sweep, RsaGenerate) {
    // The smallest size the backend makes, so that each run is quick.
    SweepRuns runs = sweep_allocators({"ny_gen_rsa_private_key",
                                       [] {
                                           Pkey k(ny_gen_rsa_private_key(512));
                                           if (!k) return kNull;
                                           // The size in bytes follows from the bits: 512 / 8 =
                                           // 64.
                                           return EVP_PKEY_get_bits(k.get()) == 512 &&
                                                          EVP_PKEY_get_size(k.get()) == 64
                                                      ? 0
                                                      : kWrongOutput;
                                       },
                                       {kNull}});
    // Guards against a sweep that passes because it hardly reached the backend's allocations.
    EXPECT_GT(runs.backend, 10u);
}

const char kEarlier[] = "an earlier key file\n";

// True only if the folder holds this one entry, so both a temporary file left behind and a missing
// key file make it false.
bool only_file_in(const TempDir &dir, const std::string &name) {
    return folder_entries(dir.path()) == std::vector<std::string>{name};
}

// A null passphrase writes the key in plain, any other encrypts it. Each run overwrites an
// existing file, which is how a half-done replacement would show.
void sweep_write(const char *passphrase) {
    TempDir dir;
    std::string path = dir.file("key.pem");
    sweep_allocators({"ny_write_private_key",
                      [&] {
                          // Put back before every run, because a run that succeeds leaves a key
                          // here and the next failure is judged against the earlier text.
                          write_file(path, kEarlier);
                          int rc = ny_write_private_key(path.c_str(), passphrase, key());
                          // A failure leaves the earlier file and nothing beside it.
                          if (rc != 0)
                              return read_file(path) == kEarlier && only_file_in(dir, "key.pem")
                                         ? rc
                                         : kWrongOutput;
                          // A successful write must leave a file that only its owner can read and
                          // write. The mask 0777 drops the file-type bits that st_mode also
                          // carries, so a regular file's 0100600 compares as 0600.
                          struct stat st = {};
                          return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600 &&
                                         only_file_in(dir, "key.pem")
                                     ? 0
                                     : kWrongOutput;
                      },
                      {-1},
                      {to_bytes(kPassphrase)},
                      0,
                      true,
                      kDecoderStride});
}

void sweep_read(const char *passphrase) {
    TempDir dir;
    std::string path = dir.file("key.pem");
    // Written once, outside the sweep, since reading leaves the file as it is and only the reading
    // call is to meet failing allocations.
    ASSERT_EQ(ny_write_private_key(path.c_str(), passphrase, key()), 0);
    sweep_allocators({"ny_read_private_key_from_file",
                      [&] {
                          EVP_PKEY *read = nullptr;
                          int rc = ny_read_private_key_from_file(path.c_str(), passphrase, &read);
                          // A failed read must leave the output pointer null; a key handed out
                          // along with an error would have no clear owner.
                          if (rc != 0) return read == nullptr ? rc : kWrongOutput;
                          return key_result(read, true);
                      },
                      {-1},
                      {to_bytes(kPassphrase)},
                      0,
                      true,
                      kDecoderStride});
}

TEST(Sweep, RsaWriteKeyFile) { sweep_write(nullptr); }
TEST(Sweep, RsaWriteEncryptedKeyFile) { sweep_write(kPassphrase); }
TEST(Sweep, RsaReadKeyFile) { sweep_read(nullptr); }
TEST(Sweep, RsaReadEncryptedKeyFile) { sweep_read(kPassphrase); }

TEST(Sweep, RsaCheckAndBuild) {
    sweep_allocators({"ny_check_private_key", [] { return ny_check_private_key(key()); }, {-1}});

    // The order is that of the arguments of ny_build_rsa_key_from_bn: modulus, public and private
    // exponent, the two primes, their two exponents and the coefficient. Moving a name here moves
    // it in the call too.
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // Holds all eight numbers, not just the modulus. Every run and both passes of the loop use
    // them again, so the building call must not take them over.
    std::vector<Bn> n;
    for (const char *name : names) n.push_back(bn_param(key(), name));
    for (int is_private : {0, 1}) {
        SCOPED_TRACE(is_private);
        sweep_allocators({"ny_build_rsa_key_from_bn",
                          [&] {
                              // The private numbers are passed in both passes; for is_private 0
                              // only the public half of the result is checked.
                              return key_result(
                                  ny_build_rsa_key_from_bn(is_private, n[0].get(), n[1].get(),
                                                           n[2].get(), n[3].get(), n[4].get(),
                                                           n[5].get(), n[6].get(), n[7].get()),
                                  is_private != 0);
                          },
                          {kNull}});
    }

    // The backend allocates this text, so it is copied and given back before the sweep starts.
    char *n_hex = BN_bn2hex(n[0].get());
    std::string modulus = n_hex;
    OPENSSL_free(n_hex);
    sweep_allocators({"ny_build_public_rsa_key_from_hexstrings",
                      [&] {
                          // The exponent is hexadecimal: 10001 is 65537, the one EVP_RSA_gen uses.
                          // With another value the result would not equal key().
                          return key_result(
                              ny_build_public_rsa_key_from_hexstrings(modulus.c_str(), "10001"),
                              false);
                      },
                      {kNull}});
}

TEST(Sweep, RsaSignAndVerify) {
    Bytes digest = sha256(to_bytes(kMessage));
    Bytes signature(static_cast<size_t>(EVP_PKEY_get_size(key())));
    // A reference signature made with no allocation failing; the swept runs must reproduce it byte
    // for byte.
    ASSERT_EQ(ny_rsa_sign_sha256_digest(signature.data(), signature.size(), key(), digest.data(),
                                        digest.size()),
              0);
    SweepRuns runs =
        sweep_allocators({"ny_rsa_sign_sha256_digest",
                          [&] {
                              // A fresh zeroed buffer for each run, so that a signature left by an
                              // earlier run can't pass for this one's.
                              Bytes out(signature.size(), 0);
                              int rc = ny_rsa_sign_sha256_digest(out.data(), out.size(), key(),
                                                                 digest.data(), digest.size());
                              // PKCS#1 v1.5 signatures are deterministic.
                              return rc == 0 && out != signature ? kWrongOutput : rc;
                          },
                          {NY_RSA_SIGN_CONTEXT, NY_RSA_SIGN_INIT, NY_RSA_SIGN_PADDING,
                           NY_RSA_SIGN_MD, NY_RSA_SIGN_SIZE, NY_RSA_SIGN_FAILED}});
    EXPECT_GT(runs.backend, 0u);
    // This call reports the other way round: 1 is a valid signature and 0 the failure, hence {0}
    // as the permitted failure and the closing 1 as the expected success.
    sweep_allocators({"ny_check_signature",
                      [&] {
                          return ny_check_signature(EVP_sha256(), digest.data(), 32,
                                                    signature.data(), signature.size(), key());
                      },
                      {0},
                      {},
                      1});
}

void sweep_encrypt_and_decrypt(int padding) {
    const Bytes message = to_bytes(kMessage);
    {
        // Both texts are made before the sweeps, so building them is not part of what is swept.
        std::string cert = cert_pem(), pem = key_pem();
        SweepRuns enc = sweep_allocators(
            {"ny_rsa_encrypt_with_cert",
             [&] {
                 unsigned char *out = nullptr;
                 size_t out_len = 0;
                 int rc = ny_rsa_encrypt_with_cert(cert.c_str(), padding, message.data(),
                                                   message.size(), &out, &out_len);
                 if (rc != 0) return out == nullptr ? rc : kWrongOutput;
                 // The padding is random, so the ciphertext differs from run to run and only its
                 // length can be checked: that of the modulus, 128 bytes.
                 rc = out_len == static_cast<size_t>(EVP_PKEY_get_size(key())) ? 0 : kWrongOutput;
                 slab_cbcontext_free(out, kFileTag, __LINE__);
                 return rc;
             },
             // The message is the caller's: the library keeps no copy. (The
             // backend's OAEP padding releases an unwiped copy when its own
             // padding step fails, which is out of the library's reach.)
             {NY_RSA_ENCRYPT_INPUT, NY_RSA_ENCRYPT_FAILED}});
        EXPECT_GT(enc.backend, 0u);

        unsigned char *ciphertext = nullptr;
        size_t ciphertext_len = 0;
        ASSERT_EQ(ny_rsa_encrypt_with_cert(cert.c_str(), padding, message.data(), message.size(),
                                           &ciphertext, &ciphertext_len),
                  0);
        Bytes sealed(ciphertext, ciphertext + ciphertext_len);
        slab_cbcontext_free(ciphertext, kFileTag, __LINE__);
        SweepRuns dec =
            sweep_allocators({"ny_rsa_decrypt",
                              [&] {
                                  unsigned char *out = nullptr;
                                  size_t out_len = 0;
                                  int rc = ny_rsa_decrypt(pem.c_str(), padding, sealed.data(),
                                                          sealed.size(), &out, &out_len);
                                  if (rc != 0) return out == nullptr ? rc : kWrongOutput;
                                  rc = Bytes(out, out + out_len) == message ? 0 : kWrongOutput;
                                  // The plaintext handed out belongs to the test, and this sweep
                                  // searches released memory for the message. Without the wipe the
                                  // test's own release would be reported as a leak of the library.
                                  OPENSSL_cleanse(out, out_len);
                                  slab_cbcontext_free(out, kFileTag, __LINE__);
                                  return rc;
                              },
                              {NY_RSA_DECRYPT_INPUT, NY_RSA_DECRYPT_FAILED},
                              {message}});
        EXPECT_GT(dec.backend, 0u);
    }
}

TEST(Sweep, RsaEncryptAndDecryptPkcs1) { sweep_encrypt_and_decrypt(RSA_PKCS1_PADDING); }
TEST(Sweep, RsaEncryptAndDecryptOaep) { sweep_encrypt_and_decrypt(RSA_PKCS1_OAEP_PADDING); }

// A file that is absent is fine, but one that exists must load with the passphrase, so a partly
// written key gives false.
bool whole_key_or_none(const std::string &path) {
    if (!file_exists(path)) return true;
    // The read is only a check, so its allocations must stay out of the sweep around it.
    SweepPause pause;
    EVP_PKEY *read = nullptr;
    if (ny_read_private_key_from_file(path.c_str(), kPassphrase, &read) != 0) return false;
    EVP_PKEY_free(read);
    return true;
}

// Background generation: each run starts a job and runs the timer loop
// until its callback came. Only the support allocator is swept; the
// worker's backend work is that of the two calls above.
TEST(Sweep, RsaGenerateInBackground) {
    TempDir dir;
    std::string path = dir.file("async.pem");
    SweepRuns runs = sweep_allocators(
        {"ny_gen_rsa_private_key_async",
         [&] {
             ::unlink(path.c_str());
             // The callback overwrites this through its argument, so 1 doubles as the sign that it
             // has not run, both for the failure check and for the wait.
             int outcome = 1;  // not called yet
             int rc = ny_gen_rsa_private_key_async(
                 path.c_str(), kPassphrase, 512,
                 [](int result, void *arg) { *static_cast<int *>(arg) = result; }, &outcome);
             // The worker may have written a whole key before a failed timer
             // set-up joined it; the call is -1 and the callback never runs.
             if (rc != 0) return outcome == 1 && whole_key_or_none(path) ? rc : kWrongOutput;
             // The limit turns a callback that never comes into kWrongOutput instead of a test
             // that hangs.
             auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             while (outcome == 1 && std::chrono::steady_clock::now() < deadline)
                 ctimer_loop_run_once(50);
             // Once the job has started, only a callback with 0 and a complete key file pass. An
             // error that arrives through the callback counts as wrong output, not as a permitted
             // failure.
             return outcome == 0 && file_exists(path) && whole_key_or_none(path) ? 0 : kWrongOutput;
         },
         {-1},
         {to_bytes(kPassphrase)},
         0,
         false});
    EXPECT_GT(runs.support, 2u);
}

}  // namespace
