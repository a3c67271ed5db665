// The certificate signing request maker: a PEM private-key file in, a
// PKCS #10 request for that key out, as a PEM or DER file.
#include "mkcsr.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "backend_holders.h"
#include "holders.h"
#include "x509_common.h"
#include "x509_holders.h"

namespace {

constexpr char kFileTag[] = "mkcsr";

constexpr long kRequestVersion1 = 0;
constexpr int32_t kFormatPem = 1;

using ExtensionList = ny::Ptr<STACK_OF(X509_EXTENSION)>;

// Asks for TLS server and client use and, when given, the alternative names,
// all in one extensionRequest attribute.
[[nodiscard]] bool add_extensions(X509_REQ *req, const char *subjectalternativenames) {
    ExtensionList list(sk_X509_EXTENSION_new_null());
    if (!list) return false;
    if (add_request_extension(list.get(), NID_key_usage,
                              "critical,digitalSignature,keyEncipherment") != 0 ||
        add_request_extension(list.get(), NID_ext_key_usage, "serverAuth,clientAuth") != 0)
        return false;
    if (subjectalternativenames != nullptr && subjectalternativenames[0] != '\0' &&
        add_request_extension(list.get(), NID_subject_alt_name, subjectalternativenames) != 0)
        return false;
    return X509_REQ_add_extensions(req, list.get()) == 1;
}

// The signed request for |key|, or null.
ny::Ptr<X509_REQ> make_request(const ny_mkcsr_context &ctx, EVP_PKEY *key) {
    ny::Ptr<X509_REQ> req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), kRequestVersion1) != 1 ||
        X509_REQ_set_pubkey(req.get(), key) != 1)
        return nullptr;
    ny::Ptr<X509_NAME> name = ny::make_common_name(ctx.commonname);
    if (!name || X509_REQ_set_subject_name(req.get(), name.get()) != 1) return nullptr;
    if (!add_extensions(req.get(), ctx.subjectalternativenames)) return nullptr;
    // Kept only when the key's public half verifies it: a key whose numbers
    // do not belong together signs "successfully" with a signature that
    // fails, and a faulty signature can give away the key.
    if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0 || X509_REQ_verify(req.get(), key) != 1)
        return nullptr;
    return req;
}

}  // namespace

int add_request_extension(STACK_OF(X509_EXTENSION) * list, int nid, const char *value) {
    X509V3_CTX v3 = {};
    X509V3_set_ctx(&v3, nullptr, nullptr, nullptr, nullptr, 0);
    X509V3_set_ctx_nodb(&v3);
    ny::Ptr<X509_EXTENSION> ext = ny::make_extension(&v3, nid, value);
    if (!ext) return -1;
    if (sk_X509_EXTENSION_push(list, ext.get()) <= 0) return -1;
    ext.release();  // the list owns it now
    return 0;
}

extern "C" {

NY_EXPORT ny_mkcsr_context *ny_mkcsr_context_alloc(void) {
    return static_cast<ny_mkcsr_context *>(slab_dcalloc(1, sizeof(ny_mkcsr_context), NY_TAGS));
}

NY_EXPORT void ny_mkcsr_context_free(ny_mkcsr_context **ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    ny_mkcsr_context *c = *ctx;
    slab_cbcontext_free(c->requestfile, NY_TAGS);
    slab_cbcontext_free(c->commonname, NY_TAGS);
    slab_cbcontext_free(c->subjectalternativenames, NY_TAGS);
    slab_cbcontext_free(c->privatekeyfile, NY_TAGS);
    ny::release_passphrase(&c->passphrase, NY_TAGS);
    slab_cbcontext_free(c, NY_TAGS);
    *ctx = nullptr;
}

NY_EXPORT int ny_mkcsr_set_requestfile(ny_mkcsr_context *ctx, const char *path, int32_t format) {
    if (ctx == nullptr) return NY_MKCSR_SET_REQUESTFILE_EMPTY;
    int rc = ny::replace_text(&ctx->requestfile, path, NY_TAGS);
    if (rc != 0) return rc;
    ctx->requestformat = format;
    return 0;
}

NY_EXPORT int ny_mkcsr_set_commonname(ny_mkcsr_context *ctx, const char *commonname) {
    if (ctx == nullptr) return NY_MKCSR_SET_COMMONNAME_EMPTY;
    return ny::replace_text(&ctx->commonname, commonname, NY_TAGS);
}

NY_EXPORT int ny_mkcsr_set_subjectalternativenames(ny_mkcsr_context *ctx, const char *names) {
    if (ctx == nullptr) return NY_MKCSR_SET_SAN_EMPTY;
    return ny::replace_text(&ctx->subjectalternativenames, names, NY_TAGS);
}

NY_EXPORT int ny_mkcsr_set_privatekeyfile(ny_mkcsr_context *ctx, const char *path,
                                          const char *passphrase) {
    if (ctx == nullptr) return NY_MKCSR_SET_PRIVATEKEYFILE_EMPTY;
    return ny::replace_key_file(&ctx->privatekeyfile, &ctx->passphrase, path, passphrase, NY_TAGS);
}

NY_EXPORT int ny_mkcsr(const ny_mkcsr_context *ctx) {
    if (ctx == nullptr || ctx->privatekeyfile == nullptr) return NY_MKCSR_BUILD;
    if (ctx->requestfile == nullptr) return NY_MKCSR_NO_FILE;
    ny::FileId key_file{};
    ny::Ptr<EVP_PKEY> key = ny::read_key_file(ctx->privatekeyfile, ctx->passphrase, &key_file);
    if (!key) return NY_MKCSR_KEY;
    ny::Ptr<X509_REQ> req = make_request(*ctx, key.get());
    if (!req) return NY_MKCSR_BUILD;
    // Written only now, so that a failure above leaves an earlier file as it was.
    bool pem = ctx->requestformat == kFormatPem;
    return ny::write_output_file(ctx->requestfile, key_file, [&](FILE *file) {
        return pem ? PEM_write_X509_REQ(file, req.get()) == 1
                   : i2d_X509_REQ_fp(file, req.get()) == 1;
    });
}

}  // extern "C"
