/* Inputs, outputs that appear complete or not at all, and the clean-up
 * when the tool is interrupted. */
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tool_internal.h"
#include "tool_io.h"
#include "tool_messages.h"

/* ---- Inputs ------------------------------------------------------------ */

static size_t g_max_input = TOOL_DEFAULT_MAX_INPUT;

void tool_set_max_input(size_t bytes) { g_max_input = bytes; }

int tool_is_stdin(const char *path) { return !path || strcmp(path, "-") == 0; }

const char *tool_input_name(const char *path) {
    return tool_is_stdin(path) ? "standard input" : path;
}

void tool_free_wiped(void *buffer, size_t len) {
    if (!buffer) return;
    OPENSSL_cleanse(buffer, len);
    free(buffer);
}

/* Grows |*buffer| to |new_cap| bytes without leaving a copy of the old
 * content in released memory. */
static int grow_wiped(unsigned char **buffer, size_t used, size_t cap, size_t new_cap) {
    unsigned char *bigger = malloc(new_cap);
    if (!bigger) return -1;
    memcpy(bigger, *buffer, used);
    tool_free_wiped(*buffer, cap);
    *buffer = bigger;
    return 0;
}

/* Reads until the end, or until more than the limit came (EFBIG). */
static int read_all(int fd, size_t hint, unsigned char **out, size_t *out_len) {
    size_t cap = hint + 1 > 4096 ? hint + 1 : 4096;
    size_t used = 0;
    unsigned char *buffer = malloc(cap);
    if (!buffer) return ENOMEM;
    for (;;) {
        if (used + 1 == cap) {
            /* Never more than one byte past the limit and the NUL: that
             * byte tells an input over the limit. */
            size_t new_cap = cap > ((size_t)-1) / 2 ? (size_t)-1 : cap * 2;
            if (g_max_input < (size_t)-1 - 2 && new_cap > g_max_input + 2)
                new_cap = g_max_input + 2;
            if (new_cap <= cap || grow_wiped(&buffer, used, cap, new_cap) != 0) {
                tool_free_wiped(buffer, cap);
                return ENOMEM;
            }
            cap = new_cap;
        }
        ssize_t got = read(fd, buffer + used, cap - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int err = errno;
            tool_free_wiped(buffer, cap);
            return err;
        }
        if (got == 0) break;
        used += (size_t)got;
        if (used > g_max_input) {
            tool_free_wiped(buffer, cap);
            return EFBIG;
        }
    }
    buffer[used] = '\0';
    *out = buffer;
    *out_len = used;
    return 0;
}

static int input_too_large(const struct tool_command *cmd, const char *name) {
    return tool_error(cmd,
                      "'%s' is larger than %zu bytes, the limit for inputs; "
                      "--max-input BYTES raises it",
                      name, g_max_input);
}

int tool_read_input(const struct tool_command *cmd, const char *path, unsigned char **out,
                    size_t *out_len) {
    int from_stdin = tool_is_stdin(path);
    const char *name = tool_input_name(path);
    int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tool_error(cmd, "cannot read '%s': %s", name, strerror(errno));

    struct stat st;
    size_t hint = 0;
    int err = fstat(fd, &st) != 0 ? errno : 0;
    if (!err && S_ISDIR(st.st_mode)) err = EISDIR;
    if (!err && S_ISREG(st.st_mode) && (uintmax_t)st.st_size > g_max_input) err = EFBIG;
    if (!err && S_ISREG(st.st_mode)) hint = (size_t)st.st_size;
    if (!err) err = read_all(fd, hint, out, out_len);
    if (!from_stdin) close(fd);
    if (err == EFBIG) return input_too_large(cmd, name);
    if (err) return tool_error(cmd, "cannot read '%s': %s", name, strerror(err));
    return TOOL_OK;
}

/* The chunk in which inputs of any size are hashed. */
enum { kChunk = 64 * 1024 };

