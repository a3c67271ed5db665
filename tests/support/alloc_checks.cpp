/*
 * Checks how a call copes with failed allocations and whether it releases memory that still holds
 * a secret. Replacement functions for OpenSSL's allocator number each request, list the live
 * blocks, refuse the chosen request and show blocks to the active scan before release; the slab
 * allocator is scanned through a hook. A sweep arms one failure, runs the call, disarms, compares
 * live counts, result and findings, and goes on until a run ends without a failure. The armed
 * number, scan and spare are process-wide, so sweeps cannot overlap.
 */
#include "alloc_checks.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_DEFINED(addr, len) ((void)(addr), (void)(len))
#endif

#include "backend_calls.h"

namespace nytest {

namespace {

// ---- Counting allocator for the backend --------------------------------
// Each block carries a header with its size, origin and place in the list
// of live blocks, padded to malloc's alignment.
struct alignas(std::max_align_t) BackendHeader {
    BackendHeader *prev;
    BackendHeader *next;
    size_t size;
    uint64_t number;
    const char *file;
    int line;
};

std::mutex g_backend_lock;  // guards the list
BackendHeader *g_backend_head = nullptr;
size_t g_backend_live = 0;
std::atomic<bool> g_backend_installed{false};
std::atomic<uint64_t> g_backend_count{0};
// An absolute allocation number, not a distance from now; 0 means no failure is armed.
std::atomic<uint64_t> g_backend_fail_at{0};
// Stays set after the failure until backend_fail_nth() is next called, so it has to be read before
// disarming.
std::atomic<bool> g_backend_injected{false};
std::atomic<SecretScan *> g_scan{nullptr};
std::atomic<BackendSpare *> g_spare{nullptr};

void *backend_malloc(size_t size, const char *file, int line) {
    uint64_t number = g_backend_count.fetch_add(1) + 1;
    uint64_t target = g_backend_fail_at.load();
    BackendSpare *spare = g_spare.load();
    // While a covered function runs, the target slides by one per allocation: a chosen 43 becomes
    // 44, then 45, until an allocation outside those functions fails.
    if (target != 0 && number == target && spare != nullptr && spare->covers_caller()) {
        g_backend_fail_at.store(number + 1);
        spare->note_moved();
    } else if (target != 0 && number == target) {
        // Disarmed before failing, so that one run fails a single allocation and the call's
        // clean-up can allocate again.
        g_backend_fail_at.store(0);
        g_backend_injected.store(true);
        return nullptr;
    }
    // Otherwise the sum below could wrap round and give a block smaller than asked for.
    if (size > SIZE_MAX - sizeof(BackendHeader)) return nullptr;
    auto *h = static_cast<BackendHeader *>(std::malloc(sizeof(BackendHeader) + size));
    if (h == nullptr) return nullptr;
    h->size = size;
    h->number = number;
    h->file = file;
    h->line = line;
    h->prev = nullptr;
    std::lock_guard<std::mutex> guard(g_backend_lock);
    h->next = g_backend_head;
    if (g_backend_head != nullptr) g_backend_head->prev = h;
    g_backend_head = h;
    ++g_backend_live;
    return h + 1;
}

void backend_free(void *block, const char * /*file*/, int /*line*/) {
    if (block == nullptr) return;
    BackendHeader *h = static_cast<BackendHeader *>(block) - 1;
    if (SecretScan *scan = g_scan.load()) {
        // The backend need not have written every byte; under valgrind the
        // scan would read them as undefined. The block is released anyway.
        VALGRIND_MAKE_MEM_DEFINED(block, h->size);
        // The scan comes before unlinking and freeing, while the bytes may still be read. It is
        // given the place that allocated the block, not the one releasing it.
        scan->scan(block, h->size, "backend", h->file, h->line);
    }
    {
        std::lock_guard<std::mutex> guard(g_backend_lock);
        if (h->prev != nullptr)
            h->prev->next = h->next;
        else
            g_backend_head = h->next;
        if (h->next != nullptr) h->next->prev = h->prev;
        --g_backend_live;
    }
    std::free(h);
}

// A new block and a copy, so that the released one passes the scan too.
void *backend_realloc(void *block, size_t size, const char *file, int line) {
    if (block == nullptr) return backend_malloc(size, file, line);
    if (size == 0) {
        backend_free(block, file, line);
        return nullptr;
    }
    // If this fails, the old block stays valid and listed, as realloc() promises. It takes a
    // number like other allocations, so a sweep can fail it too.
    void *fresh = backend_malloc(size, file, line);
    if (fresh == nullptr) return nullptr;
    const BackendHeader *h = static_cast<const BackendHeader *>(block) - 1;
    std::memcpy(fresh, block, std::min(size, h->size));
    backend_free(block, file, line);
    return fresh;
}

void slab_scan_hook(const void *block, size_t size, const char *file, int line, void *ctx) {
    static_cast<SecretScan *>(ctx)->scan(block, size, "slab", file, line);
}

bool contains(const void *block, size_t size, const Bytes &needle) {
    // memmem() finds an empty needle in any block, so an empty secret has to be ruled out first.
    if (needle.empty() || size < needle.size()) return false;
    return ::memmem(block, size, needle.data(), needle.size()) != nullptr;
}

}  // namespace

bool install_backend_allocator() {
    if (g_backend_installed.load()) return true;
    // Blocks from the default allocator have no header for backend_free() to step back to, so the
    // swap must come before OpenSSL's first allocation; OpenSSL refuses it afterwards.
    if (CRYPTO_set_mem_functions(backend_malloc, backend_realloc, backend_free) != 1) return false;
    g_backend_installed.store(true);
    return true;
}

bool backend_allocator_installed() { return g_backend_installed.load(); }

size_t backend_live_blocks() {
    std::lock_guard<std::mutex> guard(g_backend_lock);
    return g_backend_live;
}

uint64_t backend_allocation_count() { return g_backend_count.load(); }

void backend_fail_nth(uint64_t n) {
    g_backend_injected.store(false);
    // Turns the distance into an absolute number: after 40 allocations, n = 3 arms number 43.
    g_backend_fail_at.store(n == 0 ? 0 : g_backend_count.load() + n);
}

bool backend_failure_injected() { return g_backend_injected.load(); }

void backend_dump_live_since(uint64_t since) {
    std::lock_guard<std::mutex> guard(g_backend_lock);
    for (BackendHeader *h = g_backend_head; h != nullptr; h = h->next)
        if (h->number > since)
            std::fprintf(stderr, "backend: live block of %zu bytes from %s:%d\n", h->size,
                         h->file != nullptr ? h->file : "?", h->line);
}

BackendSpare::BackendSpare(std::vector<std::string> functions) : functions_(std::move(functions)) {
    for (const std::string &name : functions_)
        if (!backend_call_watched(name)) ADD_FAILURE() << "no watch on the backend's " << name;
    // A later spare replaces this one, and the end of either leaves none registered, so they do
    // not nest.
    g_spare.store(this);
}

BackendSpare::~BackendSpare() { g_spare.store(nullptr); }

bool BackendSpare::covers_caller() const {
    for (const std::string &name : functions_)
        if (backend_call_running(name)) return true;
    return false;
}

SecretScan::SecretScan(std::vector<Bytes> secrets, bool keep_support_blocks)
    : secrets_(std::move(secrets)), keep_(keep_support_blocks) {
    for (const Bytes &s : secrets_)
        if (s.size() < 8) ADD_FAILURE() << "a planted secret needs at least 8 bytes";
    // Attached last, since releases may be scanned from here on and need |secrets_| and |keep_| in
    // place.
    slab_set_release_hook(slab_scan_hook, this);
    g_scan.store(this);
}

SecretScan::~SecretScan() {
    stop();
    for (const std::string &f : findings_) ADD_FAILURE() << f;
}

void SecretScan::stop() {
    // Makes a second call do nothing: the destructor after an explicit stop() would otherwise
    // detach a scan started in between.
    if (!running_) return;
    running_ = false;
    g_scan.store(nullptr);
    slab_set_release_hook(nullptr, nullptr);
}

size_t SecretScan::released_count() {
    std::lock_guard<std::mutex> guard(lock_);
    return released_;
}

bool SecretScan::released_holding(const std::string &text) const {
    for (const std::string &b : kept_)
        if (b.find(text) != std::string::npos) return true;
    return false;
}

std::vector<std::string> SecretScan::take_findings() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    out.swap(findings_);
    return out;
}

