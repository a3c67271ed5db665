// Every allocation of the certificate and request makers fails once, in
// each allocator: a failure is reported with a documented code and leaves
// the output file as it was (a failed write too), nothing stays
// allocated, and the key's passphrase never stays in released memory.
#include <cstring>
#include <string>

#include <openssl/pem.h>

#include "alloc_checks.h"
#include "holders.h"
#include "maker_sweep.h"
#include "rsa_test_keys.h"
#include "x509_holders.h"

using namespace nytest;

namespace {

// What a sweep body returns when the context itself could not be allocated. It shares its value
// with the code of a refused text, but the bodies below pass no empty text, so in their results -1
// points to the context.
constexpr int kNull = -1;
// Reading the key file makes thousands of backend allocations, nearly all in
// the backend's decoder set-up.
constexpr size_t kDecoderStride = 7;

const char kPassphrase[] = "certificate key passphrase";

// Both files hold the same RSA key, one in the clear and one under kPassphrase, so an output can
// be checked against |key| whichever file signed it. |dir| has to stay the first member: the two
// paths are built from it, and the constructor writes to them.
struct Keys {
    TempDir dir;
    Pkey key{EVP_RSA_gen(1024)};
    std::string plain = dir.file("plain.pem");
    std::string encrypted = dir.file("encrypted.pem");
    Keys() {
        EXPECT_EQ(ny_write_private_key(plain.c_str(), nullptr, key.get()), 0);
        EXPECT_EQ(ny_write_private_key(encrypted.c_str(), kPassphrase, key.get()), 0);
    }
};

// Made on first use and then kept for the whole program. sweep_mkcert() and sweep_mkcsr() call
// this while filling their contexts, before the sweep starts, so generating the key is not among
// the allocations made to fail.
Keys &keys() {
    static Keys k;
    return k;
}

// Checks against the key that should have signed, not the one inside the certificate, so a
// certificate carrying another key is refused too. A |serial| of 0 means that the number is not
// known beforehand and is not compared.
bool certificate_right(const std::string &path, long serial) {
    ny::Ptr<FILE> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    ny::Ptr<X509> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    // The count matters as much as the signature: a certificate that lost an extension to a failed
    // allocation before it was signed would still verify.
    if (!cert || X509_get_ext_count(cert.get()) != 4 ||
        X509_verify(cert.get(), keys().key.get()) != 1)
        return false;
    return serial == 0 || ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())) == serial;
}

bool request_right(const std::string &path, bool pem) {
    ny::Ptr<FILE> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    // Each reader takes only its own encoding, so a request written in the wrong format gives null
    // here and counts as wrong output.
    ny::Ptr<X509_REQ> req(pem ? PEM_read_X509_REQ(file.get(), nullptr, nullptr, nullptr)
                              : d2i_X509_REQ_fp(file.get(), nullptr));
    return req && X509_REQ_verify(req.get(), keys().key.get()) == 1;
}

TEST(Sweep, MkcertContextAndSetters) {
    sweep_allocators({"ny_mkcert_context_alloc and setters",
                      [] {
                          ny_mkcert_context *ctx = ny_mkcert_context_alloc();
                          if (ctx == nullptr) return kNull;
                          // The first failing setter ends the chain, but the context is released
                          // on every path, so a half-filled one is swept for leaks as well. A
                          // failed text copy gives -2 and a failed passphrase copy -3.
                          int rc = ny_mkcert_set_certificatefile(ctx, "/tmp/cert.pem");
                          if (rc == 0) rc = ny_mkcert_set_commonname(ctx, "device.example");
                          if (rc == 0)
                              rc = ny_mkcert_set_subjectalternativenames(ctx, "DNS:device.example");
                          if (rc == 0)
                              rc = ny_mkcert_set_privatekeyfile(ctx, "/tmp/key.pem", kPassphrase);
                          if (rc == 0) rc = ny_mkcert_set_durationdays(ctx, 10);
                          if (rc == 0) rc = ny_mkcert_set_serial(ctx, 3);
                          ny_mkcert_context_free(&ctx);
                          // When all setters succeeded, a pointer left uncleared by the release
                          // counts as wrong output. After a failure the setter's own code is
                          // returned, so that it is compared with the documented ones.
                          return rc == 0 && ctx != nullptr ? kWrongOutput : rc;
                      },
                      {kNull, -2, -3},
                      {to_bytes(kPassphrase)}});
}

