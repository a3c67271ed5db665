/* Passwords and passphrases, key-file passphrases, and the memory and
 * process settings that keep secrets out of swap and core files. */
#ifndef NY_TOOL_SECRET_H
#define NY_TOOL_SECRET_H

#include <stddef.h>

#include "tool.h"
#include "tool_options.h"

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

/* Reads the passphrase of the PEM private-key file |path|: from the sources
 * when one is given; else, when the file holds an encrypted key, as
 * TOOL_SECRET_REQUIRED reads it (|flags| may add TOOL_SECRET_STDIN_BUSY);
 * else *|out| stays empty. A file that cannot be read is reported here.
 * Returns TOOL_OK, TOOL_FAILED or TOOL_USAGE after a message. */
int tool_key_passphrase(const struct tool_command *cmd, const struct tool_secret_source *source,
                        unsigned flags, const char *path, struct tool_secret *out);

/* Whether the PEM text holds an encrypted private key. */
int tool_pem_is_encrypted(const char *text);

/* Keeps |len| bytes at |p| out of swap where the system allows it (mlock);
 * silently does nothing where it does not. */
void tool_lock_memory(const void *p, size_t len);
/* Undoes tool_lock_memory() before the block is released. */
void tool_unlock_memory(const void *p, size_t len);

/* Turns core dumps off and makes the process non-dumpable, so that no
 * secret it reads ever reaches a core file. Called first in main(). */
void tool_harden_process(void);

#endif /* NY_TOOL_SECRET_H */
