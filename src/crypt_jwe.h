// The JWE content encryptions of RFC 7518 that jwe_encryptions.def lists
// (A128CBC-HS256, A256GCM), one routine per cipher family, behind
// ny_jwe_encrypt() and ny_jwe_decrypt(). Internal: the tests reach them
// through the object library.
//
// Every routine takes the 32-byte content key, of which it uses what its
// cipher needs. The encryptions take the 16 random IV bytes (AES-GCM uses
// the first 12), the additional authenticated data string (the "protected"
// text, optionally "." and the "aad" text) and the plaintext; on 0 they
// have handed the ciphertext to a sink and filled the 16-byte tag. The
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

// The codes of the routines below, which ny_jwe_encrypt() and
// ny_jwe_decrypt() log when a routine fails: one table of rows with their
// meanings, read with the routine (nyrelcrypto_log_codes.def).
enum JweRoutineCode : int {
#define NY_LOG_CODE(routine, code, name, meaning) name = (code),
#include "nyrelcrypto_log_codes.def"
#undef NY_LOG_CODE
};

// The form of the encryptions that ny_jwe_encrypt() runs: the
// |plaintext_len| bytes of |plaintext| are encrypted a piece at a time into
// |sink|.
using JweEncrypt = int (*)(const unsigned char *key, const unsigned char *iv, const char *auth_data,
                           const char *plaintext, size_t plaintext_len, const CiphertextSink &sink,
                           unsigned char *out_tag);
using JweDecrypt = int (*)(const jwe_object *jwe, const unsigned char *key,
                           unsigned char **out_plaintext, size_t *out_plaintext_len);

// The two families of content encryption. Each runs the |cipher| of its
// row (jwe_encryptions.def) and returns the codes of its first member's
// routines (the rows of encrypt_aes128cbc_sha256_jwe and
// decrypt_aes128cbc_sha256_jwe, of encrypt_aes256gcm_jwe and
// decrypt_aes256gcm_jwe), which every member's routines share.
//
// AES-CBC with HMAC-SHA-256 (RFC 7518, 5.2): the first half of the key is
// the MAC key, the second the cipher's; the tag is the first 16 bytes of
// the MAC. The decryption reads exactly 16 IV bytes.
struct CbcHmac {
    static constexpr size_t kIvLen = kJweIvLen;
    static constexpr int kNulCode = kCbcDecryptNulByte;
    static constexpr const char *kEncryptCodes = "encrypt_aes128cbc_sha256_jwe";
    static constexpr const char *kDecryptCodes = "decrypt_aes128cbc_sha256_jwe";
    [[nodiscard]] static int encrypt(const EVP_CIPHER *cipher, const unsigned char *key,
                                     const unsigned char *iv, const char *auth_data,
                                     const char *plaintext, size_t plaintext_len,
                                     const CiphertextSink &sink, unsigned char *out_tag);
    [[nodiscard]] static int decrypt(const EVP_CIPHER *cipher, const jwe_object *jwe,
                                     const unsigned char *key, unsigned char **out_plaintext,
                                     size_t *out_plaintext_len);
};

// AES-GCM: the cipher's key is the first bytes of the key; the encryption
// uses the first 12 IV bytes, the decryption the document's IV of any
// length the cipher takes.
struct GcmFamily {
    static constexpr size_t kIvLen = kJweGcmIvLen;
    static constexpr int kNulCode = kGcmDecryptNulByte;
    static constexpr const char *kEncryptCodes = "encrypt_aes256gcm_jwe";
    static constexpr const char *kDecryptCodes = "decrypt_aes256gcm_jwe";
    [[nodiscard]] static int encrypt(const EVP_CIPHER *cipher, const unsigned char *key,
                                     const unsigned char *iv, const char *auth_data,
                                     const char *plaintext, size_t plaintext_len,
                                     const CiphertextSink &sink, unsigned char *out_tag);
    [[nodiscard]] static int decrypt(const EVP_CIPHER *cipher, const jwe_object *jwe,
                                     const unsigned char *key, unsigned char **out_plaintext,
                                     size_t *out_plaintext_len);
};

// Each encryption's two routines under the names its log lines give them,
// encrypt_<name>_jwe and decrypt_<name>_jwe: its family with its cipher.
#define NY_JWE_ENCRYPTION(selector, enc, family, cipher, name, decrypt_failure)               \
    [[nodiscard]] int encrypt_##name##_jwe(const unsigned char *key, const unsigned char *iv, \
                                           const char *auth_data, const char *plaintext,      \
                                           size_t plaintext_len, const CiphertextSink &sink,  \
                                           unsigned char *out_tag);                           \
    [[nodiscard]] int decrypt_##name##_jwe(const jwe_object *jwe, const unsigned char *key,   \
                                           unsigned char **out_plaintext,                     \
                                           size_t *out_plaintext_len);
#include "jwe_encryptions.def"
#undef NY_JWE_ENCRYPTION

// ny_jwe_decrypt() hands the plaintext out as a text, so it refuses one that
// holds a NUL byte (after the routine has verified the tag), returning the
// selector's decryption failure and logging it under the routine's name with
// the code one past the routine's own (the NulByte rows of its table).

// One content encryption as the entry points run it (jwe_encryptions.def
// says what each field is).
struct JweEncryption {
    int selector;
    const char *enc;
    size_t iv_len;
    JweEncrypt encrypt;
    JweDecrypt decrypt;
    const char *encrypt_name;
    const char *decrypt_name;
    int decrypt_failure;
    int nul_code;
    const char *encrypt_codes;  // the routines whose codes these share
    const char *decrypt_codes;
};

// Every content encryption, in the order of jwe_encryptions.def.
inline constexpr JweEncryption kJweEncryptions[] = {
#define NY_JWE_ENCRYPTION(selector, enc, family, cipher, name, decrypt_failure) \
    {selector,                                                                  \
     enc,                                                                       \
     family::kIvLen,                                                            \
     encrypt_##name##_jwe,                                                      \
     decrypt_##name##_jwe,                                                      \
     "encrypt_" #name "_jwe",                                                   \
     "decrypt_" #name "_jwe",                                                   \
     decrypt_failure,                                                           \
     family::kNulCode,                                                          \
     family::kEncryptCodes,                                                     \
     family::kDecryptCodes},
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
// Every member of a family logs the codes of its first member: the same
// numbers under its own routines' names.
constexpr size_t count_codes(const char *routine) {
    size_t n = 0;
    for (const Row &r : kRows) n += same_text(r.routine, routine);
    return n;
}
constexpr bool has_code(const char *routine, int code) {
    for (const Row &r : kRows)
        if (r.code == code && same_text(r.routine, routine)) return true;
    return false;
}
constexpr bool same_codes(const char *routine, const char *model) {
    if (count_codes(routine) != count_codes(model)) return false;
    for (const Row &r : kRows)
        if (same_text(r.routine, model) && !has_code(routine, r.code)) return false;
    return true;
}
constexpr bool families_share_codes() {
    for (const JweEncryption &e : kJweEncryptions)
        if (!same_codes(e.encrypt_name, e.encrypt_codes) ||
            !same_codes(e.decrypt_name, e.decrypt_codes))
            return false;
    return true;
}
static_assert(each_code_once(), "a routine logs one code for two failures");
static_assert(families_share_codes(), "an encryption whose code rows are not its family's");
static_assert(nul_codes_listed(), "a NUL-byte code that is not a row of its decryption");
}  // namespace jwe_log_codes

// The encryption that |selector| names, or null.
const JweEncryption *find_jwe_encryption(int selector);

#endif  // NYRELCRYPTO_CRYPT_JWE_H
