/* Command lines: option tables, their parser and --help. */
#ifndef NY_TOOL_OPTIONS_H
#define NY_TOOL_OPTIONS_H

#include "tool.h"

enum tool_option_kind {
    TOOL_OPT_FLAG,   /* int *: set to 1 */
    TOOL_OPT_TEXT,   /* const char **: the value */
    TOOL_OPT_INT,    /* long *: a decimal number within [min, max] */
    TOOL_OPT_CHOICE, /* int *: the index of the value among |choices| */
    TOOL_OPT_HELP,   /* the frame's own: --help and --max-input */
    TOOL_OPT_MAX_INPUT,
};

struct tool_option {
    const char *name; /* without the leading "--"; NULL ends a table */
    char short_name;  /* 0 for none */
    enum tool_option_kind kind;
    void *value;
    long min, max;
    const char *choices; /* TOOL_OPT_CHOICE: the values, "oaep|pkcs1" */
};

/* The entries of an option table, which TOOL_OPTIONS_END ends. */
#define TOOL_FLAG(name, short_name, var) \
    { (name), (short_name), TOOL_OPT_FLAG, (var), 0, 0, NULL }
#define TOOL_TEXT(name, short_name, var) \
    { (name), (short_name), TOOL_OPT_TEXT, (var), 0, 0, NULL }
#define TOOL_INT(name, short_name, var, min, max) \
    { (name), (short_name), TOOL_OPT_INT, (var), (min), (max), NULL }
#define TOOL_CHOICE(name, short_name, var, choices) \
    { (name), (short_name), TOOL_OPT_CHOICE, (var), 0, 0, (choices) }
#define TOOL_OPTIONS_END \
    { NULL, 0, TOOL_OPT_FLAG, NULL, 0, 0, NULL }
/* -o OUTPUT and -f (--force), which most commands take. */
#define TOOL_OUTPUT_OPTIONS(output, force) \
    TOOL_TEXT("output", 'o', (output)), TOOL_FLAG("force", 'f', (force))

/* Returned by tool_parse_args() when the command should go on. */
#define TOOL_PARSED (-1)

/* Parses |argv| against |options| (ended by a NULL name) as getopt_long()
 * would: "--name value", "--name=value", a long name shortened to a
 * prefix that only it has, "-x value", "-xvalue", bundled flags ("-fq")
 * and "--" are understood, options and arguments mix, and every command
 * takes --max-input BYTES and --help. The positional arguments are moved to the front of
 * |argv| and counted in *|positional| (NULL for a command that takes
 * none), which must lie within
 * [min_positional, max_positional]. Returns TOOL_PARSED; TOOL_OK after
 * printing --help; TOOL_USAGE after a one-line message. */
int tool_parse_args(const struct tool_command *cmd, int argc, char **argv,
                    const struct tool_option *options, int min_positional, int max_positional,
                    int *positional);

/* Prints the command's full help to standard output. */
void tool_print_help(const struct tool_command *cmd);

#endif /* NY_TOOL_OPTIONS_H */
