/* The file change detector: changed, with a state file, and its demo step. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demo.h"
#include "nyrelcrypto.h"
#include "tool_io.h"
#include "tool_messages.h"
#include "tool_options.h"
#include "tool_parse.h"

/* Tells by SHA-1 whether a file differs from what the last run saw, keeping the digest in a small
   text file between runs. The command loads the old digest if there is one, lets the library hash
   the file against it and refresh the buffer in place, and writes the buffer back only on a
   change. That one digest buffer is the shared state, so it has to be loaded before the check and
   saved after it. The demo step makes the same library calls on a scratch file, with the digest
   held in memory alone. */
enum { kSha1Len = TOOL_STATE_DIGEST_LEN };

/* The exit status of an unchanged file: 1 and 2 keep their meaning of a
 * failure and a usage error. */
enum { kUnchanged = 3 };

/* The longest state file read: its 40 digits and a line end, with room
 * to tell a longer text. */
enum { kStateMax = 2 * kSha1Len + 8 };

/* Loads the digest kept in |path|: TOOL_OK with *|found| 0 when there is
 * no state file yet, TOOL_FAILED after a message. Only a regular file is a
 * state file: it is opened without waiting, so that a FIFO or a terminal
 * (/dev/stdout into a pipe) is refused, not read. */
static int load_state(const struct tool_command *cmd, const char *path,
                      unsigned char digest[kSha1Len], int *found) {
    *found = 0;
    TOOL_SCOPED(tool_close_fd) int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return TOOL_OK;
    if (fd < 0) return tool_error(cmd, "cannot read '%s': %s", path, strerror(errno));
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : 0;
    char text[kStateMax];
    ssize_t got = 0;
    if (!err && S_ISREG(st.st_mode)) {
        do got = read(fd, text, sizeof text);
        while (got < 0 && errno == EINTR);
        if (got < 0) err = errno;
    }
    if (err) return tool_error(cmd, "cannot read '%s': %s", path, strerror(err));
    if (!S_ISREG(st.st_mode))
        return tool_error(cmd, "'%s' is not a state file: not a regular file", path);
    if (tool_parse_state((const unsigned char *)text, (size_t)got, digest) != 0)
        return tool_error(cmd, "'%s' is not a state file (40 hex digits)", path);
    *found = 1;
    return TOOL_OK;
}

static int save_state(const struct tool_command *cmd, const char *path,
                      const unsigned char digest[kSha1Len]) {
    /* Room for two hex digits a byte, the line end and the NUL: 2 * 20 + 2 = 42 characters for a
       SHA-1 digest. */
    char line[2 * kSha1Len + 2];
    tool_hex(digest, kSha1Len, line);
    strcat(line, "\n");
    /* The state file is the command's own: it is always replaced. */
    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    if (tool_output_begin(cmd, &out, path, 1, TOOL_OUTPUT_PUBLIC) != TOOL_OK) return TOOL_FAILED;
    return tool_output_save(cmd, &out, line, strlen(line));
}

static int run_changed(const struct tool_command *cmd, int argc, char **argv) {
    const char *state = NULL;
    int quiet = 0;
    const struct tool_option options[] = {
        TOOL_TEXT("state", 0, &state),
        TOOL_FLAG("quiet", 'q', &quiet),
        TOOL_OPTIONS_END,
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 1, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    if (!state || !state[0]) return tool_usage_error(cmd, "--state is missing");
    /* The library hashes a file by its name, and the state is kept in one:
     * '-' is no file here (./- names a file of that name). */
    if (strcmp(state, "-") == 0)
        return tool_usage_error(cmd,
                                "--state needs a file, not standard input or output "
                                "('./-' names a file called '-')");
    const char *path = argv[0];
    if (strcmp(path, "-") == 0)
        return tool_usage_error(cmd,
                                "changed checks a file by its name, not standard input "
                                "('./-' names a file called '-')");

    unsigned char digest[kSha1Len] = {0};
    int known = 0;
    if (load_state(cmd, state, digest, &known) != TOOL_OK) return TOOL_FAILED;
    rc = ny_check_file_hash_sha1(path, digest, sizeof digest);
    if (rc < 0) {
        char what[32 + PATH_MAX];
        snprintf(what, sizeof what, "checking '%s'", path);
        return tool_call_failed(cmd, what, "ny_check_file_hash_sha1", rc);
    }
    /* Without a state file the file counts as changed, whatever its digest. */
    int changed = rc == 1 || !known;
    if (changed && save_state(cmd, state, digest) != TOOL_OK) return TOOL_FAILED;
    if (!quiet) puts(changed ? "changed" : "unchanged");
    return changed ? TOOL_OK : kUnchanged;
}

static const struct tool_command kCommands[] = {
    {
        "changed",
        "--state STATEFILE [--quiet] FILE",
        "tell whether a file changed since the last check (SHA-1)",
        "Hashes FILE with SHA-1 and compares the digest with the one kept in\n"
        "STATEFILE by the last run, then prints \"changed\" or \"unchanged\".\n"
        "On a change, and on the first run when STATEFILE does not exist yet,\n"
        "the new digest is written to STATEFILE (40 hex digits on one line).\n"
        "\n"
        "options:\n"
        "  --state STATEFILE       where the digest is kept between runs\n"
        "  -q, --quiet             print nothing; the exit status tells\n"
        "\n"
        "Exit status: 0 changed, 3 unchanged, 1 the check failed, 2 a usage\n"
        "error.\n"
        "\n"
        "example:\n"
        "  nyrelcrypto changed --state /var/lib/app/config.sha1 /etc/app.conf\n",
        run_changed,
    },
};

/* ---- Demo -------------------------------------------------------------- */

static void demo_changed(struct demo *demo) {
    if (demo_write_file(demo, "notes.txt", "first version\n") != 0) return;
    TOOL_SCOPED(tool_free_ptr) char *path = demo_path(demo, "notes.txt");
    if (!path) return;
    unsigned char digest[kSha1Len] = {0};
    int first = ny_check_file_hash_sha1(path, digest, sizeof digest);
    /* The three calls share |digest|: this one gives 0 because the call before left the file's
       hash there, and the next gives 1 because the text was rewritten in between. */
    int again = ny_check_file_hash_sha1(path, digest, sizeof digest);
    int edited = demo_write_file(demo, "notes.txt", "second version\n") == 0
                     ? ny_check_file_hash_sha1(path, digest, sizeof digest)
                     : -1;
    demo_step(demo, first == 1 && again == 0 && edited == 1,
              "a change of notes.txt noticed: ny_check_file_hash_sha1 gives %d when new, "
              "%d unchanged, %d after an edit",
              first, again, edited);
}

const struct tool_area tool_area_changed = {
    "changed",
    kCommands,
    sizeof kCommands / sizeof kCommands[0],
    demo_changed,
};
