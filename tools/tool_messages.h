/* One-line messages, and the meanings of the library's result codes (from
 * nyrelcrypto_codes.def). */
#ifndef NY_TOOL_MESSAGES_H
#define NY_TOOL_MESSAGES_H

#include <stddef.h>

#include "tool.h"

/* "nyrelcrypto <command>: <message>" on standard error; returns TOOL_FAILED. */
int tool_error(const struct tool_command *cmd, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* The same with a hint to --help; returns TOOL_USAGE. */
int tool_usage_error(const struct tool_command *cmd, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* "nyrelcrypto <command>: <what> failed: <function>() returned <code>
 * (<meaning>)"; returns TOOL_FAILED. */
int tool_call_failed(const struct tool_command *cmd, const char *what, const char *function,
                     int code);
/* The documented meaning of |code| from |function|, or "unexpected
 * result". */
const char *tool_code_meaning(const char *function, int code);

/* A failure that the library logged: "<function>(): <routine>() failed with
 * error code <code>". */
struct tool_logged {
    char routine[64];
    int code;
    const char *meaning; /* from nyrelcrypto_log_codes.def, or NULL */
};
/* Reads the routine and code of the log line |logged| and their meaning
 * from the one table of logged codes (nyrelcrypto_log_codes.def; a routine
 * that is an exported function has its documented codes). 0 when the
 * meaning is known, -1 otherwise. */
int tool_logged_meaning(const char *logged, struct tool_logged *out);

/* The JWE content encryption named |name|: 0 and its selector, or -1. */
int tool_jwe_selector(const char *name, int *selector);
/* The "enc" name of |selector|, or NULL. */
const char *tool_jwe_enc_name(int selector);
/* The choices "a|b|c" as "a, b or c", into |names| (|size| bytes). */
void tool_list_choices(const char *choices, char *names, size_t size);
/* The names of all encryptions, "A128CBC-HS256 or A256GCM". */
const char *tool_jwe_enc_names(void);

#endif /* NY_TOOL_MESSAGES_H */
