/* Around the library's calls: the blocks it hands out, its log, the timer
 * loop and progress lines. */
#ifndef NY_TOOL_LIB_H
#define NY_TOOL_LIB_H

#include <stddef.h>

#include "tool.h"

/* The releases for scoped owners of what the library handed out:
 * TOOL_SCOPED(tool_release_block) char *document = NULL; the _text_wiped
 * form releases a secret text (a plaintext, a long-term hash) with the
 * library's ny_secret_free(), which wipes it up to its NUL first. */
void tool_release_block(void *block_ptr);
void tool_release_text_wiped(char **text);
/* Bytes that the library handed out and that may be secret (a
 * plaintext), for a scoped owner: TOOL_SCOPED(tool_release_bytes_wiped)
 * struct tool_lib_bytes opened = {NULL, 0}; released with ny_secret_free()
 * over |len|. */
struct tool_lib_bytes {
    unsigned char *data;
    size_t len;
};
void tool_release_bytes_wiped(struct tool_lib_bytes *bytes);

/* Between these two calls the library's log lines are kept rather than
 * printed, so that a failure is still reported on one line; the end hands
 * out the last message ("" when none came). */
void tool_log_capture(void);
const char *tool_log_release(void);

/* Runs the support library's timer loop until *|done| is set by a timer's
 * callback, or no timer is left. When standard error is a terminal a
 * progress line with |label| and the seconds elapsed shows that work goes
 * on; it is cleared at the end. Returns the number of loop passes. */
unsigned tool_run_timers_until(const int *done, const char *label);

/* The seconds from |start| (CLOCK_MONOTONIC) to now. */
struct timespec;
double tool_seconds_since(const struct timespec *start);

/* The same progress line for work on the calling thread: shown from a
 * helper thread between start and stop when standard error is a terminal,
 * nothing otherwise. */
void tool_progress_start(const char *label);
void tool_progress_stop(void);

#endif /* NY_TOOL_LIB_H */
