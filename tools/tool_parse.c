/* Readers of hex, challenge strings, state files and password lines. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "tool_parse.h"

/* ---- Hex --------------------------------------------------------------- */

int tool_hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void tool_hex(const unsigned char *bytes, size_t len, char *out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        /* The high half comes first: 0xa7 gives the indexes 10 and 7, so "a7". */
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    out[2 * len] = '\0';
}

/* Decodes |digits| (even) hex digits of |hex| into |out|; 0, or -1 at the
 * first character that is not a hex digit. */
static int decode_hex(const unsigned char *hex, size_t digits, unsigned char *out) {
    for (size_t i = 0; i < digits / 2; ++i) {
        int high = tool_hex_value(hex[2 * i]), low = tool_hex_value(hex[2 * i + 1]);
        /* Bytes before the bad digit are already written, so callers whose data must survive a
           failure check it first or decode into a buffer of their own. */
        if (high < 0 || low < 0) return -1;
        out[i] = (unsigned char)(high << 4 | low);
    }
    return 0;
}

int tool_unhex(const char *hex, unsigned char **out, size_t *out_len) {
    /* No line end is stripped here, so a text that still has one is refused. */
    size_t digits = strlen(hex);
    if (digits % 2 != 0) return -1;
    /* One spare byte, so that an empty text still gets a block. */
    unsigned char *bytes = malloc(digits / 2 + 1);
    if (!bytes) return -1;
    if (decode_hex((const unsigned char *)hex, digits, bytes) != 0) {
        free(bytes);
        return -1;
    }
    *out = bytes;
    *out_len = digits / 2;
    return 0;
}

size_t tool_without_line_end(const unsigned char *data, size_t len) {
    /* The newline has to go first to expose the carriage return: "ab\r\n" shrinks from 4 to 3 to
       2. Just one line end is taken, so "ab\n\n" keeps 3 bytes. */
    if (len > 0 && data[len - 1] == '\n') --len;
    if (len > 0 && data[len - 1] == '\r') --len;
    return len;
}

void tool_hex_or_raw(unsigned char *data, size_t *len) {
    /* *|len| changes only after a successful decode, so raw data keeps its line end. "0aff\n"
       becomes 2 bytes; raw content that happens to look like hex, such as "cafe", is decoded too. */
    size_t digits = tool_without_line_end(data, *len);
    if (digits == 0 || digits % 2 != 0) return;
    for (size_t i = 0; i < digits; ++i)
        if (tool_hex_value(data[i]) < 0) return;
    /* Decoding in place is safe: byte i is written after digits 2i and 2i+1
     * were read. */
    (void)decode_hex(data, digits, data);
    *len = digits / 2;
}

/* ---- Challenge strings ------------------------------------------------- */

static int parse_count(const char *text, uint32_t *out) {
    /* strtoull() would accept leading spaces and a sign, and would wrap "-1" to a huge number; the
       digit check rules these out. */
    if (!text[0] || strspn(text, "0123456789") != strlen(text)) return -1;
    errno = 0;
    char *end = NULL;
    unsigned long long value = strtoull(text, &end, 10);
    /* 4294967295 is the largest count accepted. */
    if (errno != 0 || value > UINT32_MAX) return -1;
    *out = (uint32_t)value;
    return 0;
}

int tool_parse_challenge(const char *challenge, struct tool_challenge *f) {
    size_t len = strcspn(challenge, "\r\n");
    /* At most 159 characters fit beside the NUL, and nothing but line end characters may follow
       the first one. */
    if (len >= sizeof f->text || strspn(challenge + len, "\r\n") != strlen(challenge + len))
        return -1;
    /* The salts will point into this copy, so a plain copy of the struct would still refer to the
       original's text. */
    memcpy(f->text, challenge, len);
    f->text[len] = '\0';
    char *fields[5];
    char *rest = f->text;
    for (int i = 0; i < 5; ++i) {
        fields[i] = rest;
        char *dollar = strchr(rest, '$');
        /* The first four fields must end in "$" and the fifth must not contain one, so exactly
           four separators are accepted. */
        if ((dollar != NULL) != (i < 4)) return -1;
        if (dollar) {
            *dollar = '\0';
            rest = dollar + 1;
        }
    }
    if (strcmp(fields[0], "2") != 0 || parse_count(fields[1], &f->long_term_iterations) != 0 ||
        parse_count(fields[3], &f->iterations) != 0)
        return -1;
    f->long_term_salt = fields[2];
    f->salt = fields[4];
    return 0;
}

/* ---- State files ------------------------------------------------------- */

int tool_parse_state(const unsigned char *text, size_t len,
                     unsigned char digest[TOOL_STATE_DIGEST_LEN]) {
    /* Only "\n" is dropped: 41 bytes become 40, whereas "\r\n" leaves 41 and is refused. */
    if (len > 0 && text[len - 1] == '\n') --len;
    if (len != 2 * TOOL_STATE_DIGEST_LEN) return -1;
    /* Decoding goes through a local array so that |digest| is untouched on failure. */
    unsigned char bytes[TOOL_STATE_DIGEST_LEN];
    if (decode_hex(text, len, bytes) != 0) return -1;
    memcpy(digest, bytes, sizeof bytes);
    return 0;
}

/* ---- Password lines ------------------------------------------------------ */

enum tool_line_result tool_read_line(tool_byte_source next, void *ctx, char *text, size_t max,
                                     size_t *out_len) {
    size_t len = 0;
    /* Tells an empty line from an empty input: a lone "\n" is TOOL_LINE_OK with length 0, while an
       immediate end is TOOL_LINE_EMPTY. */
    int any = 0;
    for (;;) {
        char c;
        int got = next(ctx, &c);
        if (got < 0) return TOOL_LINE_ERROR;
        if (got == 0) break;
        any = 1;
        if (c == '\n') break;
        /* Tested after the newline, so a line of exactly |max| bytes passes. A "\r" counts towards
           |max| because it is stored before it is removed. */
        if (len == max) return TOOL_LINE_TOO_LONG;
        text[len++] = c;
    }
    if (!any) return TOOL_LINE_EMPTY;
    if (len > 0 && text[len - 1] == '\r') --len;
    /* An embedded NUL would make the text look shorter than its length to string functions, so the
       line is refused. */
    if (memchr(text, '\0', len)) return TOOL_LINE_NUL;
    text[len] = '\0';
    *out_len = len;
    return TOOL_LINE_OK;
}
