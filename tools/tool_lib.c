/* Helpers around the library's calls: releasing what it hands out, key
 * passphrases, the library's log, and the progress line of
 * long work. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "nyrelcsock.h"
#include "tool_io.h"
#include "tool_lib.h"
#include "tool_secret.h"

void tool_release_at(void *block, size_t wipe_len, const char *file, int line) {
    if (!block) return;
    if (wipe_len > 0) OPENSSL_cleanse(block, wipe_len);
    slab_cbcontext_free(block, file, line);
}

/* ---- Key files ------------------------------------------------------------- */

int tool_pem_is_encrypted(const char *text) {
    /* PKCS#8 "ENCRYPTED PRIVATE KEY", or the older forms' "Proc-Type: 4,ENCRYPTED". */
    return strstr(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----") != NULL ||
           strstr(text, "Proc-Type: 4,ENCRYPTED") != NULL;
}

int tool_key_passphrase(const struct tool_command *cmd, const struct tool_secret_source *source,
                        unsigned flags, const char *path, struct tool_secret *out) {
    out->text = NULL;
    out->len = 0;
    unsigned char *text = NULL;
    size_t len = 0;
    if (tool_read_input(cmd, path, &text, &len) != TOOL_OK) return TOOL_FAILED;
    int encrypted = tool_pem_is_encrypted((const char *)text);
    tool_free_wiped(text, len + 1);
    if (!source->file && !source->env && !encrypted) return TOOL_OK;

    char prompt[64];
    const char *slash = strrchr(path, '/');
    snprintf(prompt, sizeof prompt, "Passphrase for %.40s: ", slash ? slash + 1 : path);
    return tool_secret_read(cmd, source, flags | TOOL_SECRET_REQUIRED, prompt, out);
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

unsigned tool_run_timers_until(const int *done, const char *label) {
    int show = isatty(STDERR_FILENO);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    unsigned passes = 0;
    while (!*done && ctimer_count() > 0) {
        if (show) show_progress(label, passes, &start);
        ctimer_loop_run_once(kPassMs);
        ++passes;
    }
    if (show) clear_progress();
    return passes;
}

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
        until.tv_nsec += kPassMs * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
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
    g_progress.running = pthread_create(&g_progress.thread, NULL, progress_thread, NULL) == 0;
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
