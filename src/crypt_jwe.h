// The two JWE content encryptions of RFC 7518, A128CBC-HS256 and A256GCM,
// behind ny_jwe_encrypt() and ny_jwe_decrypt(). Internal: the tests reach
// them through the object library.
//
// Every routine takes the 32-byte content key. The encryptions take the 16
// random IV bytes (A256GCM uses the first 12), the additional authenticated
// data string (the "protected" text, optionally "." and the "aad" text) and
// the plaintext text; on 0 they have handed the ciphertext to a sink (or
// out a new ciphertext buffer, a block of the support allocator, with its
// length) and filled the 16-byte tag. The
// decryptions take a parsed document and, on 0, hand out a new plaintext
// buffer with the plaintext's length, at least one byte longer than the
// plaintext (room for the NUL of a text); the tag is verified before any
// plaintext leaves the routine. On failure nothing is handed out and nothing
// stays allocated.
#ifndef NYRELCRYPTO_CRYPT_JWE_H
#define NYRELCRYPTO_CRYPT_JWE_H

#include <cstddef>

#include <openssl/evp.h>

#include "holders.h"
#include "json_jwe.h"
#include "result_codes.h"

constexpr size_t kJweKeyLen = 32;
constexpr size_t kJweIvLen = 16;
constexpr size_t kJweGcmIvLen = 12;
constexpr size_t kJweTagLen = 16;

// Where an encryption hands its ciphertext: first its whole length
// (|start|, once, before any byte), then the bytes a piece at a time in
// their order (|put|). Either returns false to stop the encryption, which
// then fails with its Buffer code (start) or its Body code (put).
struct CiphertextSink {
    bool (*start)(void *ctx, size_t ciphertext_len);
    bool (*put)(void *ctx, const unsigned char *bytes, size_t len);
    void *ctx;
};

// A MAC context for HMAC-SHA-256 keyed with |key_len| bytes of |key|, ready
// for EVP_MAC_update(); null on failure.
ny::Ptr<EVP_MAC_CTX> hmac256_context_new(const unsigned char *key, size_t key_len);

// The codes of the routines below, which ny_jwe_encrypt() and
// ny_jwe_decrypt() log when a routine fails.

// A128CBC-HS256 encryption.
enum CbcEncryptCode : int {
    kCbcEncryptBuffer = -100,   // ciphertext buffer not allocated (also: plaintext too long)
    kCbcEncryptContext = -101,  // cipher context not created
    kCbcEncryptCipher = -102,   // cipher set-up failed
    kCbcEncryptKey = -103,      // key and IV set-up failed
    kCbcEncryptBody = -104,     // encryption of the plaintext failed
    kCbcEncryptPadding = -105,  // encryption of the padding failed
    kCbcEncryptFinal = -106,    // final encryption step failed
    kCbcEncryptMacLen = -107,   // the MAC value is not 32 bytes long
    // the HMAC-SHA-256 context cannot be made, or an update or the final step fails
    kCbcEncryptMac = -200,
};
// The |plaintext_len| bytes of |plaintext| are encrypted a piece at a time
// into |sink|.
[[nodiscard]] int encrypt_aes128cbc_sha256_jwe(const unsigned char *key, const unsigned char *iv,
                                               const char *auth_data, const char *plaintext,
                                               size_t plaintext_len, const CiphertextSink &sink,
                                               unsigned char *out_tag);
// The same into a new buffer.
[[nodiscard]] int encrypt_aes128cbc_sha256_jwe(const unsigned char *key, const unsigned char *iv,
                                               const char *auth_data, const char *plaintext,
                                               unsigned char **out_ciphertext,
                                               size_t *out_ciphertext_len, unsigned char *out_tag);

// A128CBC-HS256 decryption.
enum CbcDecryptCode : int {
    kCbcDecryptArgument = -1,  // no object (or no key or out-pointer)
    kCbcDecryptParts = -2,     // additional authenticated data, IV, ciphertext or tag missing
    // the HMAC-SHA-256 context cannot be made, or an update or the final step fails
    kCbcDecryptMac = -3,
    kCbcDecryptLengths = -4,   // the MAC value is not 32 bytes long, or the tag not 16
    kCbcDecryptTag = -5,       // the tag does not match
    kCbcDecryptBuffer = -6,    // plaintext buffer not allocated
    kCbcDecryptContext = -7,   // cipher context not created
    kCbcDecryptCipher = -8,    // cipher set-up failed
    kCbcDecryptKey = -9,       // key and IV set-up failed
    kCbcDecryptBody = -10,     // decryption failed
    kCbcDecryptFinal = -11,    // final decryption step failed (a ciphertext not whole blocks)
    kCbcDecryptLength = -12,   // decrypted length 0 or not a multiple of 16
    kCbcDecryptPadByte = -13,  // last byte (padding length) not in 1 to 16
    kCbcDecryptPadLen = -14,   // padding length greater than the decrypted length
    kCbcDecryptPadding = -15,  // a padding byte differs from the padding length
    kCbcDecryptIvLen = -16,    // the IV is not 16 bytes long (refused before anything is computed)
    kCbcDecryptNulByte = -17,  // logged by ny_jwe_decrypt(): the plaintext holds a NUL byte
};
[[nodiscard]] int decrypt_aes128cbc_sha256_jwe(const jwe_object *jwe, const unsigned char *key,
                                               unsigned char **out_plaintext,
                                               size_t *out_plaintext_len);

