/* Readers of hex, challenge strings, state files, lists of digests and
 * password lines. */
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
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    out[2 * len] = '\0';
}

/* Decodes |digits| (even) hex digits of |hex| into |out|; 0, or -1 at the
 * first character that is not a hex digit. */
static int decode_hex(const unsigned char *hex, size_t digits, unsigned char *out) {
    for (size_t i = 0; i < digits / 2; ++i) {
        /* Two digits make one byte, the high half first: "4f" gives 4 and 15, and 4 << 4 | 15 is
           79. */
        int high = tool_hex_value(hex[2 * i]), low = tool_hex_value(hex[2 * i + 1]);
        /* The pairs before the bad one are already in |out| by now, so a caller whose buffer must
           survive a failure has to decode elsewhere or check the digits first. */
        if (high < 0 || low < 0) return -1;
        out[i] = (unsigned char)(high << 4 | low);
    }
    return 0;
}

int tool_unhex(const char *hex, unsigned char **out, size_t *out_len) {
    size_t digits = strlen(hex);
    /* An empty text passes this test and ends as a success with a length of 0. */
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
    /* The order matters: "\r" can only be seen once the "\n" after it is gone. One line end goes
       at most, so "ab\n\n" keeps 3 bytes, while a lone "\r" at the end is dropped too. */
    if (len > 0 && data[len - 1] == '\n') --len;
    if (len > 0 && data[len - 1] == '\r') --len;
    return len;
}

void tool_hex_or_raw(unsigned char *data, size_t *len) {
    size_t digits = tool_without_line_end(data, *len);
    /* Returning here leaves |*len| alone, so raw content keeps its line end as part of the data. */
    if (digits == 0 || digits % 2 != 0) return;
    /* All digits are checked before the first write, since a decode that stopped midway would
       leave the buffer half converted. This is also why the result of decode_hex() can be ignored
       below. */
    for (size_t i = 0; i < digits; ++i)
        if (tool_hex_value(data[i]) < 0) return;
    /* Decoding in place is safe: byte i is written after digits 2i and 2i+1
     * were read. */
    (void)decode_hex(data, digits, data);
    *len = digits / 2;
}

/* ---- Challenge strings ------------------------------------------------- */

static int parse_count(const char *text, uint32_t *out) {
    /* strtoull() alone would take leading blanks and a sign, and would turn "-1" into a huge
       value; only plain digits get past this line. */
    if (!text[0] || strspn(text, "0123456789") != strlen(text)) return -1;
    errno = 0;
    char *end = NULL;
    unsigned long long value = strtoull(text, &end, 10);
    /* errno catches what overflows unsigned long long, the comparison what fits there but not in
       32 bits, such as 4294967296. */
    if (errno != 0 || value > UINT32_MAX) return -1;
    *out = (uint32_t)value;
    return 0;
}

int tool_parse_challenge(const char *challenge, struct tool_challenge *f) {
    /* Only line end characters may follow the first one. With its NUL the text must fit the 160
       bytes of |text|, so 159 characters are the most. */
    size_t len = strcspn(challenge, "\r\n");
    if (len >= sizeof f->text || strspn(challenge + len, "\r\n") != strlen(challenge + len))
        return -1;
    memcpy(f->text, challenge, len);
    f->text[len] = '\0';
    char *fields[5];
    char *rest = f->text;
    for (int i = 0; i < 5; ++i) {
        fields[i] = rest;
        char *dollar = strchr(rest, '$');
        /* Fields 0 to 3 must end at a '$' and field 4 must hold none, so exactly four '$' are
           accepted. */
        if ((dollar != NULL) != (i < 4)) return -1;
        if (dollar) {
            *dollar = '\0';
            rest = dollar + 1;
        }
    }
    if (strcmp(fields[0], "2") != 0 || parse_count(fields[1], &f->long_term_iterations) != 0 ||
        parse_count(fields[3], &f->iterations) != 0)
        return -1;
    /* These point into |f| itself: a copy of the struct would still refer to the text of the
       original. */
    f->long_term_salt = fields[2];
    f->salt = fields[4];
    return 0;
}

/* ---- State files ------------------------------------------------------- */

int tool_parse_state(const unsigned char *text, size_t len,
                     unsigned char digest[TOOL_STATE_DIGEST_LEN]) {
    if (len > 0 && text[len - 1] == '\n') --len;
    if (len != 2 * TOOL_STATE_DIGEST_LEN) return -1;
    unsigned char bytes[TOOL_STATE_DIGEST_LEN];
    /* Decoding goes to a local array so that |digest| is untouched when the text is refused. */
    if (decode_hex(text, len, bytes) != 0) return -1;
    memcpy(digest, bytes, sizeof bytes);
    return 0;
}

/* ---- Lists of digests ---------------------------------------------------- */

enum { kListHexLen = 2 * TOOL_LIST_DIGEST_LEN };

static int is_blank(char c) { return c == ' ' || c == '\t'; }

