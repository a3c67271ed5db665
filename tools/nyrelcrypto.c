/* nyrelcrypto - the library's services from the shell: finds the subcommand
 * and runs it. */
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "nyrelcrypto.h"

#include "demo.h"
#include "tool_io.h"
#include "tool_messages.h"
#include "tool_options.h"
#include "tool_secret.h"

#define NY_TOOL_AREA(name) extern const struct tool_area tool_area_##name;
#include "areas.def"
#undef NY_TOOL_AREA

static const struct tool_area *const kAreas[] = {
#define NY_TOOL_AREA(name) &tool_area_##name,
#include "areas.def"
#undef NY_TOOL_AREA
};

const struct tool_area *const *tool_areas(size_t *count) {
    *count = sizeof kAreas / sizeof kAreas[0];
    return kAreas;
}

/* The version of the library that is loaded, as ny_version() gives it,
 * and the file it was loaded from. */
static void print_versions(void) {
    const char *library = ny_version(), *where = "";
    char real[PATH_MAX];
    Dl_info info;
    if (dladdr((void *)ny_hash_sha256, &info) != 0 && info.dli_fname &&
        realpath(info.dli_fname, real))
        where = real;
    printf("nyrelcrypto %s\n", NY_TOOL_VERSION);
    printf("library: libnyrelcrypto %s%s%s%s\n", library, where[0] ? " (" : "", where,
           where[0] ? ")" : "");
    printf("backend: %s\n", OpenSSL_version(OPENSSL_VERSION));
}

static const struct tool_command *const kBuiltins[] = {&tool_demo_command};
enum { kBuiltinCount = sizeof kBuiltins / sizeof kBuiltins[0] };

/* The |index|th command: the areas' in their order, then the built-in
 * ones; NULL past the last. */
static const struct tool_command *command_at(size_t index) {
    for (size_t a = 0; a < sizeof kAreas / sizeof kAreas[0]; ++a) {
        if (index < kAreas[a]->command_count) return &kAreas[a]->commands[index];
        index -= kAreas[a]->command_count;
    }
    return index < kBuiltinCount ? kBuiltins[index] : NULL;
}

/* Whether the command's name is |group| ("jwe") and a second word. */
static int in_group(const struct tool_command *cmd, const char *group) {
    size_t len = strlen(group);
    return strncmp(cmd->name, group, len) == 0 && cmd->name[len] == ' ';
}

static void print_overview(FILE *to) {
    fputs(
        "usage: nyrelcrypto <command> [options] [arguments]\n"
        "\n"
        "The services of libnyrelcrypto from the shell.\n"
        "\n"
        "commands:\n",
        to);
    const struct tool_command *cmd;
    for (size_t i = 0; (cmd = command_at(i)) != NULL; ++i)
        fprintf(to, "  %-18s %s\n", cmd->name, cmd->summary);
    fputs(
        "  help [COMMAND]     this overview, or the help of one command\n"
        "\n"
        "options:\n"
        "  -h, --help         this overview\n"
        "  -V, --version      the versions of the tool, the library and the backend\n"
        "\n"
        "Passwords and passphrases never come from the arguments: give\n"
        "--password-file FILE (its first line; '-' is standard input) or\n"
        "--password-env NAME, or type them at the prompt, which does not echo.\n"
        "Inputs read whole are refused above " TOOL_MAX_INPUT_HELP_TEXT
        "; every command takes\n"
        "--max-input BYTES to raise the limit.\n"
        "Exit status: 0 success, 1 the operation failed, 2 a usage error\n"
        "(changed: 3 when the file is unchanged).\n"
        "'nyrelcrypto <command> --help' shows the details of a command.\n",
        to);
}

/* How many of the words in argv[0..argc) the command's name takes, or 0. */
static int match_words(const char *name, int argc, char **argv) {
    int words = 0;
    while (*name) {
        if (words >= argc) return 0;
        size_t len = strcspn(name, " ");
        if (strlen(argv[words]) != len || strncmp(argv[words], name, len) != 0) return 0;
        ++words;
        name += len;
        if (*name == ' ') ++name;
    }
    return words;
}

/* The command that argv names, with the number of words its name takes. */
static const struct tool_command *find_command(int argc, char **argv, int *words) {
    const struct tool_command *best = NULL, *cmd;
    *words = 0;
    for (size_t i = 0; (cmd = command_at(i)) != NULL; ++i) {
        int n = match_words(cmd->name, argc, argv);
        if (n > *words) {
            best = cmd;
            *words = n;
        }
    }
    return best;
}