TEST(Sweep, MkcsrContextAndSetters) {
    sweep_allocators({"ny_mkcsr_context_alloc and setters",
                      [] {
                          ny_mkcsr_context *ctx = ny_mkcsr_context_alloc();
                          if (ctx == nullptr) return kNull;
                          int rc = ny_mkcsr_set_requestfile(ctx, "/tmp/req.pem", 1);
                          if (rc == 0) rc = ny_mkcsr_set_commonname(ctx, "device.example");
                          if (rc == 0)
                              rc = ny_mkcsr_set_subjectalternativenames(ctx, "DNS:device.example");
                          if (rc == 0)
                              rc = ny_mkcsr_set_privatekeyfile(ctx, "/tmp/key.pem", kPassphrase);
                          ny_mkcsr_context_free(&ctx);
                          return rc == 0 && ctx != nullptr ? kWrongOutput : rc;
                      },
                      {kNull, -2, -3},
                      {to_bytes(kPassphrase)}});
}

// The context is filled once, outside the sweep, and each run calls ny_mkcert() on it again. Only
// the maker's own allocations fail, and a failed run must leave the context fit for the next.
void sweep_mkcert(bool encrypted, int32_t serial) {
    TempDir dir;
    std::string out = dir.file("cert.pem");
    ny_mkcert_context *ctx = ny_mkcert_context_alloc();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ny_mkcert_set_certificatefile(ctx, out.c_str()), 0);
    ASSERT_EQ(ny_mkcert_set_privatekeyfile(
                  ctx, encrypted ? keys().encrypted.c_str() : keys().plain.c_str(),
                  encrypted ? kPassphrase : nullptr),
              0);
    ASSERT_EQ(ny_mkcert_set_commonname(ctx, "device.example"), 0);
    ASSERT_EQ(ny_mkcert_set_subjectalternativenames(ctx, "DNS:device.example,IP:10.0.0.1"), 0);
    ASSERT_EQ(ny_mkcert_set_serial(ctx, serial), 0);
    ASSERT_EQ(ny_mkcert_set_durationdays(ctx, 30), 0);
    // Has to live as long as the sweep, since it keeps the failures out of the signing calls;
    // moved() below shows that it did come into play.
    BackendSpare spare(kSigningCalls);
    SweepCase c = maker_sweep_case(
        "ny_mkcert", out, [&] { return ny_mkcert(ctx); },
        [&] { return certificate_right(out, serial); });
    c.secrets = {to_bytes(kPassphrase)};
    c.backend_stride = kDecoderStride;
    SweepRuns runs = sweep_allocators(c);
    // Guards against a sweep that passes because it hardly ran: even with only one in seven
    // backend allocations failing, more than ten runs must remain.
    EXPECT_GT(runs.backend, 10u);
    EXPECT_GT(spare.moved(), 0u);
    ny_mkcert_context_free(&ctx);
}

TEST(Sweep, MkcertPlainKey) { sweep_mkcert(false, 5); }
// With serial 0 certificate_right() skips the comparison. The encrypted key makes the maker use
// the passphrase, which gives the check of released memory something to find.
TEST(Sweep, MkcertEncryptedKeyRandomSerial) { sweep_mkcert(true, 0); }

// Works as sweep_mkcert() does, with the format stored next to the path, so request_right() must
// be given the same |pem|.
void sweep_mkcsr(bool encrypted, bool pem) {
    TempDir dir;
    std::string out = dir.file("request");
    ny_mkcsr_context *ctx = ny_mkcsr_context_alloc();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ny_mkcsr_set_requestfile(ctx, out.c_str(), pem ? 1 : 0), 0);
    ASSERT_EQ(ny_mkcsr_set_privatekeyfile(
                  ctx, encrypted ? keys().encrypted.c_str() : keys().plain.c_str(),
                  encrypted ? kPassphrase : nullptr),
              0);
    ASSERT_EQ(ny_mkcsr_set_commonname(ctx, "device.example"), 0);
    ASSERT_EQ(ny_mkcsr_set_subjectalternativenames(ctx, "DNS:device.example"), 0);
    BackendSpare spare(kSigningCalls);
    SweepCase c = maker_sweep_case(
        "ny_mkcsr", out, [&] { return ny_mkcsr(ctx); }, [&] { return request_right(out, pem); });
    c.secrets = {to_bytes(kPassphrase)};
    c.backend_stride = kDecoderStride;
    SweepRuns runs = sweep_allocators(c);
    EXPECT_GT(runs.backend, 10u);
    EXPECT_GT(spare.moved(), 0u);
    ny_mkcsr_context_free(&ctx);
}

// Two runs are enough to take both values of each flag: a plain key with DER here, an encrypted
// key with PEM below.
TEST(Sweep, MkcsrPlainKeyDer) { sweep_mkcsr(false, false); }
TEST(Sweep, MkcsrEncryptedKeyPem) { sweep_mkcsr(true, true); }

}  // namespace
