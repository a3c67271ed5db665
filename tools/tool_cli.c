/* Option parsing, help, one-line messages and hex for the command-line
 * tool. */
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tool.h"

/* Command-line plumbing for the tool's commands: it turns argv into stored option values and
   positionals, formats messages, and converts hex. tool_parse_args() looks each option up in the
   caller's table and hands its text to store_option(), which writes through the pointer in the
   table entry. Failures go through vreport() to stderr and come back as a return code, so callers
   can report and return in one statement. Help text goes to stdout instead. */
static const char kProgram[] = "nyrelcrypto";

void tool_print_help(const struct tool_command *cmd) {
    printf("usage: %s %s %s\n\n%s\n", kProgram, cmd->name, cmd->synopsis,
           cmd->summary);
    if (cmd->help && cmd->help[0]) printf("\n%s", cmd->help);
}

/* The 0 says the arguments arrive as a va_list, so the compiler checks only the format string
   here. */
__attribute__((format(printf, 2, 0)))
static void vreport(const struct tool_command *cmd, const char *format,
                    va_list args, const char *hint) {
    fprintf(stderr, "%s %s: ", kProgram, cmd->name);
    vfprintf(stderr, format, args);
    /* Only whether hint is NULL matters; its text is never printed. */
    if (hint) fprintf(stderr, " (see '%s %s --help')", kProgram, cmd->name);
    fputc('\n', stderr);
}

int tool_error(const struct tool_command *cmd, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(cmd, format, args, NULL);
    va_end(args);
    return TOOL_FAILED;
}

int tool_usage_error(const struct tool_command *cmd, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(cmd, format, args, "hint");
    va_end(args);
    return TOOL_USAGE;
}

/* The table ends at the entry whose meaning is NULL. A NULL table is accepted and gives the
   fallback text. */
const char *tool_code_meaning(const struct tool_code *codes, int code) {
    for (; codes && codes->meaning; ++codes)
        if (codes->code == code) return codes->meaning;
    return "unexpected result";
}

int tool_call_failed(const struct tool_command *cmd, const char *what,
                     const char *function, int code,
                     const struct tool_code *codes) {
    return tool_error(cmd, "%s failed: %s() returned %d (%s)", what, function,
                      code, tool_code_meaning(codes, code));
}

/* ---- Options ----------------------------------------------------------- */

static const struct tool_option *find_long(const struct tool_option *options,
                                           const char *name, size_t len) {
    /* The length must match as well as the bytes, because name may run on into "=value". It also
       means abbreviations are not accepted. */
    for (; options->name; ++options)
        if (strlen(options->name) == len && strncmp(options->name, name, len) == 0)
            return options;
    return NULL;
}

static const struct tool_option *find_short(const struct tool_option *options,
                                            char c) {
    for (; options->name; ++options)
        if (options->short_name && options->short_name == c) return options;
    return NULL;
}

static int parse_number(const char *text, long *out) {
    /* strtol() would turn empty text into 0 with end at the NUL, which the check below would
       accept. */
    if (!text[0]) return -1;
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    /* errno catches values that overflow a long, and end catches trailing text: "12k" stops at 'k'
       and is refused. */
    if (errno != 0 || *end != '\0') return -1;
    *out = value;
    return 0;
}

/* Stores |value| for |option|; TOOL_PARSED or TOOL_USAGE. */
static int store_option(const struct tool_command *cmd,
                        const struct tool_option *option, const char *value) {
    long number = 0;
    switch (option->kind) {
    case TOOL_OPT_FLAG:
        *(int *)option->value = 1;
        return TOOL_PARSED;
    case TOOL_OPT_TEXT:
        *(const char **)option->value = value;
        return TOOL_PARSED;
    case TOOL_OPT_INT:
        /* Both bounds are inclusive, and the target keeps its old value when the number is
           refused. */
        if (parse_number(value, &number) != 0 || number < option->min ||
            number > option->max)
            return tool_usage_error(cmd, "--%s needs a number from %ld to %ld, not '%s'",
                                    option->name, option->min, option->max, value);
        *(long *)option->value = number;
        return TOOL_PARSED;
    }
    return tool_usage_error(cmd, "--%s cannot be handled", option->name);
}

