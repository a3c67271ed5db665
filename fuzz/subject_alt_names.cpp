// Both certificate makers with any subject-alternative-names text, over a
// fixed key file: each makes its file or refuses with -1 and writes nothing;
// what it writes is signed by the key and carries the extensions in order,
// the names last. The two makers take the same texts and put the same names
// in, except for entries that copy or move addresses from the subject,
// which only a certificate has while it is made.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "backend_holders.h"
#include "fuzz_files.h"
#include "fuzz_support.h"
#include "nyrelcrypto.h"
#include "x509_holders.h"

namespace {

constexpr int kFixedExtensionsCert = 3, kFixedExtensionsRequest = 2;

struct Fixture {
    ny::Ptr<EVP_PKEY> key;
    std::string key_file, cert_file, request_file;
    Fixture() {
        // A small key keeps signing cheap; its size plays no part here.
        key.reset(EVP_RSA_gen(512));
        NY_FUZZ_CHECK(key != nullptr);
        key_file = nyfuzz::scratch().path("key.pem");
        cert_file = nyfuzz::scratch().path("cert.pem");
        request_file = nyfuzz::scratch().path("request.der");
        FILE *out = std::fopen(key_file.c_str(), "w");
        NY_FUZZ_CHECK(out != nullptr);
        NY_FUZZ_CHECK(PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
                      1);
        NY_FUZZ_CHECK(std::fclose(out) == 0);
    }
};

const Fixture &fixture() {
    static const Fixture f;
    return f;
}

bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// The DER of the names extension, which follows the |fixed| other
// extensions of |exts|, or "" without names; the extensions must number
// |fixed| plus one for the names.
std::string names_at_end(const STACK_OF(X509_EXTENSION) * exts, int fixed, bool with_names) {
    NY_FUZZ_CHECK(sk_X509_EXTENSION_num(exts) == fixed + (with_names ? 1 : 0));
    if (!with_names) return "";
    X509_EXTENSION *ext = sk_X509_EXTENSION_value(exts, fixed);
    NY_FUZZ_CHECK(OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_subject_alt_name);
    const ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(ext);
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(ASN1_STRING_length(value)));
}

// Makes the certificate: true, with the names' DER in |names|, when it is
// made; false when the maker refused.
bool make_cert(const std::string &text, std::string *names) {
    const Fixture &f = fixture();
    std::remove(f.cert_file.c_str());
    ny_mkcert_context *ctx = ny_mkcert_context_alloc();
    NY_FUZZ_CHECK(ctx != nullptr);
    NY_FUZZ_CHECK(ny_mkcert_set_certificatefile(ctx, f.cert_file.c_str()) == 0);
    NY_FUZZ_CHECK(ny_mkcert_set_commonname(ctx, "fuzz") == 0);
    NY_FUZZ_CHECK(ny_mkcert_set_privatekeyfile(ctx, f.key_file.c_str(), nullptr) == 0);
    NY_FUZZ_CHECK(ny_mkcert_set_durationdays(ctx, 1) == 0);
    NY_FUZZ_CHECK(ny_mkcert_set_serial(ctx, 1) == 0);
    int set = ny_mkcert_set_subjectalternativenames(ctx, text.c_str());
    NY_FUZZ_CHECK(set == (text.empty() ? -1 : 0));
    int rc = ny_mkcert(ctx);
    ny_mkcert_context_free(&ctx);
    NY_FUZZ_CHECK(rc == 0 || rc == -1);
    NY_FUZZ_CHECK((rc == 0) == exists(f.cert_file));
    if (rc != 0) return false;

    FILE *in = std::fopen(f.cert_file.c_str(), "r");
    NY_FUZZ_CHECK(in != nullptr);
    ny::Ptr<X509> cert(PEM_read_X509(in, nullptr, nullptr, nullptr));
    std::fclose(in);
    NY_FUZZ_CHECK(cert != nullptr && X509_verify(cert.get(), f.key.get()) == 1);
    *names = names_at_end(X509_get0_extensions(cert.get()), kFixedExtensionsCert, !text.empty());
    return true;
}

bool make_request(const std::string &text, std::string *names) {
    const Fixture &f = fixture();
    std::remove(f.request_file.c_str());
    ny_mkcsr_context *ctx = ny_mkcsr_context_alloc();
    NY_FUZZ_CHECK(ctx != nullptr);
    NY_FUZZ_CHECK(ny_mkcsr_set_requestfile(ctx, f.request_file.c_str(), 0) == 0);
    NY_FUZZ_CHECK(ny_mkcsr_set_commonname(ctx, "fuzz") == 0);
    NY_FUZZ_CHECK(ny_mkcsr_set_privatekeyfile(ctx, f.key_file.c_str(), nullptr) == 0);
    NY_FUZZ_CHECK(ny_mkcsr_set_subjectalternativenames(ctx, text.c_str()) ==
                  (text.empty() ? -1 : 0));
    int rc = ny_mkcsr(ctx);
    ny_mkcsr_context_free(&ctx);
    NY_FUZZ_CHECK(rc == 0 || rc == -1);
    NY_FUZZ_CHECK((rc == 0) == exists(f.request_file));
    if (rc != 0) return false;

    FILE *in = std::fopen(f.request_file.c_str(), "rb");
    NY_FUZZ_CHECK(in != nullptr);
    ny::Ptr<X509_REQ> req(d2i_X509_REQ_fp(in, nullptr));
    std::fclose(in);
    NY_FUZZ_CHECK(req != nullptr && X509_REQ_verify(req.get(), f.key.get()) == 1);
    STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req.get());
    NY_FUZZ_CHECK(exts != nullptr);
    *names = names_at_end(exts, kFixedExtensionsRequest, !text.empty());
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    // The setters read a text: everything up to the first NUL.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::strlen(text.c_str()));

    std::string cert_names, request_names;
    bool cert = make_cert(text, &cert_names);
    bool request = make_request(text, &request_names);
    ERR_clear_error();
    // "email:copy" and "email:move" read the subject of the certificate
    // being made; a request's extensions are built without one.
    if (text.find("copy") != std::string::npos || text.find("move") != std::string::npos) return 0;
    NY_FUZZ_CHECK(cert == request);
    if (cert) NY_FUZZ_CHECK(cert_names == request_names);
    return 0;
}
