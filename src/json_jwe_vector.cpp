// The 16-byte steps of the JWE parser's checks on x86 with SSE2 (see
// json_jwe_vector.h), written with GCC's vectors.
#include "json_jwe_vector.h"

#ifdef NY_VECTOR_CHECKS

#include <cstdint>
#include <cstring>

namespace ny {
namespace {

using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Lanes16 = signed char __attribute__((vector_size(16)));  // a comparison's result

Bytes16 load16(const unsigned char *p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether any lane of a comparison's result is set.
bool any_lane(Lanes16 v) {
    uint64_t halves[2];
    std::memcpy(halves, &v, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The lanes of |v| that hold a byte outside the base64url alphabet.
Lanes16 outside_base64url(Bytes16 v) {
    Bytes16 lower = v | 0x20;  // folds A-Z onto a-z, and nothing else onto a-z
    return ~((static_cast<Bytes16>(lower - 'a') < 26) | (static_cast<Bytes16>(v - '0') < 10) |
             (v == '-') | (v == '_'));
}

}  // namespace

size_t vector_copy_base64url(const unsigned char *in, size_t len, unsigned char *out,
                             bool *outside) {
    Lanes16 found{};
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        Bytes16 v = load16(in + i);
        found |= outside_base64url(v);
        std::memcpy(out + i, &v, sizeof v);
    }
    if (any_lane(found)) *outside = true;
    return i;
}

size_t vector_skip_plain_json(const unsigned char *p, size_t len) {
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        Bytes16 v = load16(p + i);
        if (any_lane((v >= 0x80) | (v == '\v') | (v == '\f') | (v == '\\'))) break;
    }
    return i;
}

}  // namespace ny

#endif  // NY_VECTOR_CHECKS
