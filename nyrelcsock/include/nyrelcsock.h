/*
 * nyrelcsock.h - the device support library: memory, logging, base64,
 * formatted texts, string lists, random bytes, threads and timers.
 *
 * This is the interface that libnyrelcrypto and the device programs link
 * against. Every block handed out by any function here comes from the slab
 * allocator and is released with slab_cbcontext_free().
 *
 * The section "Test hooks" at the end is for test programs: live-block
 * counts, allocation-failure injection, a release hook and log capture.
 */
#ifndef NYRELCSOCK_H
#define NYRELCSOCK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(NYRELCSOCK_BUILD)
#define CSOCK_EXPORT __attribute__((visibility("default")))
#else
#define CSOCK_EXPORT
#endif

#if defined(__GNUC__)
#define CSOCK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define CSOCK_PRINTF(fmt, args)
#endif

/* ---- Allocator ------------------------------------------------------ */
/* Every call takes two debug tags: a source-file name and a line. The tags
 * of a live block are kept and shown by slab_dump_live(). */

/* A new block of |size| bytes, or NULL. Its content is undefined; debug and
 * sanitizer builds of this stand-in fill it with a 0xA5 pattern, so that a
 * missing initialisation shows. */
CSOCK_EXPORT void *slab_dmalloc(size_t size, const char *file, int line);
/* A new zero-filled block of |count| * |size| bytes, or NULL (also when the
 * product overflows). */
CSOCK_EXPORT void *slab_dcalloc(size_t count, size_t size, const char *file, int line);
/* A copy of the NUL-terminated |text|, or NULL (also for a NULL |text|). */
CSOCK_EXPORT char *slab_dstrdup(const char *text, const char *file, int line);
/* A copy of the first |count| bytes of |bytes| followed by a NUL, or NULL.
 * Exactly |count| bytes are read, NULs included. */
CSOCK_EXPORT char *slab_dstrndup(const char *bytes, size_t count, const char *file, int line);
/* Releases a block of this allocator; NULL is ignored. A pointer that is not
 * a live block of this allocator aborts the program with a message. */
CSOCK_EXPORT void slab_cbcontext_free(void *block, const char *file, int line);

/* ---- Logger --------------------------------------------------------- */
/* Writes one error line "ERR <file>:<func>:<line>: <message>" to stderr
 * (or to the sink set with clogger_set_sink). |context| is unused (pass 0). */
CSOCK_EXPORT void clogger__err(int context, const char *file, const char *func, int line,
                               const char *format, ...) CSOCK_PRINTF(5, 6);

/* ---- Base64 --------------------------------------------------------- */
/* Variant 1 is base64url (RFC 4648 section 5) without "=" padding, as JOSE
 * uses it. No other variant is provided: the functions refuse them. */
#define CBASE64_URL_NOPAD 1

/* Encodes |len| bytes of |data| into a new NUL-terminated text. When |out_len|
 * is not NULL it receives the text's length. |flags| and |reserved| must be
 * 0. Returns NULL on failure (allocation, unknown variant, NULL data with a
 * non-zero length). */
CSOCK_EXPORT char *cbase64_encode_alloc(int variant, size_t *out_len, const void *data, size_t len,
                                        int flags, int reserved);
/* The number of bytes that |text_len| characters of base64url decode to,
 * from the length alone: the characters are not looked at, so a text that
 * is not valid base64url gets the size it would have. -1 for another
 * variant, a NULL |text| with a non-zero length, or a length of 4k+1, which
 * no encoding has. cbase64_decode() is what refuses an invalid text: a
 * character outside the alphabet, padding, or non-zero unused trailing
 * bits (only the canonical encoding of some bytes is accepted). */
CSOCK_EXPORT ssize_t cbase64_decode_size(int variant, const char *text, size_t text_len);
/* Decodes |text_len| characters of |text| into |buf|, which holds |buf_size|
 * bytes. Returns the number of bytes written, or -1 when the text is not
 * valid (see cbase64_decode_size) or |buf_size| is too small; on -1 the
 * buffer is zero-filled, so it never holds undefined bytes. */
CSOCK_EXPORT ssize_t cbase64_decode(int variant, void *buf, size_t buf_size, const char *text,
                                    size_t text_len);

/* ---- Formatted texts and strings ------------------------------------ */
/* Formats into a new text stored in *|out| and returns its length; on
 * failure *|out| is set to NULL and the result is negative. */
CSOCK_EXPORT int cstr_asprintf(char **out, const char *format, ...) CSOCK_PRINTF(2, 3);
/* strcasecmp (ASCII) that accepts NULL: two NULLs are equal, NULL sorts
 * before any text. */
CSOCK_EXPORT int strcasecmp_safe(const char *a, const char *b);

/* ---- String lists --------------------------------------------------- */
/* A list is named by a pointer to its first node; NULL is the empty list.
 * The layout is fixed: the link to the next node, then the part's text. */
typedef struct stringlist {
    struct stringlist *next;
    char *str;
} stringlist;

/* Splits |text| at every occurrence of |separator| (a non-empty text) into
 * a new list of the parts, in order; empty parts are kept, so n separators
 * give n + 1 parts. NULL on failure or for NULL arguments. */
CSOCK_EXPORT stringlist *stringlist_split(const char *text, const char *separator);
/* The number of parts. */
CSOCK_EXPORT size_t stringlist_len(const stringlist *list);
/* Appends a copy of |text| to *|list|. 0 on success, -1 on failure (the list
 * is unchanged). */
