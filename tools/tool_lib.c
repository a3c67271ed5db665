/* Helpers around the library's calls: releasing what it hands out, key-file
 * passphrases, hex-or-raw inputs, and the timer loop that background work
 * reports through. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "nyrelcsock.h"
#include "tool.h"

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

int tool_key_passphrase(const struct tool_command *cmd,
                        const struct tool_secret_source *source, unsigned flags,
                        const char *path, struct tool_secret *out) {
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

/* ---- Byte inputs ------------------------------------------------------------ */

static int is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static unsigned char hex_value(unsigned char c) {
    if (c <= '9') return (unsigned char)(c - '0');
    return (unsigned char)((c | 0x20) - 'a' + 10);
}

void tool_hex_or_raw(unsigned char *data, size_t *len) {
    size_t digits = *len;
    if (digits > 0 && data[digits - 1] == '\n') --digits;
    if (digits > 0 && data[digits - 1] == '\r') --digits;
    if (digits == 0 || digits % 2 != 0) return;
    for (size_t i = 0; i < digits; ++i)
        if (!is_hex_digit(data[i])) return;
    for (size_t i = 0; i < digits / 2; ++i)
        data[i] = (unsigned char)(hex_value(data[2 * i]) << 4 | hex_value(data[2 * i + 1]));
    *len = digits / 2;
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

/* ---- Timer loop --------------------------------------------------------------- */

/* How long one pass waits at most: short enough for a lively spinner. */
enum { kPassMs = 200 };

static double seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

unsigned tool_run_timers_until(const int *done, const char *label) {
    static const char kSpinner[] = "|/-\\";
    int show = isatty(STDERR_FILENO);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    unsigned passes = 0;
    while (!*done && ctimer_count() > 0) {
        if (show) {
            fprintf(stderr, "\r%s %c %.1f s", label, kSpinner[passes % 4], seconds_since(&start));
            fflush(stderr);
        }
        ctimer_loop_run_once(kPassMs);
        ++passes;
    }
    if (show) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
    return passes;
}
