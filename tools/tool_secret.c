/* Passwords and passphrases: from a file, an environment variable, standard
 * input or a terminal prompt without echo; never from the arguments, which
 * every user sees in the process list. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "tool_messages.h"
#include "tool_parse.h"
#include "tool_io.h"
#include "tool_secret.h"

/* The longest secret accepted, in bytes. */
enum { kSecretMax = 4096 };

static struct termios g_saved_termios;
static volatile sig_atomic_t g_termios_fd = -1;

/* Puts back the terminal settings that a password prompt changed; safe in
 * a signal handler. */
static void terminal_restore(void) {
    int fd = g_termios_fd;
    if (fd >= 0) tcsetattr(fd, TCSAFLUSH, &g_saved_termios);
}

/* ---- Process ------------------------------------------------------------- */

void tool_harden_process(void) {
    /* Failures are ignored: the tool still works, and nothing better can
     * be done before the first secret is read. */
    const struct rlimit no_core = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

/* Nothing is staged on the disk, so an interruption has only the terminal
 * to put back. */
static void on_fatal_signal(int sig) {
    /* Only async-signal-safe calls here. The raised signal is delivered
     * when the handler returns, so errno is put back for the interrupted
     * code. */
    int saved_errno = errno;
    terminal_restore();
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

/* ---- Secrets ----------------------------------------------------------- */

enum { kSecretBlock = kSecretMax + 2 };

void tool_secret_free(struct tool_secret *secret) {
    /* The whole block: a longer line may have been read into it first. */
    tool_secure_free(secret->text, kSecretBlock);
    secret->text = NULL;
    secret->len = 0;
}

static int new_secret(struct tool_secret *secret) {
    secret->text = tool_secure_alloc(kSecretBlock);
    secret->len = 0;
    return secret->text ? 0 : -1;
}

static int next_byte(void *ctx, char *c) {
    ssize_t got;
    do got = read(*(const int *)ctx, c, 1);
    while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : (int)got;
}

/* Reads one line from |fd| into the secret, without its line end, a byte
 * at a time so that nothing after the line is consumed. */
static enum tool_line_result read_line(int fd, struct tool_secret *secret) {
    return tool_read_line(next_byte, &fd, secret->text, kSecretMax, &secret->len);
}

static int line_failed(const struct tool_command *cmd, enum tool_line_result result,
                       const char *from) {
    switch (result) {
        case TOOL_LINE_OK:
            return TOOL_OK;
        case TOOL_LINE_EMPTY:
            return tool_error(cmd, "no password in %s", from);
        case TOOL_LINE_TOO_LONG:
            return tool_error(cmd, "the password in %s is longer than %d bytes", from, kSecretMax);
        case TOOL_LINE_NUL:
            return tool_error(cmd, "the password in %s contains a NUL byte", from);
        case TOOL_LINE_ERROR:
            break;
    }
    return tool_error(cmd, "cannot read the password from %s: %s", from, strerror(errno));
}

static int read_from_file(const struct tool_command *cmd, const char *path,
                          struct tool_secret *out) {
    TOOL_SCOPED(tool_close_fd) int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return tool_error(cmd, "cannot read the password file '%s': %s", path, strerror(errno));
    /* An output named like the password file would destroy it. */
    if (tool_output_protect_fd(cmd, fd, path, "the password file") != TOOL_OK) return TOOL_FAILED;
    if (new_secret(out) != 0) return tool_error(cmd, "out of memory");
    return line_failed(cmd, read_line(fd, out), path);
}

static int read_from_env(const struct tool_command *cmd, const char *name,
                         struct tool_secret *out) {
    const char *value = name[0] ? getenv(name) : NULL;
    if (!value)
        return tool_usage_error(cmd, "the variable '%s' of --password-env is not set", name);
    size_t len = strlen(value);
    if (len > kSecretMax)
        return tool_error(cmd, "the password in '%s' is longer than %d bytes", name, kSecretMax);
    if (new_secret(out) != 0) return tool_error(cmd, "out of memory");
    memcpy(out->text, value, len + 1);
    out->len = len;
    return TOOL_OK;
}

/* Shows |prompt| on the terminal |fd| and reads the answer without echo. */
static enum tool_line_result ask_once(int fd, const char *prompt, struct tool_secret *out) {
    if (write(fd, prompt, strlen(prompt)) < 0) return TOOL_LINE_ERROR;
    enum tool_line_result result = read_line(fd, out);
    /* The user's Enter was not echoed. */
    if (write(fd, "\n", 1) < 0 && result == TOOL_LINE_OK) result = TOOL_LINE_ERROR;
    return result;
}

/* The end of a prompt's scope: the terminal's settings put back, then
 * the terminal closed (TOOL_SCOPED(end_prompt) int fd). */
static void end_prompt(int *fd) {
    if (*fd < 0) return;
    terminal_restore();
    g_termios_fd = -1;
    tool_close_fd(fd);
}

static int read_from_terminal(const struct tool_command *cmd, const char *prompt, int confirm,
                              struct tool_secret *out) {
    TOOL_SCOPED(end_prompt) int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || tcgetattr(fd, &g_saved_termios) != 0)
        return tool_usage_error(cmd,
                                "no terminal to ask for the password; "
                                "use --password-file or --password-env");
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK);
    g_termios_fd = fd;
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0)
        return tool_error(cmd, "cannot switch off the terminal's echo: %s", strerror(errno));
    if (new_secret(out) != 0) return tool_error(cmd, "out of memory");
    int rc = line_failed(cmd, ask_once(fd, prompt, out), "the terminal");
    if (rc != TOOL_OK || !confirm) return rc;
    TOOL_SCOPED(tool_secret_free) struct tool_secret again = {NULL, 0};
    if (new_secret(&again) != 0) return tool_error(cmd, "out of memory");
    rc = line_failed(cmd, ask_once(fd, "Again, to confirm: ", &again), "the terminal");
    if (rc != TOOL_OK) return rc;
    if (again.len != out->len || CRYPTO_memcmp(again.text, out->text, out->len) != 0)
        return tool_error(cmd, "the two passwords differ");
    return TOOL_OK;
}

/* The file "-": standard input, or the terminal when standard input is one
 * or carries the data. */
static int read_default(const struct tool_command *cmd, unsigned flags, const char *prompt,
                        struct tool_secret *out) {
    if (!(flags & TOOL_SECRET_STDIN_BUSY) && !isatty(STDIN_FILENO)) {
        if (new_secret(out) != 0) return tool_error(cmd, "out of memory");
        return line_failed(cmd, read_line(STDIN_FILENO, out), "standard input");
    }
    return read_from_terminal(cmd, prompt, (flags & TOOL_SECRET_CONFIRM) != 0, out);
}

int tool_secret_read(const struct tool_command *cmd, const struct tool_secret_source *source,
                     unsigned flags, const char *prompt, struct tool_secret *out) {
    out->text = NULL;
    out->len = 0;
    if (source->file && source->env)
        return tool_usage_error(cmd, "give only one of --password-file and --password-env");

    if (source->file && strcmp(source->file, "-") == 0 && (flags & TOOL_SECRET_STDIN_BUSY))
        return tool_usage_error(cmd,
                                "the data and the password cannot both come from standard input "
                                "(--password-file -); name the data's FILE, or give the password "
                                "another way");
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
