// Allocation-failure sweeps over both allocators and scans of released
// memory for planted secrets: the one mechanism of every test program.
//
// The backend's allocations are seen only in programs whose main installs
// the counting allocator before OpenSSL allocates anything: the programs
// built from tests/*/sweep_*.cpp (see sweep_main.cpp). There every OpenSSL
// block is counted, can be made to fail, and is scanned on release like the
// support allocator's blocks. Elsewhere the backend half reports nothing and
// a sweep fails the support allocator's blocks only.
//
// A new area adds a file tests/<area>/sweep_<area>.cpp with cases such as
//
//     TEST(Sweep, JweDecrypt) {
//         sweep_allocators({"ny_jwe_decrypt", [&] { ...; return rc; },
//                           {-2, -7}, {to_bytes(password)}});
//     }
//
// where the call releases whatever it was handed before it returns.
#ifndef NY_ALLOC_CHECKS_H
#define NY_ALLOC_CHECKS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"

namespace nytest {

// ---- The backend's allocator ------------------------------------------
// Installs the counting functions with CRYPTO_set_mem_functions; false when
// OpenSSL has already allocated (then nothing is counted).
bool install_backend_allocator();
bool backend_allocator_installed();
size_t backend_live_blocks();
uint64_t backend_allocation_count();
// Like slab_fail_nth: the |n|th backend allocation from now fails, 0 = off.
void backend_fail_nth(uint64_t n);
bool backend_failure_injected();
// While alive, a backend allocation chosen to fail is let through when one
// of the named backend functions is running (backend_calls.h names those it
// can watch), and the next allocation
// fails in its place: for backend routines that mishandle their own
// allocation failures, so that a sweep still reaches what follows them.
class BackendSpare {
  public:
    explicit BackendSpare(std::vector<std::string> functions);
    ~BackendSpare();
    BackendSpare(const BackendSpare &) = delete;
    BackendSpare &operator=(const BackendSpare &) = delete;
    bool covers_caller() const;
    // How many chosen failures were moved past one of the functions.
    uint64_t moved() const { return moved_.load(); }
    void note_moved() { ++moved_; }

  private:
    std::vector<std::string> functions_;
    std::atomic<uint64_t> moved_{0};
};
// Prints the live backend blocks made after allocation number |since|.
void backend_dump_live_since(uint64_t since);

// ---- Secret scans ------------------------------------------------------
// While alive (or until stop()), every block released by the support
// allocator or by the backend's (where installed) is searched for the
// planted secrets; the destructor fails the test for each block that still
// held one. Secrets shorter than 8 bytes would match by chance and are
// refused. With |keep_support_blocks| a copy of each released support block
// is kept as well, for secrets that are known only after the call (a
// returned hash) and for checks of a block's whole content.
class SecretScan {
  public:
    explicit SecretScan(std::vector<Bytes> secrets, bool keep_support_blocks = false);
    ~SecretScan();
    SecretScan(const SecretScan &) = delete;
    SecretScan &operator=(const SecretScan &) = delete;

    // Ends the scan: later releases are not looked at.
    void stop();
    // What was found so far: one line per block, and forgets it.
    std::vector<std::string> take_findings();
    // How many blocks were released while the scan ran.
    size_t released_count();
    // The kept support blocks, and whether one of them holds |text|.
    const std::vector<std::string> &released_blocks() const { return kept_; }
    bool released_holding(const std::string &text) const;
    // Called by the allocators for each block about to be released.
    void scan(const void *block, size_t size, const char *allocator, const char *file, int line);

  private:
    std::vector<Bytes> secrets_;
    bool keep_;
    bool running_ = true;
    std::mutex lock_;
    std::vector<std::string> findings_;
    std::vector<std::string> kept_;
    size_t released_ = 0;
};

// ---- Sweeps ------------------------------------------------------------
// What a sweep's call returns for a wrong output on success: a code that no
// function documents.
constexpr int kWrongOutput = 1000;

struct SweepCase {
    const char *name;
    // One complete use of the operation; releases what it was handed and
    // returns the operation's result. A wrong output on success should be
    // turned into a code that is not documented.
    std::function<int()> call;
    // The documented codes a run with a failed allocation may return.
    std::vector<int> failure_codes;
    // Secrets that no released block may hold, on any path.
    std::vector<Bytes> secrets = {};
    int success_code = 0;
    // False for calls whose backend work is swept elsewhere and too slow to
    // repeat here (the support allocator is swept all the same).
    bool sweep_backend = true;
    // Every how many backend allocations one is failed: 1 fails each. More
    // for calls whose thousands of backend allocations are the backend's
    // own decoder set-up, where a failure can only end the same way.
    size_t backend_stride = 1;
    // The first backend allocation of the call that is failed: more than 1
    // for a sweep of what follows a long preamble that other sweeps cover.
    size_t backend_first = 1;
    // Called after each run that failed an allocation, with the result and
    // the number of the failed allocation: for what a case expects of
    // particular runs (the order of codes, the state left behind).
    std::function<void(int result, size_t n)> after_failure = {};
};

// While alive inside a sweep's call, allocations fail on neither side and
// are not counted towards the run: for checks of a call's output that
// allocate themselves. The pending failure, if any, moves past them.
class SweepPause {
  public:
    SweepPause();
    ~SweepPause();
    SweepPause(const SweepPause &) = delete;
    SweepPause &operator=(const SweepPause &) = delete;

  private:
    uint64_t slab_left_ = 0;
    uint64_t backend_left_ = 0;
};

// How many runs of a sweep failed an allocation of each allocator.
struct SweepRuns {
    size_t support = 0;
    size_t backend = 0;
};

// Runs the call once to warm the backend's caches (it must succeed), then
// with the Nth allocation of the support allocator failing, N = 1, 2, ...
// until a run fails no allocation, then the same for the backend's
// allocator where it is installed (from its first allocation to fail). Each run must return the success code or
// a documented failure code, leave the live-block counts of both allocators
// as they were, and release no block that still holds a secret. The support
// count is the number of the call's support allocations.
SweepRuns sweep_allocators(const SweepCase &c);

}  // namespace nytest

#endif  // NY_ALLOC_CHECKS_H