// A256GCM encryption with the first 12 IV bytes.
enum GcmEncryptCode : int {
    kGcmEncryptBuffer = -100,   // ciphertext buffer not allocated (also: plaintext too long)
    kGcmEncryptContext = -101,  // cipher context not created
    kGcmEncryptCipher = -102,   // cipher set-up failed
    kGcmEncryptIvLen = -103,    // setting the IV length failed
    kGcmEncryptKey = -104,      // key and IV set-up failed
    kGcmEncryptAad = -105,      // feeding the additional authenticated data failed
    kGcmEncryptBody = -106,     // encryption of the plaintext failed
    kGcmEncryptFinal = -107,    // final encryption step failed
    kGcmEncryptTag = -108,      // fetching the tag failed
};
[[nodiscard]] int encrypt_aes256gcm_jwe(const unsigned char *key, const unsigned char *iv,
                                        const char *auth_data, const char *plaintext,
                                        size_t plaintext_len, const CiphertextSink &sink,
                                        unsigned char *out_tag);
[[nodiscard]] int encrypt_aes256gcm_jwe(const unsigned char *key, const unsigned char *iv,
                                        const char *auth_data, const char *plaintext,
                                        unsigned char **out_ciphertext, size_t *out_ciphertext_len,
                                        unsigned char *out_tag);

// A256GCM decryption with the document's IV of any length the cipher takes.
enum GcmDecryptCode : int {
    kGcmDecryptArgument = -1,  // no object (or no key or out-pointer)
    kGcmDecryptParts = -2,     // additional authenticated data, IV, ciphertext or tag missing
    kGcmDecryptBuffer = -3,    // plaintext buffer not allocated
    kGcmDecryptContext = -4,   // cipher context not created
    kGcmDecryptCipher = -5,    // cipher set-up failed
    kGcmDecryptIvLen = -6,     // setting the IV length failed
    kGcmDecryptKey = -7,       // key and IV set-up failed
    kGcmDecryptAad = -8,       // feeding the additional authenticated data failed
    kGcmDecryptBody = -9,      // decryption failed
    kGcmDecryptTagLen = -10,   // the tag is not 16 bytes long, or the cipher refused it
    kGcmDecryptTag = -11,      // final step failed: the tag does not match
    kGcmDecryptNulByte = -12,  // logged by ny_jwe_decrypt(): the plaintext holds a NUL byte
};
[[nodiscard]] int decrypt_aes256gcm_jwe(const jwe_object *jwe, const unsigned char *key,
                                        unsigned char **out_plaintext, size_t *out_plaintext_len);

// ny_jwe_decrypt() hands the plaintext out as a text, so it refuses one that
// holds a NUL byte (after the routine has verified the tag), returning the
// selector's decryption failure and logging it under the routine's name with
// the code one past the routine's own (the NulByte codes above).

// The form of the encryptions that ny_jwe_encrypt() runs: into a sink.
using JweEncrypt = int (*)(const unsigned char *key, const unsigned char *iv, const char *auth_data,
                           const char *plaintext, size_t plaintext_len, const CiphertextSink &sink,
                           unsigned char *out_tag);
using JweDecrypt = int (*)(const jwe_object *jwe, const unsigned char *key,
                           unsigned char **out_plaintext, size_t *out_plaintext_len);

// One content encryption as the entry points run it (jwe_encryptions.def
// says what each field is).
struct JweEncryption {
    int selector;
    const char *enc;
    size_t iv_len;
    JweEncrypt encrypt;
    JweDecrypt decrypt;
    const char *decrypt_name;
    int decrypt_failure;
    int nul_code;
};

// Every content encryption, in the order of jwe_encryptions.def.
inline constexpr JweEncryption kJweEncryptions[] = {
#define NY_JWE_ENCRYPTION(selector, enc, iv_len, encrypt, decrypt, decrypt_failure, nul_code) \
    {selector, enc, iv_len, encrypt, decrypt, #decrypt, decrypt_failure, nul_code},
#include "jwe_encryptions.def"
#undef NY_JWE_ENCRYPTION
};

// The encryption that |selector| names, or null.
const JweEncryption *find_jwe_encryption(int selector);

#endif  // NYRELCRYPTO_CRYPT_JWE_H
