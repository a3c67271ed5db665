// The JWE document parser: the outer document and its protected header are
// read with two sets of JSON event handlers, then every member is decoded
// into a jwe_object.
#include "json_jwe.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>  // holders.h needs it before itself
#include <cstring>
#include <functional>
#include <utility>

#include "holders.h"
#include "json_jwe_vector.h"
#include "result_codes.h"

namespace {

constexpr char kFileTag[] = "json_jwe";
constexpr int kBase64Url = CBASE64_URL_NOPAD;

// One named slot of a record: the member name that fills it, the field that
// holds its text, and whether the end of the object requires it.
template <typename Record>
struct Slot {
    const char *name;
    size_t name_len;
    char *Record::*field;
    bool required;
};

template <typename Record>
struct Rules;

constexpr unsigned slot_bit(size_t index) { return 1u << index; }

// An owned NUL-terminated copy of a string value, or NULL. The copy is a
// text, which a NUL would cut short: that is noted in the record and
// refused once the parse is over, like any other undecodable value.
template <typename Record>
char *copy_value(Record &record, size_t i, const char *value, size_t len) {
    if (std::memchr(value, 0, len) != nullptr) record.holds_nul |= slot_bit(i);
    return slab_dstrndup(value, len, NY_TAGS);
}

// Document members, in the order in which a string value looks for the
// slot that awaits it; the indexes of their lengths in jwe_members::lens.
enum : size_t { kProtectedSlot, kIvSlot, kAadSlot, kCiphertextSlot, kTagSlot };
template <>
struct Rules<jwe_members> {
    static constexpr Slot<jwe_members> slots[] = {
        {"protected", 9, &jwe_members::protected_, true},
        {"iv", 2, &jwe_members::iv, true},
        {"aad", 3, &jwe_members::aad, false},
        {"ciphertext", 10, &jwe_members::ciphertext, true},
        {"tag", 3, &jwe_members::tag, true},
    };
    static void release(jwe_members **record) { free_jwe_members(record); }
    // A value that lies in the document is kept in place; only one that
    // the parser has unescaped into a buffer of its own is copied.
    static bool store(jwe_members &record, size_t i, const char *value, size_t len,
                      const jwe_parse_context<jwe_members> &ctx) {
        record.lens[i] = len;
        std::less<const char *> before;
        if (!before(value, ctx.text) && !before(ctx.text + ctx.len, value + len)) {
            record.*slots[i].field = const_cast<char *>(value);  // never written through
            return true;
        }
        record.*slots[i].field = copy_value(record, i, value, len);
        if (record.*slots[i].field == nullptr) return false;
        record.owned |= slot_bit(i);
        return true;
    }
    static void release_value(jwe_members &record, size_t i) {
        if ((record.owned & slot_bit(i)) != 0) slab_cbcontext_free(record.*slots[i].field, NY_TAGS);
        record.*slots[i].field = nullptr;
        record.owned &= ~slot_bit(i);
    }
};

// Header members; a string value fills "enc" before "alg".
template <>
struct Rules<jwe_header> {
    static constexpr Slot<jwe_header> slots[] = {
        {"enc", 3, &jwe_header::enc, true},
        {"alg", 3, &jwe_header::alg, true},
    };
    static void release(jwe_header **record) { free_jwe_header(record); }
    // The header's texts outlive the decoded header: always copies.
    static bool store(jwe_header &record, size_t i, const char *value, size_t len,
                      const jwe_parse_context<jwe_header> &) {
        record.*slots[i].field = copy_value(record, i, value, len);
        return record.*slots[i].field != nullptr;
    }
    static void release_value(jwe_header &record, size_t i) {
        slab_cbcontext_free(record.*slots[i].field, NY_TAGS);
        record.*slots[i].field = nullptr;
    }
};

// The 6-bit value of each base64url character; every other byte maps to
// kNotBase64, a bit that no value has.
constexpr unsigned char kNotBase64 = 0x40;
struct SextetTable {
    unsigned char value[256];
    constexpr SextetTable() : value() {
        constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (unsigned char &v : value) v = kNotBase64;
        for (unsigned i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr SextetTable kSextets;

// The bytes that |len| characters of canonical base64url decode to.
constexpr size_t base64url_bytes(size_t len) {
    return len / 4 * 3 + (len % 4 != 0 ? len % 4 - 1 : 0);
}

// The length of the decoded bytes of |len| base64url characters whose last
// one is |last|, or -1 when no canonical text has them: a length of 4k+1,
// or unused low bits of the last character that are not zero. (Whether
// every character lies in the alphabet is checked as the text is copied.)
ssize_t decoded_len(size_t len, unsigned char last) {
    size_t rest = len % 4;
    if (rest == 1 || len / 4 > static_cast<size_t>(SSIZE_MAX) / 3) return -1;
    // 2 characters carry 12 bits for 1 byte, 3 carry 18 for 2.
    constexpr unsigned kUnusedBits[4] = {0, 0, 0x0F, 0x03};
    if (rest != 0 && (kSextets.value[last] & kUnusedBits[rest]) != 0) return -1;
    return static_cast<ssize_t>(base64url_bytes(len));
}

// Copies |len| characters from |in| to |out|, which lies at the same
// offset from a 4-byte boundary, and checks in the same pass that each
// lies in the base64url alphabet ("=" does not). No branch per character,
// 16 at a step: with vectors where the target has them; otherwise the copy
// a word at a time (aligned on both sides: one load and one store) and the
// check a byte at a time from the source (a load, an add of the table's
// address, the table's load and an or: 4.75 instructions a character on
// MIPS32 with the step's own, against 5.3 for taking the bytes out of the
// loaded word, and fewer than any arithmetic range test of a whole word
// there, which has no and-not).
// (GCC is kept from splitting the loop into a call of memcpy and a second
// pass that only checks, and from regrouping the ors into byte-wide ones,
// which then need masking.)
#if defined(__GNUC__) && !defined(__clang__)
#define NY_ONE_LOOP __attribute__((optimize("no-tree-loop-distribute-patterns", "no-tree-reassoc")))
#else
#define NY_ONE_LOOP
#endif
[[nodiscard]] NY_ONE_LOOP bool copy_base64url(const unsigned char *in, size_t len,
                                              unsigned char *out) {
    bool outside = false;
    size_t i = ny::vector_copy_base64url(in, len, out, &outside);
    const unsigned char *value = kSextets.value;
    uint32_t seen = 0;
    for (; i < len && (reinterpret_cast<uintptr_t>(in + i) & 3) != 0; ++i) {
        unsigned char c = in[i];
        seen |= value[c];
        out[i] = c;
    }
    typedef uint32_t Word __attribute__((may_alias));
    auto word = [&](size_t at) {
        const unsigned char *f = in + at;
        *reinterpret_cast<Word *>(out + at) = *reinterpret_cast<const Word *>(f);
        seen |= value[f[0]];
        seen |= value[f[1]];
        seen |= value[f[2]];
        seen |= value[f[3]];
    };
    auto words = [&](size_t at, size_t count) {
#pragma GCC unroll 4
        for (size_t k = 0; k < count; k += 4) word(at + k);
    };
    for (; len - i >= 16; i += 16) words(i, 16);
    if (len - i >= 8) {
        words(i, 8);
        i += 8;
    }
    if (len - i >= 4) {
        words(i, 4);
        i += 4;
    }
    for (; i < len; ++i) {
        unsigned char c = in[i];
        seen |= value[c];
        out[i] = c;
    }
    return !outside && (seen & kNotBase64) == 0;
}

// Decodes |len| base64url characters at |text| into the |decoded| bytes at
// |out| (decoded_len() of the text). The support library's decoder is
// handed texts, which end in a NUL at their length: the member's
// characters are copied a piece at a time into a terminated buffer on the
// stack, checked in the same pass, and each piece, a whole number of
// 4-character groups but for the last, is decoded into its place. False
// when a character lies outside the alphabet or the decoder predicts
// another size than the text has.
[[nodiscard]] bool decode_base64url(const char *text, size_t len, unsigned char *out,
                                    size_t decoded) {
    constexpr size_t kPieceChars = 2048;  // a multiple of 16
    // Each piece starts at the offset from a word boundary that its
    // characters have in the document (the same for every piece), so that
    // the copy moves aligned words.
    alignas(16) char buffer[kPieceChars + 4];
    char *piece = buffer + (reinterpret_cast<uintptr_t>(text) & 3);
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    size_t done = 0;  // bytes decoded so far
    for (size_t at = 0; at < len; at += kPieceChars) {
        size_t n = len - at < kPieceChars ? len - at : kPieceChars;
        if (!copy_base64url(in + at, n, reinterpret_cast<unsigned char *>(piece))) return false;
        piece[n] = '\0';
        size_t piece_bytes = base64url_bytes(n);
        if (cbase64_decode_size(kBase64Url, piece, n) != static_cast<ssize_t>(piece_bytes))
            return false;
        // The text is known to be valid and the buffer to fit it, so the
        // decoder's result says nothing more (and not every decoder gives
        // one).
        if (piece_bytes != 0) (void)cbase64_decode(kBase64Url, out + done, piece_bytes, piece, n);
        done += piece_bytes;
    }
    return done == decoded;
}

template <typename Record>
using Context = jwe_parse_context<Record>;

// The record behind a handler's context, or NULL.
template <typename Record>
Record *record_of(void *ctx) {
    return ctx != nullptr ? static_cast<Context<Record> *>(ctx)->record : nullptr;
}

// Stops the parse, releasing the record with everything it holds.
template <typename Record>
int refuse(void *ctx) {
    if (ctx != nullptr) Rules<Record>::release(&static_cast<Context<Record> *>(ctx)->record);
    return 0;
}

template <typename Record>
int on_start_map(void *ctx) {
    if (ctx == nullptr) return 0;
    Record *&record = static_cast<Context<Record> *>(ctx)->record;
    // A nested or second object.
    if (record != nullptr) return refuse<Record>(ctx);
    record = static_cast<Record *>(slab_dcalloc(1, sizeof(Record), NY_TAGS));
    return record != nullptr ? 1 : 0;
}

template <typename Record>
int on_map_key(void *ctx, const unsigned char *key, size_t len) {
    Record *record = record_of<Record>(ctx);
    if (record == nullptr) return 0;
    const auto &slots = Rules<Record>::slots;
    for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
        const Slot<Record> &slot = slots[i];
        if (len == 0 || len != slot.name_len || std::memcmp(key, slot.name, len) != 0) continue;
        // A repeated member: the later value counts.
        Rules<Record>::release_value(*record, i);
        record->awaiting |= slot_bit(i);
        record->holds_nul &= ~slot_bit(i);
        return 1;
    }
    return refuse<Record>(ctx);
}

template <typename Record>
int on_string(void *ctx, const unsigned char *value, size_t len) {
    Record *record = record_of<Record>(ctx);
    if (record == nullptr) return 0;
    const auto &slots = Rules<Record>::slots;
    for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
        if ((record->awaiting & slot_bit(i)) == 0) continue;
        record->awaiting &= ~slot_bit(i);
        // A failed copy stops the parse: left absent, an optional member
        // would silently vanish from the document.
        return Rules<Record>::store(*record, i, reinterpret_cast<const char *>(value), len,
                                    *static_cast<Context<Record> *>(ctx))
                   ? 1
                   : refuse<Record>(ctx);
    }
    return refuse<Record>(ctx);
}

template <typename Record>
int on_end_map(void *ctx) {
    Record *record = record_of<Record>(ctx);
    if (record == nullptr) return 0;
    for (const Slot<Record> &slot : Rules<Record>::slots)
        if (slot.required && record->*slot.field == nullptr) return refuse<Record>(ctx);
    // Where the object ends (there is only one: a second is refused).
    auto &parse = *static_cast<Context<Record> *>(ctx);
    parse.end = yajl_get_bytes_consumed(parse.handle);
    return 1;
}

template <typename Record>
constexpr yajl_callbacks callbacks_for() {
    return yajl_callbacks{
        nullptr,                // null
        nullptr,                // boolean
        nullptr,                // integer
        nullptr,                // double
        nullptr,                // number
        &on_string<Record>,     // string
        &on_start_map<Record>,  // start of object
        &on_map_key<Record>,    // object key
        &on_end_map<Record>,    // end of object
        nullptr,                // start of array
        nullptr,                // end of array
    };
}

// Whether |len| bytes of JSON that the parser accepted end inside a string.
// The parser waits for the rest of a token that the text leaves unfinished,
// even after a complete value, and finishing the parse does not end a string
// either: so `{...} "x` passes. In accepted JSON a quote outside a string
// opens one and a quote inside a string ends it unless an odd run of
// backslashes escapes it; the text ends inside a string exactly when the
// count of unescaped quotes is odd.
bool ends_inside_string(const char *text, size_t len) {
    bool inside = false;
    const char *end = text + len;
    for (const char *quote = text; quote < end; ++quote) {
        quote =
            static_cast<const char *>(std::memchr(quote, '"', static_cast<size_t>(end - quote)));
        if (quote == nullptr) break;
        const char *before = quote;
        while (before > text && before[-1] == '\\') --before;
        if ((quote - before) % 2 == 0) inside = !inside;
    }
    return inside;
}

// The bytes that the strictness check below looks at; every other byte is
// passed over by one table look-up, or 16 at a time.
constexpr std::array<bool, 256> kNeedsCheck = [] {
    std::array<bool, 256> table{};
    table['\v'] = table['\f'] = table['\\'] = true;
    for (int b = 0x80; b < 0x100; ++b) table[b] = true;
    return table;
}();

// The number of bytes of the UTF-8 sequence at |p| (at most |left| bytes),
// or 0 when it is not one: overlong forms, surrogates and code points past
// U+10FFFF are refused.
size_t utf8_sequence_len(const unsigned char *p, size_t left) {
    unsigned char lead = p[0];
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    size_t len;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < len || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return len;
}

// The value of the four hex digits at |p|, which the parser has checked.
unsigned hex4(const char *p) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = p[i];
        unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value << 4 | digit;
    }
    return value;
}

