// The stateless operations from many threads at once, and the support
// library's threads, timers and allocator under concurrent use. Meant for
// the tsan preset, where any data race fails the run; elsewhere it checks
// that concurrent results are right.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "nyrelcrypto.h"
#include "run_together.h"
#include "test_support.h"

using namespace nytest;

namespace {

// Puts hashing, base64, the slab allocator, support threads and timers under load from twelve
// threads and compares what they return with values known beforehand. In the hashing and base64
// tests the threads add their mismatches to an atomic, which the main thread reads after
// run_together() has returned. The base64 and timer tests also compare slab_live_blocks() before
// and after, so a lost block fails them. One test hands a single buffer round with run_in_turn()
// instead.
constexpr char kFileTag[] = "test_threads";
constexpr size_t kThreads = 12;

TEST(Threads, DigestsFromManyThreadsAtOnce) {
    TempDir dir;
    std::string shared = dir.file("shared");
    write_file(shared, std::string(5000, 's'));
    Bytes shared_sha1(20);
    SHA1(reinterpret_cast<const unsigned char *>(std::string(5000, 's').data()), 5000,
         shared_sha1.data());

    std::atomic<int> wrong{0};
    run_together(kThreads, [&](size_t i) {
        std::string text = "message of thread " + std::to_string(i);
        Bytes sha256(32), key(32), expected(32);
        // The expected values come from OpenSSL directly, once per thread, so the library is not
        // compared with itself.
        SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), expected.data());
        Bytes expected_key(32);
        PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char *>("salt"), 4, 50, EVP_sha256(), 32,
                          expected_key.data());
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
            // The call compares the file with the digest in the buffer, stores the new one and
            // returns 1 when they differ. The zeroed buffer makes that 1 in each round.
            if (ny_check_file_hash_sha1(shared.c_str(), digest.data(), 20) != 1 ||
                digest != shared_sha1)
                ++wrong;
            // The buffer now holds the digest of the shared file, so the other file must give 1
            // again.
            if (ny_check_file_hash_sha1(own.c_str(), digest.data(), 20) != 1) ++wrong;
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Threads, OneDigestBufferHandedFromThreadToThread) {
    TempDir dir;
    std::string path = dir.file("changing");
    Bytes digest(20, 0);
    std::vector<int> results;
    // Turns 0, 2 and 4 rewrite the file, so their call gives 1; turns 1, 3 and 5 find the digest
    // the turn before left and give 0. |digest| and |results| have no lock, as only one turn runs
    // at a time.
    run_in_turn(6, [&](size_t i) {
        if (i % 2 == 0) write_file(path, "version " + std::to_string(i));
        results.push_back(ny_check_file_hash_sha1(path.c_str(), digest.data(), digest.size()));
    });
    EXPECT_EQ(results, (std::vector<int>{1, 0, 1, 0, 1, 0}));
}

TEST(Threads, AllocatorAndBase64FromManyThreads) {
    size_t live = slab_live_blocks();
    std::atomic<int> wrong{0};
    run_together(kThreads, [&](size_t i) {
        for (int round = 0; round < 200; ++round) {
            // Lengths run from 0 to 39, which covers every remainder by three that base64 treats
            // differently. The fill byte is 1 to 12 by thread, so a block shared by two threads by
            // mistake would show.
            std::string bytes(static_cast<size_t>(round % 40), static_cast<char>(i + 1));
            char *text = cbase64_encode_alloc(CBASE64_URL_NOPAD, nullptr, bytes.data(),
                                              bytes.size(), 0, 0);
            if (text == nullptr) {
                ++wrong;
                continue;
            }
            std::string back(bytes.size(), '\0');
            if (cbase64_decode(CBASE64_URL_NOPAD, back.data(), back.size(), text,
                               std::strlen(text)) != static_cast<ssize_t>(bytes.size()) ||
                back != bytes)
                ++wrong;
            slab_cbcontext_free(text, kFileTag, __LINE__);
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(Threads, SupportThreadsStartedAndDestroyedFromManyThreads) {
    std::atomic<int> ran{0};
    run_together(kThreads, [&](size_t) {
        cthread *t = cthread_create_with_name(
            [](cthread *, void *arg) {
                static_cast<std::atomic<int> *>(arg)->fetch_add(1);
                return 0;
            },
            &ran, "worker");
        // An ASSERT here leaves only this thread's lambda; the others go on, and the count at the
        // end falls short.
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
    std::atomic<int> oneshots{0};
    std::atomic<bool> producing{true};
    // Sized once for 12 * 8 = 96 timers and never resized, since the timers hold pointers to its
    // elements.
    std::vector<Periodic> periodic(kThreads * kPerThread);
    size_t live = slab_live_blocks();

    std::thread service([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // |producing| keeps the loop alive while no timer exists yet; after that it runs until the
        // last timer is gone. The deadline turns a stuck timer into a failed check instead of a
        // hang.
        while ((producing.load() || ctimer_count() > 0) &&
               std::chrono::steady_clock::now() < deadline)
            ctimer_loop_run_once(5);
    });
    run_together(kThreads, [&](size_t i) {
        auto count = [](ctimer *, void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); };
        for (int k = 0; k < kPerThread; ++k) {
            ctimer *once = nullptr, *removed = nullptr;
            ASSERT_EQ(ctimer_setup_internal(nullptr, &once, CTIMER_ONESHOT, CTIMER_CLOCK_MONOTONIC,
                                            static_cast<unsigned>(k), 1, count, &oneshots, 0, 0),
                      0);
            // Shares the counter with the one-shot timers, so if it fired before its removal the
            // total would pass 96.
            ASSERT_EQ(ctimer_setup_internal(nullptr, &removed, CTIMER_PERIODIC,
                                            CTIMER_CLOCK_MONOTONIC, 1000, 1000, count, &oneshots,
                                            0, 0),
                      0);
            ctimer_unsetup_internal(&removed, CTIMER_PERIODIC);
            // Each thread has its own run of eight slots: thread 2 with k = 3 takes slot 19.
            Periodic &p = periodic[i * kPerThread + static_cast<size_t>(k)];
            ASSERT_EQ(ctimer_setup_internal(nullptr, &p.handle, CTIMER_PERIODIC,
                                            CTIMER_CLOCK_MONOTONIC, 1, 2,
                                            [](ctimer *, void *arg) {
                                                auto *s = static_cast<Periodic *>(arg);
                                                if (++s->ticks == kTicks)
                                                    ctimer_unsetup_internal(&s->handle,
                                                                            CTIMER_PERIODIC);
                                            },
                                            &p, 0, 0),
                      0);
        }
    });
    producing.store(false);
    service.join();
    EXPECT_EQ(oneshots.load(), static_cast<int>(kThreads) * kPerThread);
    for (const Periodic &p : periodic) EXPECT_EQ(p.ticks, kTicks);
    EXPECT_EQ(ctimer_count(), 0u);
    EXPECT_EQ(slab_live_blocks(), live);
}

}  // namespace
