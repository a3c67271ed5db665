/* Passwords and passphrases, the terminal prompt and its clean-up on
 * signals, and the process settings that keep secrets out of core files. */
#ifndef NY_TOOL_SECRET_H
#define NY_TOOL_SECRET_H

#include <stddef.h>

#include "tool.h"

/* The secret options that every command taking a password or passphrase
 * offers; the options table entries are TOOL_SECRET_OPTIONS(source). */
struct tool_secret_source {
    const char *file; /* --password-file FILE ("-": standard input) */
    const char *env;  /* --password-env NAME */
};
#define TOOL_SECRET_OPTIONS(source) \
    TOOL_TEXT("password-file", 0, &(source).file), TOOL_TEXT("password-env", 0, &(source).env)

/* The --help lines of TOOL_SECRET_OPTIONS; |what| is "the password" or
 * "the key's passphrase". */
#define TOOL_SECRET_HELP(what)       \
    "  --password-file FILE   " what \
    " is the first line of FILE\n"   \
    "  --password-env NAME    " what " is the value of the variable NAME\n"
#define TOOL_PASSWORD_HELP TOOL_SECRET_HELP("the password")
#define TOOL_PASSPHRASE_HELP TOOL_SECRET_HELP("the passphrase")
/* What happens without a password option, when the secret is required. */
#define TOOL_SECRET_DEFAULT_HELP                                                 \
    "Without a password option the password is read from standard input (when\n" \
    "it does not carry the data), or asked for without echo on the terminal.\n"

struct tool_secret {
    char *text; /* NUL-terminated, or NULL when none was asked for */
    size_t len;
};

enum {
    TOOL_SECRET_REQUIRED = 1,   /* without a source, read standard input */
    TOOL_SECRET_CONFIRM = 2,    /* ask twice at a terminal prompt */
    TOOL_SECRET_STDIN_BUSY = 4, /* standard input carries the data */
};

/* Reads a password or passphrase: from --password-file (the first line;
 * "-" is standard input), from the variable that --password-env names, or,
 * with neither and TOOL_SECRET_REQUIRED, as the file "-" would. Standard
 * input is read when it is not a terminal and not busy with the data;
 * otherwise |prompt| is shown on the terminal and the answer read without
 * echo. Without a source and without TOOL_SECRET_REQUIRED, *|out| stays
 * empty. Returns TOOL_OK, TOOL_FAILED or TOOL_USAGE after a message. */
int tool_secret_read(const struct tool_command *cmd, const struct tool_secret_source *source,
                     unsigned flags, const char *prompt, struct tool_secret *out);
/* Wipes and releases the secret; safe on an empty one. */
void tool_secret_free(struct tool_secret *secret);

/* Installs the handlers that restore the terminal, when a prompt changed
 * it, as the tool is interrupted. */
void tool_install_signal_cleanup(void);

/* Turns core dumps off and makes the process non-dumpable, so that no
 * secret it reads ever reaches a core file. Called first in main(). */
void tool_harden_process(void);

#endif /* NY_TOOL_SECRET_H */
