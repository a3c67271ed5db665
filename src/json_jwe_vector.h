// The 16-byte steps of the JWE parser's two checks that read whole texts:
// the base64url check of a member as it is copied, and the strict-JSON
// check's search for the bytes it looks at. Only x86 with SSE2 has them;
// on every other target (the device's MIPS among them) both functions do
// nothing and the checks' table paths in json_jwe.cpp, which are the
// reference, read every byte. NY_NO_VECTOR_CHECKS leaves them out on x86
// too, so that the byte-by-byte path that the device runs is fuzzed and
// replayed natively (fuzz/*_bytewise.cpp).
#ifndef NYRELCRYPTO_JSON_JWE_VECTOR_H
#define NYRELCRYPTO_JSON_JWE_VECTOR_H

#include <cstddef>

#if defined(__SSE2__) && !defined(NY_NO_VECTOR_CHECKS)
#define NY_VECTOR_CHECKS 1
#endif

namespace ny {

#ifdef NY_VECTOR_CHECKS
// Copies the leading |len| / 16 * 16 bytes of |in| to |out| and returns
// their count; sets |*outside| when one of them lies outside the base64url
// alphabet (and leaves it as it was otherwise).
size_t vector_copy_base64url(const unsigned char *in, size_t len, unsigned char *out,
                             bool *outside);
// The count of leading bytes of |len| at |p|, a multiple of 16, that hold
// no byte the strict-JSON check looks at (vertical tab, form feed,
// backslash, a byte of 0x80 or more).
size_t vector_skip_plain_json(const unsigned char *p, size_t len);
#else
inline size_t vector_copy_base64url(const unsigned char *, size_t, unsigned char *, bool *) {
    return 0;
}
inline size_t vector_skip_plain_json(const unsigned char *, size_t) { return 0; }
#endif

}  // namespace ny

#endif  // NYRELCRYPTO_JSON_JWE_VECTOR_H