/* Whether some command's name starts with the word |group| ("jwe"). */
static int is_group(const char *group) {
    const struct tool_command *cmd;
    for (size_t i = 0; (cmd = command_at(i)) != NULL; ++i)
        if (in_group(cmd, group)) return 1;
    return 0;
}

/* Lists the commands of |group|. */
static void print_group(const char *group) {
    printf("usage: nyrelcrypto %s <subcommand> ...\n\n", group);
    const struct tool_command *cmd;
    for (size_t i = 0; (cmd = command_at(i)) != NULL; ++i)
        if (in_group(cmd, group)) printf("  %-18s %s\n", cmd->name, cmd->summary);
}

static int show_help(int argc, char **argv) {
    /* "help --help" is the help of help: the overview. */
    if (argc == 0 ||
        (argc == 1 && (strcmp(argv[0], "--help") == 0 || strcmp(argv[0], "-h") == 0))) {
        print_overview(stdout);
        return TOOL_OK;
    }
    int words = 0;
    const struct tool_command *cmd = find_command(argc, argv, &words);
    if (cmd && words == argc) {
        tool_print_help(cmd);
        return TOOL_OK;
    }
    if (argc == 1 && is_group(argv[0])) {
        print_group(argv[0]);
        return TOOL_OK;
    }
    /* The whole of what was asked for ("jwe bogus"), and where to look. */
    fputs("nyrelcrypto help: no command '", stderr);
    for (int i = 0; i < argc; ++i) fprintf(stderr, "%s%s", i ? " " : "", argv[i]);
    if (is_group(argv[0]))
        fprintf(stderr, "' (see 'nyrelcrypto help %s')\n", argv[0]);
    else
        fputs("' (see 'nyrelcrypto --help')\n", stderr);
    return TOOL_USAGE;
}

/* |rc|, or TOOL_FAILED after a message when what went to standard output
 * could not all be written there; |who| is the command, "" for the tool's
 * own options. */
static int check_stdout(const char *who, int rc) {
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout)) return rc;
    fprintf(stderr, "%s%s%s: cannot write to standard output%s%s\n", TOOL_PROGRAM,
            who[0] ? " " : "", who, errno ? ": " : "", errno ? strerror(errno) : "");
    /* A failure or usage error keeps its status; any other (changed's
     * "unchanged" too) becomes a failure. */
    return rc == TOOL_FAILED || rc == TOOL_USAGE ? rc : TOOL_FAILED;
}

static int run(int argc, char **argv) {
    if (argc < 2) {
        print_overview(stderr);
        return TOOL_USAGE;
    }
    const char *first = argv[1];
    if (strcmp(first, "help") == 0 || strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0)
        return check_stdout("help", show_help(argc - 2, argv + 2));
    if (strcmp(first, "--version") == 0 || strcmp(first, "-V") == 0) {
        print_versions();
        return check_stdout("", TOOL_OK);
    }

    int words = 0;
    const struct tool_command *cmd = find_command(argc - 1, argv + 1, &words);
    if (!cmd) {
        if (first[0] == '-' && first[1]) {
            fprintf(stderr, "nyrelcrypto: unknown option '%s' (see 'nyrelcrypto --help')\n", first);
            return TOOL_USAGE;
        }
        if (!is_group(first)) {
            fprintf(stderr, "nyrelcrypto: unknown command '%s' (see 'nyrelcrypto --help')\n",
                    first);
            return TOOL_USAGE;
        }
        if (argc > 2 && (strcmp(argv[2], "--help") == 0 || strcmp(argv[2], "-h") == 0)) {
            print_group(first);
            return check_stdout(first, TOOL_OK);
        }
        if (argc > 2)
            fprintf(stderr, "nyrelcrypto %s: unknown subcommand '%s' (see 'nyrelcrypto help %s')\n",
                    first, argv[2], first);
        else
            fprintf(stderr, "nyrelcrypto %s: missing subcommand (see 'nyrelcrypto help %s')\n",
                    first, first);
        return TOOL_USAGE;
    }

    return check_stdout(cmd->name, cmd->run(cmd, argc - 1 - words, argv + 1 + words));
}

int main(int argc, char **argv) {
    tool_harden_process(); /* before any secret is read */
    tool_install_signal_cleanup();
    return run(argc, argv);
}
