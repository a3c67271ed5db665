/* The file writer's C face, for the command-line tool: the one writer of
 * the library (src/file_writer.h) with the ways of writing a tool needs.
 *
 * An output's path is looked at once (ny_output_look): its folder is
 * opened, and every later step works relative to that descriptor. What the
 * path names decides how it is written:
 * - nothing, or a regular file: a new file, filled and synced unnamed and
 *   then named at the path, replacing (NY_OUTPUT_REPLACE) or only where
 *   nothing appeared meanwhile; a replaced file hands on its owner, group
 *   and mode by the library's rule (file_writer.h);
 * - a FIFO, a device or a socket, or a symbolic link to one: written into
 *   through a descriptor, checked to be the node that was looked at;
 * - a folder, or a symbolic link to a regular file, to a folder or to
 *   nothing: refused.
 * In a folder that someone other than the caller and root may add entries
 * to, a symbolic link is followed, and a FIFO or device written into, only
 * when it is owned by the caller or by the folder's owner, where that
 * owner is the caller or root (the kernel's protected_symlinks and
 * protected_fifos=2 rules, applied whatever the sysctls say). */
#ifndef NYRELCRYPTO_FILE_OUTPUT_H
#define NYRELCRYPTO_FILE_OUTPUT_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ny_output_kind {
    NY_OUTPUT_NEW,     /* nothing at the path */
    NY_OUTPUT_REGULAR, /* a regular file */
    NY_OUTPUT_NODE,    /* a FIFO, device or socket, or a link to one */
};

enum ny_output_status {
    NY_OUTPUT_OK = 0,
    NY_OUTPUT_SYSTEM,          /* a system call failed; errno in ->error */
    NY_OUTPUT_NOT_A_FILE,      /* empty, ".", "..", or ending in "/" */
    NY_OUTPUT_FOLDER,          /* a folder, or a link to one */
    NY_OUTPUT_LINK_TO_FILE,    /* a symbolic link to a regular file */
    NY_OUTPUT_LINK_TO_NOTHING, /* a symbolic link to nothing */
    NY_OUTPUT_NOT_TRUSTED,     /* another user's link or node: ->owner */
    NY_OUTPUT_EXISTS,          /* created only: something appeared */
    NY_OUTPUT_SWAPPED,         /* the node is not the one looked at */
};

struct ny_output {
    int dir;          /* the output's folder, opened once; -1 */
    int fd;           /* the node, opened for writing; -1 */
    const char *name; /* the last part of the path, in the caller's text */
    enum ny_output_kind kind;
    int linked;  /* the path is a symbolic link to the node */
    int is_fifo; /* the node is a FIFO: opened when written */
    int is_link_to_file;
    mode_t type; /* S_IFMT of the entry looked at (a link itself) */
    dev_t dev;   /* what the path names, links followed */
    ino_t ino;
    uid_t owner; /* NY_OUTPUT_NOT_TRUSTED: whose it is */
    int error;   /* NY_OUTPUT_SYSTEM: the errno */
};

/* The ways of ny_output_write(). */
enum {
    NY_OUTPUT_REPLACE = 1,    /* a regular file at the path is replaced */
    NY_OUTPUT_OWNER_ONLY = 2, /* a new file is 0600 (a key), else 0666 less the umask */
};

/* Opens the folder of |path| and looks at what the path names; fills
 * |out| (released with ny_output_close() whatever the outcome). A link to
 * a regular file still fills ->dev and ->ino with the file's, and sets
 * ->is_link_to_file, for callers that recognise their standard output. */
int ny_output_look(struct ny_output *out, const char *path);

/* Opens the node that was looked at (kind NY_OUTPUT_NODE) into ->fd, once:
 * with O_NOFOLLOW unless the path was a link allowed to be followed, and
 * checked with fstat() to be that node. A FIFO waits for its reader. */
int ny_output_open_node(struct ny_output *out);

/* Writes |len| bytes of |data| as the whole content, as |how| says. */
int ny_output_write(struct ny_output *out, unsigned how, const void *data, size_t len);

void ny_output_close(struct ny_output *out);

/* Writes all of |data| to |fd|, through EINTR and short writes; 0, or -1
 * with errno. */
int ny_write_all(int fd, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* NYRELCRYPTO_FILE_OUTPUT_H */