void SecretScan::scan(const void *block, size_t size, const char *allocator, const char *file,
                      int line) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++released_;
        if (keep_ && std::strcmp(allocator, "slab") == 0)
            kept_.emplace_back(static_cast<const char *>(block), size);
    }
    // The search runs without the lock, as |secrets_| does not change after construction. A block
    // holding two secrets gives two findings, each naming its secret by index and not by content.
    for (size_t i = 0; i < secrets_.size(); ++i) {
        if (!contains(block, size, secrets_[i])) continue;
        std::lock_guard<std::mutex> guard(lock_);
        findings_.push_back(std::string("secret ") + std::to_string(i) + " released unwiped in a " +
                            std::to_string(size) + "-byte " + allocator + " block from " +
                            (file != nullptr ? file : "?") + ":" + std::to_string(line));
    }
}

namespace {

// The absolute allocation numbers that the current run fails, 0 for none.
std::atomic<uint64_t> g_slab_target{0};

}  // namespace

// Saves how far away the failure is and disarms it: with target 43 and 40 allocations made, 3 are
// left, and if 10 more happen during the pause, the destructor arms number 53. Once the failure
// has happened nothing is saved or disarmed, because backend_fail_nth(0) would clear the flag that
// sweep_run() still has to read.
SweepPause::SweepPause() {
    uint64_t slab_target = g_slab_target.load();
    if (slab_target != 0 && slab_failure_injected() == 0) {
        slab_left_ = slab_target - slab_allocation_count();
        slab_fail_nth(0);
    }
    uint64_t backend_target = g_backend_fail_at.load();
    if (backend_target != 0 && !backend_failure_injected()) {
        backend_left_ = backend_target - g_backend_count.load();
        backend_fail_nth(0);
    }
}

