// Helpers for the OpenSSL baselines: one owner per backend object, a
// PBKDF2 whose algorithm and context are made once, and hex coding.
#ifndef NYRELCRYPTO_BENCH_OPENSSL_H
#define NYRELCRYPTO_BENCH_OPENSSL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

namespace nybench {

template <typename T>
struct OsslFree;

#define NYBENCH_FREE(type, release)                    \
    template <>                                        \
    struct OsslFree<type> {                            \
        void operator()(type *p) const { release(p); } \
    };
NYBENCH_FREE(EVP_MD, EVP_MD_free)
NYBENCH_FREE(EVP_MD_CTX, EVP_MD_CTX_free)
NYBENCH_FREE(EVP_CIPHER, EVP_CIPHER_free)
NYBENCH_FREE(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
NYBENCH_FREE(EVP_MAC, EVP_MAC_free)
NYBENCH_FREE(EVP_MAC_CTX, EVP_MAC_CTX_free)
NYBENCH_FREE(EVP_KDF, EVP_KDF_free)
NYBENCH_FREE(EVP_KDF_CTX, EVP_KDF_CTX_free)
NYBENCH_FREE(EVP_PKEY, EVP_PKEY_free)
NYBENCH_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
NYBENCH_FREE(BIGNUM, BN_free)
NYBENCH_FREE(BIO, BIO_free)
NYBENCH_FREE(X509, X509_free)
NYBENCH_FREE(X509_REQ, X509_REQ_free)
NYBENCH_FREE(X509_NAME, X509_NAME_free)
NYBENCH_FREE(X509_EXTENSION, X509_EXTENSION_free)
NYBENCH_FREE(ASN1_INTEGER, ASN1_INTEGER_free)
NYBENCH_FREE(FILE, std::fclose)
#undef NYBENCH_FREE

template <typename T>
using Ossl = std::unique_ptr<T, OsslFree<T>>;

// PBKDF2-HMAC-SHA-256 with the KDF fetched and its context made once, the
// digest set once; each call hands in only password, salt and count.
class Pbkdf2Reuse {
  public:
    Pbkdf2Reuse() {
        if (!ctx_) return;
        char digest[] = "SHA256";
        int pkcs5 = 1;  // as PKCS5_PBKDF2_HMAC: no lower-bound checks
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
                               OSSL_PARAM_construct_end()};
        ready_ = EVP_KDF_CTX_set_params(ctx_.get(), params) == 1;
    }
    bool ready() const { return ready_; }
    bool derive(const void *password, size_t password_len, const void *salt, size_t salt_len,
                uint64_t iterations, unsigned char *out, size_t out_len) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<void *>(password),
                                              password_len),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<void *>(salt),
                                              salt_len),
            OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
            OSSL_PARAM_construct_end()};
        return EVP_KDF_derive(ctx_.get(), out, out_len, params) == 1;
    }

  private:
    Ossl<EVP_KDF> kdf_{EVP_KDF_fetch(nullptr, "PBKDF2", nullptr)};
    Ossl<EVP_KDF_CTX> ctx_{kdf_ ? EVP_KDF_CTX_new(kdf_.get()) : nullptr};
    bool ready_ = false;
};

// PBKDF2-HMAC-SHA-256 as one call of the backend's convenience function,
// which fetches its KDF and makes its context on every call.
inline bool pbkdf2_percall(const void *password, size_t password_len, const void *salt,
                           size_t salt_len, int iterations, unsigned char *out, size_t out_len) {
    return PKCS5_PBKDF2_HMAC(static_cast<const char *>(password), static_cast<int>(password_len),
                             static_cast<const unsigned char *>(salt), static_cast<int>(salt_len),
                             iterations, EVP_sha256(), static_cast<int>(out_len), out) == 1;
}

// Lowercase hex of |len| bytes and a NUL into |out| (2 * len + 1 bytes).
inline void hex_encode(const unsigned char *bytes, size_t len, char *out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    out[2 * len] = '\0';
}

// Decodes exactly 2 * |len| hex digits of either case; false on anything else.
inline bool hex_decode(const char *text, size_t len, unsigned char *out) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < len; ++i) {
        int high = value(text[2 * i]);
        int low = high < 0 ? -1 : value(text[2 * i + 1]);
        if (low < 0) return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

inline std::string hex_text(const unsigned char *bytes, size_t len) {
    std::string text(2 * len + 1, '\0');
    hex_encode(bytes, len, text.data());
    text.resize(2 * len);
    return text;
}

}  // namespace nybench

#endif  // NYRELCRYPTO_BENCH_OPENSSL_H
