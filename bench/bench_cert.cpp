// The certificate and request makers: ny_mkcert and ny_mkcsr from a 2048-bit
// PEM key file to a PEM file, beside the same X509 calls in plain OpenSSL.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "bench.h"
#include "bench_openssl.h"
#include "nyrelcrypto.h"

namespace {

using nybench::Impl;
using nybench::Ossl;

// The case names "2048" and "2048+verify" are written out by hand in the nybench::add() calls, so
// a change of this size must be made there as well.
constexpr int kBits = 2048;
constexpr char kCommonName[] = "device.example";
constexpr char kAltNames[] = "DNS:device.example,IP:192.0.2.1";
constexpr int kDays = 365;
// A certificate serial may take at most 20 bytes and must be positive. 159 bits fill 20 bytes with
// the top bit clear, so the DER integer needs no extra zero byte in front; 160 bits could need 21.
constexpr int kSerialBits = 159;  // the random serial's size

// A folder with an unencrypted key file and the output paths, removed at exit.
struct CertFixture {
    std::string dir;
    // All three stay empty until the folder exists, and the destructor relies on that to skip
    // them.
    std::string key_file, cert_file, csr_file;
    bool ok = false;

    CertFixture() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nybench_cert.XXXXXX";
        // mkdtemp() overwrites the six X's in place, so it needs the string's own writable buffer,
        // and |pattern| holds the real path afterwards. On failure every path is still empty and
        // |ok| false.
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir = pattern;
        key_file = dir + "/key.pem";
        cert_file = dir + "/cert.pem";
        csr_file = dir + "/request.pem";
        Ossl<EVP_PKEY> key(EVP_RSA_gen(kBits));
        Ossl<FILE> file(std::fopen(key_file.c_str(), "wb"));
        // The null cipher leaves the key unencrypted, which read_key() depends on, as its callback
        // supplies no passphrase.
        ok =
            key && file &&
            PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    }
    ~CertFixture() {
        // The files go first because rmdir() removes only an empty folder. An output that was
        // never written makes unlink() fail, which is ignored.
        for (const std::string *path : {&key_file, &cert_file, &csr_file})
            if (!path->empty()) ::unlink(path->c_str());
        if (!dir.empty()) ::rmdir(dir.c_str());
    }
};

// Built by the first benchmark that asks and shared by the certificate and request cases, so the
// RSA key is generated once and outside the measured calls. The reference is returned even after a
// failure, so each caller must test |ok| and leave.
const CertFixture &fixture(benchmark::State &state) {
    static CertFixture files;
    if (!files.ok) nybench::fail(state, "no key file");
    return files;
}

// ---- The plain OpenSSL makers ------------------------------------------------

int no_passphrase(char *, int, int, void *) { return -1; }

Ossl<EVP_PKEY> read_key(const std::string &path) {
    Ossl<FILE> file(std::fopen(path.c_str(), "rb"));
    if (!file) return nullptr;
    // With a null callback OpenSSL would ask for the passphrase on the terminal; the -1 makes an
    // encrypted key fail instead of halting the run.
    return Ossl<EVP_PKEY>(PEM_read_PrivateKey(file.get(), nullptr, no_passphrase, nullptr));
}

Ossl<X509_NAME> common_name() {
    Ossl<X509_NAME> name(X509_NAME_new());
    // The first -1 has the length taken with strlen(), the second appends the entry at the end of
    // the name, and 0 puts it in a component of its own.
    if (!name || X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>(kCommonName),
                                            -1, -1, 0) != 1)
        return nullptr;
    return name;
}