/* Undoes the escapes of the |len| bytes at |s| in place and ends them with
 * a NUL; -1 for another escape or a backslash at the end. */
static int unescape_name(char *s, size_t len) {
    /* |out| never overtakes the read position, as an escape of two bytes becomes one. The final
       NUL lands at s[len] at the latest, so that byte must be writable as well. */
    char *out = s;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] != '\\') {
            *out++ = s[i];
            continue;
        }
        static const char kEscaped[] = "\\nr", kMeant[] = "\\\n\r";
        /* The test of s[i] keeps a NUL away from strchr(), which would find the terminator of
           kEscaped. The position found is then the index of the meant byte in kMeant. */
        const char *escape = ++i < len && s[i] ? strchr(kEscaped, s[i]) : NULL;
        if (!escape) return -1;
        *out++ = kMeant[escape - kEscaped];
    }
    *out = '\0';
    return 0;
}

/* "(<name>) = <hex>" after the tag; the name ends at the last ')'. */
static int parse_tagged(char *s, size_t len, unsigned char *digest, char **name, int escaped) {
    size_t close = len;
    while (close > 0 && s[close - 1] != ')') --close;
    if (close == 0) return -1;
    /* After this |i| is just past the ')' and |close| on it: for "x) = ..." they are 2 and 1. */
    size_t i = close--;
    while (i < len && is_blank(s[i])) ++i;
    if (i == len || s[i] != '=') return -1;
    ++i;
    while (i < len && is_blank(s[i])) ++i;
    /* The digits must fill the rest of the line exactly, so even a trailing blank is refused. */
    if (len - i != kListHexLen || decode_hex((const unsigned char *)s + i, kListHexLen, digest))
        return -1;
    /* The cut comes after the last read of the digest, and before unescaping, which works on the
       name alone. */
    s[close] = '\0';
    if (escaped && unescape_name(s, close) != 0) return -1;
    *name = s;
    return 0;
}

int tool_parse_list_line(char *line, size_t len, unsigned char digest[TOOL_LIST_DIGEST_LEN],
                         char **name, enum tool_list_layout *layout) {
    if (memchr(line, '\0', len)) return -1;
    size_t i = 0;
    while (i < len && is_blank(line[i])) ++i;
    int escaped = i < len && line[i] == '\\';
    i += (size_t)escaped;
    static const char kTag[] = "SHA256";
    if (len - i >= sizeof kTag - 1 && memcmp(line + i, kTag, sizeof kTag - 1) == 0) {
        i += sizeof kTag - 1;
        if (i < len && line[i] == ' ') ++i;
        if (i == len || line[i] != '(') return -1;
        return parse_tagged(line + i + 1, len - i - 1, digest, name, escaped);
    }
    /* The digest, a blank and a name of one byte at least. */
    if (len - i < kListHexLen + 2) return -1;
    if (!is_blank(line[i + kListHexLen]) ||
        decode_hex((const unsigned char *)line + i, kListHexLen, digest) != 0)
        return -1;
    i += kListHexLen + 1;
    /* |i| is now on the byte after the blank. If it is the last one it must be the name itself,
       even when it is ' ' or '*'. In a list already reversed, a ' ' or '*' here is not skipped but
       stays as the name's first byte. */
    if (len - i == 1 || (line[i] != ' ' && line[i] != '*')) {
        /* "<hex> <name>": not in a list that began with marks. */
        if (*layout == TOOL_LIST_MARKED) return -1;
        *layout = TOOL_LIST_REVERSED;
    } else if (*layout != TOOL_LIST_REVERSED) {
        *layout = TOOL_LIST_MARKED;
        ++i;
    }
    if (escaped && unescape_name(line + i, len - i) != 0) return -1;
    *name = line + i;
    return 0;
}

/* ---- Password lines ------------------------------------------------------ */

enum tool_line_result tool_read_line(tool_byte_source take_byte, void *ctx, char *text, size_t max,
                                     size_t *out_len) {
    size_t len = 0;
    int any = 0;
    for (;;) {
        char c;
        int got = take_byte(ctx, &c);
        if (got < 0) return TOOL_LINE_ERROR;
        /* The end of the input also ends a line, so a last line without "\n" is still accepted. */
        if (got == 0) break;
        /* Set before the "\n" is looked at: a bare line end is a line of length 0 and gives
           TOOL_LINE_OK, not TOOL_LINE_EMPTY. */
        any = 1;
        if (c == '\n') break;
        /* Checked before storing, which keeps text[max] free for the NUL. */
        if (len == max) return TOOL_LINE_TOO_LONG;
        text[len++] = c;
    }
    if (!any) return TOOL_LINE_EMPTY;
    if (len > 0 && text[len - 1] == '\r') --len;
    if (memchr(text, '\0', len)) return TOOL_LINE_NUL;
    text[len] = '\0';
    *out_len = len;
    return TOOL_LINE_OK;
}
