/* Option parsing with getopt_long(), and --help. */
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tool_io.h"
#include "tool_messages.h"
#include "tool_options.h"

/* The options that every command takes, before the example of its help. */
static const char kCommonHelp[] =
    "every command also takes:\n"
    "  --max-input BYTES      refuse an input read whole above BYTES "
    "(default " TOOL_MAX_INPUT_HELP_TEXT
    ")\n"
    "  -h, --help             this help\n";

void tool_print_help(const struct tool_command *cmd) {
    printf("usage: %s %s %s\n\n%s\n", TOOL_PROGRAM, cmd->name, cmd->synopsis, cmd->summary);
    const char *help = cmd->help ? cmd->help : "";
    const char *example = strstr(help, "\nexample:\n");
    if (help[0]) fputc('\n', stdout);
    if (example) {
        fwrite(help, 1, (size_t)(example - help) + 1, stdout);
        printf("%s%s", kCommonHelp, example);
    } else {
        printf("%s%s%s", help, help[0] ? "\n" : "", kCommonHelp);
    }
}

/* getopt_long()'s values for the options without a short name, and for the
 * two that every command takes. */
enum { kLongOnlyBase = 256, kHelpValue = 'h', kMaxInputValue = kLongOnlyBase - 1 };

static int parse_number(const char *text, long *out) {
    if (!text[0]) return -1;
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0') return -1;
    *out = value;
    return 0;
}

/* Stores |value| for |option|; TOOL_PARSED or TOOL_USAGE. */
static int store_option(const struct tool_command *cmd, const struct tool_option *option,
                        const char *value) {
    long number = 0;
    switch (option->kind) {
        case TOOL_OPT_FLAG:
            *(int *)option->value = 1;
            return TOOL_PARSED;
        case TOOL_OPT_TEXT:
            *(const char **)option->value = value;
            return TOOL_PARSED;
        case TOOL_OPT_INT:
            if (parse_number(value, &number) != 0 || number < option->min || number > option->max)
                return tool_usage_error(cmd, "--%s needs a number from %ld to %ld, not '%s'",
                                        option->name, option->min, option->max, value);
            *(long *)option->value = number;
            return TOOL_PARSED;
    }
    return tool_usage_error(cmd, "--%s cannot be handled", option->name);
}

static int store_max_input(const struct tool_command *cmd, const char *value) {
    long bytes = 0;
    if (parse_number(value, &bytes) != 0 || bytes < 1)
        return tool_usage_error(cmd, "--max-input needs a number of bytes, not '%s'", value);
    tool_set_max_input((size_t)bytes);
    return TOOL_PARSED;
}

/* The option that getopt_long() returned |value| for, or NULL. */
static const struct tool_option *option_for(const struct tool_option *options, int value) {
    for (int i = 0; options[i].name; ++i)
        if ((options[i].short_name && options[i].short_name == value) || kLongOnlyBase + i == value)
            return &options[i];
    return NULL;
}

/* The long options whose names begin with the |len| bytes of |typed|,
 * joined as "--a, --b" into |names|; their count, or 1 for an exact
 * match. */
static int candidates(const struct option *longs, const char *typed, size_t len, char *names,
                      size_t size) {
    int count = 0;
    size_t used = 0;
    names[0] = '\0';
    for (int i = 0; longs[i].name; ++i) {
        if (strncmp(longs[i].name, typed, len) != 0) continue;
        if (strlen(longs[i].name) == len) return 1;
        int n = snprintf(names + used, size - used, "%s--%s", count ? ", " : "", longs[i].name);
        if (n > 0 && (size_t)n < size - used) used += (size_t)n;
        ++count;
    }
    return count;
}

/* The one-line message for what getopt_long() refused: |value| is '?' or
 * ':' (a missing value), optopt's |code| the option's value, 0 for a long
 * option that is unknown or ambiguous, whose element is |arg|. */
