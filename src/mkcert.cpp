// The self-signed certificate maker: a PEM private-key file in, a
// self-signed X.509 v3 certificate for that key out, as a PEM file.
#include "mkcert.h"

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "backend_holders.h"
#include "holders.h"
#include "utc_time.h"
#include "x509_common.h"
#include "x509_holders.h"

namespace {

constexpr char kFileTag[] = "mkcert";

constexpr long kVersion3 = 2;
// A random serial of 159 bits is positive and fits the 20 octets that
// relying parties must accept.
constexpr int kRandomSerialBits = 159;

[[nodiscard]] bool set_random_serial(X509 *cert) {
    ny::Ptr<ASN1_INTEGER> serial(ASN1_INTEGER_new());
    ny::Ptr<BIGNUM> bn(BN_new());
    if (!serial || !bn) return false;
    if (BN_rand(bn.get(), kRandomSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
        return false;
    if (BN_to_ASN1_INTEGER(bn.get(), serial.get()) == nullptr) return false;
    return X509_set_serialNumber(cert, serial.get()) == 1;
}

[[nodiscard]] bool set_serial(X509 *cert, int32_t serial) {
    if (serial == 0) return set_random_serial(cert);
    return ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1;
}

// notBefore is now and notAfter |days| whole days later (or earlier), both
// from one 64-bit reading of the clock, exact for every date from 1900 to
// 9999. The dates go to the backend as texts: its time_t may be narrower
// than the clock (32 bits on the device, which ends in 2038).
[[nodiscard]] bool set_validity(X509 *cert, int32_t days) {
    int64_t now = 0;
    if (!ny::utc_now(now)) return false;
    char not_before[ny::kUtcTextLen], not_after[ny::kUtcTextLen];
    return ny::utc_text(now, not_before) &&
           ny::utc_text(now + int64_t{days} * ny::kSecondsPerDay, not_after) &&
           ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), not_before) == 1 &&
           ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), not_after) == 1;
}

[[nodiscard]] bool set_names(X509 *cert, const char *commonname) {
    ny::Ptr<X509_NAME> name = ny::make_common_name(commonname);
    return name && X509_set_subject_name(cert, name.get()) == 1 &&
           X509_set_issuer_name(cert, name.get()) == 1;
}

// The subject key identifier must come before the authority key
// identifier, which copies it.
[[nodiscard]] bool add_extensions(X509 *cert, const char *subjectalternativenames) {
    if (add_certificate_extension(cert, NID_subject_key_identifier, "hash") != 0 ||
        add_certificate_extension(cert, NID_authority_key_identifier,
                                  "keyid:always,issuer:always") != 0 ||
        add_certificate_extension(cert, NID_basic_constraints, "CA:TRUE") != 0)
        return false;
    if (subjectalternativenames == nullptr || subjectalternativenames[0] == '\0') return true;
    return add_certificate_extension(cert, NID_subject_alt_name, subjectalternativenames) == 0;
}

// The signed certificate for |key|, or null.
ny::Ptr<X509> make_certificate(const ny_mkcert_context &ctx, EVP_PKEY *key) {
    ny::Ptr<X509> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), kVersion3) != 1) return nullptr;
    // Serial, names and key first: the extensions are derived from them.
    if (!set_serial(cert.get(), ctx.serial) || !set_validity(cert.get(), ctx.durationdays) ||
        X509_set_pubkey(cert.get(), key) != 1 || !set_names(cert.get(), ctx.commonname) ||
        !add_extensions(cert.get(), ctx.subjectalternativenames))
        return nullptr;
    // Kept only when the key's public half verifies it: a key whose numbers
    // do not belong together signs "successfully" with a signature that
    // fails, and a faulty signature can give away the key.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0 || X509_verify(cert.get(), key) != 1)
        return nullptr;
    return cert;
}

}  // namespace

