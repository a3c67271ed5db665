/* Memory for secrets and inputs, inputs, and outputs that appear complete
 * or not at all. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdint.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "nyrelcrypto_codes.h"
#include "tool_io.h"
#include "tool_messages.h"
#include "tool_options.h"

/* ---- Inputs ------------------------------------------------------------ */

static size_t g_max_input = TOOL_DEFAULT_MAX_INPUT;

void tool_set_max_input(size_t bytes) { g_max_input = bytes; }

int tool_is_stdin(const char *path) { return !path || strcmp(path, "-") == 0; }

const char *tool_input_name(const char *path) {
    return tool_is_stdin(path) ? "standard input" : path;
}

int tool_one_stdin(const struct tool_command *cmd, const char *path, const char *what,
                   const char *option, const char *data_path) {
    if (!path || !tool_is_stdin(path) || !tool_is_stdin(data_path)) return TOOL_PARSED;
    return tool_usage_error(cmd,
                            "%s and the data cannot both come from standard input (%s); "
                            "name the data's FILE",
                            what, option);
}

void tool_lock_memory(const void *p, size_t len) {
    if (p && len > 0) (void)mlock(p, len); /* refused without the privilege or over the limit */
}

void tool_unlock_memory(const void *p, size_t len) {
    if (p && len > 0) (void)munlock(p, len);
}

/* ---- Memory for secrets and inputs -------------------------------------- */

/* The mapping that holds |len| bytes: whole pages. */
static size_t mapped_size(size_t len) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return (len + page - 1) / page * page;
}

void *tool_secure_alloc(size_t len) {
    void *p =
        mmap(NULL, mapped_size(len), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return NULL;
    (void)madvise(p, mapped_size(len), MADV_DONTDUMP);
    tool_lock_memory(p, mapped_size(len));
    return p;
}

void tool_secure_free(void *p, size_t len) {
    if (!p) return;
    OPENSSL_cleanse(p, mapped_size(len));
    munmap(p, mapped_size(len)); /* unlocks it too */
}

/* Resizes the block |*p| of |len| bytes to |new_len|. Its pages are moved,
 * never copied, so no copy of the content is left behind and the peak is
 * the new size. A locked block that would pass the limit of locked memory
 * grows unlocked. */
static int resize_secure(unsigned char **p, size_t len, size_t new_len) {
    void *moved = mremap(*p, mapped_size(len), mapped_size(new_len), MREMAP_MAYMOVE);
    if (moved == MAP_FAILED && errno == EAGAIN) {
        tool_unlock_memory(*p, mapped_size(len));
        moved = mremap(*p, mapped_size(len), mapped_size(new_len), MREMAP_MAYMOVE);
    }
    if (moved == MAP_FAILED) return -1;
    *p = moved;
    return 0;
}

void tool_input_release(struct tool_input *in) {
    if (in->data) tool_secure_free(in->data, in->len + 1);
    in->data = NULL;
    in->len = 0;
}

/* The step by which the block of a stream grows: the most that its peak
 * passes the input's size. */
enum { kGrowStep = 64 * 1024 };

/* Reads until the end, or until more than the limit came (EFBIG), into
 * tool_secure_alloc()'s memory, sized by |hint| and grown by a step when
 * it is full, that ends up holding the input and its NUL in whole pages. */
static int read_all(int fd, size_t hint, size_t limit, struct tool_input *in) {
    size_t cap = hint + 1 > kGrowStep ? hint + 1 : kGrowStep, used = 0;
    unsigned char *buffer = tool_secure_alloc(cap);
    int err = buffer ? 0 : ENOMEM;
    while (!err) {
        if (used + 1 == cap && resize_secure(&buffer, cap, cap + kGrowStep) != 0) {
            err = ENOMEM;
            break;
        }
        if (used + 1 == cap) cap += kGrowStep;
        ssize_t got = read(fd, buffer + used, cap - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) err = errno;
        if (got <= 0) break;
        if ((used += (size_t)got) > limit) err = EFBIG;
    }
    /* Shrinking keeps the block in place. */
    if (!err && resize_secure(&buffer, cap, used + 1) != 0) err = ENOMEM;
    if (err) {
        tool_secure_free(buffer, cap);
        return err;
    }
    buffer[used] = '\0';
    in->data = buffer;
    in->len = used;
    return 0;
}

static int input_too_large(const struct tool_command *cmd, const char *name) {
    return tool_error(cmd,
                      "'%s' is larger than %zu bytes, the limit for inputs; "
                      "--max-input BYTES raises it",
                      name, g_max_input);
}

int tool_read_input(const struct tool_command *cmd, const char *path, struct tool_input *in) {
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
    if (!err) err = read_all(fd, hint, g_max_input, in);
    if (!from_stdin) close(fd);
    if (err == EFBIG) return input_too_large(cmd, name);
    if (err) return tool_error(cmd, "cannot read '%s': %s", name, strerror(err));
    return TOOL_OK;
}

/* The chunk in which inputs of any size are hashed. */
enum { kChunk = 64 * 1024 };

int tool_sha256_fd(int fd, unsigned char digest[TOOL_SHA256_LEN], uint64_t *total) {
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    /* The library hashes buffers only, so the backend's digest reads the
     * stream; the chunk is wiped, as inputs may be plaintexts. */
    EVP_MD_CTX *ctx = err ? NULL : EVP_MD_CTX_new();
    if (!err && (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), NULL) != 1)) err = -1;
    unsigned char *chunk = err ? NULL : tool_secure_alloc(kChunk);
    if (!err && !chunk) err = ENOMEM;
    *total = 0;
    while (!err) {
        ssize_t got = read(fd, chunk, kChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) err = errno;
        if (got <= 0) break;
        *total += (uint64_t)got;
        if (EVP_DigestUpdate(ctx, chunk, (size_t)got) != 1) err = -1;
    }
    if (!err && EVP_DigestFinal_ex(ctx, digest, NULL) != 1) err = -1;
    tool_secure_free(chunk, kChunk);
    EVP_MD_CTX_free(ctx);
    return err;
}