// A stretch of a document that is known to hold only base64url characters:
// a member value that has been checked as it was decoded.
struct Checked {
    const char *begin;
    const char *end;
};

// Whether |len| bytes that the parser accepted as JSON are JSON by the
// standard's stricter rules (RFC 8259), where the parser is lenient: it takes
// vertical tab and form feed as whitespace, passes over malformed UTF-8
// (overlong forms, surrogates, code points past U+10FFFF) and turns an
// unpaired surrogate escape into a character. The |count| stretches of
// |skip|, in the order of the text, are passed over: a base64url text holds
// none of the bytes that this check looks at.
bool is_strict_json(const char *text, size_t len, const Checked *skip = nullptr, size_t count = 0) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < len) {
        if (count != 0 && text + i >= skip->begin) {
            if (text + i < skip->end) i = static_cast<size_t>(skip->end - text);
            ++skip;
            --count;
            continue;
        }
        size_t until = count != 0 ? static_cast<size_t>(skip->begin - text) : len;
        i += ny::vector_skip_plain_json(bytes + i, until - i);
        while (i < until && !kNeedsCheck[bytes[i]]) ++i;
        if (i >= until) continue;
        if (bytes[i] >= 0x80) {
            size_t n = utf8_sequence_len(bytes + i, len - i);
            if (n == 0) return false;
            i += n;
            continue;
        }
        if (bytes[i] != '\\') return false;  // vertical tab or form feed
        // A backslash stands only inside a string, where the parser has
        // checked that an escape follows.
        if (i + 1 >= len) return false;
        if (text[i + 1] != 'u') {
            i += 2;
            continue;
        }
        if (i + 6 > len) return false;
        unsigned unit = hex4(text + i + 2);
        i += 6;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit < 0xD800 || unit > 0xDBFF) continue;
        if (i + 6 > len || text[i] != '\\' || text[i + 1] != 'u') return false;
        unsigned low = hex4(text + i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        i += 6;
    }
    return true;
}