CSOCK_EXPORT int stringlist_append_string(stringlist **list, const char *text);
/* Appends a formatted part. 0 on success, -1 on failure. */
CSOCK_EXPORT int stringlist_append_sprintf(stringlist **list, const char *format, ...)
    CSOCK_PRINTF(2, 3);
/* Joins the parts with |separator| into a new text ("" for the empty list),
 * or NULL on failure. */
CSOCK_EXPORT char *stringlist_join(const stringlist *list, const char *separator);
/* Releases the list and its texts and sets *|list| to NULL. */
CSOCK_EXPORT void stringlist_free(stringlist **list);

/* ---- Random bytes --------------------------------------------------- */
/* Fills |len| bytes from the operating system's CSPRNG (getrandom). Never
 * returns with the buffer unfilled: if the kernel cannot deliver, the
 * program is aborted rather than handed predictable bytes. */
CSOCK_EXPORT void get_random_bytes(void *buf, size_t len);

/* ---- Threads -------------------------------------------------------- */
typedef struct cthread cthread;
/* A thread's entry: the handle first, the argument second. The result is
 * kept but not otherwise used. */
typedef int (*cthread_entry)(cthread *thread, void *arg);

/* Creates a thread handle; the thread runs only after cthread_start().
 * |name| (at most 15 characters are kept) names the thread for the system.
 * NULL on failure. */
CSOCK_EXPORT cthread *cthread_create_with_name(cthread_entry entry, void *arg, const char *name);
/* Starts the thread. 0 when it runs, -1 on failure or a second start. */
CSOCK_EXPORT int cthread_start(cthread *thread);
/* Non-zero from a successful start until the entry has returned. */
CSOCK_EXPORT int cthread_running(const cthread *thread);
/* Releases the handle; a started thread is joined first, so for a thread
 * that still runs this returns only after its entry has returned. */
CSOCK_EXPORT void cthread_destroy(cthread *thread);

/* ---- Timers --------------------------------------------------------- */
/* A small timer service. Timers fire only inside ctimer_loop_run_once() or
 * ctimer_loop_run(), on the thread that calls them. Set-up and removal may
 * be called from any thread and from inside a timer's own callback. */
typedef struct ctimer ctimer;
/* A timer's callback: the handle first, the argument second. */
typedef void (*ctimer_callback)(ctimer *timer, void *arg);

#define CTIMER_ONESHOT 1  /* fires once, then is removed by the service */
#define CTIMER_PERIODIC 2 /* fires every |interval| until removed */
#define CTIMER_CLOCK_MONOTONIC 1

/* Sets up a timer of |kind| (CTIMER_ONESHOT or CTIMER_PERIODIC) on |clock|
 * (CTIMER_CLOCK_MONOTONIC): it first fires |first_ms| milliseconds from now,
 * then every |interval_ms|. The handle is stored in *|handle| before this
 * returns; the callback is never called from within this call. |loop|,
 * |flags| and |reserved| must be NULL and 0. Returns 0, or a negative value
 * on failure (*|handle| is then left untouched). */
CSOCK_EXPORT int ctimer_setup_internal(void *loop, ctimer **handle, int kind, int clock,
                                       unsigned first_ms, unsigned interval_ms,
                                       ctimer_callback callback, void *arg, int flags,
                                       int reserved);
/* Removes the timer named by *|handle| (which may be called from inside its
 * own callback) and sets *|handle| to NULL. Nothing touches the handle's
 * location after this returns. |kind| is the kind it was set up with. */
CSOCK_EXPORT void ctimer_unsetup_internal(ctimer **handle, int kind);

/* Waits up to |max_wait_ms| for the next timer to fall due, then fires every
 * due timer once. Returns the number of callbacks run. */
CSOCK_EXPORT int ctimer_loop_run_once(unsigned max_wait_ms);
/* Runs the timer service until no timer remains. */
CSOCK_EXPORT void ctimer_loop_run(void);
/* The number of timers set up and not yet removed. */
CSOCK_EXPORT size_t ctimer_count(void);

/* ---- Test hooks ----------------------------------------------------- */
/* Live blocks of the allocator, and allocations made since the start. From
 * the first slab_live_blocks() call on, the allocator also lists the live
 * blocks for slab_dump_live() (before it, only counts are kept: the list
 * costs a lock per allocation). */
CSOCK_EXPORT size_t slab_live_blocks(void);
CSOCK_EXPORT uint64_t slab_allocation_count(void);
/* Makes the |n|th allocation from now fail (1 = the next one); every later
 * one succeeds again. 0 switches the injector off. */
CSOCK_EXPORT void slab_fail_nth(uint64_t n);
/* Non-zero once an injected failure has happened since the last
 * slab_fail_nth(); lets a sweep know when a call made no more allocations. */
CSOCK_EXPORT int slab_failure_injected(void);
/* Called with each block's content just before the block is released. */
typedef void (*slab_release_hook)(const void *block, size_t size, const char *file, int line,
                                  void *ctx);
CSOCK_EXPORT void slab_set_release_hook(slab_release_hook hook, void *ctx);
/* Prints every listed live block with its size and debug tags to stderr,
 * and how many live blocks are older than the list. */
CSOCK_EXPORT void slab_dump_live(void);

/* Receives each log line's parts instead of stderr; NULL restores stderr. */
typedef void (*clogger_sink)(const char *file, const char *func, int line, const char *message,
                             void *ctx);
CSOCK_EXPORT void clogger_set_sink(clogger_sink sink, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* NYRELCSOCK_H */