int tool_sha256_path(const char *path, unsigned char digest[TOOL_SHA256_LEN], uint64_t *total) {
    int from_stdin = tool_is_stdin(path);
    int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    int err = tool_sha256_fd(fd, digest, total);
    if (!from_stdin) close(fd);
    return err;
}

int tool_sha256_file(const struct tool_command *cmd, const char *path,
                     unsigned char digest[TOOL_SHA256_LEN]) {
    const char *name = tool_input_name(path);
    /* 64 bits on every target: a 32-bit count of 4 GiB would read as none. */
    uint64_t total = 0;
    int err = tool_sha256_path(path, digest, &total);
    if (err > 0) return tool_error(cmd, "cannot read '%s': %s", name, strerror(err));
    char what[64 + PATH_MAX];
    snprintf(what, sizeof what, "hashing '%s'", name);
    /* The codes and meanings that ny_hash_sha256() gives for the same
     * failures: empty input is never hashed. A backend that failed before
     * anything was read says nothing about the input's size. */
    if (err) return tool_call_failed(cmd, what, "ny_hash_sha256", NY_HASH_SHA256_BACKEND);
    if (total == 0) return tool_call_failed(cmd, what, "ny_hash_sha256", NY_HASH_SHA256_NO_DATA);
    return TOOL_OK;
}

/* ---- Outputs ----------------------------------------------------------- */

/* The outputs begun, for the password file's check. */
enum { kMaxOutputs = 4 };
static struct tool_output *g_outputs[kMaxOutputs];

static void set_registered(struct tool_output *out, int on) {
    for (int i = 0; i < kMaxOutputs; ++i)
        if (on ? !g_outputs[i] : g_outputs[i] == out) {
            g_outputs[i] = on ? out : NULL;
            return;
        }
}

