// What the JWE benchmarks share: the cases, a table-driven base64url codec
// and the backend objects that the plain-code baselines make per call or
// once.
#ifndef NYRELCRYPTO_BENCH_JWE_H
#define NYRELCRYPTO_BENCH_JWE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>

#include "bench_openssl.h"
#include "nyrelcrypto.h"
#include "nyrelcsock.h"

namespace nybench {
namespace jwe {

constexpr char kPassword[] = "correct horse battery staple";
constexpr char kAad[] = "device 42, settings v7";
constexpr size_t kKeyLen = 32;
constexpr size_t kIvLen = 16;
constexpr size_t kGcmIvLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kBlock = 16;

struct Enc {
    int selector;
    const char *name;
    size_t iv_len;
    bool cbc() const { return selector == NY_JWE_A128CBC_HS256; }
};
constexpr Enc kCbc{NY_JWE_A128CBC_HS256, "A128CBC-HS256", kIvLen};
constexpr Enc kGcm{NY_JWE_A256GCM, "A256GCM", kGcmIvLen};

// A text of |len| printable characters (a plaintext is a NUL-terminated text).
std::string plaintext(size_t len);

// ---- base64url -------------------------------------------------------------
// A table-driven codec as careful plain code would write it: some three to
// four times faster than EVP_EncodeBlock/EVP_DecodeBlock with the alphabet
// translated (see the support library rows), so the baselines are the limit
// of hand-written code, not of OpenSSL's codec. The decoder is as strict as
// the library's reading: the alphabet, no padding, zero unused bits.

// The length of the text of |len| bytes, without padding.
inline size_t encoded_len(size_t len) { return (len * 4 + 2) / 3; }
// Writes the text of |data| at |out|; returns its length.
size_t encode(const unsigned char *data, size_t len, char *out);
// Decodes |len| characters at |text| into |out| (room for len * 3 / 4
// bytes); the byte count, or -1 for text that is not canonical base64url.
long decode(const char *text, size_t len, unsigned char *out);

// A piece of the authenticated data, which the baselines hand to the MAC or
// the cipher in parts rather than joined.
struct Piece {
    const void *data;
    size_t len;
};

// ---- Backend objects ---------------------------------------------------------
// Either made once and kept (reuse), or made anew for every document as the
// library makes them (per call).
struct Backend {
    bool reuse;
    Ossl<EVP_MD> sha256;
    Ossl<EVP_MD_CTX> md_ctx;
    Ossl<EVP_CIPHER> cbc, gcm;
    Ossl<EVP_CIPHER_CTX> cipher_ctx;
    Ossl<EVP_MAC> hmac;
    Ossl<EVP_MAC_CTX> mac_ctx;

    explicit Backend(bool reuse_objects);
    bool ready() const {
        return !reuse || (sha256 && md_ctx && cbc && gcm && cipher_ctx && mac_ctx);
    }
    // SHA-256 of the password.
    bool content_key(unsigned char *key);
    // A cipher context ready for |key| and |iv|, with padding off for CBC;
    // |fresh| holds it when it is made per call.
    EVP_CIPHER_CTX *cipher(Ossl<EVP_CIPHER_CTX> &fresh, const Enc &enc, bool encrypt,
                           const unsigned char *key, const unsigned char *iv);
    // The 16-byte A128CBC-HS256 tag over the authenticated data (|count|
    // pieces), |iv|, the ciphertext and AL.
    bool cbc_tag(const unsigned char *key, const Piece *aad, size_t count, const unsigned char *iv,
                 const unsigned char *ct, size_t ct_len, unsigned char *tag);
    // Hands the authenticated data to a GCM context.
    static bool gcm_aad(EVP_CIPHER_CTX *ctx, const Piece *aad, size_t count);
};

// The content encryption of |len| bytes at |text| under |key| and |iv| into
// |ct| (room for len + kBlock bytes) and |tag|: the ciphertext's length, or
// -1.
long encrypt_content(Backend &backend, const Enc &enc, const unsigned char *key,
                     const unsigned char *iv, const Piece *aad, size_t count,
                     const unsigned char *text, size_t len, unsigned char *ct, unsigned char *tag);
// Checks |tag| and decrypts |ct_len| bytes at |ct| into |pt| (room for
// ct_len bytes): the plaintext's length, or -1. For A128CBC-HS256 the tag is
// checked before anything is decrypted.
long decrypt_content(Backend &backend, const Enc &enc, const unsigned char *key,
                     const unsigned char *iv, const Piece *aad, size_t count,
                     const unsigned char *ct, size_t ct_len, const unsigned char *tag,
                     unsigned char *pt);

// ---- Same-work baseline (bench_jwe_plain.cpp) ---------------------------------
// Plain code doing everything the library's calls do, with the same per-call
// backend objects: the document and its header read with yajl's event
// parser, every member decoded, the texts handed out as new blocks
// (malloc'd; the caller frees them). NULL aad: no additional data.

// A new document, or NULL.
char *samework_encrypt(const Enc &enc, const char *password, const char *aad, const char *text);
// 0 with new texts in *out_aad (NULL without "aad") and *out_text, or -1.
int samework_decrypt(const Enc &enc, const char *password, const char *document, char **out_aad,
                     char **out_text);

// ---- One decryption, checked ---------------------------------------------------
// Decrypts with the library or the same-work baseline and checks the texts'
// lengths and whether an aad came back.
inline bool decrypt_with(bool library, const Enc &enc, const char *doc, size_t expected_len,
                         bool expect_aad, std::string *out = nullptr) {
    char *aad = nullptr, *pt = nullptr;
    int rc = library ? ny_jwe_decrypt(enc.selector, kPassword, doc, &aad, &pt)
                     : samework_decrypt(enc, kPassword, doc, &aad, &pt);
    bool ok = rc == 0 && pt != nullptr && std::strlen(pt) == expected_len &&
              (aad != nullptr) == expect_aad;
    if (ok && out != nullptr) *out = pt;
    if (library) {
        slab_cbcontext_free(aad, "bench_jwe", __LINE__);
        slab_cbcontext_free(pt, "bench_jwe", __LINE__);
    } else {
        std::free(aad);
        std::free(pt);
    }
    return ok;
}

}  // namespace jwe
}  // namespace nybench

#endif  // NYRELCRYPTO_BENCH_JWE_H
