// RSA signature verification over digests, encryption with a certificate's
// public key and decryption with a PEM private key.
#include <climits>
#include <cstdio>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "backend_holders.h"
#include "crypt_private_key.h"
#include "holders.h"
#include "nyrelcrypto.h"
#include "pkcs1_rejection.h"
#include "result_codes.h"
#include "x509_holders.h"

namespace {

constexpr char kFileTag[] = "crypt_buffer";

// A read-only memory stream over the NUL-terminated |text|.
BIO *open_text(const char *text) { return BIO_new_mem_buf(text, -1); }

// The private key at the start of |text| when it is an unencrypted RSA key,
// else null, with the error queue as it was. A decoder for RSA keys alone
// costs a third of the general PEM reader, which builds decoders for every
// key type on each call. The passphrase callback without a passphrase
// refuses, so an encrypted text fails to load instead of the backend asking
// on a terminal.
ny::Ptr<EVP_PKEY> read_rsa_private_key(const char *text) {
    ny::Ptr<BIO> bio(open_text(text));
    if (!bio) return nullptr;
    ERR_set_mark();
    EVP_PKEY *decoded = nullptr;
    ny::Ptr<OSSL_DECODER_CTX> decoder(OSSL_DECODER_CTX_new_for_pkey(
        &decoded, "PEM", nullptr, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
    bool read = decoder &&
                OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), key_passphrase_callback,
                                                     nullptr) == 1 &&
                OSSL_DECODER_from_bio(decoder.get(), bio.get()) == 1;
    ny::Ptr<EVP_PKEY> key(decoded);
    if (!read) {
        ERR_pop_to_mark();
        return nullptr;
    }
    ERR_clear_last_mark();
    return key;
}

// The private key of |text| as PEM_read_bio_PrivateKey() reads it from
// |bio|. An unencrypted RSA key first in the text takes the short way; any
// other text is read by the general reader from its start, so the same
// texts are accepted and give the same key.
ny::Ptr<EVP_PKEY> read_private_key(const char *text, BIO *bio) {
    ny::Ptr<EVP_PKEY> key = read_rsa_private_key(text);
    if (key) return key;
    return ny::Ptr<EVP_PKEY>(
        PEM_read_bio_PrivateKey(bio, nullptr, key_passphrase_callback, nullptr));
}

// The two paddings of the interface, PKCS#1 v1.5 and OAEP. Every other mode
// is refused before the key is touched: without padding, a decryption is the
// raw private-key operation on bytes the caller chose, that is a signature
// on anything.
bool is_supported_padding(int padding) {
    return padding == RSA_PKCS1_PADDING || padding == RSA_PKCS1_OAEP_PADDING;
}

// The RSA operations count bytes in int, though the EVP calls take size_t:
// a longer length would be cut to its low bits and the rest ignored.
bool fits_int(size_t len) { return len <= static_cast<size_t>(INT_MAX); }

// PKCS#1 v1.5 decryption on a backend without implicit rejection: the raw
// private-key operation, then the padding removed in constant time, a bad
// one giving the synthetic message of the key and the ciphertext, as the
// newer backends give it. |ctx| is initialised for decryption with |key|.
int decrypt_pkcs1_implicit(EVP_PKEY *key, EVP_PKEY_CTX *ctx, const unsigned char *in, size_t in_len,
                           unsigned char **out, size_t *out_len) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0) return NY_RSA_DECRYPT_FAILED;
    size_t num = 0;
    if (EVP_PKEY_decrypt(ctx, nullptr, &num, in, in_len) <= 0) return NY_RSA_DECRYPT_FAILED;
    // The block holds the padded plaintext: wiped on release, as the result.
    auto block = ny::hold_secret_slab(static_cast<unsigned char *>(slab_dmalloc(num, NY_TAGS)), num,
                                      NY_TAGS);
    if (!block) return NY_RSA_DECRYPT_FAILED;
    size_t block_len = num;
    // A ciphertext longer than the modulus, or not below it, fails here, as
    // it does in the backend: its size and value are public.
    if (EVP_PKEY_decrypt(ctx, block.get(), &block_len, in, in_len) <= 0 || block_len != num)
        return NY_RSA_DECRYPT_FAILED;
    ny::SecretBytes<kRejectionKeyLen> kdk;
    if (!derive_rejection_key(key, in, in_len, num, kdk.data())) return NY_RSA_DECRYPT_FAILED;
    auto buffer = ny::hold_secret_slab(static_cast<unsigned char *>(slab_dmalloc(num, NY_TAGS)),
                                       num, NY_TAGS);
    if (!buffer) return NY_RSA_DECRYPT_FAILED;
    int len = unpad_pkcs1_implicit(block.get(), num, kdk.data(), buffer.get());
    if (len < 0) return NY_RSA_DECRYPT_FAILED;
    *out = buffer.release();
    *out_len = static_cast<size_t>(len);
    return 0;
}

}  // namespace

