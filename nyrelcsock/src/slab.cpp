// The slab allocator: malloc with a small header that keeps each block's
// size and debug tags, a live-block count, a failure injector and a release
// hook for tests.
//
// The common path takes no lock: the counts are atomics of the machine's
// word (a 64-bit one is a call into libatomic's locks on 32-bit MIPS), and
// the list of live blocks (which only slab_dump_live reads) is kept from the
// moment a test first asks for the live-block count. Fresh blocks are filled with a
// pattern only in builds made to find faults (NYRELCSOCK_FILL_FRESH: debug
// and sanitizer builds); elsewhere the fill costs more than the allocation,
// and memcheck finds a missing initialisation better without it.
#include "nyrelcsock.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

constexpr uint32_t kLiveMagic = 0x51AB10C5u;
constexpr uint32_t kDeadMagic = 0xDEADB10Cu;
#if defined(NYRELCSOCK_FILL_FRESH)
constexpr bool kFillFresh = true;
#else
constexpr bool kFillFresh = false;
#endif
constexpr unsigned char kFreshPattern = 0xA5;

// The magic comes last: malloc keeps its own free-list links at the start of
// a released chunk, which would otherwise overwrite the dead mark and turn a
// second release into a "foreign" one.
struct BlockHeader {
    int line;
    const char *file;
    size_t size;
    BlockHeader *prev;
    BlockHeader *next;
    uint32_t listed;  // non-zero while the block is on the live-block list
    uint32_t magic;
};

// The header is padded so that the user's block keeps malloc's alignment.
constexpr size_t kHeaderSize = (sizeof(BlockHeader) + alignof(std::max_align_t) - 1) /
                               alignof(std::max_align_t) * alignof(std::max_align_t);

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;  // guards the list of live blocks

// Holds the lock of the live-block list for a scope.
struct ListLock {
    ListLock() { pthread_mutex_lock(&g_lock); }
    ~ListLock() { pthread_mutex_unlock(&g_lock); }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;
};

BlockHeader *g_live_head = nullptr;  // guarded by g_lock

std::atomic<bool> g_keep_list{false};

// One atomic step per allocation attempt, one per block handed out and one
// per release. The live count is one counter of its own, so that a reader
// never combines counts taken at different moments. The numbers of the
// attempts are words: on a 32-bit target they wrap after 2^32 attempts,
// which no test makes between setting the injector and its failure.
std::atomic<size_t> g_allocations{0};  // attempts, failed ones included
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_fail_at{0};  // allocation number that must fail (0: none)
std::atomic<int> g_failure_injected{0};

std::atomic<slab_release_hook> g_release_hook{nullptr};
std::atomic<void *> g_release_ctx{nullptr};

bool should_fail(size_t number) {
    size_t target = g_fail_at.load(std::memory_order_relaxed);
    if (target == 0 || number != target) return false;
    g_fail_at.store(0, std::memory_order_relaxed);
    g_failure_injected.store(1, std::memory_order_relaxed);
    return true;
}

BlockHeader *header_of(void *block) {
    return reinterpret_cast<BlockHeader *>(static_cast<unsigned char *>(block) - kHeaderSize);
}

void *user_of(BlockHeader *h) { return reinterpret_cast<unsigned char *>(h) + kHeaderSize; }

void *allocate(size_t size, bool zeroed, const char *file, int line) {
    size_t number = g_allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    // calloc, not malloc and memset: fresh pages from the kernel are zero
    // already, and the C library knows when it need not clear them.
    void *raw = should_fail(number) || size > SIZE_MAX - kHeaderSize ? nullptr
                : zeroed ? std::calloc(1, kHeaderSize + size)
                         : std::malloc(kHeaderSize + size);
    auto *h = static_cast<BlockHeader *>(raw);
    if (h == nullptr) return nullptr;
    g_live.fetch_add(1, std::memory_order_relaxed);
    h->magic = kLiveMagic;
    h->line = line;
    h->file = file;
    h->size = size;
    h->listed = 0;  // the links are read only while it is set
    if (g_keep_list.load(std::memory_order_relaxed)) {
        ListLock guard;
        h->prev = nullptr;
        h->next = g_live_head;
        if (g_live_head != nullptr) g_live_head->prev = h;
        g_live_head = h;
        h->listed = 1;
    }
    return user_of(h);
}

}  // namespace

