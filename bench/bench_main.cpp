// The benchmark program's frame: the backend's allocation counter, the
// registry of areas, test data and main.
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

std::atomic<uint64_t> g_backend_allocations{0};
bool g_smoke = false;
bool g_failed = false;

void *count_malloc(size_t size, const char *, int) {
    g_backend_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}

void *count_realloc(void *block, size_t size, const char *, int) {
    g_backend_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(block, size);
}

void count_free(void *block, const char *, int) { std::free(block); }

// OpenSSL accepts its allocator only before its first allocation, so the
// hooks go in before main and before any static initialiser of the areas.
__attribute__((constructor(101))) void install_backend_hooks() {
    if (CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free) != 1) {
        std::fputs("nyrelcrypto_bench: OpenSSL allocated before the counting "
                   "hooks could be installed\n", stderr);
        std::abort();
    }
}

std::vector<std::function<void()>> &releases() {
    static std::vector<std::function<void()>> list;
    return list;
}

std::vector<Installer> &installers() {
    static std::vector<Installer> list;
    return list;
}

const char *impl_name(Impl impl) {
    switch (impl) {
        case Impl::kLibrary: return "library";
        case Impl::kOpensslReuse: return "openssl-reuse";
        case Impl::kOpensslPerCall: return "openssl-percall";
    }
    return "unknown";
}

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

void add(const std::string &operation, const std::string &size, Impl impl,
         std::function<void(benchmark::State &)> body, Options options) {
    std::string name = operation + "/" + size + "/" + impl_name(impl);
    auto *b = benchmark::RegisterBenchmark(
        name.c_str(), [body](benchmark::State &state) { body(state); });
    b->Unit(options.unit)->UseRealTime();
    if (g_smoke)
        b->Iterations(1);
    else if (options.iterations > 0)
        b->Iterations(options.iterations);
}

bool smoke() { return g_smoke; }

uint64_t backend_allocations() {
    return g_backend_allocations.load(std::memory_order_relaxed);
}

void fail(benchmark::State &state, const char *why) {
    g_failed = true;
    state.SkipWithError(why);
}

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

const std::string &test_file(size_t len) {
    auto &paths = test_files().paths;
    auto found = paths.find(len);
    if (found != paths.end()) return found->second;

    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                       "/nyrelcrypto_bench.XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) {
        std::perror("nyrelcrypto_bench: mkstemp");
        std::exit(1);
    }
    std::vector<unsigned char> bytes = test_bytes(len);
    bool written = ::write(fd, bytes.data(), bytes.size()) ==
                   static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        std::fputs("nyrelcrypto_bench: cannot write the test file\n", stderr);
        std::exit(1);
    }
    return paths.emplace(len, path).first->second;
}

void release_at_end(std::function<void()> release) {
    releases().push_back(std::move(release));
}

bool register_area(Installer installer) {
    installers().push_back(installer);
    return true;
}

}  // namespace nybench

int main(int argc, char **argv) {
    // Our own flag goes before the framework sees the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ny_smoke") == 0)
            nybench::g_smoke = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("openssl", OpenSSL_version(OPENSSL_VERSION));
    benchmark::AddCustomContext("compiler", "gcc " __VERSION__);
    benchmark::AddCustomContext("build_type", NY_BENCH_BUILD_TYPE);
    for (nybench::Installer install : nybench::installers()) install();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto &release : nybench::releases()) release();

    // Every block the measured calls handed out must have come back.
    if (slab_live_blocks() != 0) {
        std::fprintf(stderr, "nyrelcrypto_bench: %zu blocks of the support "
                     "allocator still live\n", slab_live_blocks());
        slab_dump_live();
        return 1;
    }
    return nybench::g_failed ? 1 : 0;
}
