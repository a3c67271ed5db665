// The certificate and request makers while each of the backend's own
// allocations after reading the key fails, one at a time: each failure is
// either reported or without effect on the output, a reported failure
// leaves the earlier file as it was, and nothing stays allocated. The
// sweeps in sweep_certs.cpp cover the whole call more thinly; this program
// also runs under user-mode emulation, on the device's byte order.
#include <functional>
#include <string>

#include <openssl/pem.h>

#include "alloc_checks.h"
#include "backend_holders.h"
#include "holders.h"
#include "key_files.h"
#include "maker_sweep.h"
#include "nyrelcrypto.h"
#include "x509_common.h"
#include "x509_holders.h"

using namespace nytest;

namespace {

// The allocations of reading the key come first and only lead to -3; the
// sweep starts a little before their end to save time.
size_t allocations_before_building(const std::string &key) {
    ny::FileId id{};
    ny::read_key_file(key.c_str(), nullptr, &id);  // the backend's one-time set-up
    uint64_t before = backend_allocation_count();
    ny::Ptr<EVP_PKEY> read = ny::read_key_file(key.c_str(), nullptr, &id);
    EXPECT_TRUE(read);
    auto n = static_cast<size_t>(backend_allocation_count() - before);
    return n > 100 ? n - 100 : 1;
}

// Every allocation natively. Under user-mode emulation each run costs some
// fifteen times as much, and the two sweeps would take minutes; every
// fourth allocation still fails in each step of the makers there.
#ifdef NY_TEST_UNDER_EMULATION
constexpr size_t kSweepStride = 4;
#else
constexpr size_t kSweepStride = 1;
#endif

// Sweeps |make| (a maker's call on a ready context), whose output at |out|
// must pass |made_right| whenever it reports success.
void sweep_maker(const char *name, const std::string &key, const std::string &out,
                 const std::function<int()> &make, const std::function<bool()> &made_right) {
    BackendSpare spare(kSigningCalls);
    size_t reported = 0;
    SweepCase c = maker_sweep_case(name, out, make, made_right);
    c.backend_stride = kSweepStride;
    c.backend_first = allocations_before_building(key);
    c.after_failure = [&](int result, size_t) { reported += result != 0; };
    SweepRuns runs = sweep_allocators(c);
    EXPECT_GT(runs.backend, 0u);
    EXPECT_GT(reported, 0u);
    // What keeps the failures out of the signing calls must have seen them.
    EXPECT_GT(spare.moved(), 0u);
}

class BackendFailures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { keys_ = new KeyFiles(); }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    static KeyFiles *keys_;
    TempDir dir_;
};

KeyFiles *BackendFailures::keys_ = nullptr;

TEST_F(BackendFailures, CertificateIsWholeOrReported) {
    std::string out = dir_.file("cert.pem");
    ny_mkcert_context *ctx = ny_mkcert_context_alloc();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ny_mkcert_set_certificatefile(ctx, out.c_str()), 0);
    ASSERT_EQ(ny_mkcert_set_privatekeyfile(ctx, keys_->plain.c_str(), nullptr), 0);
    ASSERT_EQ(ny_mkcert_set_commonname(ctx, "device.example"), 0);
    ASSERT_EQ(ny_mkcert_set_subjectalternativenames(ctx, "DNS:device.example"), 0);
    ASSERT_EQ(ny_mkcert_set_serial(ctx, 5), 0);
    ASSERT_EQ(ny_mkcert_set_durationdays(ctx, 30), 0);

    sweep_maker(
        "ny_mkcert", keys_->plain, out, [&] { return ny_mkcert(ctx); },
        [&] {
            ny::Ptr<FILE> file(std::fopen(out.c_str(), "rb"));
            if (!file) return false;
            ny::Ptr<X509> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
            return cert && ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())) == 5 &&
                   X509_get_ext_count(cert.get()) == 4 &&
                   X509_verify(cert.get(), X509_get0_pubkey(cert.get())) == 1;
        });
    ny_mkcert_context_free(&ctx);
}

TEST_F(BackendFailures, RequestIsWholeOrReported) {
    std::string out = dir_.file("request.der");
    ny_mkcsr_context *ctx = ny_mkcsr_context_alloc();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ny_mkcsr_set_requestfile(ctx, out.c_str(), 0), 0);
    ASSERT_EQ(ny_mkcsr_set_privatekeyfile(ctx, keys_->plain.c_str(), nullptr), 0);
    ASSERT_EQ(ny_mkcsr_set_commonname(ctx, "device.example"), 0);
    ASSERT_EQ(ny_mkcsr_set_subjectalternativenames(ctx, "DNS:device.example"), 0);

    sweep_maker(
        "ny_mkcsr", keys_->plain, out, [&] { return ny_mkcsr(ctx); },
        [&] {
            ny::Ptr<FILE> file(std::fopen(out.c_str(), "rb"));
            if (!file) return false;
            ny::Ptr<X509_REQ> req(d2i_X509_REQ_fp(file.get(), nullptr));
            if (!req) return false;
            STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req.get());
            bool three = sk_X509_EXTENSION_num(exts) == 3;
            sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
            return three && X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())) == 1;
        });
    ny_mkcsr_context_free(&ctx);
}

}  // namespace