// Parses the text of |ctx| with |callbacks|; true when the parser reports
// success throughout and the text is one complete value that does not end
// inside a string. Whether it is strict JSON is left to the caller.
template <typename Record>
[[nodiscard]] bool parse_json(const yajl_callbacks &callbacks, Context<Record> &ctx) {
    ny::Ptr<yajl_handle_t> handle(yajl_alloc(&callbacks, nullptr, &ctx));
    if (!handle) return false;
    ctx.handle = handle.get();
    ctx.end = 0;
    bool parsed = yajl_parse(handle.get(), reinterpret_cast<const unsigned char *>(ctx.text),
                             ctx.len) == yajl_status_ok &&
                  yajl_complete_parse(handle.get()) == yajl_status_ok;
    ctx.handle = nullptr;
    // Up to the end of the object every string is closed, so only what
    // follows it can leave one open.
    return parsed && ctx.end <= ctx.len &&
           !ends_inside_string(ctx.text + ctx.end, ctx.len - ctx.end);
}

// jwe_base64_decode() over |len| characters that need not end in a NUL.
int decode_member(const char *text, size_t len, bool nul_terminate, unsigned char **out,
                  int32_t *out_len) {
    ssize_t decoded = decoded_len(len, len != 0 ? static_cast<unsigned char>(text[len - 1]) : 0);
    if (decoded < 0 || decoded > INT32_MAX - 1) return kBase64NotCanonical;
    size_t size = static_cast<size_t>(decoded) + (nul_terminate ? 1 : 0);
    // An empty member still gets a block: a request for 0 bytes may be
    // answered with NULL.
    auto buffer =
        NY_HOLD(static_cast<unsigned char *>(slab_dmalloc(size != 0 ? size : 1, NY_TAGS)));
    if (!buffer) return kBase64NoMemory;
    if (!decode_base64url(text, len, buffer.get(), static_cast<size_t>(decoded)))
        return kBase64NotCanonical;
    if (nul_terminate) buffer.get()[decoded] = 0;
    *out = buffer.release();
    *out_len = static_cast<int32_t>(size);
    return 0;
}

