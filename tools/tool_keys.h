/* Keys for the RSA commands: read from the files users have, checked to be
 * RSA keys before the library sees them. */
#ifndef NY_TOOL_KEYS_H
#define NY_TOOL_KEYS_H

#include <stddef.h>

#include <openssl/types.h>

#include "tool.h"
#include "tool_secret.h"

/* A private-key file read once (|path| "-": standard input, or a pipe)
 * into an anonymous, sealed file in memory, which the library reads by
 * ->path ("/proc/self/fd/N") as often as it needs: what the tool looked at
 * is what the library reads, and no file named "-" is ever opened. */
struct tool_key_file {
    int fd; /* -1 when none */
    int encrypted;
    char path[32];
};
#define TOOL_KEY_FILE_INIT \
    { -1, 0, "" }
/* |out| is the caller's scoped owner, released whatever the outcome. */
int tool_key_file_open(const struct tool_command *cmd, const char *path, struct tool_key_file *out);
void tool_key_file_close(struct tool_key_file *key_file);

/* Reads the passphrase of the PEM private-key file |path|, read as
 * |key_file|: from the sources when one is given; else, when the file holds
 * an encrypted key, as TOOL_SECRET_REQUIRED reads it (|flags| may add
 * TOOL_SECRET_STDIN_BUSY, implied for a key from standard input); else
 * *|out| stays empty. Returns TOOL_OK, TOOL_FAILED or TOOL_USAGE after a
 * message. */
int tool_key_passphrase(const struct tool_command *cmd, const struct tool_secret_source *source,
                        unsigned flags, const char *path, const struct tool_key_file *key_file,
                        struct tool_secret *out);

/* The release of a scoped owner of a key:
 * TOOL_SCOPED(tool_key_release) EVP_PKEY *key = NULL. */
void tool_key_release(EVP_PKEY **key);

/* Reads the private key file |path|, asking for its passphrase when it is
 * encrypted, and checks that it is an RSA key. *|key| is set on TOOL_OK. */
int tool_load_rsa_key_file(const struct tool_command *cmd, const char *path,
                           const struct tool_secret_source *source, unsigned flags, EVP_PKEY **key);

/* TOOL_OK when the private key file |path|, read as |key_file|, opens with
 * |passphrase| and holds an RSA key; else TOOL_FAILED after a message. */
int tool_check_rsa_key_file(const struct tool_command *cmd, const char *path,
                            const struct tool_key_file *key_file, const char *passphrase);

/* What makes a public key weak, for the refusals that name the cause. */
#define TOOL_WEAK_KEY_CAUSE                                                       \
    "an exponent that is even, 1 or not below the modulus, or a modulus that is " \
    "even, prime, shorter than 512 bits or with a small factor"

/* The RSA public key of the PEM certificate |path|, or of the |len| bytes
 * of |text| already read from |path| (named in the messages). */
int tool_load_certificate_key(const struct tool_command *cmd, const char *path, EVP_PKEY **key);
int tool_certificate_key_in_text(const struct tool_command *cmd, const unsigned char *text,
                                 size_t len, const char *path, EVP_PKEY **key);

/* The RSA public key of the PEM file |path| ("PUBLIC KEY" or "RSA PUBLIC
 * KEY"). */
int tool_load_public_key(const struct tool_command *cmd, const char *path, EVP_PKEY **key);

/* The unencrypted PEM text of |key|, in memory that is locked where the
 * system allows and wiped by tool_key_text_free(). */
struct tool_key_text {
    BIO *bio;
    const char *text; /* NUL-terminated, inside bio */
    size_t len;
};
int tool_key_text(const struct tool_command *cmd, EVP_PKEY *key, struct tool_key_text *out);
void tool_key_text_free(struct tool_key_text *text);

#endif /* NY_TOOL_KEYS_H */