// |issuer| and |subject| may be null when |value| refers to no certificate, as in make_request().
// The result is null when the value can't be turned into an extension, so callers test it.
Ossl<X509_EXTENSION> extension(X509 *issuer, X509 *subject, int nid, const char *value) {
    X509V3_CTX v3 = {};
    X509V3_set_ctx(&v3, issuer, subject, nullptr, nullptr, 0);
    X509V3_set_ctx_nodb(&v3);
    return Ossl<X509_EXTENSION>(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
}

bool random_serial(X509 *cert) {
    Ossl<ASN1_INTEGER> serial(ASN1_INTEGER_new());
    Ossl<BIGNUM> bn(BN_new());
    // BN_to_ASN1_INTEGER() fills the given |serial| and returns that same object, so nothing new
    // has to be freed. The certificate takes a copy of it.
    return serial && bn &&
           BN_rand(bn.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
           BN_to_ASN1_INTEGER(bn.get(), serial.get()) != nullptr &&
           X509_set_serialNumber(cert, serial.get()) == 1;
}

// The self-signed certificate of the library's maker, written as PEM; with
// |verify| checked against the key first, as the library does.
bool make_certificate(EVP_PKEY *key, const EVP_MD *md, const std::string &path, bool verify) {
    Ossl<X509> cert(X509_new());
    Ossl<X509_NAME> name = common_name();
    std::time_t now = std::time(nullptr);
    // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions. Both
    // dates are offset from the one |now|, so the validity is exactly 365 days, or 31,536,000
    // seconds, even if the clock ticks in between.
    if (!cert || !name || X509_set_version(cert.get(), 2) != 1 || !random_serial(cert.get()) ||
        X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), kDays, 0, &now) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), name.get()) != 1)
        return false;
    // The order matters. "hash" digests the public key set above, and "keyid:always" then copies
    // that identifier from the issuer, which is this same certificate, so the subject key
    // identifier must already be added. "issuer:always" reads the issuer name and serial, also set
    // by now.
    const struct {
        int nid;
        const char *value;
    } extensions[] = {{NID_subject_key_identifier, "hash"},
                      {NID_authority_key_identifier, "keyid:always,issuer:always"},
                      {NID_basic_constraints, "CA:TRUE"},
                      {NID_subject_alt_name, kAltNames}};
    for (const auto &e : extensions) {
        auto ext = extension(cert.get(), cert.get(), e.nid, e.value);
        // X509_add_ext() stores a copy, so |ext| is still freed on every pass; -1 appends it.
        if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return false;
    }
    // The signature covers all the fields and extensions, so nothing may be changed after this.
    // Success returns the signature's length, not 1, hence the test for <= 0.
    if (X509_sign(cert.get(), key, md) <= 0) return false;
    if (verify && X509_verify(cert.get(), key) != 1) return false;
    Ossl<FILE> file(std::fopen(path.c_str(), "wb"));
    return file && PEM_write_X509(file.get(), cert.get()) == 1;
}

struct ExtensionsFree {
    // Frees the extensions along with the stack, so an element handed to the list must have no
    // other owner.
    void operator()(STACK_OF(X509_EXTENSION) * list) const {
        sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
    }
};

// The signing request of the library's maker, written as PEM; |verify| as
// for make_certificate().
bool make_request(EVP_PKEY *key, const EVP_MD *md, const std::string &path, bool verify) {
    Ossl<X509_REQ> req(X509_REQ_new());
    Ossl<X509_NAME> name = common_name();
    // Version 0 is the v1 of certificate requests, unlike the 2 used for a v3 certificate.
    if (!req || !name || X509_REQ_set_version(req.get(), 0) != 1 ||
        X509_REQ_set_pubkey(req.get(), key) != 1 ||
        X509_REQ_set_subject_name(req.get(), name.get()) != 1)
        return false;
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> list(sk_X509_EXTENSION_new_null());
    if (!list) return false;
    const struct {
        int nid;
        const char *value;
    } extensions[] = {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                      {NID_ext_key_usage, "serverAuth,clientAuth"},
                      {NID_subject_alt_name, kAltNames}};
    for (const auto &e : extensions) {
        auto ext = extension(nullptr, nullptr, e.nid, e.value);
        // The push returns the new element count, 1 to 3 here, and takes the pointer itself
        // without copying. Ownership is given up only after it succeeds: releasing earlier would
        // leak on failure, and not releasing would free the extension twice.
        if (!ext || sk_X509_EXTENSION_push(list.get(), ext.get()) <= 0) return false;
        ext.release();
    }
    // The extensions are encoded into the request as an attribute, so they must be added before
    // signing; |list| still belongs to this function.
    if (X509_REQ_add_extensions(req.get(), list.get()) != 1 ||
        X509_REQ_sign(req.get(), key, md) <= 0 || (verify && X509_REQ_verify(req.get(), key) != 1))
        return false;
    Ossl<FILE> file(std::fopen(path.c_str(), "wb"));
    return file && PEM_write_X509_REQ(file.get(), req.get()) == 1;
}

