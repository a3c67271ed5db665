// The benchmark program's frame: the backend's allocation counter, the
// registry of areas, test data and main.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include <openssl/crypto.h>

#include "nyrelcrypto.h"

#include "bench.h"

namespace nybench {
namespace {

// Collects the benchmark areas, runs them and turns the outcome into an exit status. Areas
// register an installer before main starts; main reads the program's own flags, calls the
// installers, which add their cases, and then either runs the framework or a single whole-process
// case. Counting hooks placed under OpenSSL's allocator feed this counter, and a preloaded heap
// meter is used if its symbols are found. After a framework run the registered releases are
// called, and then the support allocator must have no live blocks.
std::atomic<uint64_t> g_backend_allocations{0};
// add reads this while a case is being registered, so main sets it before calling the installers.
bool g_smoke = false;
// Set by fail and never cleared, so one failed case is enough to make main return 1.
bool g_failed = false;

// Relaxed order is enough: the counter is just a number and no other data is published through it.
void *count_malloc(size_t size, const char *, int) {
    g_backend_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}

// A realloc counts as one allocation, even if the block stays where it is; frees are not counted.
void *count_realloc(void *block, size_t size, const char *, int) {
    g_backend_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(block, size);
}

void count_free(void *block, const char *, int) { std::free(block); }

// OpenSSL accepts its allocator only before its first allocation, so the
// hooks go in before main and before any static initialiser of the areas.
__attribute__((constructor(101))) void install_backend_hooks() {
    if (CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free) != 1) {
        std::fputs(
            "nyrelcrypto_bench: OpenSSL allocated before the counting "
            "hooks could be installed\n",
            stderr);
        // Going on would leave the counter at 0 and make every reading of it wrong.
        std::abort();
    }
}

std::vector<std::function<void()>> &releases() {
    static std::vector<std::function<void()>> list;
    return list;
}

// Areas register before main, possibly while other static initialisers are running. A static
// inside the function is built at its first use, so that order does not matter.
std::vector<Installer> &installers() {
    static std::vector<Installer> list;
    return list;
}

const char *impl_name(Impl impl) {
    switch (impl) {
        case Impl::kLibrary:
            return "library";
        case Impl::kOpensslReuse:
            return "openssl-reuse";
        case Impl::kOpensslPerCall:
            return "openssl-percall";
        case Impl::kSameWork:
            return "same-work";
    }
    return "unknown";
}

// The heap meter's entry points, when it is preloaded.
using HeapBegin = void (*)();
using HeapPeak = unsigned long long (*)();
// Null means that there is no meter; the functions below test this pointer alone.
HeapBegin g_heap_begin = nullptr;
HeapPeak g_heap_peak = nullptr;
HeapPeak g_heap_allocations = nullptr;

void find_heap_meter() {
    g_heap_begin = reinterpret_cast<HeapBegin>(dlsym(RTLD_DEFAULT, "nybench_heap_begin"));
    g_heap_peak = reinterpret_cast<HeapPeak>(dlsym(RTLD_DEFAULT, "nybench_heap_peak"));
    g_heap_allocations =
        reinterpret_cast<HeapPeak>(dlsym(RTLD_DEFAULT, "nybench_heap_allocations"));
    // The meter counts as present only with all three symbols. Clearing the first one lets
    // heap_peak and heap_allocations call the other two without a test of their own.
    if (g_heap_peak == nullptr || g_heap_allocations == nullptr) g_heap_begin = nullptr;
}

// Ordered by name, so the printed list is sorted. add_fresh uses emplace, so a second case of the
// same name is ignored.
std::map<std::string, std::function<double()>> &fresh_cases() {
    static std::map<std::string, std::function<double()>> cases;
    return cases;
}

// Holds the path of each test file by its length. The one object is static, so the files are
// removed when the program exits normally or through std::exit.
struct TestFiles {
    std::map<size_t, std::string> paths;
    ~TestFiles() {
        for (const auto &entry : paths) ::unlink(entry.second.c_str());
    }
};

TestFiles &test_files() {
    static TestFiles files;
    return files;
}

}  // namespace

// Registers one case under a name such as cbase64_encode_alloc/100B/library. Smoke mode wins over
// the case's own iteration count, and a count of 0 leaves the choice to the framework.
void add(const std::string &operation, const std::string &size, Impl impl,
         std::function<void(benchmark::State &)> body, Options options) {
    std::string name = operation + "/" + size + "/" + impl_name(impl);
    auto *b = benchmark::RegisterBenchmark(name.c_str(),
                                           [body](benchmark::State &state) { body(state); });
    // Wall-clock time, not CPU time, is what the case reports and what decides its iterations.
    b->Unit(options.unit)->UseRealTime();
    if (g_smoke)
        b->Iterations(1);
    else if (options.iterations > 0)
        b->Iterations(options.iterations);
}

bool smoke() { return g_smoke; }

