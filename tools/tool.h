/*
 * tool.h - the commands and areas of the nyrelcrypto command-line tool.
 *
 * The tool is a plain caller of the library's exported interface. Its
 * subcommands come in areas (digests, JWE, RSA keys, ...): each area lives
 * in its own tools/cmd_<area>.c, defines one `const struct tool_area
 * tool_area_<area>` and is registered by one line in tools/areas.def.
 *
 * The frame around the library calls has one header per concern, each
 * with its file of the same name: tool_messages.h (one-line errors and the
 * meanings of the library's codes), tool_secret.h (passwords, key
 * passphrases' prompts, memory that holds secrets), tool_io.h (inputs and
 * outputs), tool_options.h (command lines and --help), tool_keys.h (key
 * files), tool_lib.h (the library's blocks, log, timers), tool_parse.h
 * (readers of outside text) and demo.h (the guided demo). docs/tool.md
 * shows which uses which.
 */
#ifndef NY_TOOL_H
#define NY_TOOL_H

#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#define TOOL_PROGRAM "nyrelcrypto"

/* Exit statuses. */
enum {
    TOOL_OK = 0,     /* the operation succeeded */
    TOOL_FAILED = 1, /* the operation failed */
    TOOL_USAGE = 2,  /* the command line is wrong */
};

/* Scoped owners: a variable declared TOOL_SCOPED(release) is handed to
 * release(&variable) when it goes out of scope, on every path out of it.
 * Each owned type has its release beside it (tool_secret_free,
 * tool_output_end, tool_input_release, tool_key_release, ...); the
 * variable is initialised where it is declared, so that a return before
 * it is filled releases nothing. */
#define TOOL_SCOPED(release) __attribute__((cleanup(release)))

/* The release of a block of malloc() (TOOL_SCOPED(tool_free_ptr) char *p
 * = NULL). */
static inline void tool_free_ptr(void *p) { free(*(void **)p); }
/* The release of a descriptor (TOOL_SCOPED(tool_close_fd) int fd = open(...)). */
static inline void tool_close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
}

struct tool_command {
    const char *name;     /* as typed: "sha256", "jwe encrypt" */
    const char *synopsis; /* the arguments after the name */
    const char *summary;  /* one line for the overview */
    /* The rest of --help: details, options, and an "example:" block whose
     * lines start with "  nyrelcrypto <name>" (the tests check it). */
    const char *help;
    /* Runs the command with the arguments after its name (argv[0] is the
     * first of them; argv[argc] is NULL). Returns the exit status. */
    int (*run)(const struct tool_command *cmd, int argc, char **argv);
};

struct demo;

struct tool_area {
    const char *name;
    const struct tool_command *commands;
    size_t command_count;
    /* Runs this area's steps of the guided demo; NULL when it has none. */
    void (*demo)(struct demo *demo);
};

/* The registered areas, in the order of tools/areas.def. */
const struct tool_area *const *tool_areas(size_t *count);

#endif /* NY_TOOL_H */
