// The two JWE content encryptions of RFC 7518, A128CBC-HS256 and A256GCM,
// behind ny_jwe_encrypt() and ny_jwe_decrypt(). Internal: the tests reach
// them through the object library.
//
// Every routine takes the 32-byte content key. The encryptions take the 16
// random IV bytes (A256GCM uses the first 12), the additional authenticated
// data string (the "protected" text, optionally "." and the "aad" text) and
// the plaintext text; on 0 they hand out a new ciphertext buffer (a block of
// the support allocator) with its length and fill the 16-byte tag. The
// decryptions take a parsed document and, on 0, hand out a new plaintext
// buffer with the plaintext's length, at least one byte longer than the
// plaintext (room for the NUL of a text); the tag is verified before any
// plaintext leaves the routine. On failure nothing is handed out and nothing
// stays allocated.
#ifndef NYRELCRYPTO_CRYPT_JWE_H
#define NYRELCRYPTO_CRYPT_JWE_H

#include <cstddef>

#include <openssl/evp.h>

#include "json_jwe.h"

constexpr size_t kJweKeyLen = 32;
constexpr size_t kJweIvLen = 16;
constexpr size_t kJweGcmIvLen = 12;
constexpr size_t kJweTagLen = 16;

// A MAC context for HMAC-SHA-256 keyed with |key_len| bytes of |key|, ready
// for EVP_MAC_update(); NULL on failure. Release with EVP_MAC_CTX_free().
EVP_MAC_CTX *hmac256_context_new(const unsigned char *key, size_t key_len);

// A128CBC-HS256 encryption. Codes:
//   -100 ciphertext buffer not allocated (also: plaintext too long)
//   -101 cipher context not created
//   -102 cipher set-up failed
//   -103 key and IV set-up failed
//   -104 encryption of the plaintext failed
//   -105 encryption of the padding failed
//   -106 final encryption step failed
//   -107 the MAC value is not 32 bytes long
//   -200 the HMAC-SHA-256 context cannot be made, or an update or the final
//        step fails
[[nodiscard]] int encrypt_aes128cbc_sha256_jwe(const unsigned char *key, const unsigned char *iv,
                                               const char *auth_data, const char *plaintext,
                                               unsigned char **out_ciphertext,
                                               size_t *out_ciphertext_len,
                                               unsigned char *out_tag);

// A128CBC-HS256 decryption. Codes:
//   -1  no object (or no key or out-pointer)
//   -2  additional authenticated data, IV, ciphertext or tag missing
//   -16 the IV is not 16 bytes long (refused before anything is computed)
//   -3  the HMAC-SHA-256 context cannot be made, or an update or the final
//       step fails
//   -4  the MAC value is not 32 bytes long, or the tag is not 16 bytes long
//   -5  the tag does not match
//   -6  plaintext buffer not allocated
//   -7  cipher context not created
//   -8  cipher set-up failed
//   -9  key and IV set-up failed
//   -10 decryption failed
//   -11 final decryption step failed (a ciphertext that is not whole blocks)
//   -12 decrypted length 0 or not a multiple of 16
//   -13 last byte (padding length) not in 1 to 16
//   -14 padding length greater than the decrypted length
//   -15 a padding byte differs from the padding length
[[nodiscard]] int decrypt_aes128cbc_sha256_jwe(const jwe_object *jwe, const unsigned char *key,
                                               unsigned char **out_plaintext,
                                               size_t *out_plaintext_len);

// A256GCM encryption with the first 12 IV bytes. Codes:
//   -100 ciphertext buffer not allocated (also: plaintext too long)
//   -101 cipher context not created
//   -102 cipher set-up failed
//   -103 setting the IV length failed
//   -104 key and IV set-up failed
//   -105 feeding the additional authenticated data failed
//   -106 encryption of the plaintext failed
//   -107 final encryption step failed
//   -108 fetching the tag failed
[[nodiscard]] int encrypt_aes256gcm_jwe(const unsigned char *key, const unsigned char *iv,
                                        const char *auth_data, const char *plaintext,
                                        unsigned char **out_ciphertext,
                                        size_t *out_ciphertext_len, unsigned char *out_tag);

// A256GCM decryption with the document's IV of any length the cipher takes.
// Codes:
//   -1  no object (or no key or out-pointer)
//   -2  additional authenticated data, IV, ciphertext or tag missing
//   -3  plaintext buffer not allocated
//   -4  cipher context not created
//   -5  cipher set-up failed
//   -6  setting the IV length failed
//   -7  key and IV set-up failed
//   -8  feeding the additional authenticated data failed
//   -9  decryption failed
//   -10 the tag is not 16 bytes long, or the cipher refused it
//   -11 final step failed: the tag does not match
[[nodiscard]] int decrypt_aes256gcm_jwe(const jwe_object *jwe, const unsigned char *key,
                                        unsigned char **out_plaintext,
                                        size_t *out_plaintext_len);

// ny_jwe_decrypt() hands the plaintext out as a text, so it refuses one that
// holds a NUL byte (after the routine has verified the tag), returning the
// selector's decryption failure and logging it under the routine's name with
// the code one past the routine's own: -17 (A128CBC-HS256), -12 (A256GCM).

#endif  // NYRELCRYPTO_CRYPT_JWE_H