static int refused(const struct tool_command *cmd, const struct tool_option *options,
                   const struct option *longs, const char *arg, int value, int code) {
    const struct tool_option *option = code ? option_for(options, code) : NULL;
    const char *name = option                   ? option->name
                       : code == kHelpValue     ? "help"
                       : code == kMaxInputValue ? "max-input"
                                                : NULL;
    if (value == ':' && name) return tool_usage_error(cmd, "--%s needs a value", name);
    /* A known option refused: a flag given a value ("--force=1"); a short
     * flag never fails. */
    if (name) return tool_usage_error(cmd, "--%s takes no value", name);
    if (code == 0 && arg && strncmp(arg, "--", 2) == 0) {
        const char *typed = arg + 2;
        size_t len = strcspn(typed, "=");
        char names[512];
        if (candidates(longs, typed, len, names, sizeof names) > 1)
            return tool_usage_error(cmd, "option '--%.*s' is ambiguous: %s", (int)len, typed,
                                    names);
        return tool_usage_error(cmd, "unknown option '--%.*s'", (int)len, typed);
    }
    if (code > 0 && code < 256) return tool_usage_error(cmd, "unknown option '-%c'", code);
    return tool_usage_error(cmd, "unknown option '%s'", arg ? arg : "?");
}

int tool_parse_args(const struct tool_command *cmd, int argc, char **argv,
                    const struct tool_option *options, int min_positional, int max_positional,
                    int *positional) {
    int count = 0;
    while (options[count].name) ++count;
    /* The command's options, --help and --max-input; argv for getopt with
     * a program name in front. */
    TOOL_SCOPED(tool_free_ptr) struct option *longs = calloc((size_t)count + 3, sizeof *longs);
    TOOL_SCOPED(tool_free_ptr) char *shorts = malloc(2 + 2 * (size_t)count + 2);
    TOOL_SCOPED(tool_free_ptr) char **args = calloc((size_t)argc + 2, sizeof *args);
    if (!longs || !shorts || !args) return tool_usage_error(cmd, "out of memory");
    size_t s = 0;
    shorts[s++] = ':'; /* a missing value is reported as ':' */
    shorts[s++] = 'h';
    for (int i = 0; i < count; ++i) {
        int has_value = options[i].kind != TOOL_OPT_FLAG;
        longs[i] =
            (struct option){options[i].name, has_value ? required_argument : no_argument, NULL,
                            options[i].short_name ? options[i].short_name : kLongOnlyBase + i};
        if (options[i].short_name) {
            shorts[s++] = options[i].short_name;
            if (has_value) shorts[s++] = ':';
        }
    }
    shorts[s] = '\0';
    longs[count] = (struct option){"help", no_argument, NULL, kHelpValue};
    longs[count + 1] = (struct option){"max-input", required_argument, NULL, kMaxInputValue};
    args[0] = (char *)cmd->name;
    memcpy(args + 1, argv, (size_t)argc * sizeof *args);

    int rc = TOOL_PARSED;
    opterr = 0;
    optind = 0; /* a full restart: the tests run several commands in one process */
    for (;;) {
        int value = getopt_long(argc + 1, args, shorts, longs, NULL);
        if (value == -1) break;
        if (value == '?' || value == ':') {
            /* getopt_long() has moved past the element of a long option
             * that it refused, after putting it in front of the arguments. */
            const char *arg = optind > 1 && optind <= argc + 1 ? args[optind - 1] : NULL;
            rc = refused(cmd, options, longs, arg, value, optopt);
            break;
        }
        if (value == kHelpValue) {
            tool_print_help(cmd);
            rc = TOOL_OK;
            break;
        }
        rc = value == kMaxInputValue ? store_max_input(cmd, optarg)
                                     : store_option(cmd, option_for(options, value), optarg);
        if (rc != TOOL_PARSED) break;
    }
    int kept = 0;
    if (rc == TOOL_PARSED) {
        kept = argc + 1 - optind;
        memcpy(argv, args + optind, (size_t)kept * sizeof *argv);
        argv[kept] = NULL;
        if (kept < min_positional) {
            /* The synopsis on one line: its line breaks and indents as one space. */
            char synopsis[256];
            size_t n = 0;
            for (const char *c = cmd->synopsis; *c && n + 1 < sizeof synopsis; ++c)
                if (*c != ' ' || (n > 0 && synopsis[n - 1] != ' '))
                    synopsis[n++] = *c == '\n' ? ' ' : *c;
            synopsis[n] = '\0';
            rc = tool_usage_error(cmd, "missing argument: %s", synopsis);
        } else if (kept > max_positional)
            rc = tool_usage_error(cmd, "unexpected argument '%s'", argv[max_positional]);
    }
    if (rc == TOOL_PARSED) *positional = kept;
    return rc;
}
