// The stand-in's base64url decoder on any text: what it accepts re-encodes
// to exactly that text, what it refuses leaves a zero-filled buffer, and
// the same bytes read as data survive an encode and decode.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr char kFileTag[] = "fuzz_base64url";

bool all_zero(const std::vector<unsigned char> &buf) {
    for (unsigned char b : buf)
        if (b != 0) return false;
    return true;
}

void check_decode(const char *text, size_t size) {
    ssize_t expected = cbase64_decode_size(CBASE64_URL_NOPAD, text, size);
    std::vector<unsigned char> buf(size + 1, 0xEE);
    ssize_t got = cbase64_decode(CBASE64_URL_NOPAD, buf.data(), buf.size(), text, size);
    // The size comes from the length alone; only the decoder refuses.
    NY_FUZZ_CHECK(expected ==
                  (size % 4 == 1 ? -1 : static_cast<ssize_t>(size / 4 * 3 + (size % 4 + 1) / 2)));
    NY_FUZZ_CHECK(got == expected || (got == -1 && expected >= 0));
    if (got < 0) {
        NY_FUZZ_CHECK(all_zero(buf));
        return;
    }
    auto len = static_cast<size_t>(got);
    NY_FUZZ_CHECK(len <= size / 4 * 3 + 2);
    NY_FUZZ_CHECK(buf[len] == 0xEE);  // nothing written past the result

    if (len > 0) {  // one byte short is refused
        std::vector<unsigned char> small(len - 1, 0xEE);
        NY_FUZZ_CHECK(cbase64_decode(CBASE64_URL_NOPAD, small.data(), small.size(), text, size) ==
                      -1);
        NY_FUZZ_CHECK(all_zero(small));
    }

    size_t text_len = 0;
    char *again = cbase64_encode_alloc(CBASE64_URL_NOPAD, &text_len, buf.data(), len, 0, 0);
    NY_FUZZ_CHECK(again != nullptr);
    NY_FUZZ_CHECK(text_len == size && std::strlen(again) == size);
    NY_FUZZ_CHECK(std::memcmp(again, text, size) == 0);
    slab_cbcontext_free(again, kFileTag, __LINE__);
}

void check_encode(const uint8_t *data, size_t size) {
    size_t text_len = 0;
    char *text = cbase64_encode_alloc(CBASE64_URL_NOPAD, &text_len, data, size, 0, 0);
    NY_FUZZ_CHECK(text != nullptr);
    NY_FUZZ_CHECK(cbase64_decode_size(CBASE64_URL_NOPAD, text, text_len) ==
                  static_cast<ssize_t>(size));
    std::vector<unsigned char> back(size);
    NY_FUZZ_CHECK(cbase64_decode(CBASE64_URL_NOPAD, back.data(), back.size(), text, text_len) ==
                  static_cast<ssize_t>(size));
    NY_FUZZ_CHECK(size == 0 || std::memcmp(back.data(), data, size) == 0);
    slab_cbcontext_free(text, kFileTag, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    check_decode(reinterpret_cast<const char *>(data), size);
    check_encode(data, size);
    return 0;
}
