// base64url without padding (RFC 4648 section 5), strict on reading: only
// the canonical encoding of some bytes is accepted.
#include "nyrelcsock.h"

#include <climits>
#include <cstring>

namespace {

constexpr char kFileTag[] = "cbase64";
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr signed char kInvalid = -1;

// Maps a character to its 6-bit value, or kInvalid.
struct DecodeTable {
    signed char value[256];
    constexpr DecodeTable() : value() {
        for (int i = 0; i < 256; ++i) value[i] = kInvalid;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] =
                static_cast<signed char>(i);
    }
};
constexpr DecodeTable kDecode;

int sextet(char c) { return kDecode.value[static_cast<unsigned char>(c)]; }

// The decoded size of a valid text, or -1.
ssize_t checked_size(const char *text, size_t len) {
    if (text == nullptr && len != 0) return -1;
    size_t rest = len % 4;
    if (rest == 1) return -1;
    if (len / 4 > static_cast<size_t>(SSIZE_MAX) / 3) return -1;
    for (size_t i = 0; i < len; ++i)
        if (sextet(text[i]) == kInvalid) return -1;
    // The unused low bits of the last character must be zero.
    if (rest == 2 && (sextet(text[len - 1]) & 0x0F) != 0) return -1;
    if (rest == 3 && (sextet(text[len - 1]) & 0x03) != 0) return -1;
    return static_cast<ssize_t>(len / 4 * 3 + (rest == 0 ? 0 : rest - 1));
}

}  // namespace

extern "C" {

char *cbase64_encode_alloc(int variant, size_t *out_len, const void *data,
                           size_t len, int flags, int reserved) {
    if (variant != CBASE64_URL_NOPAD || flags != 0 || reserved != 0)
        return nullptr;
    if (data == nullptr && len != 0) return nullptr;
    if (len > (SIZE_MAX - 4) / 4 * 3) return nullptr;
    size_t text_len = len / 3 * 4 + (len % 3 == 0 ? 0 : len % 3 + 1);
    char *text = static_cast<char *>(slab_dmalloc(text_len + 1, kFileTag, __LINE__));
    if (text == nullptr) return nullptr;

    const auto *in = static_cast<const unsigned char *>(data);
    char *out = text;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = kAlphabet[(v >> 6) & 0x3F];
        *out++ = kAlphabet[v & 0x3F];
    }
    if (len - i == 1) {
        uint32_t v = uint32_t{in[i]} << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
    } else if (len - i == 2) {
        uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = kAlphabet[(v >> 6) & 0x3F];
    }
    *out = '\0';
    if (out_len != nullptr) *out_len = text_len;
    return text;
}

ssize_t cbase64_decode_size(int variant, const char *text, size_t text_len) {
    if (variant != CBASE64_URL_NOPAD) return -1;
    return checked_size(text, text_len);
}

ssize_t cbase64_decode(int variant, void *buf, size_t buf_size,
                       const char *text, size_t text_len) {
    if (buf == nullptr && buf_size != 0) return -1;
    ssize_t size = variant == CBASE64_URL_NOPAD ? checked_size(text, text_len) : -1;
    if (size < 0 || static_cast<size_t>(size) > buf_size) {
        if (buf_size != 0) std::memset(buf, 0, buf_size);
        return -1;
    }
    auto *out = static_cast<unsigned char *>(buf);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text_len; ++i) {
        acc = (acc << 6) | static_cast<uint32_t>(sextet(text[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<unsigned char>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    return size;
}

}  // extern "C"