/* Compacts the positionals to the front of argv and stores options as it meets them, so options
   and positionals may be mixed. TOOL_PARSED means carry on; any other result means stop and return
   it. On those paths *positional is not set, though earlier options may already have been stored.
   Text values point into argv and are not copied. */
int tool_parse_args(const struct tool_command *cmd, int argc, char **argv,
                    const struct tool_option *options, int min_positional,
                    int max_positional, int *positional) {
    int kept = 0;
    int only_positional = 0;
    for (int i = 0; i < argc; ++i) {
        char *arg = argv[i];
        /* A lone "-" counts as a positional, and so does everything after "--". */
        if (only_positional || arg[0] != '-' || arg[1] == '\0') {
            argv[kept++] = arg; /* kept <= i: nothing unread is overwritten */
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            only_positional = 1;
            continue;
        }
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            tool_print_help(cmd);
            return TOOL_OK;
        }

        const struct tool_option *option = NULL;
        const char *value = NULL;
        if (arg[1] == '-') {
            const char *name = arg + 2;
            const char *equals = strchr(name, '=');
            /* For "--size=5" the name is the 4 bytes "size" and the value is "5". */
            size_t len = equals ? (size_t)(equals - name) : strlen(name);
            option = find_long(options, name, len);
            if (!option) return tool_usage_error(cmd, "unknown option '--%.*s'", (int)len, name);
            if (equals) {
                if (option->kind == TOOL_OPT_FLAG)
                    return tool_usage_error(cmd, "--%s takes no value", option->name);
                /* "--name=" gives an empty but non-NULL value, so the next argument is not
                   consumed. */
                value = equals + 1;
            }
        } else {
            /* Short options can be neither bundled nor joined to their value: "-ofile" is refused,
               "-o file" works. */
            if (arg[2] != '\0') return tool_usage_error(cmd, "unknown option '%s'", arg);
            option = find_short(options, arg[1]);
            if (!option) return tool_usage_error(cmd, "unknown option '%s'", arg);
        }
        if (option->kind != TOOL_OPT_FLAG && !value) {
            if (i + 1 >= argc) return tool_usage_error(cmd, "--%s needs a value", option->name);
            /* The next argument is taken whatever it looks like, even if it starts with '-' or is
               "--help". */
            value = argv[++i];
        }
        int rc = store_option(cmd, option, value);
        if (rc != TOOL_PARSED) return rc;
    }

    if (kept < min_positional)
        return tool_usage_error(cmd, "missing argument: %s", cmd->synopsis);
    /* argv[max_positional] is the first surplus positional, since they were moved to the front. */
    if (kept > max_positional)
        return tool_usage_error(cmd, "unexpected argument '%s'", argv[max_positional]);
    /* With no options kept equals argc, so argv needs argc + 1 slots, as main()'s has. */
    argv[kept] = NULL;
    *positional = kept;
    return TOOL_PARSED;
}

/* ---- Hex --------------------------------------------------------------- */

void tool_hex(const unsigned char *bytes, size_t len, char *out) {
    static const char kDigits[] = "0123456789abcdef";
    /* out must hold 2 * len + 1 bytes. The high nibble comes first: 0xa7 becomes "a7". */
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    out[2 * len] = '\0';
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Accepts either letter case. On success the caller owns *out and must free it; on odd length, a
   non-hex character or failed allocation it returns -1 and leaves both outputs untouched. */
int tool_unhex(const char *hex, unsigned char **out, size_t *out_len) {
    size_t digits = strlen(hex);
    if (digits % 2 != 0) return -1;
    /* One spare byte, so that an empty text still gets a block. */
    unsigned char *bytes = malloc(digits / 2 + 1);
    if (!bytes) return -1;
    for (size_t i = 0; i < digits / 2; ++i) {
        int high = hex_value(hex[2 * i]), low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            free(bytes);
            return -1;
        }
        /* "a7" gives 10 << 4 | 7, which is 167. */
        bytes[i] = (unsigned char)(high << 4 | low);
    }
    *out = bytes;
    *out_len = digits / 2;
    return 0;
}

void tool_print_line(const char *text) {
    fputs(text, stdout);
    fputc('\n', stdout);
}
