/* One-line messages and the meanings of the library's result codes, logged
 * codes and content encryptions, from the library's public tables. */
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nyrelcrypto.h"
#include "tool_enc_choices.h"
#include "tool_messages.h"

/* |hint| is only a switch: its text is not printed, and any non-NULL value adds the pointer to
   --help. The 0 in the attribute marks a va_list function, for which the compiler can check the
   format string alone. */
__attribute__((format(printf, 2, 0))) static void vreport(const struct tool_command *cmd,
                                                          const char *format, va_list args,
                                                          const char *hint) {
    fprintf(stderr, "%s %s: ", TOOL_PROGRAM, cmd->name);
    vfprintf(stderr, format, args);
    if (hint) fprintf(stderr, " (see '%s %s --help')", TOOL_PROGRAM, cmd->name);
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

/* #function turns the first column into a string that can be compared with a name at run time; the
   name column is not used here. */
static const struct {
    const char *function;
    int code;
    const char *meaning;
} kResultCodes[] = {
#define NY_RESULT(function, code, name, meaning) {#function, code, meaning},
#include <nyrelcrypto_codes.def>
#undef NY_RESULT
};

/* The function is part of the key because one number may mean different things for two functions.
   The result is never NULL, so it can go straight into a "%s". tool_logged_meaning() recognises
   the fallback by its text, so the two strings must stay equal. */
const char *tool_code_meaning(const char *function, int code) {
    for (size_t i = 0; i < sizeof kResultCodes / sizeof kResultCodes[0]; ++i)
        if (kResultCodes[i].code == code && strcmp(kResultCodes[i].function, function) == 0)
            return kResultCodes[i].meaning;
    return "unexpected result";
}

static const struct {
    const char *routine;
    int code;
    const char *meaning;
} kLoggedCodes[] = {
#define NY_LOG_CODE(routine, code, name, meaning) {#routine, code, meaning},
#include <nyrelcrypto_log_codes.def>
#undef NY_LOG_CODE
};

/* The logged codes by routine and name, so that a row below names one that
 * the table has. */
enum {
#define NY_LOG_CODE(routine, code, name, meaning) kLogged_##routine##_##name = (code),
#include <nyrelcrypto_log_codes.def>
#undef NY_LOG_CODE
};
#define TOOL_WORDING(routine, name, meaning) \
    { #routine, kLogged_##routine##_##name, meaning }

/* The causes that a user who typed a password tells apart, in the tool's
 * words; they come before the table's line for the same code. */
#define kTagWording \
    "the tag does not match: a wrong password, another content encryption, or a changed document"
#define kNulWording                                                                               \
    "the password is right, but the decrypted text holds a NUL byte, which the library does not " \
    "hand out"
static const struct {
    const char *routine;
    int code;
    const char *meaning;
} kUserWordings[] = {
    TOOL_WORDING(decrypt_aes128cbc_sha256_jwe, kCbcDecryptTag, kTagWording),
    TOOL_WORDING(decrypt_aes128cbc_sha256_jwe, kCbcDecryptNulByte, kNulWording),
    TOOL_WORDING(decrypt_aes256gcm_jwe, kGcmDecryptTag, kTagWording),
    TOOL_WORDING(decrypt_aes256gcm_jwe, kGcmDecryptNulByte, kNulWording),
};
#undef TOOL_WORDING

/* "f(): g() failed with error code -3" gives the routine "g" and the code -3. When only the
   meaning is missing, -1 is returned with both still filled in; a line of another form leaves the
   whole struct zeroed. */
int tool_logged_meaning(const char *logged, struct tool_logged *out) {
    memset(out, 0, sizeof *out);
    /* "<function>(): <routine>() failed with error code <code>" */
    static const char kFailed[] = "() failed with error code ";
    const char *start = strstr(logged, "(): ");
    /* The search starts behind the first "(): ", which is 4 characters long, so the outer
       function's own parentheses cannot be taken for the routine's. */
    const char *end = start ? strstr(start + 4, kFailed) : NULL;
    if (!end) return -1;
    start += 4;
    size_t len = (size_t)(end - start);
    /* At most 63 characters fit beside the NUL. strspn() stops at the latest on the "(" at |end|,
       so a smaller result than |len| means that a foreign character stands within the name. */
    if (len == 0 || len >= sizeof out->routine ||
        strspn(start, "abcdefghijklmnopqrstuvwxyz0123456789_") < len)
        return -1;
    long code = 0;
    char *tail = NULL;
    errno = 0;
    code = strtol(end + sizeof kFailed - 1, &tail, 10);
    /* sizeof counts the NUL, hence the - 1 to reach the first character after the phrase. An
       unmoved |tail| means no number was there, and the range test keeps the cast to int from
       changing the value. */
    if (errno || tail == end + sizeof kFailed - 1 || code < INT_MIN || code > INT_MAX) return -1;
    memcpy(out->routine, start, len);
    out->routine[len] = '\0';
    out->code = (int)code;
    /* The test of |meaning| in the loop condition ends this loop at the first hit and also skips
       the next one, which gives the tool's wording precedence. */
    for (size_t i = 0; !out->meaning && i < sizeof kUserWordings / sizeof kUserWordings[0]; ++i)
        if (kUserWordings[i].code == out->code &&
            strcmp(kUserWordings[i].routine, out->routine) == 0)
            out->meaning = kUserWordings[i].meaning;
    for (size_t i = 0; !out->meaning && i < sizeof kLoggedCodes / sizeof kLoggedCodes[0]; ++i)
        if (kLoggedCodes[i].code == out->code && strcmp(kLoggedCodes[i].routine, out->routine) == 0)
            out->meaning = kLoggedCodes[i].meaning;
    /* A routine that is itself an exported function: its documented codes. */
    if (!out->meaning) {
        const char *meaning = tool_code_meaning(out->routine, out->code);
        if (strcmp(meaning, "unexpected result") != 0) out->meaning = meaning;
    }
    return out->meaning ? 0 : -1;
}

int tool_call_failed(const struct tool_command *cmd, const char *what, const char *function,
                     int code) {
    return tool_error(cmd, "%s failed: %s() returned %d (%s)", what, function, code,
                      tool_code_meaning(function, code));
}

/* The row order of the .def file is also the order in which tool_jwe_enc_names() lists the names. */
static const struct {
    int selector;
    const char *name;
} kEncryptions[] = {
#define NY_TOOL_ENCRYPTION(selector, name) {selector, name},
#include "tool_encryptions.def"
#undef NY_TOOL_ENCRYPTION
};
enum { kEncryptionCount = sizeof kEncryptions / sizeof kEncryptions[0] };

/* The comparison is exact, including case, and *|selector| is left alone for an unknown name. */
int tool_jwe_selector(const char *name, int *selector) {
    for (size_t i = 0; i < kEncryptionCount; ++i)
        if (strcmp(name, kEncryptions[i].name) == 0) {
            *selector = kEncryptions[i].selector;
            return 0;
        }
    return -1;
}

const char *tool_jwe_enc_name(int selector) {
    for (size_t i = 0; i < kEncryptionCount; ++i)
        if (kEncryptions[i].selector == selector) return kEncryptions[i].name;
    return NULL;
}

void tool_list_choices(const char *choices, char *names, size_t size) {
    names[0] = '\0';
    for (size_t n, used = 0; *choices && used < size; choices += n + (choices[n] == '|')) {
        n = strcspn(choices, "|");
        const char *joint = used == 0 ? "" : choices[n] ? ", " : " or ";
        int wrote = snprintf(names + used, size - used, "%s%.*s", joint, (int)n, choices);
        if (wrote > 0) used += (size_t)wrote;
    }
}

const char *tool_jwe_enc_names(void) {
    static char names[128];
    if (!names[0]) tool_list_choices(TOOL_ENC_CHOICES, names, sizeof names);
    return names;
}
