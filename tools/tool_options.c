/* Option parsing, as getopt_long() parses, and --help. */
#include <errno.h>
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

/* The common options are slipped in between the command's own help and its example; a NULL help
   counts as empty. */
void tool_print_help(const struct tool_command *cmd) {
    printf("usage: %s %s %s\n\n%s\n", TOOL_PROGRAM, cmd->name, cmd->synopsis, cmd->summary);
    const char *help = cmd->help ? cmd->help : "";
    /* The match includes the newline before "example:", so an example at the very start of the
       help is not recognised. */
    const char *example = strstr(help, "\nexample:\n");
    if (help[0]) fputc('\n', stdout);
    if (example) {
        /* The + 1 includes that newline, and |example| starts with it again, which sets the common
           options apart on both sides. */
        fwrite(help, 1, (size_t)(example - help) + 1, stdout);
        printf("%s%s", kCommonHelp, example);
    } else {
        printf("%s%s%s", help, help[0] ? "\n" : "", kCommonHelp);
    }
}

static int parse_number(const char *text, long *out) {
    /* strtol() reports no error for an empty text, and the check of |end| below would pass it as
       0. That later check refuses trailing characters, as in "12k". */
    if (!text[0]) return -1;
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0') return -1;
    *out = value;
    return 0;
}

/* The index of |value| among the choices "a|b|c", or -1. */
static int choice_index(const char *choices, const char *value) {
    size_t len = strlen(value);
    for (int index = 0; *choices; ++index) {
        size_t n = strcspn(choices, "|");
        if (n == len && strncmp(choices, value, len) == 0) return index;
        choices += n + (choices[n] == '|');
    }
    return -1;
}

/* Refuses |value| of a choice: "--name is a, b or c, not 'value'". */
static int not_a_choice(const struct tool_command *cmd, const struct tool_option *option,
                        const char *value) {
    char names[256];
    tool_list_choices(option->choices, names, sizeof names);
    return tool_usage_error(cmd, "--%s is %s, not '%s'", option->name, names, value);
}

/* Stores |value| for |option|; TOOL_PARSED, TOOL_OK after --help, or
 * TOOL_USAGE. */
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
        case TOOL_OPT_CHOICE:
            if ((*(int *)option->value = choice_index(option->choices, value)) < 0)
                return not_a_choice(cmd, option, value);
            return TOOL_PARSED;
        case TOOL_OPT_HELP:
            tool_print_help(cmd);
            return TOOL_OK;
        case TOOL_OPT_MAX_INPUT:
            if (parse_number(value, &number) != 0 || number < 1)
                return tool_usage_error(cmd, "--max-input needs a number of bytes, not '%s'",
                                        value);
            tool_set_max_input((size_t)number);
            return TOOL_PARSED;
    }
    return tool_usage_error(cmd, "--%s cannot be handled", option->name);
}

static int takes_value(const struct tool_option *option) {
    return option->kind != TOOL_OPT_FLAG && option->kind != TOOL_OPT_HELP;
}

/* The options that every command takes, after its own. */
static const struct tool_option kCommon[] = {
    {"help", 'h', TOOL_OPT_HELP, NULL, 0, 0, NULL},
    {"max-input", 0, TOOL_OPT_MAX_INPUT, NULL, 0, 0, NULL},
    TOOL_OPTIONS_END,
};

/* The |index|th of the command's options and then the common ones; NULL
 * past the last. */
static const struct tool_option *option_at(const struct tool_option *options, int index) {
    int count = 0;
    while (options[count].name) ++count;
    if (index < count) return &options[index];
    return kCommon[index - count].name ? &kCommon[index - count] : NULL;
}

/* The option of the long option |arg| ("--name" or "--name=value"): its
 * name or the only one that begins so; NULL after a message. */