bool heap_metered() { return g_heap_begin != nullptr; }
void heap_begin() {
    if (g_heap_begin != nullptr) g_heap_begin();
}
// Without a meter this is 0, so heap_metered must be asked to tell that from a measured value.
uint64_t heap_peak() { return g_heap_begin != nullptr ? g_heap_peak() : 0; }
uint64_t heap_allocations() { return g_heap_begin != nullptr ? g_heap_allocations() : 0; }

// |run| returns nanoseconds; run_fresh takes a negative result as a failure.
void add_fresh(const std::string &name, std::function<double()> run) {
    fresh_cases().emplace(name, std::move(run));
}

// Minor and major faults of the whole process since it started, so a caller needs the difference
// of two readings.
uint64_t page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
}

uint64_t backend_allocations() { return g_backend_allocations.load(std::memory_order_relaxed); }

void fail(benchmark::State &state, const char *why) {
    g_failed = true;
    state.SkipWithError(why);
}

// The same length and seed give the same bytes, so separate cases can work on equal input.
std::vector<unsigned char> test_bytes(size_t len, uint32_t seed) {
    std::vector<unsigned char> bytes(len);
    uint32_t x = seed * 2654435761u + 1;  // xorshift32; never 0
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return bytes;
}

// Makes the file at the first request for a length and returns the same path afterwards. The
// reference stays valid because a std::map does not move its entries.
const std::string &test_file(size_t len) {
    auto &paths = test_files().paths;
    auto found = paths.find(len);
    if (found != paths.end()) return found->second;

    const char *dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/nyrelcrypto_bench.XXXXXX";
    // mkstemp replaces the X's in place, so |path| holds the real name from here on.
    int fd = ::mkstemp(path.data());
    if (fd < 0) {
        std::perror("nyrelcrypto_bench: mkstemp");
        std::exit(1);
    }
    std::vector<unsigned char> bytes = test_bytes(len);
    // A short write counts as a failure too, since the file would not have the length asked for.
    bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    // The path is not in the map yet, so TestFiles would not remove the file.
    if (!written) {
        ::unlink(path.c_str());
        std::fputs("nyrelcrypto_bench: cannot write the test file\n", stderr);
        std::exit(1);
    }
    return paths.emplace(len, path).first->second;
}

// For blocks an area keeps across its cases: they must be freed after the last run but before main
// counts the live blocks.
void release_at_end(std::function<void()> release) { releases().push_back(std::move(release)); }

bool register_area(Installer installer) {
    installers().push_back(installer);
    return true;
}

// A whole-process case alone (prints its nanoseconds), or the list of them.
int run_fresh(const char *name) {
    // The installers fill the map of whole-process cases, so they come before both the list and
    // the search.
    for (Installer install : installers()) install();
    if (name == nullptr) {
        for (const auto &entry : fresh_cases()) std::printf("%s\n", entry.first.c_str());
        return 0;
    }
    auto found = fresh_cases().find(name);
    if (found == fresh_cases().end()) {
        std::fprintf(stderr, "nyrelcrypto_bench: no whole-process case %s\n", name);
        return 2;
    }
    double ns = found->second();
    if (ns < 0) {
        std::fprintf(stderr, "nyrelcrypto_bench: %s failed\n", name);
        return 1;
    }
    std::printf("%.0f\n", ns);
    return 0;
}

}  // namespace nybench

int main(int argc, char **argv) {
    // Our own flag goes before the framework sees the rest.
    int kept = 1;
    const char *fresh = nullptr;
    bool fresh_list = false;
    // Moves the arguments that are not ours down over those that are, keeping their order: with
    // --ny_smoke and then --x, argv[1] becomes --x and argc 2. "--ny_fresh_list" differs from the
    // 11 characters of "--ny_fresh=" in the last one, so the two are not confused.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ny_smoke") == 0)
            nybench::g_smoke = true;
        else if (std::strncmp(argv[i], "--ny_fresh=", 11) == 0)
            fresh = argv[i] + 11;
        else if (std::strcmp(argv[i], "--ny_fresh_list") == 0)
            fresh_list = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    // Comes before either route, since installers and cases may ask for the meter.
    nybench::find_heap_meter();
    // With both flags given, the named case runs and the list is not printed.
    if (fresh != nullptr || fresh_list) return nybench::run_fresh(fresh);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("openssl", OpenSSL_version(OPENSSL_VERSION));
    benchmark::AddCustomContext("compiler", "gcc " __VERSION__);
    benchmark::AddCustomContext("build_type", NY_BENCH_BUILD_TYPE);
    for (nybench::Installer install : nybench::installers()) install();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must come before the check below, or blocks kept on purpose would be reported as live.
    for (auto &release : nybench::releases()) release();

    // Every block the measured calls handed out must have come back.
    if (slab_live_blocks() != 0) {
        std::fprintf(stderr,
                     "nyrelcrypto_bench: %zu blocks of the support "
                     "allocator still live\n",
                     slab_live_blocks());
        slab_dump_live();
        return 1;
    }
    return nybench::g_failed ? 1 : 0;
}