int tool_sha256_file(const struct tool_command *cmd, const char *path,
                     unsigned char digest[TOOL_SHA256_LEN]) {
    int from_stdin = tool_is_stdin(path);
    const char *name = tool_input_name(path);
    int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tool_error(cmd, "cannot read '%s': %s", name, strerror(errno));
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    /* The library hashes buffers only, so the backend's digest reads the
     * stream; the chunk is wiped, as inputs may be plaintexts. */
    EVP_MD_CTX *ctx = err ? NULL : EVP_MD_CTX_new();
    int backend_failed = !err && (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), NULL) != 1);
    unsigned char *chunk = err || backend_failed ? NULL : malloc(kChunk);
    /* 64 bits on every target: a 32-bit count of 4 GiB would read as none. */
    uint64_t total = 0;
    if (!err && !backend_failed && !chunk) err = ENOMEM;
    while (chunk) {
        ssize_t got = read(fd, chunk, kChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) err = errno;
        if (got <= 0) break;
        total += (uint64_t)got;
        if (EVP_DigestUpdate(ctx, chunk, (size_t)got) != 1) {
            backend_failed = 1;
            break;
        }
    }
    if (!err && !backend_failed && total > 0)
        backend_failed = EVP_DigestFinal_ex(ctx, digest, NULL) != 1;
    tool_free_wiped(chunk, kChunk);
    EVP_MD_CTX_free(ctx);
    if (!from_stdin) close(fd);
    if (err) return tool_error(cmd, "cannot read '%s': %s", name, strerror(err));
    char what[64 + PATH_MAX];
    snprintf(what, sizeof what, "hashing '%s'", name);
    /* The codes and meanings that ny_hash_sha256() gives for the same
     * failures: empty input is never hashed. A backend that failed before
     * anything was read says nothing about the input's size. */
    if (backend_failed) return tool_call_failed(cmd, what, "ny_hash_sha256", -3);
    if (total == 0) return tool_call_failed(cmd, what, "ny_hash_sha256", -1);
    return TOOL_OK;
}

/* ---- Outputs ----------------------------------------------------------- */

/* The outputs being staged, for the signal handler. */
enum { kMaxStaged = 8 };
static struct tool_output *volatile g_staged[kMaxStaged];

static void register_staged(struct tool_output *out) {
    for (int i = 0; i < kMaxStaged; ++i)
        if (!g_staged[i]) {
            g_staged[i] = out;
            return;
        }
}

static void unregister_staged(struct tool_output *out) {
    for (int i = 0; i < kMaxStaged; ++i)
        if (g_staged[i] == out) g_staged[i] = NULL;
}

static char *join_path(const char *dir, size_t dir_len, const char *name) {
    size_t name_len = strlen(name);
    char *path = malloc(dir_len + 1 + name_len + 1);
    if (!path) return NULL;
    memcpy(path, dir, dir_len);
    path[dir_len] = '/';
    memcpy(path + dir_len + 1, name, name_len + 1);
    return path;
}

static int refuse_existing(const struct tool_command *cmd, const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0)
        return tool_error(cmd, "'%s' exists; use --force to replace it", path);
    if (errno != ENOENT) return tool_error(cmd, "cannot write '%s': %s", path, strerror(errno));
    return TOOL_OK;
}

int tool_output_begin(const struct tool_command *cmd, struct tool_output *out, const char *path,
                      int force, unsigned mode) {
    memset(out, 0, sizeof *out);
    out->force = force;
    out->mode = mode;
    if (!path || strcmp(path, "-") == 0) return TOOL_OK;
    out->path = path;

    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    if (!base[0] || strcmp(base, ".") == 0 || strcmp(base, "..") == 0)
        return tool_error(cmd, "'%s' does not name a file", path);
    if (!force && refuse_existing(cmd, path) != TOOL_OK) return TOOL_FAILED;

    const char *dir = slash ? path : ".";
    size_t dir_len = slash ? (size_t)(slash - path) : 1;
    if (slash == path) dir_len = 1; /* a file in "/" */
    out->stage_dir = join_path(dir, dir_len, ".nyrelcrypto-XXXXXX");
    if (!out->stage_dir) return tool_error(cmd, "out of memory");
    if (!mkdtemp(out->stage_dir)) {
        int err = errno;
        free(out->stage_dir);
        out->stage_dir = NULL;
        return tool_error(cmd, "cannot write '%s': %s", path, strerror(err));
    }
    out->stage_path = join_path(out->stage_dir, strlen(out->stage_dir), base);
    if (!out->stage_path) {
        tool_output_end(out);
        return tool_error(cmd, "out of memory");
    }
    register_staged(out);
    return TOOL_OK;
}