// The additional authenticated data string: the "protected" text as the
// document holds it, with "." and the "aad" text when there is one; one
// block written in one pass.
char *join_auth_data(const jwe_members &members) {
    size_t protected_len = members.lens[kProtectedSlot];
    size_t aad_len = members.aad != nullptr ? members.lens[kAadSlot] : 0;
    size_t size = protected_len + (members.aad != nullptr ? 1 + aad_len : 0) + 1;
    auto *text = static_cast<char *>(slab_dmalloc(size, NY_TAGS));
    if (text == nullptr) return nullptr;
    std::memcpy(text, members.protected_, protected_len);
    char *at = text + protected_len;
    if (members.aad != nullptr) {
        *at++ = '.';
        std::memcpy(at, members.aad, aad_len);
        at += aad_len;
    }
    *at = '\0';
    return text;
}

// Decodes the protected header and parses it into |jwe|'s header; false on
// any failure. A header of usual size is decoded on the stack.
[[nodiscard]] bool parse_header(const char *text, size_t len, jwe_object &jwe) {
    constexpr size_t kStackHeaderLen = 256;
    ssize_t decoded = decoded_len(len, len != 0 ? static_cast<unsigned char>(text[len - 1]) : 0);
    if (decoded < 0) return false;
    size_t size = static_cast<size_t>(decoded) + 1;
    unsigned char stack_buffer[kStackHeaderLen];
    unsigned char *buffer = stack_buffer;
    ny::SlabPtr<unsigned char> block;
    if (size > sizeof stack_buffer) {
        block = NY_HOLD(static_cast<unsigned char *>(slab_dmalloc(size, NY_TAGS)));
        if (!block) return false;
        buffer = block.get();
    }
    if (!decode_base64url(text, len, buffer, static_cast<size_t>(decoded))) return false;
    buffer[decoded] = 0;
    // The decoded bytes, so that a NUL inside the header is refused by the
    // parser rather than cutting the text short.
    Context<jwe_header> ctx{nullptr, reinterpret_cast<char *>(buffer), static_cast<size_t>(decoded),
                            nullptr, 0};
    bool parsed = parse_json(kJweHeaderCallbacks, ctx) && is_strict_json(ctx.text, ctx.len);
    jwe.header = ctx.record;
    return parsed && jwe.header != nullptr && jwe.header->holds_nul == 0;
}