SweepPause::~SweepPause() {
    if (slab_left_ != 0) {
        g_slab_target.store(slab_allocation_count() + slab_left_);
        slab_fail_nth(slab_left_);
    }
    if (backend_left_ != 0) backend_fail_nth(backend_left_);
}

namespace {

enum class Side { kSupport, kBackend };
// kFailedNone means that the call ended before its chosen failure came up, which ends the sweep.
enum class Run { kFailedOne, kFailedNone, kFault };

// One run with the |n|th allocation of one allocator failing. A fault is
// reported once, with everything that was wrong in the run.
Run sweep_run(const SweepCase &c, SecretScan &scan, Side side, size_t n) {
    size_t slab_live = slab_live_blocks();
    size_t backend_live = backend_live_blocks();
    uint64_t backend_mark = backend_allocation_count();
    if (side == Side::kBackend) {
        backend_fail_nth(n);
    } else {
        g_slab_target.store(slab_allocation_count() + n);
        slab_fail_nth(n);
    }
    int result = c.call();
    // Read before the disarming below, which clears the backend's flag.
    bool injected =
        side == Side::kBackend ? backend_failure_injected() : slab_failure_injected() != 0;
    backend_fail_nth(0);
    slab_fail_nth(0);
    g_slab_target.store(0);
    // The thread's error queue and other per-thread state of the backend
    // keep buffers for later use; they are released here so that they do
    // not count as left behind by the call.
    ERR_clear_error();
    OPENSSL_thread_stop();

    std::string faults;
    if (!injected && result != c.success_code) faults += "\n  fails when no allocation fails";
    bool documented =
        result == c.success_code ||
        std::find(c.failure_codes.begin(), c.failure_codes.end(), result) != c.failure_codes.end();
    if (injected && !documented) faults += "\n  not a documented code";
    if (slab_live_blocks() != slab_live) {
        faults += "\n  support allocator blocks leaked";
        slab_dump_live();
    }
    if (backend_live_blocks() != backend_live) {
        faults += "\n  backend blocks leaked";
        backend_dump_live_since(backend_mark);
    }
    for (const std::string &f : scan.take_findings()) faults += "\n  " + f;
    // Runs after the live counts were compared, so that what it allocates is not charged to the
    // call.
    if (injected && c.after_failure) c.after_failure(result, n);
    if (!faults.empty()) {
        ADD_FAILURE() << c.name << " with " << (side == Side::kBackend ? "backend" : "support")
                      << " allocation " << n << " failing returned " << result << ":" << faults;
        return Run::kFault;
    }
    return injected ? Run::kFailedOne : Run::kFailedNone;
}

// Counts in |runs| the runs that failed an allocation; false at the first
// fault.
bool sweep_side(const SweepCase &c, SecretScan &scan, Side side, size_t &runs) {
    constexpr size_t kMaxRuns = 100000;
    // With stride 5 and 12 backend allocations, n = 1, 6 and 11 fail one each and n = 16 fails
    // none, so three runs are counted. The support side ignores both settings and goes 1, 2, 3. A
    // stride or first of 0 counts as 1.
    size_t step = side == Side::kBackend && c.backend_stride > 1 ? c.backend_stride : 1;
    size_t first = side == Side::kBackend && c.backend_first > 1 ? c.backend_first : 1;
    for (size_t n = first; n <= first + kMaxRuns * step; n += step) {
        switch (sweep_run(c, scan, side, n)) {
            case Run::kFailedOne:
                ++runs;
                break;
            case Run::kFailedNone:
                return true;
            case Run::kFault:
                return false;
        }
    }
    ADD_FAILURE() << c.name << ": a sweep does not end";
    return false;
}

}  // namespace

SweepRuns sweep_allocators(const SweepCase &c) {
    SecretScan scan(c.secrets);
    // Caches that the backend builds on first use stay allocated; without this run they would look
    // like leaks in the first counted one.
    int first = c.call();
    if (first != c.success_code) {
        ADD_FAILURE() << c.name << " fails without injected failures: " << first;
        return {};
    }
    ERR_clear_error();
    OPENSSL_thread_stop();
    std::vector<std::string> findings = scan.take_findings();
    if (!findings.empty()) {
        ADD_FAILURE() << c.name << " without injected failures: " << findings.front();
        return {};
    }
    SweepRuns runs;
    // A fault on the support side skips the backend side, whose count then stays 0.
    if (sweep_side(c, scan, Side::kSupport, runs.support) && c.sweep_backend &&
        backend_allocator_installed())
        sweep_side(c, scan, Side::kBackend, runs.backend);
    return runs;
}

}  // namespace nytest
