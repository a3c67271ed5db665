// A program that exits while a background job generates a key: its exit
// stops the generation at the generation's next step, and does not wait for
// the key. Its own program, because it counts the backend's allocations on
// the workers' threads (the allocator replaced before the first one).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypt_private_key.h"
#include "test_support.h"
#include "test_thread.h"

using namespace nytest;

namespace {

constexpr int kBits = 4096;

// Backend allocations and releases on other threads than the program's
// first: a worker at work in the backend makes them.
const std::thread::id first_thread = std::this_thread::get_id();
std::atomic<unsigned long> worker_calls{0};
void note_call() {
    if (std::this_thread::get_id() != first_thread) ++worker_calls;
}
void *counted_malloc(size_t n, const char *, int) {
    note_call();
    return std::malloc(n);
}
void *counted_realloc(void *p, size_t n, const char *, int) {
    note_call();
    return std::realloc(p, n);
}
void counted_free(void *p, const char *, int) {
    note_call();
    std::free(p);
}
const bool counting = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;

// The child's exit: the calls counted when it called exit(), and the most
// that the workers may make after it. This handler is registered before
// the library's and the backend's, so it runs after them, once the
// library has waited for its workers; it ends the child with 5 when they
// made more, that is when the exit waited for a good part of a generation.
unsigned long calls_at_exit = 0;
unsigned long most_calls_after_exit = 0;
int child_status = -1;
// When set, a job asked for here, once the exit has begun, which the
// library must refuse (the child then ends with 6).
const char *late_job_path = nullptr;
void ignore_result(int, void *);
void end_child() {
    if (child_status < 0) return;
    if (late_job_path != nullptr &&
        ny_gen_rsa_private_key_async(late_job_path, nullptr, kBits, ignore_result, nullptr) !=
            NY_GEN_RSA_ASYNC_NOT_STARTED)
        ::_exit(6);
    ::_exit(worker_calls.load() - calls_at_exit > most_calls_after_exit ? 5 : child_status);
}
const bool end_registered = std::atexit(end_child) == 0;

#if defined(__SANITIZE_THREAD__)
// The children exit with a worker's thread unjoined, as they should, and
// start it after a fork of a program with threads.
extern "C" const char *__tsan_default_options() { return "report_thread_leaks=0:die_after_fork=0"; }
#endif

void ignore_result(int, void *) {}

// A whole generation of a key of kBits on a thread of its own, as a
// worker makes it: the backend calls it takes.
unsigned long calls_of_a_generation() {
    unsigned long before = worker_calls.load();
    nytest::Thread worker([] { EVP_PKEY_free(EVP_RSA_gen(kBits)); });
    worker.join();
    return worker_calls.load() - before;
}

// Each run is a child that starts a job and exits after a random delay,
// well within a generation. A generation that stops at its next step makes
// a handful of calls after the exit (the step and the releases: some 70
// with OpenSSL 3.0, 120 with 3.5, of a whole generation's 13,000 to
// 19,000); one that runs on to its end makes what is left of its own
// generation (2,400 to 7,400 in the same runs), which a half of another
// generation's count does not always reach. The bound is a sixteenth of a
// whole generation measured here, so that the test depends on no clock: a
// loaded machine makes both counts alike.
TEST(GenRsaExit, ExitStopsTheGenerationAtItsNextStep) {
    ASSERT_TRUE(counting);
    ASSERT_TRUE(end_registered);
    unsigned long whole = calls_of_a_generation();
    ASSERT_GT(whole, 64u);
    most_calls_after_exit = whole / 16;
    TempDir dir;
    std::mt19937 rng(11);
    for (int run = 0; run < 12; ++run) {
        std::string path = dir.file("key" + std::to_string(run));
        auto delay_ms = static_cast<unsigned>(rng() % 300);
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc =
                ny_gen_rsa_private_key_async(path.c_str(), nullptr, kBits, ignore_result, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            calls_at_exit = worker_calls.load();
            child_status = rc == 0 ? 0 : 3;
            std::exit(child_status);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "run " << run;
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "run " << run << " after " << delay_ms << " ms: 5 is an exit that let the "
            << "generation run on (a whole one makes " << whole << " backend calls)";
    }
}

// A job asked for once the exit has begun (here from an exit handler that
// runs after the library's) is refused: no worker may start into a backend
// that is being cleaned up.
TEST(GenRsaExit, NoJobStartsOnceTheExitBegan) {
    ASSERT_TRUE(end_registered);
    TempDir dir;
    const std::string path = dir.file("key"), late = dir.file("late");
    most_calls_after_exit = ~0ul;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int rc = ny_gen_rsa_private_key_async(path.c_str(), nullptr, kBits, ignore_result, nullptr);
        late_job_path = late.c_str();
        child_status = rc == 0 ? 0 : 3;
        std::exit(child_status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "6 is a job started during the exit";
    EXPECT_FALSE(file_exists(late));
}

}  // namespace