static int write_all(int fd, const unsigned char *data, size_t len) {
    while (len > 0) {
        ssize_t put = write(fd, data, len);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -1;
        data += put;
        len -= (size_t)put;
    }
    return 0;
}

int tool_output_save(const struct tool_command *cmd, struct tool_output *out, const void *data,
                     size_t len) {
    if (!out->path) {
        /* Straight to the descriptor: stdio's buffer would keep a copy of
         * a plaintext that nothing wipes. */
        if (fflush(stdout) != 0 || write_all(STDOUT_FILENO, data, len) != 0)
            return tool_error(cmd, "cannot write to standard output");
        return TOOL_OK;
    }
    int fd = open(out->stage_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t)out->mode);
    if (fd < 0) return tool_error(cmd, "cannot write '%s': %s", out->path, strerror(errno));
    int failed = write_all(fd, data, len) != 0 || fsync(fd) != 0;
    int err = errno;
    if (close(fd) != 0 && !failed) {
        failed = 1;
        err = errno;
    }
    if (failed) return tool_error(cmd, "cannot write '%s': %s", out->path, strerror(err));
    return tool_output_commit(cmd, out);
}

int tool_output_commit(const struct tool_command *cmd, struct tool_output *out) {
    if (!out->path) return TOOL_OK;
    if (out->force) {
        if (rename(out->stage_path, out->path) != 0)
            return tool_error(cmd, "cannot write '%s': %s", out->path, strerror(errno));
        return TOOL_OK;
    }
    /* A hard link never replaces a file that appeared meanwhile. */
    if (link(out->stage_path, out->path) == 0) {
        unlink(out->stage_path);
        return TOOL_OK;
    }
    if (errno == EEXIST)
        return tool_error(cmd, "'%s' exists; use --force to replace it", out->path);
    /* A file system without hard links: check, then rename. */
    if (refuse_existing(cmd, out->path) != TOOL_OK) return TOOL_FAILED;
    if (rename(out->stage_path, out->path) != 0)
        return tool_error(cmd, "cannot write '%s': %s", out->path, strerror(errno));
    return TOOL_OK;
}

/* Empties the private staging folder: a writer may leave files of its own
 * beside the staged one. */
static void clear_stage_dir(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return;
    struct dirent *entry;
    while ((entry = readdir(d)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        unlinkat(dirfd(d), entry->d_name, 0);
    }
    closedir(d);
}

void tool_output_end(struct tool_output *out) {
    unregister_staged(out);
    if (out->stage_path) unlink(out->stage_path);
    if (out->stage_dir) {
        clear_stage_dir(out->stage_dir);
        rmdir(out->stage_dir);
    }
    free(out->stage_path);
    free(out->stage_dir);
    out->stage_path = NULL;
    out->stage_dir = NULL;
}

/* ---- Interruption ------------------------------------------------------ */

static void on_fatal_signal(int sig) {
    /* Only async-signal-safe calls here. The raised signal is delivered
     * when the handler returns, so errno is put back for the interrupted
     * code. */
    int saved_errno = errno;
    for (int i = 0; i < kMaxStaged; ++i) {
        struct tool_output *out = g_staged[i];
        if (!out) continue;
        if (out->stage_path) unlink(out->stage_path);
        if (out->stage_dir) rmdir(out->stage_dir);
    }
    tool_terminal_restore();
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

void tool_install_signal_cleanup(void) {
    static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        sigaction(kSignals[i], &action, NULL);
    }
}
