/* Command lines: option tables, their parser and --help. */
#ifndef NY_TOOL_OPTIONS_H
#define NY_TOOL_OPTIONS_H

#include "tool.h"

enum tool_option_kind {
    TOOL_OPT_FLAG, /* int *: set to 1 */
    TOOL_OPT_TEXT, /* const char **: the value */
    TOOL_OPT_INT,  /* long *: a decimal number within [min, max] */
};

struct tool_option {
    const char *name; /* without the leading "--"; NULL ends a table */
    char short_name;  /* 0 for none */
    enum tool_option_kind kind;
    void *value;
    long min, max;
};

/* Returned by tool_parse_args() when the command should go on. */
#define TOOL_PARSED (-1)

/* Parses |argv| against |options| (ended by a NULL name) with
 * getopt_long(): "--name value", "--name=value", "-x value", "-xvalue",
 * bundled flags ("-fq") and "--" are understood, and every command takes
 * --max-input BYTES. The positional arguments are moved to the front of
 * |argv| and counted in *|positional|, which must lie within
 * [min_positional, max_positional]. Returns TOOL_PARSED; TOOL_OK after
 * printing --help; TOOL_USAGE after a one-line message. */
int tool_parse_args(const struct tool_command *cmd, int argc, char **argv,
                    const struct tool_option *options, int min_positional, int max_positional,
                    int *positional);

/* Prints the command's full help to standard output. */
void tool_print_help(const struct tool_command *cmd);

#endif /* NY_TOOL_OPTIONS_H */