extern "C" {

NY_EXPORT int ny_check_signature(const EVP_MD *md, const unsigned char *digest, int digest_len,
                                 const unsigned char *signature, size_t signature_len,
                                 EVP_PKEY *key) {
    if (md == nullptr || digest == nullptr || signature == nullptr || key == nullptr ||
        !fits_int(signature_len))
        return 0;
    int md_size = EVP_MD_get_size(md);
    if (md_size <= 0 || digest_len != md_size) return 0;
    ny::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) return 0;
    // No padding is set: RSA keys verify with PKCS#1 v1.5, the signer's.
    if (EVP_PKEY_verify_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0)
        return 0;
    return EVP_PKEY_verify(ctx.get(), signature, signature_len, digest,
                           static_cast<size_t>(md_size)) == 1
               ? 1
               : 0;
}

NY_EXPORT int ny_rsa_encrypt_with_cert(const char *cert_pem, int padding, const unsigned char *in,
                                       size_t in_len, unsigned char **out, size_t *out_len) {
    if (cert_pem == nullptr || in == nullptr || out == nullptr || out_len == nullptr ||
        in_len == 0 || !fits_int(in_len))
        return NY_RSA_ENCRYPT_INPUT;
    if (!is_supported_padding(padding)) return NY_RSA_ENCRYPT_FAILED;
    ny::Ptr<BIO> bio(open_text(cert_pem));
    if (!bio) return NY_RSA_ENCRYPT_FAILED;
    ny::Ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, key_passphrase_callback, nullptr));
    if (!cert) return NY_RSA_ENCRYPT_INPUT;
    ny::Ptr<EVP_PKEY> key(X509_get_pubkey(cert.get()));
    if (!key) return NY_RSA_ENCRYPT_INPUT;

    ny::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        return NY_RSA_ENCRYPT_FAILED;
    size_t size = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, in_len) <= 0) return NY_RSA_ENCRYPT_FAILED;
    auto buffer = NY_HOLD(static_cast<unsigned char *>(slab_dmalloc(size, NY_TAGS)));
    if (!buffer) return NY_RSA_ENCRYPT_FAILED;
    if (EVP_PKEY_encrypt(ctx.get(), buffer.get(), &size, in, in_len) <= 0)
        return NY_RSA_ENCRYPT_FAILED;
    *out = buffer.release();
    *out_len = size;
    return 0;
}

NY_EXPORT int ny_rsa_decrypt(const char *key_pem, int padding, const unsigned char *in,
                             size_t in_len, unsigned char **out, size_t *out_len) {
    if (key_pem == nullptr || in == nullptr || out == nullptr || out_len == nullptr ||
        in_len == 0 || !fits_int(in_len))
        return NY_RSA_DECRYPT_INPUT;
    if (!is_supported_padding(padding)) return NY_RSA_DECRYPT_FAILED;
    ny::Ptr<BIO> bio(open_text(key_pem));
    if (!bio) return NY_RSA_DECRYPT_FAILED;
    ny::Ptr<EVP_PKEY> key = read_private_key(key_pem, bio.get());
    if (!key) return NY_RSA_DECRYPT_INPUT;

    ny::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        return NY_RSA_DECRYPT_FAILED;
    // PKCS#1 v1.5 rejects a bad padding implicitly: it decrypts to a
    // pseudo-random message instead of failing, so the result is no padding
    // oracle. The backend's own where it has it (OpenSSL 3.2 on), the same
    // algorithm here where it does not.
    if (padding == RSA_PKCS1_PADDING) {
        if (!backend_rejects_implicitly(ctx.get()))
            return decrypt_pkcs1_implicit(key.get(), ctx.get(), in, in_len, out, out_len);
        if (!ask_backend_implicit_rejection(ctx.get())) return NY_RSA_DECRYPT_FAILED;
    }
    size_t size = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, in_len) <= 0) return NY_RSA_DECRYPT_FAILED;
    // Wiped on release: it may hold plaintext when the decryption fails late.
    auto buffer = ny::hold_secret_slab(static_cast<unsigned char *>(slab_dmalloc(size, NY_TAGS)),
                                       size, NY_TAGS);
    if (!buffer) return NY_RSA_DECRYPT_FAILED;
    if (EVP_PKEY_decrypt(ctx.get(), buffer.get(), &size, in, in_len) <= 0)
        return NY_RSA_DECRYPT_FAILED;
    *out = buffer.release();
    *out_len = size;
    return 0;
}

NY_EXPORT void ny_secret_free(void *block, size_t size) {
    if (block == nullptr) return;
    OPENSSL_cleanse(block, size);
    slab_cbcontext_free(block, NY_TAGS);
}

}  // extern "C"