// What the library wrote is what the baseline writes: signed by the key file's
// key, with the extensions of the table.
bool check_certificate(const CertFixture &files) {
    Ossl<EVP_PKEY> key = read_key(files.key_file);
    Ossl<FILE> file(std::fopen(files.cert_file.c_str(), "rb"));
    Ossl<X509> cert(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
    // The 4 is the length of the table in make_certificate() and must change with it.
    return key && cert && X509_verify(cert.get(), key.get()) == 1 &&
           X509_get_ext_count(cert.get()) == 4;
}

bool check_request(const CertFixture &files) {
    Ossl<EVP_PKEY> key = read_key(files.key_file);
    Ossl<FILE> file(std::fopen(files.csr_file.c_str(), "rb"));
    Ossl<X509_REQ> req(file ? PEM_read_X509_REQ(file.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || !req || X509_REQ_verify(req.get(), key.get()) != 1) return false;
    // The call decodes a new list that the caller owns, extensions included, so it gets the same
    // deleter as in make_request().
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> list(
        X509_REQ_get_extensions(req.get()));
    // One for each entry of the table in make_request().
    return list && sk_X509_EXTENSION_num(list.get()) == 3;
}

// ---- Benchmarks ------------------------------------------------------------------

template <typename Make>
void add_baselines(const char *op, Make make, std::string CertFixture::*output) {
    // The key read and SHA-256 fetched once; the object is made, signed and
    // written on every call.
    nybench::add(op, "2048", Impl::kOpensslReuse, [make, output](benchmark::State &state) {
        const CertFixture &files = fixture(state);
        // fixture() has already marked the benchmark as failed.
        if (!files.ok) return;
        Ossl<EVP_PKEY> key = read_key(files.key_file);
        Ossl<EVP_MD> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
        if (!key || !md) return nybench::fail(state, "no key");
        // |output| picks the certificate or the request path, so one template serves both makers.
        // Each call overwrites the same file.
        nybench::measure(state, 0, [&] { return make(key.get(), md.get(), files.*output, false); });
    });
    // As the library: the key file read and decoded on every call; the
    // signature checked against the key ("2048+verify", the library's work)
    // or not ("2048": the row's ratio is the cost of that check).
    for (bool verify : {false, true}) {
        nybench::add(op, verify ? "2048+verify" : "2048", Impl::kOpensslPerCall,
                     [make, output, verify](benchmark::State &state) {
                         const CertFixture &files = fixture(state);
                         if (!files.ok) return;
                         nybench::measure(state, 0, [&] {
                             // Read inside the measured call, unlike the reuse case above, and
                             // EVP_sha256() stands in for the digest fetched there in advance.
                             Ossl<EVP_PKEY> key = read_key(files.key_file);
                             return key && make(key.get(), EVP_sha256(), files.*output, verify);
                         });
                     });
    }
}

void add_mkcert() {
    nybench::add("ny_mkcert", "2048", Impl::kLibrary, [](benchmark::State &state) {
        const CertFixture &files = fixture(state);
        if (!files.ok) return;
        ny_mkcert_context *ctx = ny_mkcert_context_alloc();
        if (ctx == nullptr || ny_mkcert_set_certificatefile(ctx, files.cert_file.c_str()) != 0 ||
            ny_mkcert_set_commonname(ctx, kCommonName) != 0 ||
            ny_mkcert_set_subjectalternativenames(ctx, kAltNames) != 0 ||
            ny_mkcert_set_privatekeyfile(ctx, files.key_file.c_str(), nullptr) != 0 ||
            ny_mkcert_set_durationdays(ctx, kDays) != 0) {
            ny_mkcert_context_free(&ctx);
            return nybench::fail(state, "no context");
        }
        // measure() sees only the return code, so the written file is checked here, once and
        // before any timing.
        if (ny_mkcert(ctx) != 0 || !check_certificate(files)) {
            ny_mkcert_context_free(&ctx);
            return nybench::fail(state, "the certificate differs from the backend's");
        }
        nybench::measure(state, 0, [&] { return ny_mkcert(ctx) == 0; });
        // measure() also returns here when a call fails, so this one free covers both outcomes.
        ny_mkcert_context_free(&ctx);
    });
    add_baselines("ny_mkcert", make_certificate, &CertFixture::cert_file);
}

void add_mkcsr() {
    nybench::add("ny_mkcsr", "2048", Impl::kLibrary, [](benchmark::State &state) {
        const CertFixture &files = fixture(state);
        if (!files.ok) return;
        ny_mkcsr_context *ctx = ny_mkcsr_context_alloc();
        if (ctx == nullptr || ny_mkcsr_set_requestfile(ctx, files.csr_file.c_str(), 1) != 0 ||
            ny_mkcsr_set_commonname(ctx, kCommonName) != 0 ||
            ny_mkcsr_set_subjectalternativenames(ctx, kAltNames) != 0 ||
            ny_mkcsr_set_privatekeyfile(ctx, files.key_file.c_str(), nullptr) != 0) {
            ny_mkcsr_context_free(&ctx);
            return nybench::fail(state, "no context");
        }
        // As for the certificate, the output is verified once before the timed calls.
        if (ny_mkcsr(ctx) != 0 || !check_request(files)) {
            ny_mkcsr_context_free(&ctx);
            return nybench::fail(state, "the request differs from the backend's");
        }
        nybench::measure(state, 0, [&] { return ny_mkcsr(ctx) == 0; });
        ny_mkcsr_context_free(&ctx);
    });
    add_baselines("ny_mkcsr", make_request, &CertFixture::csr_file);
}

}  // namespace

NYBENCH_AREA(cert) {
    // Registering makes no key: the fixture is built only when one of the benchmark bodies runs.
    add_mkcert();
    add_mkcsr();
}