const char *tool_output_name(const struct tool_output *out) {
    return out->path ? out->path : "standard output";
}

static int cannot_write(const struct tool_command *cmd, const struct tool_output *out, int err) {
    return tool_error(cmd, "cannot write '%s': %s", tool_output_name(out), strerror(err));
}

/* Whether the output is the file that standard output writes to. */
static int is_stdout_file(const struct ny_output *at) {
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && st.st_dev == at->dev && st.st_ino == at->ino;
}

static const char *kind_of(mode_t type) {
    return S_ISLNK(type)    ? "symbolic link"
           : S_ISFIFO(type) ? "FIFO"
           : S_ISSOCK(type) ? "socket"
                            : "device";
}

/* The one line for what the writer refused or could not do. */
static int output_refused(const struct tool_command *cmd, const struct tool_output *out,
                          int status) {
    const char *path = tool_output_name(out);
    switch (status) {
        case NY_OUTPUT_NOT_A_FILE:
            return tool_error(cmd, "'%s' does not name a file", path);
        case NY_OUTPUT_FOLDER:
            return tool_error(cmd, "'%s' is a folder", path);
        case NY_OUTPUT_LINK_TO_FILE:
        case NY_OUTPUT_LINK_TO_NOTHING:
            return tool_error(cmd,
                              "'%s' is a symbolic link to %s; it is neither followed nor "
                              "replaced: name the file itself",
                              path,
                              status == NY_OUTPUT_LINK_TO_FILE ? "a regular file" : "nothing");
        case NY_OUTPUT_NOT_TRUSTED: {
            struct passwd *user = getpwuid(out->at.owner);
            return tool_error(cmd,
                              "'%s' is a %s of %s%s%s(uid %lu) in a folder that other users "
                              "can write to; it is neither followed nor written into",
                              path, kind_of(out->at.type), user ? "'" : "",
                              user ? user->pw_name : "", user ? "' " : "",
                              (unsigned long)out->at.owner);
        }
        case NY_OUTPUT_EXISTS:
            return tool_error(cmd, "'%s' appeared meanwhile; use --force to replace it", path);
        case NY_OUTPUT_SWAPPED:
            return tool_error(cmd,
                              "'%s' was changed for another file while the command ran; "
                              "nothing was written",
                              path);
        default:
            return cannot_write(cmd, out, out->at.error);
    }
}

int tool_output_begin(const struct tool_command *cmd, struct tool_output *out, const char *path,
                      int force, unsigned mode) {
    memset(out, 0, sizeof *out);
    out->force = force;
    out->mode = mode;
    out->to_stdout = !path || strcmp(path, "-") == 0;
    int status = NY_OUTPUT_OK;
    if (!out->to_stdout) {
        out->path = path;
        out->begun = 1;
        set_registered(out, 1);
        status = ny_output_look(&out->at, path);
        /* Standard output under another name is written to the descriptor. */
        int node = status == NY_OUTPUT_OK ? out->at.kind == NY_OUTPUT_NODE
                                          : status == NY_OUTPUT_LINK_TO_FILE;
        out->to_stdout = node && is_stdout_file(&out->at);
    }
    if (out->to_stdout) {
        out->terminal = isatty(STDOUT_FILENO);
        return TOOL_OK;
    }
    if (status != NY_OUTPUT_OK) return output_refused(cmd, out, status);
    if (out->at.kind == NY_OUTPUT_REGULAR && !force)
        return tool_error(cmd, "'%s' exists; use --force to replace it", path);
    /* A FIFO is opened when it is written, as its reader may come later;
     * any other node now, so that a terminal is known before any work. */
    if (out->at.kind != NY_OUTPUT_NODE || out->at.is_fifo) return TOOL_OK;
    if ((status = ny_output_open_node(&out->at)) != NY_OUTPUT_OK)
        return output_refused(cmd, out, status);
    out->terminal = isatty(out->at.fd);
    return TOOL_OK;
}

