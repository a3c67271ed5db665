// The contract flavour's allocator: malloc behind a tagged header, junk in
// every new and every released block, NULL for 0 bytes. The live blocks
// hang on one ring so that the test hooks can count and list them.
#include "nyrelcsock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "contract.h"

namespace {

constexpr uint64_t kLive = 0x4C495645424C4B31ull;  // marks a live block

struct Header {
    Header *prev;
    Header *next;
    size_t size;
    const char *file;
    int line;
    uint64_t mark;  // last, just before the caller's bytes
};
constexpr size_t kAlign = alignof(std::max_align_t);
// Rounded up to a multiple of kAlign, so that the caller's bytes behind the header keep the
// alignment malloc gives. With 8-byte pointers and kAlign 16 the header is 48 bytes and needs no
// padding.
constexpr size_t kHeaderSize = (sizeof(Header) + kAlign - 1) / kAlign * kAlign;

// Guards the links of the ring and g_live; the counters and the hook below are atomics and are
// used without it.
pthread_mutex_t g_ring_lock = PTHREAD_MUTEX_INITIALIZER;

struct RingGuard {
    RingGuard() { pthread_mutex_lock(&g_ring_lock); }
    ~RingGuard() { pthread_mutex_unlock(&g_ring_lock); }
    RingGuard(const RingGuard &) = delete;
    RingGuard &operator=(const RingGuard &) = delete;
};
// The ring's fixed node, linked to itself while no block is live, so linking and unlinking never
// meet a null neighbour.
Header g_ring = {&g_ring, &g_ring, 0, nullptr, 0, 0};
size_t g_live = 0;

// Words, as in the stand-in: no 64-bit atomics, which are libatomic calls
// on 32-bit MIPS.
std::atomic<size_t> g_count{0};
// The absolute number of the allocation to fail, 0 when none is armed.
std::atomic<size_t> g_fail_at{0};
std::atomic<int> g_injected{0};
std::atomic<slab_release_hook> g_hook{nullptr};
std::atomic<void *> g_hook_ctx{nullptr};

unsigned char *bytes_of(Header *h) { return reinterpret_cast<unsigned char *>(h) + kHeaderSize; }

[[noreturn]] void die(const char *what, const char *file, int line) {
    std::fprintf(stderr, "nyrelcsock (contract): %s at %s:%d\n", what, file != nullptr ? file : "?",
                 line);
    std::abort();
}

// A block of |size| bytes (not 0) with its header on the ring, or NULL.
unsigned char *take(size_t size, const char *file, int line, size_t *number) {
    *number = g_count.fetch_add(1) + 1;
    size_t target = g_fail_at.load();
    // The number is taken before the size is looked at, so a refused request uses one up too.
    // Disarming first makes the failure happen once.
    if (target != 0 && *number == target) {
        g_fail_at.store(0);
        g_injected.store(1);
        return nullptr;
    }
    // The second test keeps kHeaderSize + size from wrapping to a small block.
    if (size == 0 || size > SIZE_MAX - kHeaderSize) return nullptr;
    auto *h = static_cast<Header *>(std::malloc(kHeaderSize + size));
    if (h == nullptr) return nullptr;
    *h = Header{nullptr, nullptr, size, file, line, kLive};
    RingGuard guard;
    h->prev = &g_ring;
    h->next = g_ring.next;
    g_ring.next->prev = h;
    g_ring.next = h;
    ++g_live;
    return bytes_of(h);
}

}  // namespace

namespace contract {

void fill_junk(void *out, size_t len, uint64_t seed) {
    // Multiplying by an odd constant maps only 0 to 0, so the shifts below start from a non-zero
    // state unless seed + 1 wraps.
    uint64_t x = (seed + 1) * 0x9E3779B97F4A7C15ull;
    auto *p = static_cast<unsigned char *>(out);
    while (len > 0) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        uint64_t word = x | 0x0101010101010101ull;  // no zero byte
        // The last word may be cut short: 11 bytes are written as 8 and then 3.
        size_t n = len < sizeof word ? len : sizeof word;
        std::memcpy(p, &word, n);
        p += n;
        len -= n;
    }
}

}  // namespace contract

extern "C" {

void *slab_dmalloc(size_t size, const char *file, int line) {
    size_t number = 0;
    unsigned char *block = take(size, file, line, &number);
    if (block != nullptr) contract::fill_junk(block, size, number);
    return block;
}

void *slab_dcalloc(size_t count, size_t size, const char *file, int line) {
    // A product that would overflow is refused before take, so it gets no allocation number.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    size_t number = 0;
    unsigned char *block = take(count * size, file, line, &number);
    if (block != nullptr) std::memset(block, 0, count * size);
    return block;
}

char *slab_dstrdup(const char *text, const char *file, int line) {
    if (text == nullptr) die("slab_dstrdup of NULL", file, line);
    return slab_dstrndup(text, std::strlen(text), file, line);
}

char *slab_dstrndup(const char *bytes, size_t count, const char *file, int line) {
    if (bytes == nullptr) die("slab_dstrndup of NULL", file, line);
    // The count + 1 below would wrap to 0.
    if (count == SIZE_MAX) return nullptr;
    size_t number = 0;
    auto *copy = reinterpret_cast<char *>(take(count + 1, file, line, &number));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, bytes, count);
    copy[count] = '\0';
    return copy;
}

void slab_cbcontext_free(void *block, const char *file, int line) {
    if (block == nullptr) return;
    auto *h = reinterpret_cast<Header *>(static_cast<unsigned char *>(block) - kHeaderSize);
    if (h->mark != kLive) die("release of a block that is not live", file, line);
    slab_release_hook hook = g_hook.load();
    // The hook runs before the block is unlinked or overwritten and without the ring lock, so it
    // can still read the contents, and slab_live_blocks still counts the block.
    if (hook != nullptr) hook(block, h->size, h->file, h->line, g_hook_ctx.load());
    {
        RingGuard guard;
        h->prev->next = h->next;
        h->next->prev = h->prev;
        --g_live;
    }
    // The junk covers only the caller's bytes, so the mark in the header is cleared separately.
    h->mark = 0;
    contract::fill_junk(block, h->size, reinterpret_cast<uintptr_t>(block));
    std::free(h);
}

size_t slab_live_blocks(void) {
    RingGuard guard;
    return g_live;
}

uint64_t slab_allocation_count(void) { return g_count.load(); }

void slab_fail_nth(uint64_t n) {
    g_injected.store(0);
    // Turns a distance into an absolute number: after 10 allocations, n = 3 arms number 13.
    g_fail_at.store(n == 0 ? 0 : g_count.load() + static_cast<size_t>(n));
}

int slab_failure_injected(void) { return g_injected.load(); }

void slab_set_release_hook(slab_release_hook hook, void *ctx) {
    // Stored before the hook, because a release loads the hook first and then its context.
    g_hook_ctx.store(ctx);
    g_hook.store(hook);
}

void slab_dump_live(void) {
    RingGuard guard;
    // Newest block first, since take links each one in at the front.
    for (Header *h = g_ring.next; h != &g_ring; h = h->next)
        std::fprintf(stderr, "slab: live block of %zu bytes from %s:%d\n", h->size,
                     h->file != nullptr ? h->file : "?", h->line);
}

}  // extern "C"