// Decodes the members of a parsed document and its protected header into a
// new object; null on any failure. The stretches of the document that were
// decoded in place (and so checked) are added to |checked|, in the order
// of the text, for the strict-JSON check to pass over.
ny::Ptr<jwe_object> build_jwe_object(const jwe_members &members, Checked *checked,
                                     size_t &checked_count) {
    if (members.holds_nul != 0) return nullptr;
    ny::Ptr<jwe_object> object(
        static_cast<jwe_object *>(slab_dcalloc(1, sizeof(jwe_object), NY_TAGS)));
    if (!object) return nullptr;
    jwe_object &jwe = *object;
    auto note = [&](size_t slot, const char *text) {
        if ((members.owned & slot_bit(slot)) == 0)
            checked[checked_count++] = {text, text + members.lens[slot]};
    };

    if (members.aad != nullptr) {
        unsigned char *aad = nullptr;
        int32_t aad_size = 0;
        if (decode_member(members.aad, members.lens[kAadSlot], true, &aad, &aad_size) != 0)
            return nullptr;
        jwe.aad = reinterpret_cast<char *>(aad);
        // Handed out as a text: a NUL inside would cut it short.
        if (std::memchr(aad, 0, static_cast<size_t>(aad_size) - 1) != nullptr) return nullptr;
        note(kAadSlot, members.aad);
    }
    if (decode_member(members.iv, members.lens[kIvSlot], false, &jwe.iv, &jwe.iv_len) != 0)
        return nullptr;
    note(kIvSlot, members.iv);
    if (decode_member(members.ciphertext, members.lens[kCiphertextSlot], false, &jwe.ciphertext,
                      &jwe.ciphertext_len) != 0)
        return nullptr;
    note(kCiphertextSlot, members.ciphertext);
    if (decode_member(members.tag, members.lens[kTagSlot], false, &jwe.tag, &jwe.tag_len) != 0)
        return nullptr;
    note(kTagSlot, members.tag);

    jwe.auth_data = join_auth_data(members);
    if (jwe.auth_data == nullptr) return nullptr;
    if (!parse_header(members.protected_, members.lens[kProtectedSlot], jwe)) return nullptr;
    note(kProtectedSlot, members.protected_);
    // In the order of the text (an insertion sort of at most five).
    std::less<const char *> before;
    for (size_t i = 1; i < checked_count; ++i)
        for (size_t j = i; j > 0 && before(checked[j].begin, checked[j - 1].begin); --j)
            std::swap(checked[j], checked[j - 1]);
    return object;
}

}  // namespace