int tool_output_stage(const struct tool_command *cmd, struct tool_output *out) {
    if (out->staged) return TOOL_OK;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return cannot_write(cmd, out, errno);
    /* Room for the largest key, certificate or request the library writes
     * (a 16384-bit key is under 16 KiB), so that it never waits for the
     * reader, who reads after the call. */
    (void)fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    out->pipe_read = ends[0];
    out->pipe_write = ends[1];
    out->staged = 1;
    snprintf(out->stage_path, sizeof out->stage_path, "/proc/self/fd/%d", ends[1]);
    return TOOL_OK;
}

/* Whether the output is the file |st|. */
static int output_is(const struct tool_output *out, const struct stat *st) {
    return out->begun && !out->to_stdout && (out->at.dev || out->at.ino) &&
           st->st_dev == out->at.dev && st->st_ino == out->at.ino;
}

int tool_output_protect_fd(const struct tool_command *cmd, int fd, const char *path,
                           const char *what) {
    struct stat st;
    if (fstat(fd, &st) != 0) return TOOL_OK;
    for (int i = 0; i < kMaxOutputs; ++i)
        if (g_outputs[i] && output_is(g_outputs[i], &st))
            return tool_error(cmd, "'%s' is %s '%s'; the output would destroy it",
                              g_outputs[i]->path, what, path);
    return TOOL_OK;
}

int tool_output_protect(const struct tool_command *cmd, const char *path, const char *what) {
    if (!path || tool_is_stdin(path)) return TOOL_OK;
    int fd = open(path, O_PATH | O_CLOEXEC);
    int rc = fd < 0 ? TOOL_OK : tool_output_protect_fd(cmd, fd, path, what);
    if (fd >= 0) close(fd);
    return rc;
}

int tool_output_off_terminal(const struct tool_command *cmd, const struct tool_output *out,
                             const char *why, const char *hint) {
    if (!out->terminal || out->force) return TOOL_OK;
    return tool_error(cmd, "%s is a terminal, where %s; %sredirect it, or add --force",
                      tool_output_name(out), why, hint);
}

int tool_output_save(const struct tool_command *cmd, struct tool_output *out, const void *data,
                     size_t len) {
    if (out->to_stdout) {
        if (fflush(stdout) != 0 || ny_write_all(STDOUT_FILENO, data, len) != 0)
            return tool_error(cmd, "cannot write to standard output: %s", strerror(errno));
        return TOOL_OK;
    }
    unsigned how = (out->force ? NY_OUTPUT_REPLACE : 0) |
                   (out->mode == TOOL_OUTPUT_PRIVATE ? NY_OUTPUT_OWNER_ONLY : 0);
    int status = ny_output_write(&out->at, how, data, len);
    return status == NY_OUTPUT_OK ? TOOL_OK : output_refused(cmd, out, status);
}

int tool_output_commit(const struct tool_command *cmd, struct tool_output *out) {
    if (!out->staged) return TOOL_OK;
    close(out->pipe_write);
    out->pipe_write = -1;
    /* Read into memory that is locked where the system allows and wiped:
     * it may be a private key. */
    TOOL_SCOPED(tool_input_release) struct tool_input written = {NULL, 0};
    int err = read_all(out->pipe_read, 16384, (size_t)-1, &written);
    if (err) return tool_error(cmd, "cannot read what the library wrote: %s", strerror(err));
    return tool_output_save(cmd, out, written.data, written.len);
}

void tool_output_end(struct tool_output *out) {
    if (out->staged) {
        close(out->pipe_read);
        if (out->pipe_write >= 0) close(out->pipe_write);
        out->staged = 0;
    }
    if (out->begun) {
        set_registered(out, 0);
        ny_output_close(&out->at);
        out->begun = 0;
    }
}
