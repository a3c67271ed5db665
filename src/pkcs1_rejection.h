// PKCS#1 v1.5 decryption with implicit rejection, for backends that lack it.
//
// A ciphertext whose padding is bad decrypts to a synthetic message instead
// of failing, so that whoever sees which decryptions fail learns nothing
// about the plaintext (no Bleichenbacher oracle). The message is derived from
// the private key and the ciphertext as OpenSSL derives it from 3.2 on, so
// that a key gives the same bytes for the same ciphertext on every backend:
//
//   kdk       = HMAC-SHA-256(SHA-256(d as k bytes), ciphertext as k bytes)
//   PRF(l, n) = the first n bits of HMAC-SHA-256(kdk, i || l || n) for the
//               16-bit counters i = 0, 1, ... (i and n big-endian)
//   synthetic = PRF("message", 8k); its length the last of the 128 16-bit
//               words of PRF("length", 2048), masked to the bit length of
//               k - 10, that is below k - 10 (0 when none is)
//
// with k the modulus size in bytes. The check of the padding and the choice
// between the real and the synthetic message run in constant time.
#ifndef NYRELCRYPTO_PKCS1_REJECTION_H
#define NYRELCRYPTO_PKCS1_REJECTION_H

#include <cstddef>

#include <openssl/evp.h>

constexpr size_t kRejectionKeyLen = 32;

// Whether the backend, for the decryption context |ctx|, rejects bad
// PKCS#1 v1.5 paddings implicitly itself (OpenSSL 3.2 on).
[[nodiscard]] bool backend_rejects_implicitly(EVP_PKEY_CTX *ctx);

// Asks the backend's context |ctx| for implicit rejection; false when it
// refuses.
[[nodiscard]] bool ask_backend_implicit_rejection(EVP_PKEY_CTX *ctx);

// The key-derivation key for the ciphertext |in| (|in_len| bytes, at most
// |num|) under the RSA private key |key| whose modulus has |num| bytes.
[[nodiscard]] bool derive_rejection_key(EVP_PKEY *key, const unsigned char *in, size_t in_len,
                                        size_t num, unsigned char kdk[kRejectionKeyLen]);

// The message of the raw decrypted block |em| (|num| bytes), its type-2
// padding removed, or the synthetic message of |kdk| when the padding is
// bad, written to |out| (room for |num| bytes). Returns its length, or -1
// when |num| is outside 11 to 8191 or the backend fails (never for a bad
// padding).
[[nodiscard]] int unpad_pkcs1_implicit(const unsigned char *em, size_t num,
                                       const unsigned char kdk[kRejectionKeyLen],
                                       unsigned char *out);

#endif  // NYRELCRYPTO_PKCS1_REJECTION_H