static const struct tool_option *long_option(const struct tool_command *cmd,
                                             const struct tool_option *options, const char *arg) {
    const char *typed = arg + 2;
    int len = (int)strcspn(typed, "=");
    const struct tool_option *found = NULL, *option;
    int matches = 0;
    char names[512] = "";
    for (int i = 0; (option = option_at(options, i)) != NULL; ++i) {
        if (strncmp(option->name, typed, (size_t)len) != 0) continue;
        if (option->name[len] == '\0') return option;
        size_t used = strlen(names);
        snprintf(names + used, sizeof names - used, "%s--%s", matches++ ? ", " : "", option->name);
        found = option;
    }
    if (matches > 1)
        tool_usage_error(cmd, "option '--%.*s' is ambiguous: %s", len, typed, names);
    else if (!found)
        tool_usage_error(cmd, "unknown option '--%.*s'", len, typed);
    return matches == 1 ? found : NULL;
}

/* Takes the option at argv[*i] (and its value, which may be the next
 * element); TOOL_PARSED, TOOL_OK after --help, or TOOL_USAGE. */
static int take_option(const struct tool_command *cmd, const struct tool_option *options, int argc,
                       char **argv, int *i) {
    const char *arg = argv[*i];
    if (arg[1] == '-') {
        const struct tool_option *option = long_option(cmd, options, arg);
        if (!option) return TOOL_USAGE;
        const char *value = strchr(arg, '=');
        int wants_value = takes_value(option);
        if (!wants_value && value)
            return tool_usage_error(cmd, "--%s takes no value", option->name);
        if (wants_value && !value && *i + 1 == argc)
            return tool_usage_error(cmd, "--%s needs a value", option->name);
        return store_option(cmd, option, !wants_value ? NULL : value ? value + 1 : argv[++*i]);
    }
    /* Short options, bundled: the first that takes a value takes the rest
     * of the element, or the next one. */
    for (const char *c = arg + 1; *c; ++c) {
        const struct tool_option *option = NULL, *each;
        for (int k = 0; !option && (each = option_at(options, k)) != NULL; ++k)
            if (each->short_name == *c) option = each;
        if (!option) return tool_usage_error(cmd, "unknown option '-%c'", *c);
        if (takes_value(option) && !c[1] && *i + 1 == argc)
            return tool_usage_error(cmd, "--%s needs a value", option->name);
        if (takes_value(option)) return store_option(cmd, option, c[1] ? c + 1 : argv[++*i]);
        int rc = store_option(cmd, option, NULL);
        if (rc != TOOL_PARSED) return rc;
    }
    return TOOL_PARSED;
}

int tool_parse_args(const struct tool_command *cmd, int argc, char **argv,
                    const struct tool_option *options, int min_positional, int max_positional,
                    int *positional) {
    /* The arguments are moved to the front as they come. */
    int kept = 0, rc = TOOL_PARSED;
    for (int i = 0; i < argc && rc == TOOL_PARSED; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            while (++i < argc) argv[kept++] = argv[i];
        } else if (argv[i][0] == '-' && argv[i][1]) {
            rc = take_option(cmd, options, argc, argv, &i);
        } else {
            argv[kept++] = argv[i];
        }
    }
    if (rc != TOOL_PARSED) return rc;
    argv[kept] = NULL;
    if (kept < min_positional) {
        /* The synopsis on one line: its line breaks and indents as one space. */
        char synopsis[256];
        size_t n = 0;
        for (const char *c = cmd->synopsis; *c && n + 1 < sizeof synopsis; ++c)
            if (*c != ' ' || (n > 0 && synopsis[n - 1] != ' '))
                synopsis[n++] = *c == '\n' ? ' ' : *c;
        synopsis[n] = '\0';
        return tool_usage_error(cmd, "missing argument: %s", synopsis);
    }
    if (kept > max_positional)
        return tool_usage_error(cmd, "unexpected argument '%s'", argv[max_positional]);
    if (positional) *positional = kept;
    return TOOL_PARSED;
}
