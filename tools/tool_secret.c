/* Passwords and passphrases: from a file, an environment variable, standard
 * input or a terminal prompt without echo; never from the arguments, which
 * every user sees in the process list. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "tool.h"
#include "tool_internal.h"

/* The longest secret accepted, in bytes. */
enum { kSecretMax = 4096 };

static struct termios g_saved_termios;
static volatile sig_atomic_t g_termios_fd = -1;

void tool_terminal_restore(void) {
    int fd = g_termios_fd;
    if (fd >= 0) tcsetattr(fd, TCSAFLUSH, &g_saved_termios);
}

void tool_secret_free(struct tool_secret *secret) {
    /* The whole block: a longer line may have been read into it first. */
    if (secret->text) tool_free_wiped(secret->text, kSecretMax + 2);
    secret->text = NULL;
    secret->len = 0;
}

static int new_secret(struct tool_secret *secret) {
    secret->text = malloc(kSecretMax + 2);
    secret->len = 0;
    return secret->text ? 0 : -1;
}

enum line_result { kLineOk, kLineEmpty, kLineTooLong, kLineNul, kLineError };

/* Reads one line from |fd| into the secret, without its line end. Reads a
 * byte at a time so that nothing after the line is consumed. */
static enum line_result read_line(int fd, struct tool_secret *secret) {
    size_t len = 0;
    int any = 0;
    for (;;) {
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return kLineError;
        if (got == 0) break;
        any = 1;
        if (c == '\n') break;
        if (len == kSecretMax) return kLineTooLong;
        secret->text[len++] = c;
    }
    if (!any) return kLineEmpty;
    if (len > 0 && secret->text[len - 1] == '\r') --len;
    if (memchr(secret->text, '\0', len)) return kLineNul;
    secret->text[len] = '\0';
    secret->len = len;
    return kLineOk;
}

static int line_failed(const struct tool_command *cmd, enum line_result result,
                       const char *from) {
    switch (result) {
    case kLineOk:
        return TOOL_OK;
    case kLineEmpty:
        return tool_error(cmd, "no password in %s", from);
    case kLineTooLong:
        return tool_error(cmd, "the password in %s is longer than %d bytes", from, kSecretMax);
    case kLineNul:
        return tool_error(cmd, "the password in %s contains a NUL byte", from);
    case kLineError:
        break;
    }
    return tool_error(cmd, "cannot read the password from %s: %s", from, strerror(errno));
}

static int read_from_file(const struct tool_command *cmd, const char *path,
                          struct tool_secret *out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return tool_error(cmd, "cannot read the password file '%s': %s", path, strerror(errno));
    if (new_secret(out) != 0) {
        close(fd);
        return tool_error(cmd, "out of memory");
    }
    enum line_result result = read_line(fd, out);
    close(fd);
    return line_failed(cmd, result, path);
}

static int read_from_env(const struct tool_command *cmd, const char *name,
                         struct tool_secret *out) {
    const char *value = name[0] ? getenv(name) : NULL;
    if (!value) return tool_usage_error(cmd, "the variable '%s' of --password-env is not set", name);
    size_t len = strlen(value);
    if (len > kSecretMax)
        return tool_error(cmd, "the password in '%s' is longer than %d bytes", name, kSecretMax);
    if (new_secret(out) != 0) return tool_error(cmd, "out of memory");
    memcpy(out->text, value, len + 1);
    out->len = len;
    return TOOL_OK;
}

/* Shows |prompt| on the terminal |fd| and reads the answer without echo. */
static enum line_result ask_once(int fd, const char *prompt,
                                 struct tool_secret *out) {
    if (write(fd, prompt, strlen(prompt)) < 0) return kLineError;
    enum line_result result = read_line(fd, out);
    /* The user's Enter was not echoed. */
    if (write(fd, "\n", 1) < 0 && result == kLineOk) result = kLineError;
    return result;
}

static int read_from_terminal(const struct tool_command *cmd, const char *prompt,
                              int confirm, struct tool_secret *out) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return tool_usage_error(cmd, "no terminal to ask for the password; "
                                     "use --password-file or --password-env");
    struct termios quiet;
    if (tcgetattr(fd, &g_saved_termios) != 0) {
        close(fd);
        return tool_usage_error(cmd, "no terminal to ask for the password; "
                                     "use --password-file or --password-env");
    }
    quiet = g_saved_termios;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK);
    g_termios_fd = fd;
    int rc = TOOL_OK;
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
        rc = tool_error(cmd, "cannot switch off the terminal's echo: %s", strerror(errno));
    } else if (new_secret(out) != 0) {
        rc = tool_error(cmd, "out of memory");
    } else {
        rc = line_failed(cmd, ask_once(fd, prompt, out), "the terminal");
        if (rc == TOOL_OK && confirm) {
            struct tool_secret again = {NULL, 0};
            if (new_secret(&again) != 0) {
                rc = tool_error(cmd, "out of memory");
            } else {
                rc = line_failed(cmd, ask_once(fd, "Again, to confirm: ", &again), "the terminal");
                if (rc == TOOL_OK && (again.len != out->len ||
                                      CRYPTO_memcmp(again.text, out->text, out->len) != 0))
                    rc = tool_error(cmd, "the two passwords differ");
            }
            tool_secret_free(&again);
        }
    }
    tool_terminal_restore();
    g_termios_fd = -1;
    close(fd);
    return rc;
}

/* The file "-": standard input, or the terminal when standard input is one
 * or carries the data. */
static int read_default(const struct tool_command *cmd, unsigned flags,
                        const char *prompt, struct tool_secret *out) {
    if (!(flags & TOOL_SECRET_STDIN_BUSY) && !isatty(STDIN_FILENO)) {
        if (new_secret(out) != 0) return tool_error(cmd, "out of memory");
        return line_failed(cmd, read_line(STDIN_FILENO, out), "standard input");
    }
    return read_from_terminal(cmd, prompt, (flags & TOOL_SECRET_CONFIRM) != 0, out);
}

int tool_secret_read(const struct tool_command *cmd,
                     const struct tool_secret_source *source, unsigned flags,
                     const char *prompt, struct tool_secret *out) {
    out->text = NULL;
    out->len = 0;
    if (source->file && source->env)
        return tool_usage_error(cmd, "give only one of --password-file and --password-env");

    int rc;
    if (source->env)
        rc = read_from_env(cmd, source->env, out);
    else if (source->file && strcmp(source->file, "-") != 0)
        rc = read_from_file(cmd, source->file, out);
    else if (source->file || (flags & TOOL_SECRET_REQUIRED))
        rc = read_default(cmd, flags, prompt, out);
    else
        return TOOL_OK;
    if (rc != TOOL_OK) tool_secret_free(out);
    return rc;
}
