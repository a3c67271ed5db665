// The frame of the benchmark program. Each bench_<area>.cpp registers its
// operations with NYBENCH_AREA; every operation is measured as the library
// call and beside it as plain OpenSSL code doing the same cryptographic work:
//
//   library          the exported function, as a device program calls it;
//   openssl-reuse    algorithms fetched and contexts made once, then reused
//                    (the limit of what the backend can do);
//   openssl-percall  the same per-call fetches and contexts that the library
//                    makes, without its parsing, copying and allocation (the
//                    ratio against it is the library's own overhead);
//   same-work        (JWE only) plain code doing all the library's work: the
//                    per-call fetches, the JSON event parse, base64url through
//                    tables and the same output blocks handed out.
//
// Benchmarks are named "<operation>/<case>/<implementation>"; scripts/bench
// turns the results into the table of BENCHMARKS.md.
//
// An area adds bench/bench_<area>.cpp with one NYBENCH_AREA block (the build
// picks the file up), and optionally bench/bench_<area>.md with its reading:
//  - use the operation and case names that scripts/bench_report.py lists, so
//    the rows land in their place of the table;
//  - check once, before measuring, that the library and the baseline produce
//    the same result (or that the library's result is accepted by the
//    baseline), so both do the same work;
//  - keep set-up (keys, files, documents) out of the measured call; make
//    expensive fixtures once in a function-local static;
//  - give slow operations a fixed iteration count (Options::iterations).
#ifndef NYRELCRYPTO_BENCH_H
#define NYRELCRYPTO_BENCH_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "nyrelcsock.h"

namespace nybench {

enum class Impl { kLibrary, kOpensslReuse, kOpensslPerCall, kSameWork };

struct Options {
    // A fixed number of iterations for slow operations (key generation);
    // 0 lets the framework choose.
    benchmark::IterationCount iterations = 0;
    benchmark::TimeUnit unit = benchmark::kMicrosecond;
};

// Registers the benchmark "<operation>/<size>/<implementation>". |size| names
// the case ("64B", "1MiB", "6000it", "hit"); use "-" when there is none.
void add(const std::string &operation, const std::string &size, Impl impl,
         std::function<void(benchmark::State &)> body, Options options = {});

// True in the short smoke run (--ny_smoke): every benchmark runs once.
bool smoke();

// Allocations made through OpenSSL's allocator (CRYPTO_malloc and
// CRYPTO_realloc) since the program started; counted by hooks installed with
// CRYPTO_set_mem_functions before the backend allocates anything.
uint64_t backend_allocations();

// The page faults of the process so far (getrusage: minor and major).
uint64_t page_faults();

// The heap meter (bench/heap_meter.c, preloaded by scripts/bench for its
// memory pass): heap_begin() starts a measurement, heap_peak() returns the
// most bytes live at once since then beyond those live at its start. Without
// the meter heap_metered() is false and no peak is recorded.
// heap_allocations() counts the C library allocations since heap_begin().
bool heap_metered();
void heap_begin();
uint64_t heap_peak();
uint64_t heap_allocations();

// Registers a whole-process case: |run| makes its input, warms the backend
// with a small call of the same kind, then times one call and returns its
// nanoseconds (negative on failure). `nyrelcrypto_bench --ny_fresh=NAME`
// runs it as the only work of a new process; --ny_fresh_list lists them.
void add_fresh(const std::string &name, std::function<double()> run);

// Marks the benchmark as failed: the program then exits with a non-zero
// status, so a smoke run notices a call that stopped working.
void fail(benchmark::State &state, const char *why);

// Runs |call| (returning true on success) once as a warm-up, then in the
// measured loop. Sets the counters "slab_allocs" and "ossl_allocs" (support
// library and backend allocations per call), "peak_heap" and "heap_allocs"
// (bytes and C library allocations of one call, when the heap meter is
// loaded), "page_faults" (per call) and, when |bytes_per_call| is not 0, the bytes processed.
template <typename Call>
void measure(benchmark::State &state, int64_t bytes_per_call, Call &&call) {
    if (!call()) return fail(state, "the call failed");
    if (heap_metered()) {
        heap_begin();
        if (!call()) return fail(state, "the call failed");
        state.counters["peak_heap"] = static_cast<double>(heap_peak());
        state.counters["heap_allocs"] = static_cast<double>(heap_allocations());
    }
    uint64_t slab_start = slab_allocation_count();
    uint64_t ossl_start = backend_allocations();
    uint64_t faults_start = page_faults();
    for (auto _ : state) {
        if (!call()) return fail(state, "the call failed");
    }
    state.counters["page_faults"] = benchmark::Counter(
        static_cast<double>(page_faults() - faults_start), benchmark::Counter::kAvgIterations);
    auto per_call = [](uint64_t count) {
        return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
    };
    state.counters["slab_allocs"] = per_call(slab_allocation_count() - slab_start);
    state.counters["ossl_allocs"] = per_call(backend_allocations() - ossl_start);
    if (bytes_per_call != 0)
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes_per_call);
}

// |len| bytes from a fixed-seed generator: the same input in every run.
std::vector<unsigned char> test_bytes(size_t len, uint32_t seed = 1);

// A file of |len| test bytes in the temporary folder, removed at exit.
const std::string &test_file(size_t len);

// Runs |release| after the last benchmark, before main checks that every
// block of the support allocator came back: for fixtures in function-local
// statics that hold such blocks.
void release_at_end(std::function<void()> release);

// An area's registration function, run by main after the flags are read.
using Installer = void (*)();
bool register_area(Installer installer);

}  // namespace nybench

// Defines the registration function of an area:
//   NYBENCH_AREA(digests) { nybench::add(...); ... }
#define NYBENCH_AREA(name)                                           \
    static void nybench_area_##name();                               \
    [[maybe_unused]] static const bool nybench_area_##name##_added = \
        ::nybench::register_area(nybench_area_##name);               \
    static void nybench_area_##name()

#endif  // NYRELCRYPTO_BENCH_H
