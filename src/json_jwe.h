// JWE documents in the flattened JSON serialization (RFC 7516): the parsed
// record, the transient records of the parse, and the routines behind
// json_to_jwe() that the tests reach directly.
#ifndef NYRELCRYPTO_JSON_JWE_H
#define NYRELCRYPTO_JSON_JWE_H

#include <cstddef>
#include <cstdint>

#include <yajl/yajl_parse.h>

#include "holders.h"
#include "nyrelcrypto.h"

// The protected header: the texts of "alg" and "enc", stored as read and
// not interpreted. |awaiting| and |holds_nul| are parse state, one bit per
// slot (bit 0 "enc", bit 1 "alg", the order in which a string value looks
// for its slot): its key has been read and its string value has not; its
// string value held a NUL byte (an escaped \u0000), which the text cannot
// carry.
struct jwe_header {
    char *alg;
    char *enc;
    unsigned awaiting;
    unsigned holds_nul;
};

// A parsed document. Created zeroed, so that free_jwe_object() can release
// it at any stage of its filling. Every pointer is a block of the support
// allocator.
struct jwe_object {
    jwe_header *header;
    char *aad;        // decoded "aad" text; NULL when the document has none
    char *auth_data;  // "protected" text, or "protected" "." "aad" (base64)
    unsigned char *iv;
    int32_t iv_len;
    unsigned char *ciphertext;
    int32_t ciphertext_len;
    unsigned char *tag;
    int32_t tag_len;
};

// The member texts of one document while it is parsed; released before
// json_to_jwe() returns. A text that the parser hands over in place (a
// value without escapes) points into the document itself, which outlives
// the record; any other is an owned copy. Either way its length is in
// |lens|, and only a copy ends in a NUL. |awaiting|, |holds_nul| and
// |owned| (the text is a copy to release) have one bit per slot, in the
// order of the fields (bit 0 "protected" ... bit 4 "tag"), as in
// jwe_header.
struct jwe_members {
    char *protected_;  // "protected" (a C++ keyword)
    char *iv;
    char *aad;
    char *ciphertext;
    char *tag;
    size_t lens[5];
    unsigned awaiting;
    unsigned holds_nul;
    unsigned owned;
};

// The codes of jwe_base64_decode().
enum Base64DecodeCode : int {
    kBase64NoText = -1,    // no text or no out-pointer
    kBase64NoMemory = -2,  // out of memory
    // the text is not canonical base64url without padding (checked here,
    // before the support library's decoder sees it) or decodes to more than
    // fits the length
    kBase64NotCanonical = -3,
};

// Decodes the base64url member |text| into a new buffer of *|out_len| bytes
// (one more, a terminating NUL, when |nul_terminate| is set). Returns 0 or
// a Base64DecodeCode; on failure nothing is handed out.
[[nodiscard]] int jwe_base64_decode(const char *text, bool nul_terminate, unsigned char **out,
                                    int32_t *out_len);

// Release the record named by *|record| with the texts it holds and set the
// pointer to NULL; NULL addresses and records are ignored.
void free_jwe_members(jwe_members **record);

namespace ny {

NY_DEFINE_DELETER(yajl_handle_t, yajl_free)

// The release functions of the JWE records take the pointer's address.
template <>
struct Deleter<jwe_members> {
    void operator()(jwe_members *record) const { free_jwe_members(&record); }
};
template <>
struct Deleter<jwe_object> {
    void operator()(jwe_object *record) const { free_jwe_object(&record); }
};

}  // namespace ny
void free_jwe_header(jwe_header **record);

// The context of a parse: the record that the handlers fill (first, so that
// the context's address is the address of the record pointer), the text
// being parsed, whose values the document set may point into, the parser's
// handle and where in the text the object ended.
template <typename Record>
struct jwe_parse_context {
    Record *record;
    const char *text;
    size_t len;
    yajl_handle handle;
    size_t end;
};

// The two handler sets of the JSON event parser; their contexts are a
// jwe_parse_context of jwe_members and of jwe_header.
extern const yajl_callbacks kJweDocumentCallbacks;
extern const yajl_callbacks kJweHeaderCallbacks;

#endif  // NYRELCRYPTO_JSON_JWE_H
