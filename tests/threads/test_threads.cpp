// The stateless operations from many threads at once, and the support
// library's threads, timers and allocator under concurrent use. Meant for
// the tsan preset, where any data race fails the run; elsewhere it checks
// that concurrent results are right.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "crypt_jwe.h"
#include "mkcert.h"
#include "mkcsr.h"
#include "nyrelcrypto.h"
#include "pbkdf2_challenge.h"
#include "rsa_test_keys.h"
#include "run_together.h"
#include "test_support.h"

using namespace nytest;

namespace {

// Goes with __LINE__ to slab_cbcontext_free wherever a test here releases a block of the support
// library's allocator.
constexpr char kFileTag[] = "test_threads";
// Several expected totals are derived from this count: 12 started support threads, and 12 * 8 = 96
// one-shot timers.
constexpr size_t kThreads = 12;

// The expected digests come from OpenSSL's own functions, so the library's results are compared
// with a second implementation and not just with each other.
TEST(Threads, DigestsFromManyThreadsAtOnce) {
    TempDir dir;
    std::string shared = dir.file("shared");
    write_file(shared, std::string(5000, 's'));
    Bytes shared_sha1(20);
    // The temporary string lives until the end of the whole call, so the pointer from data() stays
    // valid while SHA1 reads it.
    SHA1(reinterpret_cast<const unsigned char *>(std::string(5000, 's').data()), 5000,
         shared_sha1.data());

    // The threads count mismatches here instead of asserting, so one bad result doesn't cut a
    // thread's load short, and the total is checked once they have finished.
    std::atomic<int> wrong{0};
    run_together(kThreads, [&](size_t i) {
        std::string text = "message of thread " + std::to_string(i);
        Bytes sha256(32), key(32), expected(32);
        SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), expected.data());
        Bytes expected_key(32);
        PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char *>("salt"), 4, 50, EVP_sha256(), 32,
                          expected_key.data());
        // The index in the name gives each thread a file of its own to write. The shared file was
        // written before the threads started and is only read from then on.
        std::string own = dir.file("own" + std::to_string(i));
        write_file(own, text);
        for (int round = 0; round < 40; ++round) {
            if (ny_hash_sha256(text.data(), text.size(), sha256.data()) != 0 || sha256 != expected)
                ++wrong;
            if (ny_hash_pbkdf2_sha256(text.data(), static_cast<int>(text.size()), "salt", 4, 50,
                                      key.data()) != 0 ||
                key != expected_key)
                ++wrong;
            // Each thread its own buffer, some on one file that all read.
            Bytes digest(20, 0);
            // A result of 1 means that the file's SHA-1 differs from the 20 bytes passed in, which
            // then receive the new hash. The zeroed buffer is made anew in each round, so the
            // shared file counts as changed each time.
            if (ny_check_file_hash_sha1(shared.c_str(), digest.data(), 20) != 1 ||
                digest != shared_sha1)
                ++wrong;
            // The buffer now holds the shared file's hash and is left as it is. This thread's file
            // has other content, so the answer must again be 1.
            if (ny_check_file_hash_sha1(own.c_str(), digest.data(), 20) != 1) ++wrong;
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

// The digest buffer is the memory of the last seen content. Step 0 writes "version 0" and gets 1,
// step 1 finds the same content and gets 0, step 2 writes "version 2" and gets 1 again. The buffer
// and the results have no lock, as run_in_turn lets one step run at a time.
TEST(Threads, OneDigestBufferHandedFromThreadToThread) {
    TempDir dir;
    std::string path = dir.file("changing");
    Bytes digest(20, 0);
    std::vector<int> results;
    run_in_turn(6, [&](size_t i) {
        if (i % 2 == 0) write_file(path, "version " + std::to_string(i));
        results.push_back(ny_check_file_hash_sha1(path.c_str(), digest.data(), digest.size()));
    });
    EXPECT_EQ(results, (std::vector<int>{1, 0, 1, 0, 1, 0}));
}

TEST(Threads, AllocatorAndBase64FromManyThreads) {
    // Taken before the threads start and compared at the end: a text not released, or a count
    // spoiled by concurrent updates, shows as a difference.
    size_t live = slab_live_blocks();
    std::atomic<int> wrong{0};
    run_together(kThreads, [&](size_t i) {
        for (int round = 0; round < 200; ++round) {
            // 1 to 40 bytes: an encoder may refuse 0 bytes, and its decoder
            // promises the bytes, not a result.
            std::string bytes(static_cast<size_t>(round % 40 + 1), static_cast<char>(i + 1));
            size_t text_len = 0;
            char *text = cbase64_encode_alloc(CBASE64_URL_NOPAD, &text_len, bytes.data(),
                                              bytes.size(), 0, 0);
            if (text == nullptr) {
                ++wrong;
                continue;
            }
            // Starts as zero bytes, which the input doesn't contain, since thread i encodes the
            // byte i + 1. A decoder that wrote nothing would therefore be noticed. The comparison
            // covers the bytes, and the decoder's result is ignored on purpose.
            std::string back(bytes.size(), '\0');
            (void)cbase64_decode(CBASE64_URL_NOPAD, back.data(), back.size(), text,
                                 std::strlen(text));
            if (back != bytes) ++wrong;
            slab_cbcontext_free(text, kFileTag, __LINE__);
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(slab_live_blocks(), live);
}

// Each of the 12 threads creates, starts, awaits and destroys a support thread of its own, and
// each of those adds one to the shared counter.
TEST(Threads, SupportThreadsStartedAndDestroyedFromManyThreads) {
    std::atomic<int> ran{0};
    run_together(kThreads, [&](size_t) {
        cthread *t = cthread_create_with_name(
            [](cthread *, void *arg) {
                static_cast<std::atomic<int> *>(arg)->fetch_add(1);
                return 0;
            },
            &ran, "worker");
        // A failed ASSERT returns from this lambda alone. The other threads carry on, and the
        // count after run_together then falls short too.
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(cthread_start(t), 0);
        while (cthread_running(t)) std::this_thread::yield();
        cthread_destroy(t);
    });
    EXPECT_EQ(ran.load(), static_cast<int>(kThreads));
}

// Timers set up and removed from many threads while one thread runs the
// service; periodic ones remove themselves from their own callback.
TEST(Threads, TimersSetUpAndRemovedFromOtherThreads) {
    constexpr int kPerThread = 8;
    constexpr int kTicks = 3;
    struct Periodic {
        ctimer *handle = nullptr;
        int ticks = 0;  // only the service's thread touches it
    };
    // The periodic timers that are removed at once get this same counter, so one that still fired
    // would push the total above the expected 96.
    std::atomic<int> oneshots{0};
    // Keeps the service loop alive while no timer exists, as before the first set-up or between
    // two of them. Without it the loop could end early and leave later timers unserved.
    std::atomic<bool> producing{true};
    // Sized in full beforehand, because the timers hold pointers to the elements: growing the
    // vector while they run would leave those pointers dangling.
    std::vector<Periodic> periodic(kThreads * kPerThread);
    size_t live = slab_live_blocks();

    // Started before the producers, so timers fire while others are being set up and removed. The
    // deadline of 20 seconds turns a timer that never goes away into failed checks below instead
    // of a hang.
    Thread service([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((producing.load() || ctimer_count() > 0) &&
               std::chrono::steady_clock::now() < deadline)
            ctimer_loop_run_once(5);
    });
    run_together(kThreads, [&](size_t i) {
        // Captures nothing, so that it converts to a plain function pointer; the counter reaches
        // it through the argument.
        auto count = [](ctimer *, void *arg) {
            static_cast<std::atomic<int> *>(arg)->fetch_add(1);
        };
        for (int k = 0; k < kPerThread; ++k) {
            ctimer *once = nullptr, *removed = nullptr;
            ASSERT_EQ(ctimer_setup_internal(nullptr, &once, CTIMER_ONESHOT, CTIMER_CLOCK_MONOTONIC,
                                            static_cast<unsigned>(k), 1, count, &oneshots, 0, 0),
                      0);
            ASSERT_EQ(
                ctimer_setup_internal(nullptr, &removed, CTIMER_PERIODIC, CTIMER_CLOCK_MONOTONIC,
                                      1000, 1000, count, &oneshots, 0, 0),
                0);
            ctimer_unsetup_internal(&removed, CTIMER_PERIODIC);
            // Gives each timer its own element: thread 2 with k = 3 uses 2 * 8 + 3 = 19, and the
            // last is 11 * 8 + 7 = 95.
            Periodic &p = periodic[i * kPerThread + static_cast<size_t>(k)];
            ASSERT_EQ(ctimer_setup_internal(
                          nullptr, &p.handle, CTIMER_PERIODIC, CTIMER_CLOCK_MONOTONIC, 1, 2,
                          [](ctimer *, void *arg) {
                              auto *s = static_cast<Periodic *>(arg);
                              // Removal happens exactly at the third tick. A callback after it
                              // would raise ticks to 4, which the comparison with kTicks below
                              // reports.
                              if (++s->ticks == kTicks)
                                  ctimer_unsetup_internal(&s->handle, CTIMER_PERIODIC);
                          },
                          &p, 0, 0),
                      0);
        }
    });
    // Must follow run_together, when all timers are set up; from here an empty timer list really
    // means that the work is over.
    producing.store(false);
    // The join also makes the plain ticks fields readable here, since the service's thread wrote
    // them without a lock.
    service.join();
    EXPECT_EQ(oneshots.load(), static_cast<int>(kThreads) * kPerThread);
    for (const Periodic &p : periodic) EXPECT_EQ(p.ticks, kTicks);
    EXPECT_EQ(ctimer_count(), 0u);
    EXPECT_EQ(slab_live_blocks(), live);
}

// ---- Library operations ------------------------------------------------

// One small key for the program, made before any thread starts.
EVP_PKEY *small_key() {
    // The static holder keeps ownership and makes the key at the first call, so callers must not
    // free the returned handle.
    static Pkey key(EVP_RSA_gen(1024));
    EXPECT_NE(key, nullptr);
    return key.get();
}

// For texts that the library hands to its caller. Their blocks are part of slab_live_blocks, so a
// missing release shows in a test's last check.
void release_text(char *text) { slab_cbcontext_free(text, kFileTag, __LINE__); }

// JWE, RSA and the client's response from many threads at once, over shared
// inputs: a shared key handle, shared PEM texts and one shared document.
TEST(Threads, StatelessOperationsFromManyThreadsAtOnce) {
    EVP_PKEY *key = small_key();
    const std::string key_pem = private_key_pem(key), cert_pem = self_signed_cert_pem(key);
    // Taken before the shared document is made, so that document has to be released before the
    // closing comparison.
    size_t live = slab_live_blocks();
    char *shared_document = nullptr;
    ASSERT_EQ(ny_jwe_encrypt(NY_JWE_A256GCM, "shared password", "shared aad", "shared text",
                             &shared_document),
              0);
    // With a null pointer passed in, OpenSSL allocates the number itself, and the test has to free
    // it. The hex text made from it is OpenSSL's memory too, hence OPENSSL_free at the end and not
    // release_text.
    BIGNUM *n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "n", &n), 1);
    char *n_hex = BN_bn2hex(n);
    BN_free(n);
    const std::string salt(32, 'a'), other_salt(32, 'b');

    std::atomic<int> wrong{0};
    run_together(kThreads, [&](size_t i) {
        auto expect = [&](bool ok) {
            if (!ok) ++wrong;
        };
        // Password, plaintext and digest differ from thread to thread, so state mixed up between
        // two threads gives a wrong result and not an equal one by chance.
        std::string password = "password " + std::to_string(i);
        std::string text = "plaintext of thread " + std::to_string(i);
        Bytes digest(32, static_cast<unsigned char>(i));
        for (int round = 0; round < 4; ++round) {
            for (const JweEncryption &e : kJweEncryptions) {
                const int selector = e.selector;
                char *document = nullptr, *aad = nullptr, *plaintext = nullptr;
                expect(ny_jwe_encrypt(selector, password.c_str(), nullptr, text.c_str(),
                                      &document) == 0);
                // The document was made without additional data, so decryption must leave aad
                // null, and there is nothing to release for it.
                expect(ny_jwe_decrypt(selector, password.c_str(), document, &aad, &plaintext) ==
                           0 &&
                       aad == nullptr && plaintext != nullptr && text == plaintext);
                release_text(document);
                release_text(plaintext);
            }
            char *aad = nullptr, *plaintext = nullptr;
            // All threads decrypt this one document. The texts are compared only after a result of
            // 0, because && stops at a failure before the null pointers would reach std::string.
            expect(ny_jwe_decrypt(NY_JWE_A256GCM, "shared password", shared_document, &aad,
                                  &plaintext) == 0 &&
                   std::string(plaintext) == "shared text" && std::string(aad) == "shared aad");
            release_text(aad);
            release_text(plaintext);

            // A signature is as long as the modulus: 1024 bits / 8 = 128 bytes.
            Bytes signature(128);
            expect(ny_rsa_sign_sha256_digest(signature.data(), signature.size(), key, digest.data(),
                                             digest.size()) == 0);
            // Success is 1 here, as in OpenSSL's verify functions, while the neighbouring calls
            // report it as 0.
            expect(ny_check_signature(EVP_sha256(), digest.data(), 32, signature.data(),
                                      signature.size(), key) == 1);
            unsigned char *sealed = nullptr, *opened = nullptr;
            size_t sealed_len = 0, opened_len = 0;
            // OAEP padding is random, so the sealed bytes differ from call to call and can't be
            // compared. The check is that the private key in PEM form gives the digest back.
            expect(ny_rsa_encrypt_with_cert(cert_pem.c_str(), RSA_PKCS1_OAEP_PADDING, digest.data(),
                                            digest.size(), &sealed, &sealed_len) == 0);
            expect(ny_rsa_decrypt(key_pem.c_str(), RSA_PKCS1_OAEP_PADDING, sealed, sealed_len,
                                  &opened, &opened_len) == 0 &&
                   Bytes(opened, opened + opened_len) == digest);
            slab_cbcontext_free(sealed, kFileTag, __LINE__);
            slab_cbcontext_free(opened, kFileTag, __LINE__);
            // Hex 10001 is 65537, the public exponent that EVP_RSA_gen uses, so the key rebuilt
            // from the two numbers must equal the public half of the shared one.
            Pkey public_key(ny_build_public_rsa_key_from_hexstrings(n_hex, "10001"));
            expect(public_key && EVP_PKEY_eq(public_key.get(), key) == 1);

            char *hash = nullptr, *again = nullptr;
            expect(ny_challenge_calculate_response_ex(salt.c_str(), 5, other_salt.c_str(), 5,
                                                      password.c_str(), &hash) == 0);
            // The same inputs must give the same hash a second time, also while other threads
            // compute theirs with other passwords.
            expect(ny_challenge_calculate_response_ex(salt.c_str(), 5, other_salt.c_str(), 5,
                                                      password.c_str(), &again) == 0 &&
                   std::string(hash) == again);
            release_text(hash);
            release_text(again);
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    OPENSSL_free(n_hex);
    release_text(shared_document);
    EXPECT_EQ(slab_live_blocks(), live);
}

// One server context handed from thread to thread through a whole login
// and a second one, with the client's side on yet other threads.
TEST(Threads, ChallengeContextUsedFromThreadToThread) {
    // The steps share these variables by reference and without a lock; they rely on run_in_turn to
    // finish one step before the next begins.
    ny_challenge_ctx *ctx = nullptr;
    ny_challenge *challenge = nullptr;
    char *challenge_string = nullptr, *response = nullptr, *long_term = nullptr;
    std::vector<int> results;
    const char *password = "login password";
    std::vector<std::function<void()>> steps = {
        [&] {
            ctx = ny_challenge_ctx_alloc();
            ctx->long_term_iterations = 5;  // quick, the sanitizer is slow
        },
        [&] {
            challenge = ny_challenge_new(ctx);
            // Set before the challenge string is made, and equal to the 5 that the client's step
            // passes for both counts. With different counts the two sides would derive different
            // hashes.
            challenge->iterations = 5;
            challenge_string = ny_challenge_make_string(ctx, challenge);
        },
        [&] {  // the client
            std::vector<std::string> f;
            std::string s = challenge_string;
            // Splits at each dollar sign and keeps empty fields: "a$b" gives "a" and "b", and "a$"
            // gives "a" and an empty one. Fields 2 and 4, counted from 0, are the two salts.
            for (size_t start = 0, end; start <= s.size(); start = end + 1) {
                end = s.find('$', start);
                if (end == std::string::npos) end = s.size();
                f.push_back(s.substr(start, end - start));
            }
            char *hash = nullptr;
            results.push_back(ny_challenge_calculate_response_ex(f[2].c_str(), 5, f[4].c_str(), 5,
                                                                 password, &hash));
            ASSERT_GE(cstr_asprintf(&response, "%s$%s", f[4].c_str(), hash), 0);
            // 97 is a salt of 32 characters, the dollar sign and the 64 hex digits of a 32-byte
            // hash.
            ASSERT_EQ(std::strlen(response), 97u);
            release_text(hash);
        },
        [&] { long_term = ny_challenge_find_long_term_hash(ctx, password); },
        [&] {
            ny_challenge *found = ny_challenge_find_by_response(ctx, response);
            results.push_back(found == challenge);
            results.push_back(ny_challenge_check_response(found, long_term, response));
            results.push_back(ny_challenge_invalidate(found));
        },
        [&] {  // the cached hash, and the ended challenge refused
            char *cached = ny_challenge_find_long_term_hash(ctx, password);
            results.push_back(std::string(cached) == long_term);
            release_text(cached);
            // The pointer is used after ny_challenge_invalidate, so an ended challenge has to
            // remain readable until its context is freed.
            results.push_back(ny_challenge_check_response(challenge, long_term, response));
            results.push_back(ny_challenge_find_by_response(ctx, response) == nullptr);
        },
        [&] { ny_challenge_ctx_free(&ctx); },
    };
    size_t live = slab_live_blocks();
    run_in_turn(steps.size(), [&](size_t i) { steps[i](); });
    // In order: the response is calculated (0), the challenge found (1), the response accepted
    // (1), the challenge ended (0), the cached hash equal (1), the old response refused (0), and
    // the challenge no longer found (1).
    EXPECT_EQ(results, (std::vector<int>{0, 1, 1, 0, 1, 0, 1}));
    EXPECT_EQ(ctx, nullptr);
    // The context is already gone here: these texts belong to the caller and outlive it.
    release_text(challenge_string);
    release_text(response);
    release_text(long_term);
    EXPECT_EQ(slab_live_blocks(), live);
}

// A certificate maker's and a request maker's contexts set up, used and
// released on different threads, one at a time.
TEST(Threads, MakerContextsUsedFromThreadToThread) {
    TempDir dir;
    std::string key_file = dir.file("key.pem");
    ASSERT_EQ(ny_write_private_key(key_file.c_str(), "maker passphrase", small_key()), 0);
    std::string cert = dir.file("cert.pem"), request = dir.file("request.pem");
    ny_mkcert_context *mkcert = nullptr;
    ny_mkcsr_context *mkcsr = nullptr;
    std::vector<int> results;
    std::vector<std::function<void()>> steps = {
        [&] {
            mkcert = ny_mkcert_context_alloc();
            mkcsr = ny_mkcsr_context_alloc();
        },
        [&] {
            results.push_back(
                ny_mkcert_set_privatekeyfile(mkcert, key_file.c_str(), "maker passphrase"));
            results.push_back(ny_mkcert_set_commonname(mkcert, "device.example"));
            results.push_back(
                ny_mkcsr_set_privatekeyfile(mkcsr, key_file.c_str(), "maker passphrase"));
            results.push_back(ny_mkcsr_set_commonname(mkcsr, "device.example"));
        },
        [&] {
            results.push_back(ny_mkcert_set_certificatefile(mkcert, cert.c_str()));
            results.push_back(ny_mkcert_set_durationdays(mkcert, 7));
            // The last argument, 1, asks for PEM, which the search for the "BEGIN CERTIFICATE
            // REQUEST" line below depends on.
            results.push_back(ny_mkcsr_set_requestfile(mkcsr, request.c_str(), 1));
            results.push_back(ny_mkcsr_set_subjectalternativenames(mkcsr, "DNS:device.example"));
        },
        [&] { results.push_back(ny_mkcert(mkcert)); },
        [&] { results.push_back(ny_mkcsr(mkcsr)); },
        [&] {  // made again from the same contexts
            // Making a file doesn't use up the context: its settings still hold, and the second
            // run writes to the same paths.
            results.push_back(ny_mkcert(mkcert));
            results.push_back(ny_mkcsr(mkcsr));
        },
        [&] {
            ny_mkcert_context_free(&mkcert);
            ny_mkcsr_context_free(&mkcsr);
        },
    };
    size_t live = slab_live_blocks();
    run_in_turn(steps.size(), [&](size_t i) { steps[i](); });
    // Twelve results: four from each of the two steps with setters, one from each first making,
    // and two from making both again.
    EXPECT_EQ(results, std::vector<int>(12, 0));
    EXPECT_TRUE(mkcert == nullptr && mkcsr == nullptr);
    EXPECT_TRUE(read_file(cert).find("BEGIN CERTIFICATE") != std::string::npos);
    EXPECT_TRUE(read_file(request).find("BEGIN CERTIFICATE REQUEST") != std::string::npos);
    EXPECT_EQ(slab_live_blocks(), live);
}

// Several background generations started from different threads at once,
// while another thread runs the timer service that completes them.
TEST(Threads, BackgroundKeyGenerationsSideBySide) {
    constexpr size_t kJobs = 4;
    TempDir dir;
    struct Job {
        std::string path;
        std::atomic<int> calls{0};
        int result = 1;  // written by the timer service's thread only
    };
    // An atomic member makes Job neither copyable nor movable, so the vector gets its final size
    // at once. The callbacks' pointers to its elements stay valid for the same reason.
    std::vector<Job> jobs(kJobs);
    std::atomic<int> started{0}, done{0};
    std::atomic<bool> starting{true};
    size_t live = slab_live_blocks();

    Thread service([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // A job may complete before its starter has counted it, so done can equal or pass started
        // for a moment. The starting flag keeps the loop going until all starts are counted.
        while ((starting.load() || done.load() < started.load()) &&
               std::chrono::steady_clock::now() < deadline)
            ctimer_loop_run_once(20);
    });
    run_together(kJobs, [&](size_t i) {
        jobs[i].path = dir.file("key" + std::to_string(i) + ".pem");
        const char *passphrase = i % 2 == 0 ? "job passphrase" : nullptr;
        int rc = ny_gen_rsa_private_key_async(
            jobs[i].path.c_str(), passphrase, 1024,
            [](int result, void *arg) {
                // The pair is on the heap because the callback can run after the starting lambda
                // has returned. The callback owns it and deletes it as its last act.
                auto *pair = static_cast<std::pair<Job *, std::atomic<int> *> *>(arg);
                pair->first->result = result;
                pair->first->calls.fetch_add(1);
                pair->second->fetch_add(1);
                delete pair;
            },
            new std::pair<Job *, std::atomic<int> *>(&jobs[i], &done));
        if (rc == 0) started.fetch_add(1);
    });
    starting.store(false);
    service.join();
    // Fatal, because the loop below reads the key file of each job and would only add follow-up
    // errors for one that was not started.
    ASSERT_EQ(started.load(), static_cast<int>(kJobs));
    for (size_t i = 0; i < kJobs; ++i) {
        EXPECT_EQ(jobs[i].calls.load(), 1) << i;
        EXPECT_EQ(jobs[i].result, 0) << i;
        // Reading back uses the same rule as starting: jobs 0 and 2 have encrypted files, jobs 1
        // and 3 plain ones.
        EVP_PKEY *read = nullptr;
        EXPECT_EQ(ny_read_private_key_from_file(jobs[i].path.c_str(),
                                                i % 2 == 0 ? "job passphrase" : nullptr, &read),
                  0)
            << i;
        EXPECT_EQ(ny_check_private_key(read), 0);
        EVP_PKEY_free(read);
    }
    EXPECT_EQ(ctimer_count(), 0u);
    EXPECT_EQ(slab_live_blocks(), live);
}

}  // namespace