int add_certificate_extension(X509 *cert, int nid, const char *value) {
    X509V3_CTX v3 = {};
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509V3_set_ctx_nodb(&v3);
    ny::Ptr<X509_EXTENSION> ext = ny::make_extension(&v3, nid, value);
    if (!ext) return -1;
    return X509_add_ext(cert, ext.get(), -1) == 1 ? 0 : -1;
}

extern "C" {

NY_EXPORT ny_mkcert_context *ny_mkcert_context_alloc(void) {
    return static_cast<ny_mkcert_context *>(slab_dcalloc(1, sizeof(ny_mkcert_context), NY_TAGS));
}

NY_EXPORT void ny_mkcert_context_free(ny_mkcert_context **ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    ny_mkcert_context *c = *ctx;
    slab_cbcontext_free(c->certificatefile, NY_TAGS);
    slab_cbcontext_free(c->commonname, NY_TAGS);
    slab_cbcontext_free(c->subjectalternativenames, NY_TAGS);
    slab_cbcontext_free(c->privatekeyfile, NY_TAGS);
    ny::release_passphrase(&c->passphrase, NY_TAGS);
    slab_cbcontext_free(c, NY_TAGS);
    *ctx = nullptr;
}

NY_EXPORT int ny_mkcert_set_certificatefile(ny_mkcert_context *ctx, const char *path) {
    if (ctx == nullptr) return NY_MKCERT_SET_CERTIFICATEFILE_EMPTY;
    return ny::replace_text(&ctx->certificatefile, path, NY_TAGS);
}

NY_EXPORT int ny_mkcert_set_commonname(ny_mkcert_context *ctx, const char *commonname) {
    if (ctx == nullptr) return NY_MKCERT_SET_COMMONNAME_EMPTY;
    return ny::replace_text(&ctx->commonname, commonname, NY_TAGS);
}

NY_EXPORT int ny_mkcert_set_subjectalternativenames(ny_mkcert_context *ctx, const char *names) {
    if (ctx == nullptr) return NY_MKCERT_SET_SAN_EMPTY;
    return ny::replace_text(&ctx->subjectalternativenames, names, NY_TAGS);
}

NY_EXPORT int ny_mkcert_set_privatekeyfile(ny_mkcert_context *ctx, const char *path,
                                           const char *passphrase) {
    if (ctx == nullptr) return NY_MKCERT_SET_PRIVATEKEYFILE_EMPTY;
    return ny::replace_key_file(&ctx->privatekeyfile, &ctx->passphrase, path, passphrase, NY_TAGS);
}

NY_EXPORT int ny_mkcert_set_durationdays(ny_mkcert_context *ctx, int32_t durationdays) {
    if (ctx == nullptr) return NY_MKCERT_SET_DURATIONDAYS_CONTEXT;
    ctx->durationdays = durationdays;
    return 0;
}

NY_EXPORT int ny_mkcert_set_serial(ny_mkcert_context *ctx, int32_t serial) {
    if (ctx == nullptr) return NY_MKCERT_SET_SERIAL_CONTEXT;
    ctx->serial = serial;
    return 0;
}

NY_EXPORT int ny_mkcert(const ny_mkcert_context *ctx) {
    if (ctx == nullptr || ctx->privatekeyfile == nullptr) return NY_MKCERT_BUILD;
    if (ctx->certificatefile == nullptr) return NY_MKCERT_NO_FILE;
    ny::FileId key_file{};
    ny::Ptr<EVP_PKEY> key = ny::read_key_file(ctx->privatekeyfile, ctx->passphrase, &key_file);
    if (!key) return NY_MKCERT_KEY;
    ny::Ptr<X509> cert = make_certificate(*ctx, key.get());
    if (!cert) return NY_MKCERT_BUILD;
    // Written only now, so that a failure above leaves an earlier file as it was.
    return ny::write_output_file(ctx->certificatefile, key_file,
                                 [&](FILE *file) { return PEM_write_X509(file, cert.get()) == 1; });
}

}  // extern "C"