extern "C" {

void *slab_dmalloc(size_t size, const char *file, int line) {
    void *block = allocate(size, false, file, line);
    if (kFillFresh && block != nullptr) std::memset(block, kFreshPattern, size);
    return block;
}

void *slab_dcalloc(size_t count, size_t size, const char *file, int line) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return allocate(count * size, true, file, line);
}

char *slab_dstrdup(const char *text, const char *file, int line) {
    if (text == nullptr) return nullptr;
    return slab_dstrndup(text, std::strlen(text), file, line);
}

char *slab_dstrndup(const char *bytes, size_t count, const char *file, int line) {
    if (bytes == nullptr || count == SIZE_MAX) return nullptr;
    auto *copy = static_cast<char *>(allocate(count + 1, false, file, line));
    if (copy == nullptr) return nullptr;
    if (count != 0) std::memcpy(copy, bytes, count);
    copy[count] = '\0';
    return copy;
}

void slab_cbcontext_free(void *block, const char *file, int line) {
    if (block == nullptr) return;
    BlockHeader *h = header_of(block);
    if (h->magic != kLiveMagic) {
        std::fprintf(stderr, "slab: %s block %p released at %s:%d\n",
                     h->magic == kDeadMagic ? "already released" : "foreign", block,
                     file != nullptr ? file : "?", line);
        std::abort();
    }
    // A plain load where no hook is set (an acquire load is a barrier on
    // MIPS); where one is, an acquire load orders the context's after it.
    slab_release_hook hook = g_release_hook.load(std::memory_order_relaxed);
    if (hook != nullptr) hook = g_release_hook.load(std::memory_order_acquire);
    if (hook != nullptr)
        hook(block, h->size, h->file, h->line, g_release_ctx.load(std::memory_order_relaxed));
    if (h->listed != 0) {
        ListLock guard;
        if (h->prev != nullptr)
            h->prev->next = h->next;
        else
            g_live_head = h->next;
        if (h->next != nullptr) h->next->prev = h->prev;
    }
    g_live.fetch_sub(1, std::memory_order_relaxed);
    h->magic = kDeadMagic;
    std::free(h);
}

size_t slab_live_blocks(void) {
    // A test that counts blocks may want to know which ones are left.
    g_keep_list.store(true, std::memory_order_relaxed);
    return g_live.load(std::memory_order_relaxed);
}

uint64_t slab_allocation_count(void) { return g_allocations.load(); }

void slab_fail_nth(uint64_t n) {
    g_failure_injected.store(0);
    g_fail_at.store(n == 0 ? 0 : g_allocations.load() + static_cast<size_t>(n));
}

int slab_failure_injected(void) { return g_failure_injected.load(); }

void slab_set_release_hook(slab_release_hook hook, void *ctx) {
    g_release_ctx.store(ctx);
    g_release_hook.store(hook);
}

void slab_dump_live(void) {
    ListLock guard;
    size_t listed = 0;
    for (BlockHeader *h = g_live_head; h != nullptr; h = h->next, ++listed)
        std::fprintf(stderr, "slab: live block of %zu bytes from %s:%d\n", h->size,
                     h->file != nullptr ? h->file : "?", h->line);
    size_t live = g_live.load(std::memory_order_relaxed);
    if (live > listed)
        std::fprintf(stderr,
                     "slab: %zu more live blocks, allocated before the first "
                     "slab_live_blocks() call\n",
                     live - listed);
}

}  // extern "C"
