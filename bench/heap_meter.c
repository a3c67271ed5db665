/* The heap meter of the benchmark's memory pass: preloaded (LD_PRELOAD) in
 * front of the C library's allocator, it counts the bytes of every live
 * block of the process (the support library's, OpenSSL's, yajl's and the
 * benchmark's own) and keeps the highest count since nybench_heap_begin().
 * Timing runs do not load it. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);
extern void __libc_free(void *block);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static atomic_llong live_bytes;
static atomic_llong peak_bytes;
static atomic_llong base_bytes;
static atomic_llong allocations;

static void *counted(void *block) {
    if (block == NULL) return NULL;
    atomic_fetch_add(&allocations, 1);
    long long now = atomic_fetch_add(&live_bytes, (long long)malloc_usable_size(block)) +
                    (long long)malloc_usable_size(block);
    long long peak = atomic_load(&peak_bytes);
    while (now > peak && !atomic_compare_exchange_weak(&peak_bytes, &peak, now)) {
    }
    return block;
}

static void uncounted(void *block) {
    if (block != NULL) atomic_fetch_sub(&live_bytes, (long long)malloc_usable_size(block));
}

void *malloc(size_t size) { return counted(__libc_malloc(size)); }
void *calloc(size_t count, size_t size) { return counted(__libc_calloc(count, size)); }
void *memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
void *valloc(size_t size) { return memalign(4096, size); }
void *pvalloc(size_t size) { return memalign(4096, (size + 4095) / 4096 * 4096); }

int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *block = memalign(alignment, size);
    if (block == NULL) return ENOMEM;
    *out = block;
    return 0;
}

void free(void *block) {
    uncounted(block);
    __libc_free(block);
}

void *realloc(void *block, size_t size) {
    size_t old = block != NULL ? malloc_usable_size(block) : 0;
    void *moved = __libc_realloc(block, size);
    /* NULL for size 0 means the block was released; otherwise it stays. */
    if (moved == NULL && size != 0) return NULL;
    atomic_fetch_sub(&live_bytes, (long long)old);
    return counted(moved);
}

void nybench_heap_begin(void) {
    long long now = atomic_load(&live_bytes);
    atomic_store(&base_bytes, now);
    atomic_store(&peak_bytes, now);
    atomic_store(&allocations, 0);
}

/* Blocks allocated (or moved by realloc) since nybench_heap_begin(). */
unsigned long long nybench_heap_allocations(void) {
    return (unsigned long long)atomic_load(&allocations);
}

unsigned long long nybench_heap_peak(void) {
    long long peak = atomic_load(&peak_bytes) - atomic_load(&base_bytes);
    return peak > 0 ? (unsigned long long)peak : 0;
}
