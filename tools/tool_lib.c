/* Helpers around the library's calls: releasing what it hands out, the
 * library's log, and the progress line of long work. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "nyrelcrypto.h"
#include "nyrelcsock.h"
#include "tool_lib.h"

void tool_release_block(void *block_ptr) {
    void **block = block_ptr;
    if (*block) slab_cbcontext_free(*block, __FILE__, __LINE__);
    *block = NULL;
}

/* Secrets the library handed out go back through its wiping release. */
void tool_release_text_wiped(char **text) {
    if (*text) ny_secret_free(*text, strlen(*text) + 1);
    *text = NULL;
}

void tool_release_bytes_wiped(struct tool_lib_bytes *bytes) {
    if (bytes->data) ny_secret_free(bytes->data, bytes->len);
    bytes->data = NULL;
    bytes->len = 0;
}

/* ---- Library log -------------------------------------------------------------- */

static char g_last_log[256];

static void keep_log_line(const char *file, const char *func, int line, const char *message,
                          void *ctx) {
    (void)file, (void)func, (void)line, (void)ctx;
    snprintf(g_last_log, sizeof g_last_log, "%s", message);
}

void tool_log_capture(void) {
    g_last_log[0] = '\0';
    clogger_set_sink(keep_log_line, NULL);
}

const char *tool_log_release(void) {
    clogger_set_sink(NULL, NULL);
    return g_last_log;
}

/* ---- Progress ------------------------------------------------------------------ */

/* How long one pass waits at most: short enough for a lively spinner. */
enum { kPassMs = 200 };

double tool_seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

static void show_progress(const char *label, unsigned pass, const struct timespec *start) {
    static const char kSpinner[] = "|/-\\";
    fprintf(stderr, "\r%s %c %.1f s", label, kSpinner[pass % 4], tool_seconds_since(start));
    fflush(stderr);
}

static void clear_progress(void) {
    fputs("\r\033[K", stderr);
    fflush(stderr);
}

enum { kProgressStack = 64 << 10 };

static struct {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    pthread_t thread;
    int running, stop;
    const char *label;
} g_progress = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, NULL};

static void *progress_thread(void *unused) {
    (void)unused;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pthread_mutex_lock(&g_progress.lock);
    for (unsigned pass = 0; !g_progress.stop; ++pass) {
        show_progress(g_progress.label, pass, &start);
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        long nsec = until.tv_nsec + kPassMs * 1000000L;
        until.tv_sec += nsec / 1000000000L;
        until.tv_nsec = nsec % 1000000000L;
        while (!g_progress.stop &&
               pthread_cond_timedwait(&g_progress.wake, &g_progress.lock, &until) == 0) {
        }
    }
    pthread_mutex_unlock(&g_progress.lock);
    clear_progress();
    return NULL;
}

void tool_progress_start(const char *label) {
    if (!isatty(STDERR_FILENO) || g_progress.running) return;
    g_progress.label = label;
    g_progress.stop = 0;
    /* A small stack: the default (the stack limit, 8 MiB) is a quarter of a
     * small device's address space, and the line takes a few KiB. */
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    (void)pthread_attr_setstacksize(&attr, kProgressStack);
    g_progress.running = pthread_create(&g_progress.thread, &attr, progress_thread, NULL) == 0;
    pthread_attr_destroy(&attr);
}

void tool_progress_stop(void) {
    if (!g_progress.running) return;
    pthread_mutex_lock(&g_progress.lock);
    g_progress.stop = 1;
    pthread_cond_signal(&g_progress.wake);
    pthread_mutex_unlock(&g_progress.lock);
    pthread_join(g_progress.thread, NULL);
    g_progress.running = 0;
}

unsigned tool_run_timers_until(const int *done, const char *label) {
    unsigned passes = 0;
    tool_progress_start(label);
    for (; !*done && ctimer_count() > 0; ++passes) ctimer_loop_run_once(kPassMs);
    tool_progress_stop();
    return passes;
}