const yajl_callbacks kJweDocumentCallbacks = callbacks_for<jwe_members>();
const yajl_callbacks kJweHeaderCallbacks = callbacks_for<jwe_header>();

int jwe_base64_decode(const char *text, bool nul_terminate, unsigned char **out, int32_t *out_len) {
    if (text == nullptr || out == nullptr || out_len == nullptr) return kBase64NoText;
    return decode_member(text, std::strlen(text), nul_terminate, out, out_len);
}

void free_jwe_members(jwe_members **record) {
    if (record == nullptr || *record == nullptr) return;
    jwe_members *members = *record;
    for (size_t i = 0; i < sizeof Rules<jwe_members>::slots / sizeof Rules<jwe_members>::slots[0];
         ++i)
        Rules<jwe_members>::release_value(*members, i);
    slab_cbcontext_free(members, NY_TAGS);
    *record = nullptr;
}

void free_jwe_header(jwe_header **record) {
    if (record == nullptr || *record == nullptr) return;
    slab_cbcontext_free((*record)->alg, NY_TAGS);
    slab_cbcontext_free((*record)->enc, NY_TAGS);
    slab_cbcontext_free(*record, NY_TAGS);
    *record = nullptr;
}

extern "C" {

NY_EXPORT int json_to_jwe(const char *text, jwe_object **out) {
    if (text == nullptr || out == nullptr || *out != nullptr) return NY_JSON_TO_JWE_ARGUMENT;

    Context<jwe_members> ctx{nullptr, text, std::strlen(text), nullptr, 0};
    bool accepted = parse_json(kJweDocumentCallbacks, ctx);
    ny::Ptr<jwe_members> members(ctx.record);
    if (!accepted || !members) return NY_JSON_TO_JWE_DOCUMENT;

    // The members are decoded before the whole document is checked as
    // strict JSON, so that the check can pass over the member texts that
    // decoding has already read; a document that is not strict JSON is
    // refused as such whatever its members hold.
    Checked checked[5];
    size_t checked_count = 0;
    ny::Ptr<jwe_object> object = build_jwe_object(*members, checked, checked_count);
    if (!object) {
        return is_strict_json(ctx.text, ctx.len) ? NY_JSON_TO_JWE_MEMBER : NY_JSON_TO_JWE_DOCUMENT;
    }
    if (!is_strict_json(ctx.text, ctx.len, checked, checked_count)) return NY_JSON_TO_JWE_DOCUMENT;
    *out = object.release();
    return 0;
}

NY_EXPORT void free_jwe_object(jwe_object **object) {
    if (object == nullptr || *object == nullptr) return;
    jwe_object *jwe = *object;
    free_jwe_header(&jwe->header);
    slab_cbcontext_free(jwe->aad, NY_TAGS);
    slab_cbcontext_free(jwe->iv, NY_TAGS);
    slab_cbcontext_free(jwe->ciphertext, NY_TAGS);
    slab_cbcontext_free(jwe->tag, NY_TAGS);
    slab_cbcontext_free(jwe->auth_data, NY_TAGS);
    slab_cbcontext_free(jwe, NY_TAGS);
    *object = nullptr;
}

}  // extern "C"
