// Background key generation: the worker thread, the poll timer and the one
// completion report from the timer loop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>

#include "alloc_checks.h"
#include "crypt_private_key.h"
#include "rsa_test_keys.h"

using namespace nytest;

namespace {

// Small keys keep the worker quick; the size changes nothing here.
constexpr int kBits = 1024;

struct Report {
    int calls = 0;
    int result = 99;
    void *user_data = nullptr;
    std::thread::id thread;
    std::function<void(Report &)> then;  // runs inside the callback
};

void record(int result, void *user_data) {
    auto *r = static_cast<Report *>(user_data);
    ++r->calls;
    r->result = result;
    r->user_data = user_data;
    r->thread = std::this_thread::get_id();
    if (r->then) r->then(*r);
}

// Runs the timer loop on this thread until |done| holds or no timer is left.
void run_loop_until(const std::function<bool()> &done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && ctimer_count() > 0 && std::chrono::steady_clock::now() < give_up)
        ctimer_loop_run_once(100);
}

// Holds the worker inside key generation for as long as the test wants:
// while a Gate is alive, every backend allocation made on another thread
// than the one that made the Gate waits. The backend's allocator can only
// be replaced before its first allocation, hence the static installation.
std::atomic<bool> gate_closed{false};
std::atomic<std::thread::id> gate_owner{};
std::mutex gate_lock;
std::condition_variable gate_opened;

std::atomic<int> held_at_gate{0};  // threads waiting there now

void wait_at_gate() {
    if (!gate_closed.load() || std::this_thread::get_id() == gate_owner.load()) return;
    std::unique_lock<std::mutex> lock(gate_lock);
    ++held_at_gate;
    gate_opened.wait(lock, [] { return !gate_closed.load(); });
    --held_at_gate;
}

