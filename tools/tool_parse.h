/* The tool's readers of outside text: hex, challenge strings, state files,
 * password lines and the JWE serializations. They touch no file and call
 * nothing of the library, so the fuzz targets (fuzz/tool_*.cpp) link them
 * alone. */
#ifndef NY_TOOL_PARSE_H
#define NY_TOOL_PARSE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Hex --------------------------------------------------------------- */

/* The value of the hex digit |c| (either case), or -1. */
int tool_hex_value(int c);
/* Lowercase hex of |len| bytes into |out|, which holds 2 * len + 1. */
void tool_hex(const unsigned char *bytes, size_t len, char *out);
/* Decodes |hex| (either case, even length) into a new buffer; 0, or -1 for
 * a text that is not hex or no memory. */
int tool_unhex(const char *hex, unsigned char **out, size_t *out_len);
/* The number of the |len| bytes of |data| before one optional line end
 * ("\n" or "\r\n"). */
size_t tool_without_line_end(const unsigned char *data, size_t len);
/* Turns a buffer that holds one line of hex digits (an even number of
 * them, either case, with or without a line end) into its bytes, in place;
 * other content is left as raw bytes. */
void tool_hex_or_raw(unsigned char *data, size_t *len);

/* ---- Challenge strings ------------------------------------------------- */

/* The fields of a challenge string "2$<count>$<salt>$<count>$<salt>". */
struct tool_challenge {
    char text[160];
    const char *long_term_salt, *salt; /* point into text */
    uint32_t long_term_iterations, iterations;
};

/* Splits |challenge| (a line end after it is allowed) into its fields. The
 * salts are left for the library to check. 0, or -1 for a text of another
 * form. */
int tool_parse_challenge(const char *challenge, struct tool_challenge *out);

/* ---- State files ------------------------------------------------------- */

enum { TOOL_STATE_DIGEST_LEN = 20 };

/* The digest in the text of a state file of `changed`: 40 hex digits and
 * an optional line end. 0, or -1 for any other text. */
int tool_parse_state(const unsigned char *text, size_t len,
                     unsigned char digest[TOOL_STATE_DIGEST_LEN]);

/* ---- Lists of digests (sha256 --check) --------------------------------- */

enum { TOOL_LIST_DIGEST_LEN = 32 };

/* The layout of a list's untagged lines, which its first such line decides
 * as sha256sum decides it: "<hex>  <name>" or "<hex> *<name>" (marked), or
 * "<hex> <name>" (reversed BSD). */
enum tool_list_layout { TOOL_LIST_UNDECIDED, TOOL_LIST_MARKED, TOOL_LIST_REVERSED };

/* Reads one line of a list of SHA-256 digests as sha256sum --check reads
 * it: "<64 hex digits>  <name>", "<64 hex digits> *<name>", the tagged
 * "SHA256 (<name>) = <64 hex digits>", or the reversed layout above, after
 * optional blanks. A leading backslash marks a name with the escapes
 * "\\" (a backslash), "\n" and "\r", undone here. |line| holds |len| bytes (without
 * the line end) and a NUL after them; the name is unescaped in place.
 * 0 with the digest and *|name| pointing into |line|, or -1 for a line of
 * another form (a NUL byte in it included). */
int tool_parse_list_line(char *line, size_t len, unsigned char digest[TOOL_LIST_DIGEST_LEN],
                         char **name, enum tool_list_layout *layout);

/* ---- Password lines ------------------------------------------------------ */

enum tool_line_result {
    TOOL_LINE_OK,
    TOOL_LINE_EMPTY,    /* no byte before the end of the input */
    TOOL_LINE_TOO_LONG, /* more than |max| bytes before the line end */
    TOOL_LINE_NUL,      /* a NUL byte in the line */
    TOOL_LINE_ERROR,    /* the source failed */
};

/* Hands out the next byte of a source: 1, 0 at its end, -1 on failure. */
typedef int (*tool_byte_source)(void *ctx, char *c);

/* Reads one line into |text| (|max| + 1 bytes), without its line end ("\n"
 * or "\r\n") and NUL-terminated, taking one byte at a time from |take_byte| so
 * that nothing after the line is consumed. *|len| is set on TOOL_LINE_OK. */
enum tool_line_result tool_read_line(tool_byte_source take_byte, void *ctx, char *text, size_t max,
                                     size_t *len);

/* ---- JWE serializations ----------------------------------------------------- */

enum tool_jwe_form {
    TOOL_JWE_FORM_OK,
    TOOL_JWE_FORM_UNKNOWN, /* not a form that can be turned into the other */
    TOOL_JWE_FORM_KEY,     /* an encrypted key, which "dir" never carries */
    TOOL_JWE_FORM_AAD,     /* compact output asked for a document with aad */
    TOOL_JWE_FORM_MEMORY,
};

enum { TOOL_JWE_ENC_MAX = 32 };

/* Turns a JWE document into the flattened JSON form that the library
 * reads: the compact serialization ("header..iv.ciphertext.tag") is
 * rewritten, an empty "encrypted_key" member dropped, any other JSON text
 * passed on as it stands (the library judges it). *|out| is a new text
 * (free()). |enc| receives the protected header's "enc" ("" when it names
 * none or cannot be read), cut at TOOL_JWE_ENC_MAX - 1 bytes. */
enum tool_jwe_form tool_jwe_to_flattened(const char *document, char **out,
                                         char enc[TOOL_JWE_ENC_MAX]);

enum tool_jwe_header {
    TOOL_JWE_HEADER_OK,       /* a protected header of "alg" and "enc" at most */
    TOOL_JWE_HEADER_NOT_JSON, /* the document is no JSON object: cut short or malformed, or
                                 nested too deep to be read */
    TOOL_JWE_HEADER_UNREAD,   /* no "protected" member that decodes to a JSON object */
    TOOL_JWE_HEADER_MEMBER,   /* a header member other than "alg" and "enc" */
};

enum { TOOL_JWE_MEMBER_MAX = 32 };

/* Checks the protected header of the flattened document |flattened| as
 * the library reads it, which takes "alg" and "enc" only; |member|
 * receives the first other member's name (cut at TOOL_JWE_MEMBER_MAX - 1
 * bytes). */
enum tool_jwe_header tool_jwe_header_check(const char *flattened, char member[TOOL_JWE_MEMBER_MAX]);

/* The compact serialization of a flattened document without aad, a new
 * text (free()). */
enum tool_jwe_form tool_jwe_to_compact(const char *flattened, char **out);

#ifdef __cplusplus
}
#endif

#endif /* NY_TOOL_PARSE_H */
