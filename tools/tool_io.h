/* Memory for secrets and inputs, inputs with a size limit, digests of
 * inputs of any size, and outputs that appear complete or not at all. */
#ifndef NY_TOOL_IO_H
#define NY_TOOL_IO_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "nyrelcrypto_file_output.h"
#include "tool.h"

/* The largest input read whole, in bytes, unless --max-input raises it. */
#define TOOL_DEFAULT_MAX_INPUT ((size_t)64 << 20)
#define TOOL_MAX_INPUT_HELP_TEXT "64 MiB"

/* Sets the limit of tool_read_input(). */
void tool_set_max_input(size_t bytes);

/* Whether |path| names standard input (NULL or "-"). */
int tool_is_stdin(const char *path);
/* |path|, or "standard input" for it. */
const char *tool_input_name(const char *path);

/* TOOL_PARSED unless both |path| and |data_path| are standard input, which
 * is a usage error naming |what| ("the key") and its option ("-k -"). */
int tool_one_stdin(const struct tool_command *cmd, const char *path, const char *what,
                   const char *option, const char *data_path);

/* Keeps |len| bytes at |p| out of swap where the system allows it (mlock);
 * silently does nothing where it does not. */
void tool_lock_memory(const void *p, size_t len);
/* Undoes tool_lock_memory() before the block is released. */
void tool_unlock_memory(const void *p, size_t len);

/* A block of |len| bytes for a secret or an input: anonymous pages of its
 * own, left out of core files, locked where the system allows, and wiped
 * by tool_secure_free() (given the same |len|) before they are unmapped.
 * NULL when there is no memory. */
void *tool_secure_alloc(size_t len);
void tool_secure_free(void *p, size_t len);

/* An input read whole, for a scoped owner:
 * TOOL_SCOPED(tool_input_release) struct tool_input in = {NULL, 0}. */
struct tool_input {
    unsigned char *data; /* with a NUL after the last byte */
    size_t len;
};
/* Reads the whole file |path| (NULL or "-": standard input) into |in|, in
 * tool_secure_alloc()'s memory: inputs may be plaintexts. A stream grows
 * its block without a copy, so that the memory an input takes is at most
 * its size and a small step. An input over the limit is refused before it
 * is read whole. Returns TOOL_OK, or TOOL_FAILED after a message. */
int tool_read_input(const struct tool_command *cmd, const char *path, struct tool_input *in);
/* Wipes and releases the input (with its NUL); safe on an empty one. */
void tool_input_release(struct tool_input *in);

enum { TOOL_SHA256_LEN = 32 };

/* The SHA-256 of what |fd| gives to its end, read in wiped chunks; an
 * empty stream has the digest of no bytes, |*total| counts what was read.
 * Returns 0, an errno value, or -1 when the backend failed. */
int tool_sha256_fd(int fd, unsigned char digest[TOOL_SHA256_LEN], uint64_t *total);

/* The same for the file |path| (NULL or "-": standard input). */
int tool_sha256_path(const char *path, unsigned char digest[TOOL_SHA256_LEN], uint64_t *total);

/* The SHA-256 of the file |path| (NULL or "-": standard input), read in
 * chunks whatever its size. Empty input is refused as ny_hash_sha256()
 * refuses it. Returns TOOL_OK, or TOOL_FAILED after a message. */
int tool_sha256_file(const struct tool_command *cmd, const char *path,
                     unsigned char digest[TOOL_SHA256_LEN]);

/* An output that appears complete or not at all, written through the
 * library's file writer (nyrelcrypto_file_output.h), which looks at the path once and
 * works on descriptors after that. What the path names decides how:
 * - nothing, or a regular file (only with |force|): a new file, filled and
 *   synced before it is named; a replaced file keeps its owner, group and
 *   mode as the library's writes keep them (a key's mode is 0600);
 * - a character or block device, a FIFO or a socket, or a symbolic link to
 *   one: written into, never replaced, and without |force|; in a folder
 *   that other users may write to, only the caller's own or the folder's
 *   owner's;
 * - standard output under any name ("/dev/stdout", "/proc/self/fd/1"):
 *   written to the descriptor;
 * - a symbolic link to a regular file, to a folder or to nothing, and a
 *   folder: refused.
 * A NULL or "-" path is standard output. Everything is written from memory
 * with write(2), so that no copy stays in a stdio buffer and no file is
 * made for it. */
struct tool_output {
    const char *path; /* the final path; NULL for standard output */
    struct ny_output at;
    int force;
    unsigned mode; /* TOOL_OUTPUT_PUBLIC or TOOL_OUTPUT_PRIVATE */
    int to_stdout; /* written to the descriptor of standard output */
    int begun;     /* |at| holds descriptors */
    int staged;    /* the pipe is open */
    int terminal;  /* the output is a terminal */
    /* What the library writes for the output goes into a pipe, named for
     * it by stage_path, and is written out from there. */
    int pipe_read, pipe_write;
    char stage_path[32];
};

enum {
    TOOL_OUTPUT_PUBLIC = 0666, /* reduced by the umask */
    TOOL_OUTPUT_PRIVATE = 0600,
};

/* Prepares |out|. Refuses an existing regular file without |force|, and
 * what is never written, before any work is done. Returns TOOL_OK or
 * TOOL_FAILED after a message. */
int tool_output_begin(const struct tool_command *cmd, struct tool_output *out, const char *path,
                      int force, unsigned mode);
/* Makes out->stage_path name what the library writes the output to: a
 * pipe of this process ("/proc/self/fd/N"), read by tool_output_commit(). */
int tool_output_stage(const struct tool_command *cmd, struct tool_output *out);
/* Refuses every output begun so far that is the file |path| (by device and
 * inode, through any link or spelling), or the file open as |fd| (read as
 * |path|), |what| naming it ("the key file"). */
int tool_output_protect(const struct tool_command *cmd, const char *path, const char *what);
int tool_output_protect_fd(const struct tool_command *cmd, int fd, const char *path,
                           const char *what);
/* The output's path, or "standard output". */
const char *tool_output_name(const struct tool_output *out);
/* Refuses an output that is a terminal, whatever its name, unless |force|:
 * "<output> is a terminal, where <why>; <hint>redirect it, or add
 * --force". */
int tool_output_off_terminal(const struct tool_command *cmd, const struct tool_output *out,
                             const char *why, const char *hint);
/* Writes |len| bytes as the whole content. */
int tool_output_save(const struct tool_command *cmd, struct tool_output *out, const void *data,
                     size_t len);
/* Writes out what the library wrote to out->stage_path. */
int tool_output_commit(const struct tool_command *cmd, struct tool_output *out);
/* Releases the output; always called (TOOL_SCOPED(tool_output_end) struct
 * tool_output out = {0}: safe on an output never begun). */
void tool_output_end(struct tool_output *out);

#endif /* NY_TOOL_IO_H */
