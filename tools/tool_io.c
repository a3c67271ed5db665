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

#include "nyrelcrypto_codes.h"
#include "tool_io.h"
#include "tool_messages.h"
#include "tool_secret.h"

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

void tool_input_release(struct tool_input *in) {
    tool_free_wiped(in->data, in->len + 1);
    in->data = NULL;
    in->len = 0;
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
static int read_all(int fd, size_t hint, size_t limit, unsigned char **out, size_t *out_len) {
    size_t cap = hint + 1 > 4096 ? hint + 1 : 4096;
    size_t used = 0;
    unsigned char *buffer = malloc(cap);
    if (!buffer) return ENOMEM;
    for (;;) {
        if (used + 1 == cap) {
            /* Never more than one byte past the limit and the NUL: that
             * byte tells an input over the limit. */
            size_t new_cap = cap > ((size_t)-1) / 2 ? (size_t)-1 : cap * 2;
            if (limit < (size_t)-1 - 2 && new_cap > limit + 2) new_cap = limit + 2;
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
        if (used > limit) {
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
    if (!err) err = read_all(fd, hint, g_max_input, out, out_len);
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
    if (backend_failed)
        return tool_call_failed(cmd, what, "ny_hash_sha256", NY_HASH_SHA256_BACKEND);
    if (total == 0) return tool_call_failed(cmd, what, "ny_hash_sha256", NY_HASH_SHA256_NO_DATA);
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

/* Staging folders are named ".nyrelcrypto-<pid>-XXXXXX" after the run that
 * made them, so that a later run can tell one left by a killed run. */
static const char kStagePrefix[] = ".nyrelcrypto-";

/* Empties a staging folder, opened as |dir_fd|: a writer may leave files
 * of its own beside the staged one. Closes |dir_fd|. */
static void clear_stage_fd(int dir_fd) {
    DIR *d = fdopendir(dir_fd);
    if (!d) {
        close(dir_fd);
        return;
    }
    struct dirent *entry;
    while ((entry = readdir(d)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        unlinkat(dirfd(d), entry->d_name, 0);
    }
    closedir(d);
}

static void clear_stage_dir(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) clear_stage_fd(fd);
}

/* The run that made the staging folder |name|, or 0 when the name is not
 * one of ours. */
static long stage_owner(const char *name) {
    if (strncmp(name, kStagePrefix, sizeof kStagePrefix - 1) != 0) return 0;
    const char *digits = name + sizeof kStagePrefix - 1;
    char *end = NULL;
    errno = 0;
    long pid = strtol(digits, &end, 10);
    if (errno || end == digits || *end != '-' || pid <= 0 || strlen(end + 1) != 6) return 0;
    return pid;
}

/* The release of a scoped owner of a folder being read. */
static void dir_release(DIR **d) {
    if (*d) closedir(*d);
}

/* Removes the staging folders in |dir| that runs of this user left when
 * they were killed: their run is gone. Folders of runs that still live,
 * and anything not a folder of ours, stay. */
static void remove_stale_stages(const char *dir) {
    TOOL_SCOPED(dir_release) DIR *d = opendir(dir);
    if (!d) return;
    struct dirent *entry;
    while ((entry = readdir(d)) != NULL) {
        long pid = stage_owner(entry->d_name);
        if (pid == 0 || pid == (long)getpid()) continue;
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;
        int fd = openat(dirfd(d), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        /* The folder opened is the one checked, not one put in its place. */
        struct stat opened;
        if (fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
            close(fd);
            continue;
        }
        clear_stage_fd(fd);
        unlinkat(dirfd(d), entry->d_name, AT_REMOVEDIR);
    }
}

/* Makes the private staging folder in |dir| (|dir_len| bytes of it) and
 * the path of the staged file |base| in it. */
static int make_stage(const struct tool_command *cmd, struct tool_output *out, const char *dir,
                      size_t dir_len, const char *base, const char *shown) {
    {
        TOOL_SCOPED(tool_free_ptr) char *dir_text = strndup(dir, dir_len);
        if (!dir_text) return tool_error(cmd, "out of memory");
        remove_stale_stages(dir_text);
    }

    char name[sizeof kStagePrefix + 32];
    snprintf(name, sizeof name, "%s%ld-XXXXXX", kStagePrefix, (long)getpid());
    out->stage_dir = join_path(dir, dir_len, name);
    if (!out->stage_dir) return tool_error(cmd, "out of memory");
    if (!mkdtemp(out->stage_dir)) {
        int err = errno;
        free(out->stage_dir);
        out->stage_dir = NULL;
        return tool_error(cmd, "cannot write '%s': %s", shown, strerror(err));
    }
    register_staged(out);
    out->stage_path = join_path(out->stage_dir, strlen(out->stage_dir), base);
    if (!out->stage_path) {
        tool_output_end(out);
        return tool_error(cmd, "out of memory");
    }
    return TOOL_OK;
}

static const char *output_name(const struct tool_output *out) {
    return out->path ? out->path : "standard output";
}

/* Whether |st| is the file that standard output writes to. */
static int is_stdout_file(const struct stat *st) {
    struct stat fd_st;
    return fstat(STDOUT_FILENO, &fd_st) == 0 && fd_st.st_dev == st->st_dev &&
           fd_st.st_ino == st->st_ino;
}

/* Sorts out what is at |path|: nothing or a regular file (replaced), a
 * device, FIFO or socket (written through), or standard output under
 * another name. Symbolic links are followed only to what is written
 * through; one to a regular file, a folder or nothing is refused. */
static int classify_target(const struct tool_command *cmd, struct tool_output *out,
                           const char *path) {
    struct stat lst, st;
    if (lstat(path, &lst) != 0) {
        if (errno != ENOENT) return tool_error(cmd, "cannot write '%s': %s", path, strerror(errno));
        out->target = TOOL_TARGET_FILE;
        return TOOL_OK;
    }
    int linked = S_ISLNK(lst.st_mode);
    int followed = linked ? stat(path, &st) == 0 : (st = lst, 1);
    if (!followed && errno != ENOENT)
        return tool_error(cmd, "cannot write '%s': %s", path, strerror(errno));
    if (followed && S_ISDIR(st.st_mode)) return tool_error(cmd, "'%s' is a folder", path);
    if (followed && (!S_ISREG(st.st_mode) || linked) && is_stdout_file(&st)) {
        out->target = TOOL_TARGET_STDOUT;
        return TOOL_OK;
    }
    if (followed && !S_ISREG(st.st_mode)) {
        out->target = TOOL_TARGET_THROUGH;
        return TOOL_OK;
    }
    if (linked)
        return tool_error(cmd,
                          "'%s' is a symbolic link to %s; it is neither followed nor "
                          "replaced: name the file itself",
                          path, followed ? "a regular file" : "nothing");
    if (!out->force) return tool_error(cmd, "'%s' exists; use --force to replace it", path);
    out->target = TOOL_TARGET_FILE;
    return TOOL_OK;
}

int tool_output_begin(const struct tool_command *cmd, struct tool_output *out, const char *path,
                      int force, unsigned mode) {
    memset(out, 0, sizeof *out);
    out->force = force;
    out->mode = mode;
    out->target = TOOL_TARGET_STDOUT;
    if (!path || strcmp(path, "-") == 0) return TOOL_OK;
    out->path = path;

    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    if (!base[0] || strcmp(base, ".") == 0 || strcmp(base, "..") == 0)
        return tool_error(cmd, "'%s' does not name a file", path);
    if (classify_target(cmd, out, path) != TOOL_OK) return TOOL_FAILED;
    if (out->target != TOOL_TARGET_FILE) return TOOL_OK;

    const char *dir = slash ? path : ".";
    size_t dir_len = slash ? (size_t)(slash - path) : 1;
    if (slash == path) dir_len = 1; /* a file in "/" */
    return make_stage(cmd, out, dir, dir_len, base, path);
}

int tool_output_stage(const struct tool_command *cmd, struct tool_output *out) {
    if (out->stage_path) return TOOL_OK;
    /* Written through or to standard output: the library's file goes to a
     * private folder in the temporary folder first. */
    const char *tmp = getenv("TMPDIR");
    if (!tmp || tmp[0] != '/') tmp = "/tmp";
    return make_stage(cmd, out, tmp, strlen(tmp), "output", output_name(out));
}

/* Whether the output is the file that it must keep (checked when it is
 * named, and once more just before the output is put in place). */
static int check_protected(const struct tool_command *cmd, const struct tool_output *out) {
    struct stat target;
    if (out->keeps && out->path && stat(out->path, &target) == 0 &&
        target.st_dev == out->kept_dev && target.st_ino == out->kept_ino)
        return tool_error(cmd, "'%s' is %s '%s'; the output would destroy it", out->path,
                          out->kept_what, out->kept_path);
    return TOOL_OK;
}

int tool_output_protect(const struct tool_command *cmd, struct tool_output *out, const char *path,
                        const char *what) {
    struct stat st;
    if (!path || tool_is_stdin(path) || stat(path, &st) != 0) return TOOL_OK;
    out->kept_dev = st.st_dev;
    out->kept_ino = st.st_ino;
    out->kept_what = what;
    out->kept_path = path;
    out->keeps = 1;
    return check_protected(cmd, out);
}

int tool_output_on_terminal(const struct tool_output *out) {
    return !out->path && isatty(STDOUT_FILENO);
}

int tool_output_binary(const struct tool_command *cmd, const struct tool_output *out,
                       const char *what) {
    if (!tool_output_on_terminal(out) || out->force) return TOOL_OK;
    return tool_error(cmd,
                      "standard output is a terminal, where %s's raw bytes are unreadable; "
                      "give -o FILE, redirect it, or add --force",
                      what);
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

/* Writes into what is already there: standard output, or the device,
 * FIFO or socket at the path. Never creates or replaces a file. */
static int write_through(const struct tool_command *cmd, struct tool_output *out, const void *data,
                         size_t len) {
    if (check_protected(cmd, out) != TOOL_OK) return TOOL_FAILED;
    if (out->target == TOOL_TARGET_STDOUT) {
        /* Straight to the descriptor: stdio's buffer would keep a copy of
         * a plaintext that nothing wipes. */
        if (fflush(stdout) != 0 || write_all(STDOUT_FILENO, data, len) != 0)
            return tool_error(cmd, "cannot write to standard output: %s", strerror(errno));
        return TOOL_OK;
    }
    int fd = open(out->path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return tool_error(cmd, "cannot write '%s': %s", out->path, strerror(errno));
    int failed = write_all(fd, data, len) != 0;
    int err = errno;
    if (close(fd) != 0 && !failed) {
        failed = 1;
        err = errno;
    }
    if (failed) return tool_error(cmd, "cannot write '%s': %s", out->path, strerror(err));
    return TOOL_OK;
}

int tool_output_save(const struct tool_command *cmd, struct tool_output *out, const void *data,
                     size_t len) {
    if (out->target != TOOL_TARGET_FILE) return write_through(cmd, out, data, len);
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

/* Hands on the staged file that the library wrote, wiping the copy in
 * memory: it may be a private key. */
static int pass_staged(const struct tool_command *cmd, struct tool_output *out) {
    int fd = open(out->stage_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tool_error(cmd, "cannot read what was written: %s", strerror(errno));
    struct stat st;
    unsigned char *data = NULL;
    size_t len = 0;
    int err = fstat(fd, &st) != 0 ? errno : 0;
    if (!err) err = read_all(fd, (size_t)st.st_size, (size_t)-1, &data, &len);
    close(fd);
    if (err) return tool_error(cmd, "cannot read what was written: %s", strerror(err));
    tool_lock_memory(data, len);
    int rc = write_through(cmd, out, data, len);
    tool_unlock_memory(data, len);
    tool_free_wiped(data, len + 1);
    return rc;
}

static int refuse_appeared(const struct tool_command *cmd, const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0)
        return tool_error(cmd, "'%s' appeared meanwhile; use --force to replace it", path);
    if (errno != ENOENT) return tool_error(cmd, "cannot write '%s': %s", path, strerror(errno));
    return TOOL_OK;
}

int tool_output_commit(const struct tool_command *cmd, struct tool_output *out) {
    if (out->target != TOOL_TARGET_FILE) return out->stage_path ? pass_staged(cmd, out) : TOOL_OK;
    if (check_protected(cmd, out) != TOOL_OK) return TOOL_FAILED;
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
    if (errno == EEXIST) return refuse_appeared(cmd, out->path);
    /* A file system without hard links: check, then rename. */
    if (refuse_appeared(cmd, out->path) != TOOL_OK) return TOOL_FAILED;
    if (rename(out->stage_path, out->path) != 0)
        return tool_error(cmd, "cannot write '%s': %s", out->path, strerror(errno));
    return TOOL_OK;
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
