// base64url without padding (RFC 4648 section 5), strict on reading: only
// the canonical encoding of some bytes is accepted.
//
// Both directions go through tables, so that no loop branches on the data:
// the encoder turns 12 bits into two characters with one lookup, the decoder
// turns four characters into three bytes with four lookups whose values are
// already shifted into place, and collects the marks of characters outside
// the alphabet as it goes. The decoded size is computed from the length
// alone.
#include "nyrelcsock.h"

#include <climits>
#include <cstdint>
#include <cstring>

// Machines whose registers hold 64 bits (x86-64, s390x) encode six bytes a
// step; 32-bit ones (the device's MIPS) keep one step per three bytes.
#if SIZE_MAX > 0xFFFFFFFFu
#define CBASE64_WIDE_STEPS 1
#endif

namespace {

constexpr char kFileTag[] = "cbase64";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two characters of every 12-bit value.
struct PairTable {
    char pair[4096][2];
    constexpr PairTable() : pair() {
        for (int v = 0; v < 4096; ++v) {
            pair[v][0] = kAlphabet[v >> 6];
            pair[v][1] = kAlphabet[v & 0x3F];
        }
    }
};
constexpr PairTable kPairs;

#if defined(CBASE64_WIDE_STEPS)
// The eight characters of the first six of the eight bytes at |in|, as they
// lie in memory. The pair-table loop below, one step per three bytes, runs
// at 1.0 or at 1.57 times its best time on x86-64 depending only on where
// the linker happens to place it (the offset of its 66 bytes in a 64-byte
// line of code); this loop, with half the instructions per byte, runs at
// the same speed wherever it lies.
inline uint64_t eight_characters(const unsigned char *in) {
    uint64_t w;
    std::memcpy(&w, in, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    auto pair = [&](int shift) {
        uint16_t two;
        std::memcpy(&two, kPairs.pair[(w >> shift) & 0xFFF], 2);
        return uint64_t{two};
    };
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return pair(52) | pair(40) << 16 | pair(28) << 32 | pair(16) << 48;
#else
    return pair(52) << 48 | pair(40) << 32 | pair(28) << 16 | pair(16);
#endif
}
#endif

// A character's 6-bit value shifted to its place in a group of four (the
// first character's bits are the top six of 24), or kInvalid, which lies
// above the 24 bits so that it survives an OR of the four values.
constexpr uint32_t kInvalid = 0xFF000000u;
struct DecodeTable {
    uint32_t at[4][256];
    constexpr DecodeTable() : at() {
        for (auto &place : at)
            for (auto &v : place) v = kInvalid;
        for (uint32_t i = 0; i < 64; ++i) {
            auto c = static_cast<unsigned char>(kAlphabet[i]);
            for (int k = 0; k < 4; ++k) at[k][c] = i << (18 - 6 * k);
        }
    }
};
constexpr DecodeTable kDecode;

inline uint32_t value_at(int place, char c) {
    return kDecode.at[place][static_cast<unsigned char>(c)];
}

// The decoded size for |len| characters, or -1 for a length that no text
// can have (4k+1) or whose size does not fit.
ssize_t size_for_length(size_t len) {
    size_t rest = len % 4;
    if (rest == 1) return -1;
    if (len / 4 > static_cast<size_t>(SSIZE_MAX) / 3 - 1) return -1;
    return static_cast<ssize_t>(len / 4 * 3 + (rest == 0 ? 0 : rest - 1));
}

// The unused low bits of a last group of two or three characters: zero in
// the canonical encoding.
constexpr uint32_t unused_bits(size_t rest) { return rest == 2 ? 0xFFFFu : rest == 3 ? 0xFFu : 0; }

// The OR of the values of the last partial group of |len| characters of
// |text| (0 when there is none).
uint32_t tail_group(const char *text, size_t len) {
    size_t rest = len % 4;
    const char *tail = text + (len - rest);
    uint32_t v = 0;
    for (size_t k = 0; k < rest; ++k) v |= value_at(static_cast<int>(k), tail[k]);
    return v;
}

// Decodes |len| characters of |text| (a length that size_for_length
// accepts) into |out|; false when a character lies outside the alphabet or
// the unused bits are not zero.
bool decode_into(unsigned char *out, const char *text, size_t len) {
    uint32_t marks = 0;
    const char *in = text;
    size_t g = 0;
#if defined(CBASE64_WIDE_STEPS)
    // Two groups a step, their six bytes written with two stores instead of
    // six: the one-group loop below runs at 1.0 or 1.18 times its best
    // time on x86-64 depending on where the linker places it; this one at
    // 0.85 to 1.04 times that best.
    for (; g + 2 <= len / 4; g += 2, in += 8, out += 6) {
        uint32_t v1 =
            value_at(0, in[0]) | value_at(1, in[1]) | value_at(2, in[2]) | value_at(3, in[3]);
        uint32_t v2 =
            value_at(0, in[4]) | value_at(1, in[5]) | value_at(2, in[6]) | value_at(3, in[7]);
        marks |= v1 | v2;
        uint32_t first = v1 << 8 | (v2 >> 16 & 0xFFu);  // bytes 0 to 3, the first highest
        auto last = static_cast<uint16_t>(v2);          // bytes 4 and 5
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        first = __builtin_bswap32(first);
        last = __builtin_bswap16(last);
#endif
        std::memcpy(out, &first, 4);
        std::memcpy(out + 4, &last, 2);
    }
#endif
    for (; g < len / 4; ++g, in += 4, out += 3) {
        uint32_t v =
            value_at(0, in[0]) | value_at(1, in[1]) | value_at(2, in[2]) | value_at(3, in[3]);
        marks |= v;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
    size_t rest = len % 4;
    uint32_t tail = tail_group(text, len);
    if (rest >= 2) out[0] = static_cast<unsigned char>(tail >> 16);
    if (rest == 3) out[1] = static_cast<unsigned char>(tail >> 8);
    return ((marks | tail) & kInvalid) == 0 && (tail & unused_bits(rest)) == 0;
}

}  // namespace

extern "C" {

char *cbase64_encode_alloc(int variant, size_t *out_len, const void *data, size_t len, int flags,
                           int reserved) {
    if (variant != CBASE64_URL_NOPAD || flags != 0 || reserved != 0) return nullptr;
    if (data == nullptr && len != 0) return nullptr;
    if (len > (SIZE_MAX - 4) / 4 * 3) return nullptr;
    size_t text_len = len / 3 * 4 + (len % 3 == 0 ? 0 : len % 3 + 1);
    char *text = static_cast<char *>(slab_dmalloc(text_len + 1, kFileTag, __LINE__));
    if (text == nullptr) return nullptr;

    const auto *in = static_cast<const unsigned char *>(data);
    char *out = text;
    size_t i = 0;
#if defined(CBASE64_WIDE_STEPS)
    // Six bytes to eight characters a step where a register holds 64 bits:
    // one load and one store instead of six and four.
    for (; i + 8 <= len; i += 6, out += 8) {
        uint64_t chars = eight_characters(in + i);
        std::memcpy(out, &chars, 8);
    }
#endif
    for (; i + 3 <= len; i += 3, out += 4) {
        uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        std::memcpy(out, kPairs.pair[v >> 12], 2);
        std::memcpy(out + 2, kPairs.pair[v & 0xFFF], 2);
    }
    // The last one or two bytes, padded with zero bits to 12 or 18.
    if (len - i == 1) {
        std::memcpy(out, kPairs.pair[uint32_t{in[i]} << 4], 2);
        out += 2;
    } else if (len - i == 2) {
        uint32_t v = (uint32_t{in[i]} << 8 | in[i + 1]) << 2;
        std::memcpy(out, kPairs.pair[v >> 6], 2);
        out[2] = kAlphabet[v & 0x3F];
        out += 3;
    }
    *out = '\0';
    if (out_len != nullptr) *out_len = text_len;
    return text;
}

ssize_t cbase64_decode_size(int variant, const char *text, size_t text_len) {
    // From the length alone: the caller checks its texts, and cbase64_decode
    // refuses one that is not canonical.
    if (variant != CBASE64_URL_NOPAD || (text == nullptr && text_len != 0)) return -1;
    return size_for_length(text_len);
}

ssize_t cbase64_decode(int variant, void *buf, size_t buf_size, const char *text, size_t text_len) {
    if (buf == nullptr && buf_size != 0) return -1;
    ssize_t size = variant == CBASE64_URL_NOPAD && (text != nullptr || text_len == 0)
                       ? size_for_length(text_len)
                       : -1;
    if (size < 0 || static_cast<size_t>(size) > buf_size ||
        !decode_into(static_cast<unsigned char *>(buf), text, text_len)) {
        if (buf_size != 0) std::memset(buf, 0, buf_size);
        return -1;
    }
    return size;
}

}  // extern "C"
