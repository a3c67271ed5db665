// A JWE content encryption into one new buffer, for the tests that look at
// a routine's ciphertext on its own (the entry point writes it into the
// document a piece at a time).
#ifndef NYRELCRYPTO_TESTS_JWE_BUFFER_H
#define NYRELCRYPTO_TESTS_JWE_BUFFER_H

#include <cstddef>
#include <cstring>

#include "crypt_jwe.h"
#include "holders.h"

namespace ny_test {

inline constexpr char kJweBufferTag[] = "jwe_buffer";

// A sink that gathers the ciphertext into one new block of the support
// allocator.
struct BufferSink {
    ny::SlabPtr<unsigned char> buffer;
    size_t len = 0;
    static bool start(void *ctx, size_t ciphertext_len) {
        auto &self = *static_cast<BufferSink *>(ctx);
        // A request for 0 bytes may be answered with NULL.
        self.buffer =
            ny::hold_slab(static_cast<unsigned char *>(slab_dmalloc(
                              ciphertext_len != 0 ? ciphertext_len : 1, kJweBufferTag, __LINE__)),
                          kJweBufferTag, __LINE__);
        return static_cast<bool>(self.buffer);
    }
    static bool put(void *ctx, const unsigned char *bytes, size_t len) {
        auto &self = *static_cast<BufferSink *>(ctx);
        std::memcpy(self.buffer.get() + self.len, bytes, len);
        self.len += len;
        return true;
    }
};

// |encrypt| of |plaintext| into a new buffer (released with
// slab_cbcontext_free()) and its length; the routine's code.
inline int encrypt_into_buffer(JweEncrypt encrypt, const unsigned char *key,
                               const unsigned char *iv, const char *auth_data,
                               const char *plaintext, unsigned char **out_ciphertext,
                               size_t *out_ciphertext_len, unsigned char *out_tag) {
    BufferSink gathered;
    CiphertextSink sink{&BufferSink::start, &BufferSink::put, &gathered};
    int rc = encrypt(key, iv, auth_data, plaintext, std::strlen(plaintext), sink, out_tag);
    if (rc != 0) return rc;
    *out_ciphertext_len = gathered.len;
    *out_ciphertext = gathered.buffer.release();
    return 0;
}

}  // namespace ny_test

#endif  // NYRELCRYPTO_TESTS_JWE_BUFFER_H
