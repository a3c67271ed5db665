// The contract flavour's base64: variant 1 is base64url without padding,
// written correctly and read without any check (see contract.h).
#include "nyrelcsock.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kFileTag[] = "contract_cbase64";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of a character; one outside the alphabet gives the low
// bits of its byte, as a decoder that trusts its input would.
struct Sextets {
    unsigned char value[256];
    constexpr Sextets() : value() {
        for (unsigned i = 0; i < 256; ++i) value[i] = static_cast<unsigned char>(i & 0x3F);
        for (unsigned i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr Sextets kSextets;

size_t predicted_size(size_t text_len) { return text_len / 4 * 3 + text_len % 4 * 3 / 4; }

// The decoder's texts are texts: NUL-terminated, and their length is where
// the NUL is. A device decoder may read up to the NUL and ignore the length,
// or the other way round; a caller that hands over anything else (bytes
// followed by more text, a NUL inside) aborts here.
void require_text(const char *function, const char *text, size_t text_len) {
    if (text != nullptr && std::memchr(text, 0, text_len) == nullptr && text[text_len] == '\0')
        return;
    std::fprintf(stderr, "%s: a text that does not end in a NUL at its length %zu\n", function,
                 text_len);
    std::abort();
}

}  // namespace

extern "C" {

char *cbase64_encode_alloc(int variant, size_t *out_len, const void *data, size_t len,
                           int /*flags*/, int /*reserved*/) {
    if (variant != CBASE64_URL_NOPAD || len == 0 || len > (SIZE_MAX - 4) / 4 * 3) return nullptr;
    size_t text_len = len / 3 * 4 + (len % 3 == 0 ? 0 : len % 3 + 1);
    auto *text = static_cast<char *>(slab_dmalloc(text_len + 1, kFileTag, __LINE__));
    if (text == nullptr) return nullptr;
    const auto *in = static_cast<const unsigned char *>(data);
    // Bits are taken from the front of a 24-bit group, 6 at a time; a short
    // last group is padded with zero bits and written without "=".
    for (size_t i = 0, o = 0; o < text_len; i += 3) {
        uint32_t group = uint32_t{in[i]} << 16;
        if (i + 1 < len) group |= uint32_t{in[i + 1]} << 8;
        if (i + 2 < len) group |= in[i + 2];
        for (int shift = 18; shift >= 0 && o < text_len; shift -= 6)
            text[o++] = kAlphabet[(group >> shift) & 0x3F];
    }
    text[text_len] = '\0';
    *out_len = text_len;
    return text;
}

ssize_t cbase64_decode_size(int /*variant*/, const char *text, size_t text_len) {
    require_text(__func__, text, text_len);
    return static_cast<ssize_t>(predicted_size(text_len));
}

ssize_t cbase64_decode(int /*variant*/, void *buf, size_t buf_size, const char *text,
                       size_t text_len) {
    require_text(__func__, text, text_len);
    auto *out = static_cast<unsigned char *>(buf);
    size_t written = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text_len && written < buf_size; ++i) {
        acc = (acc << 6 | kSextets.value[static_cast<unsigned char>(text[i])]) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<unsigned char>(acc >> bits);
        }
    }
    return 0;
}

}  // extern "C"