// Waits (a minute at most) until a thread is held at the gate, that is
// outside every allocator and lock but the gate's own.
bool someone_held_at_gate() {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (held_at_gate.load() == 0) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
// Backend allocations and releases made on other threads than the
// program's first: a worker still at work in the backend makes them.
const std::thread::id first_thread = std::this_thread::get_id();
std::atomic<unsigned> other_threads_backend_calls{0};
void note_backend_call() {
    if (std::this_thread::get_id() != first_thread) ++other_threads_backend_calls;
}

void *gated_malloc(size_t n, const char *, int) {
    note_backend_call();
    wait_at_gate();
    return std::malloc(n);
}
void *gated_realloc(void *p, size_t n, const char *, int) {
    note_backend_call();
    wait_at_gate();
    return std::realloc(p, n);
}
void plain_free(void *p, const char *, int) {
    note_backend_call();
    std::free(p);
}
const bool gate_installed = CRYPTO_set_mem_functions(gated_malloc, gated_realloc, plain_free) == 1;

class Gate {
  public:
    Gate() {
        gate_owner = std::this_thread::get_id();
        gate_closed = true;
    }
    ~Gate() {
        {
            std::lock_guard<std::mutex> lock(gate_lock);
            gate_closed = false;
        }
        gate_opened.notify_all();
    }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
};

bool has_thread_named(const std::string &name) {
    DIR *dir = ::opendir("/proc/self/task");
    bool found = false;
    while (dirent *entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        std::string comm = read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (comm == name + "\n") found = true;
    }
    if (dir != nullptr) ::closedir(dir);
    return found;
}

bool reads_back(const std::string &path, const char *passphrase) {
    EVP_PKEY *key = nullptr;
    if (ny_read_private_key_from_file(path.c_str(), passphrase, &key) != 0) return false;
    bool ok = ny_check_private_key(key) == 0 && EVP_PKEY_get_bits(key) == kBits;
    EVP_PKEY_free(key);
    return ok;
}

// The longest passphrase taken (1024 bytes) and one byte more.
const std::string kLongestPassphrase(1024, 'L');
const std::string kTooLongPassphrase = kLongestPassphrase + "!";

TEST(GenRsaPrivateKeyAsync, RefusesMissingCallbackPathOrATooLongPassphrase) {
    NoLeakScope no_leak;
    TempDir dir;
    Report r;
    EXPECT_EQ(ny_gen_rsa_private_key_async(dir.file("k").c_str(), nullptr, kBits, nullptr, &r),
              NY_GEN_RSA_ASYNC_NOT_STARTED);
    EXPECT_EQ(ny_gen_rsa_private_key_async(nullptr, nullptr, kBits, record, &r),
              NY_GEN_RSA_ASYNC_NOT_STARTED);
    EXPECT_EQ(ny_gen_rsa_private_key_async(dir.file("k").c_str(), kTooLongPassphrase.c_str(), kBits,
                                           record, &r),
              -1);
    EXPECT_FALSE(file_exists(dir.file("k")));
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(ctimer_count(), 0u);
    EXPECT_FALSE(has_thread_named("genrsa"));
}

// The worker is held inside key generation until the test lets it go: its
// thread can be watched while it runs, and no report may come before it
// has ended.
TEST(GenRsaPrivateKeyAsync, ReportsOnceFromTheLoopAfterTheWorkerEnded) {
    if (!gate_installed)
        GTEST_SKIP() << "the backend allocated before the test could hold its worker";
    NoLeakScope no_leak;
    TempDir dir;
    std::string path = dir.file("key.pem");
    Report r;
    {
        Gate gate;
        ASSERT_EQ(ny_gen_rsa_private_key_async(path.c_str(), nullptr, kBits, record, &r), 0);
        EXPECT_EQ(r.calls, 0) << "reported inside the call";

        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!has_thread_named("genrsa") && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(has_thread_named("genrsa"));
        for (int i = 0; i < 2; ++i) ctimer_loop_run_once(1100);  // ticks while the worker runs
        EXPECT_EQ(r.calls, 0) << "reported while the worker still ran";
        EXPECT_FALSE(file_exists(path));
    }

    run_loop_until([&] { return r.calls > 0; });
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.user_data, &r);
    EXPECT_EQ(r.thread, std::this_thread::get_id());
    EXPECT_EQ(read_file(path).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_TRUE(reads_back(path, nullptr));
    EXPECT_EQ(ctimer_count(), 0u);
    for (int i = 0; i < 2; ++i) ctimer_loop_run_once(10);
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(has_thread_named("genrsa"));
}

TEST(GenRsaPrivateKeyAsync, JobsSideBySideEachWriteTheirFile) {
    NoLeakScope no_leak;
    TempDir dir;
    struct Job {
        const char *passphrase;
        const char *reader;  // a passphrase that reads the file back
        Report report;
        std::string path;
    } jobs[] = {{nullptr, "any", {}, {}},
                {"", nullptr, {}, {}},
                {"secret", "secret", {}, {}},
                {kLongestPassphrase.c_str(), kLongestPassphrase.c_str(), {}, {}}};
    for (size_t i = 0; i < sizeof jobs / sizeof jobs[0]; ++i) {
        jobs[i].path = dir.file("key" + std::to_string(i));
        ASSERT_EQ(ny_gen_rsa_private_key_async(jobs[i].path.c_str(), jobs[i].passphrase, kBits,
                                               record, &jobs[i].report),
                  0);
    }
    run_loop_until([&] { return ctimer_count() == 0; });
    for (Job &j : jobs) {
        EXPECT_EQ(j.report.calls, 1) << j.path;
        EXPECT_EQ(j.report.result, 0) << j.path;
        EXPECT_EQ(j.report.user_data, &j.report);
        EXPECT_TRUE(reads_back(j.path, j.reader)) << j.path;
        struct stat st {};
        ASSERT_EQ(::stat(j.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(reads_back(jobs[2].path, nullptr));
}

TEST(GenRsaPrivateKeyAsync, RefusedSizeReportsFailureAndLeavesThePath) {
    NoLeakScope no_leak;
    TempDir dir;
    std::string path = dir.file("key.pem");
    write_file(path, "old");
    Report r;
    ASSERT_EQ(ny_gen_rsa_private_key_async(path.c_str(), "pw", 16, record, &r), 0);
    run_loop_until([&] { return r.calls > 0; });
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(read_file(path), "old");
}

TEST(GenRsaPrivateKeyAsync, CallbackMayStartTheNextJob) {
    NoLeakScope no_leak;
    TempDir dir;
    std::string first = dir.file("first"), second = dir.file("second");
    Report next;
    Report r;
    int started = 99;
    r.then = [&](Report &) {
        started = ny_gen_rsa_private_key_async(second.c_str(), nullptr, kBits, record, &next);
    };
    ASSERT_EQ(ny_gen_rsa_private_key_async(first.c_str(), nullptr, kBits, record, &r), 0);
    run_loop_until([&] { return next.calls > 0; });
    EXPECT_EQ(started, 0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(next.calls, 1);
    EXPECT_EQ(next.result, 0);
    EXPECT_TRUE(reads_back(second, nullptr));
}

TEST(GenRsaPrivateKeyAsync, WipesThePassphraseCopy) {
    NoLeakScope no_leak;
    TempDir dir;
    std::string path = dir.file("key.pem");
    const std::string secret = "correct horse battery";
    SecretScan scan({to_bytes(secret)});
    Report r;
    ASSERT_EQ(ny_gen_rsa_private_key_async(path.c_str(), secret.c_str(), kBits, record, &r), 0);
    run_loop_until([&] { return r.calls > 0; });
    EXPECT_GT(scan.released_count(), 0u);
    scan.stop();
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(reads_back(path, secret.c_str()));
}

#if defined(__SANITIZE_THREAD__)
// A process that exits with a job running leaves the worker's thread
// unjoined, as it should: the exit test's children do. And the children of
// the fork tests start threads after a fork of several threads, which
// ThreadSanitizer must be told to allow.
extern "C" const char *__tsan_default_options() { return "report_thread_leaks=0:die_after_fork=0"; }
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// The status with which a child that calls exit() ends, once the exit
// handlers of the library and the backend have run: this handler is
// registered before theirs, so it runs after them, and it ends the child
// before the sanitizers' leak report of a process that exits with a job
// still running (in a forked child, the parent's thread handle, which the
// child can neither join nor release) could change the status.
// It also ends the child with 4 when a worker still works in the backend
// after the backend's clean-up.
int child_exit_status = -1;
void end_child_after_exit_handlers() {
    if (child_exit_status < 0) return;
    unsigned before = other_threads_backend_calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::_exit(other_threads_backend_calls.load() != before ? 4 : child_exit_status);
}
const bool child_end_registered = std::atexit(end_child_after_exit_handlers) == 0;

[[noreturn]] void exit_child(int status) {
    child_exit_status = status;
    std::exit(status);
}

// The status of the child |pid| once it has ended; it is killed (and the
// status tells so) when it has not ended within three minutes (a loaded
// machine running it under valgrind needs several seconds for a child).
int status_of(pid_t pid) {
    int status = 0;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "the child did not end";
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// A program that exits (or returns from main) while a worker generates a
// key: the worker stops at its next step and writes nothing, and only then
// does the backend's exit-time clean-up run, so the program ends as it
// asked. Without the wait that clean-up freed what the worker still used
// (a crash in about one exit in six). Each run is a child of its own that
// exits after a random delay, and ends with 4 should the worker still be at
// work in the backend after its clean-up.
TEST(GenRsaPrivateKeyAsync, ExitWhileAWorkerGeneratesEndsTheProgramNormally) {
    constexpr int kRuns = 40;
    ASSERT_TRUE(child_end_registered);
    TempDir dir;
    std::mt19937 rng(7);
    for (int run = 0; run < kRuns; ++run) {
        std::string path = dir.file("key" + std::to_string(run));
        auto delay_ms = static_cast<unsigned>(rng() % 300);
        std::fflush(nullptr);  // else each child's exit writes the parent's pending output again
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Report r;
            int rc = ny_gen_rsa_private_key_async(path.c_str(), nullptr, 4096, record, &r);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            exit_child(rc == 0 ? 0 : 3);
        }
        int status = status_of(pid);
        ASSERT_TRUE(WIFEXITED(status))
            << "run " << run << " after " << delay_ms
            << " ms: " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "?");
        EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
        if (file_exists(path)) {
            EXPECT_EQ(read_file(path).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << path;
        }
    }
}

// A process that forks while a job runs: the child's copy of the job is
// dropped at its first tick without a report, so the child's timer loop
// ends, and the child may start jobs of its own and exit; the parent's job
// reports as ever.
TEST(GenRsaPrivateKeyAsync, ForkedChildDropsTheParentsJob) {
    // Its child, forked while the parent's worker is held inside the
    // backend, hangs in ThreadSanitizer's own locks.
    if (kUnderThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer does not follow a child forked from several threads";
    if (!gate_installed)
        GTEST_SKIP() << "the backend allocated before the test could hold its worker";
    TempDir dir;
    std::string path = dir.file("key.pem"), own = dir.file("child.pem");
    Report r;
    {
        Gate gate;
        ASSERT_EQ(ny_gen_rsa_private_key_async(path.c_str(), nullptr, kBits, record, &r), 0);
        // Forked once the worker waits at the gate: forked while it is
        // still starting, the child could inherit a lock that the worker
        // held at that instant, such as AddressSanitizer's allocator's,
        // and hang on it.
        ASSERT_TRUE(someone_held_at_gate());
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            gate_closed = false;  // the parent's worker, held there, is not in this process
            ctimer_loop_run();
            Report mine;
            bool own_job =
                ny_gen_rsa_private_key_async(own.c_str(), nullptr, kBits, record, &mine) == 0;
            ctimer_loop_run();
            exit_child(r.calls == 0 && own_job && mine.calls == 1 && mine.result == 0 ? 0 : 1);
        }
        int status = status_of(pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(file_exists(path));
    }
    // Only now: the held worker may be inside one of the backend's
    // one-time set-ups, which this thread would wait for.
    EXPECT_TRUE(reads_back(own, nullptr));
    run_loop_until([&] { return r.calls > 0; });
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(reads_back(path, nullptr));
}

// A failed start reports -1 at once and leaves no timer, no report and no
// block; a started job is run to its report inside the call, so that each
// run ends with nothing of it left.
TEST(GenRsaPrivateKeyAsync, EveryAllocationFailureReturnsMinusOneAndKeepsNothing) {
    TempDir dir;
    std::string path = dir.file("key.pem");
    SweepCase c{"ny_gen_rsa_private_key_async",
                [&] {
                    Report r;
                    int rc = ny_gen_rsa_private_key_async(path.c_str(), "pw", kBits, record, &r);
                    if (rc != 0) {
                        // A worker joined after a failed timer set-up may have written it.
                        ::unlink(path.c_str());
                        return ctimer_count() == 0 && r.calls == 0 ? rc : kWrongOutput;
                    }
                    run_loop_until([&] { return r.calls > 0; });
                    return r.calls == 1 && r.result == 0 ? 0 : kWrongOutput;
                },
                {-1}};
    c.after_failure = [](int rc, size_t n) { EXPECT_EQ(rc, -1) << "allocation " << n; };
    SweepRuns runs = sweep_allocators(c);
    EXPECT_GE(runs.support, 5u);  // record, path, passphrase, thread, timer
}

}  // namespace
