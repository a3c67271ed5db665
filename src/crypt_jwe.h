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
#include <iterator>

#include <openssl/evp.h>

#include "backend_holders.h"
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
// ny_jwe_decrypt() log when a routine fails: one table of rows with their
// meanings, read with the routine (nyrelcrypto_log_codes.def).
enum JweRoutineCode : int {
#define NY_LOG_CODE(routine, code, name, meaning) name = (code),
#include "nyrelcrypto_log_codes.def"
#undef NY_LOG_CODE
};

// A128CBC-HS256 encryption.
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
[[nodiscard]] int decrypt_aes128cbc_sha256_jwe(const jwe_object *jwe, const unsigned char *key,
                                               unsigned char **out_plaintext,
                                               size_t *out_plaintext_len);

// A256GCM encryption with the first 12 IV bytes.
[[nodiscard]] int encrypt_aes256gcm_jwe(const unsigned char *key, const unsigned char *iv,
                                        const char *auth_data, const char *plaintext,
                                        size_t plaintext_len, const CiphertextSink &sink,
                                        unsigned char *out_tag);
[[nodiscard]] int encrypt_aes256gcm_jwe(const unsigned char *key, const unsigned char *iv,
                                        const char *auth_data, const char *plaintext,
                                        unsigned char **out_ciphertext, size_t *out_ciphertext_len,
                                        unsigned char *out_tag);

// A256GCM decryption with the document's IV of any length the cipher takes.
[[nodiscard]] int decrypt_aes256gcm_jwe(const jwe_object *jwe, const unsigned char *key,
                                        unsigned char **out_plaintext, size_t *out_plaintext_len);

// ny_jwe_decrypt() hands the plaintext out as a text, so it refuses one that
// holds a NUL byte (after the routine has verified the tag), returning the
// selector's decryption failure and logging it under the routine's name with
// the code one past the routine's own (the NulByte rows of its table).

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

// The installed table (nyrelcrypto_encryptions.def) is what callers and the
// tool list; the rows above are the same encryptions, in the same order, under
// the same selectors and names.
namespace jwe_public_table {
struct Row {
    int selector;
    const char *enc;
};
inline constexpr Row kRows[] = {
#define NY_JWE_ENC(selector, enc) {selector, enc},
#include "nyrelcrypto_encryptions.def"
#undef NY_JWE_ENC
};
constexpr bool same_text(const char *a, const char *b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}
constexpr bool agrees() {
    if (std::size(kRows) != std::size(kJweEncryptions)) return false;
    for (size_t i = 0; i < std::size(kRows); ++i)
        if (kRows[i].selector != kJweEncryptions[i].selector ||
            !same_text(kRows[i].enc, kJweEncryptions[i].enc))
            return false;
    return true;
}
static_assert(agrees(), "src/jwe_encryptions.def and nyrelcrypto_encryptions.def disagree");
}  // namespace jwe_public_table

// A logged code is read with its routine, so within one routine each code
// has one row; the code an entry point logs for a NUL byte is a row of the
// decryption's.
namespace jwe_log_codes {
struct Row {
    const char *routine;
    int code;
};
inline constexpr Row kRows[] = {
#define NY_LOG_CODE(routine, code, name, meaning) {#routine, code},
#include "nyrelcrypto_log_codes.def"
#undef NY_LOG_CODE
};
constexpr bool same_text(const char *a, const char *b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}
constexpr bool each_code_once() {
    for (const Row &a : kRows)
        for (const Row *b = &a + 1; b != std::end(kRows); ++b)
            if (a.code == b->code && same_text(a.routine, b->routine)) return false;
    return true;
}
constexpr bool nul_codes_listed() {
    for (const JweEncryption &e : kJweEncryptions) {
        bool listed = false;
        for (const Row &r : kRows)
            listed |= r.code == e.nul_code && same_text(r.routine, e.decrypt_name);
        if (!listed) return false;
    }
    return true;
}
static_assert(each_code_once(), "a routine logs one code for two failures");
static_assert(nul_codes_listed(), "a NUL-byte code that is not a row of its decryption");
}  // namespace jwe_log_codes

// The encryption that |selector| names, or null.
const JweEncryption *find_jwe_encryption(int selector);

#endif  // NYRELCRYPTO_CRYPT_JWE_H
