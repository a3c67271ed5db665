/* The guided demo: every area's steps, run in a fresh folder that is kept
 * and named at the end. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demo.h"
#include "tool_messages.h"
#include "tool_options.h"

/* Runs each area's demo steps against one shared struct demo, which carries the working folder and
   two running counts. run_demo settles the folder first, then hands the struct to the areas in
   turn; they report through demo_step, and the totals decide the last line and the exit status.
   The path and file helpers report their own failures as failed steps, so a caller that gets NULL
   or -1 can just stop without printing again. */
void demo_step(struct demo *demo, int ok, const char *format, ...) {
    ++demo->steps;
    if (!ok) ++demo->failures;
    printf("  %-6s ", ok ? "ok" : "FAILED");
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

char *demo_path(struct demo *demo, const char *name) {
    char *path = NULL;
    if (asprintf(&path, "%s/%s", demo->dir, name) >= 0) return path;
    demo_step(demo, 0, "%s: out of memory", name);
    return NULL;
}

int demo_write_file(struct demo *demo, const char *name, const char *text) {
    TOOL_SCOPED(tool_free_ptr) char *path = demo_path(demo, name);
    if (!path) return -1;
    FILE *file = fopen(path, "wb");
    /* The || keeps fputs from being called with a NULL stream when fopen fails. */
    int failed = !file || fputs(text, file) < 0;
    /* Buffered text may reach the disk only at fclose, so a full disk can first show here; the
       file is closed even after a failed fputs. */
    if (file && fclose(file) != 0) failed = 1;
    if (failed) demo_step(demo, 0, "cannot write %s: %s", path, strerror(errno));
    return failed ? -1 : 0;
}

/* A path that cannot be opened as a folder, such as a regular file, counts as not empty, so
   make_demo_dir refuses it. */
static int is_empty_dir(const char *path) {
    DIR *dir = opendir(path);
    if (!dir) return 0;
    int empty = 1;
    struct dirent *entry;
    while (empty && (entry = readdir(dir)) != NULL)
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = 0;
    closedir(dir);
    return empty;
}

/* The demo's folder: |wanted| when it is new or an empty folder, else a new
 * folder under $TMPDIR. */
static char *make_demo_dir(const struct tool_command *cmd, const char *wanted) {
    if (wanted) {
        /* errno is saved at once because the opendir in is_empty_dir can overwrite it before the
           second test. */
        int err = mkdir(wanted, 0700) == 0 ? 0 : errno;
        if (err == EEXIST && !is_empty_dir(wanted)) {
            tool_error(cmd, "'%s' exists and is not an empty folder", wanted);
            return NULL;
        }
        if (err && err != EEXIST) {
            tool_error(cmd, "cannot make the folder '%s': %s", wanted, strerror(err));
            return NULL;
        }
    }
    const char *tmp = getenv("TMPDIR");
    if (!tmp || !tmp[0]) tmp = "/tmp";
    char *dir = NULL;
    /* Both branches leave a heap string in dir, so the caller frees it the same way whichever was
       taken. */
    if (wanted ? !(dir = strdup(wanted)) : asprintf(&dir, "%s/nyrelcrypto-demo-XXXXXX", tmp) < 0) {
        tool_error(cmd, "out of memory");
        return NULL;
    }
    /* mkdtemp rewrites the XXXXXX in place, so dir then holds the real name. */
    if (!wanted && !mkdtemp(dir)) {
        tool_error(cmd, "cannot make a folder in '%s': %s", tmp, strerror(errno));
        free(dir);
        return NULL;
    }
    return dir;
}

static int run_demo(const struct tool_command *cmd, int argc, char **argv) {
    const char *wanted = NULL;
    const struct tool_option options[] = {
        TOOL_TEXT("dir", 0, &wanted),
        TOOL_OPTIONS_END,
    };
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 0, NULL);
    if (rc != TOOL_PARSED) return rc;

    TOOL_SCOPED(tool_free_ptr) char *dir = make_demo_dir(cmd, wanted);
    if (!dir) return TOOL_FAILED;
    /* demo.dir borrows the string that dir owns; both last until run_demo returns. */
    struct demo demo = {dir, 0, 0};
    printf("nyrelcrypto demo, working in %s\n", demo.dir);
    fflush(stdout);

    size_t count = 0;
    const struct tool_area *const *areas = tool_areas(&count);
    /* A failed step does not end the loop: later areas still run, and may find files missing that
       an earlier one should have left. */
    for (size_t i = 0; i < count; ++i)
        if (areas[i]->demo) areas[i]->demo(&demo);

    if (demo.failures == 0)
        printf("all %d steps passed; the files are kept in %s\n", demo.steps, demo.dir);
    else
        printf("%d of %d steps FAILED; the files are kept in %s\n", demo.failures, demo.steps,
               demo.dir);
    return demo.failures == 0 ? TOOL_OK : TOOL_FAILED;
}

const struct tool_command tool_demo_command = {
    "demo",
    "[--dir DIR]",
    "a guided tour of everything the library does, step by step",
    "Runs every area's steps in a fresh folder and prints one line per step\n"
    "with its outcome. The folder is kept and named at the end.\n"
    "\n"
    "options:\n"
    "  --dir DIR       work in DIR, which must be new or an empty folder\n"
    "                  (default: a new folder under $TMPDIR or /tmp)\n"
    "\n"
    "Exit status 0 when every step passed, 1 when one failed.\n"
    "\n"
    "example:\n"
    "  nyrelcrypto demo --dir /tmp/tour\n",
    run_demo,
};
