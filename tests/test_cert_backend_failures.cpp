// The certificate and request makers while the backend's own allocations
// fail, one at a time: each failure is either reported or without effect on
// the output, and a reported failure leaves no new or partial file behind.
// Leaks on these paths show in the sanitizer build.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "backend_calls.h"
#include "holders.h"
#include "key_files.h"
#include "mkcert.h"
#include "mkcsr.h"
#include "test_support.h"
#include "x509_common.h"

using namespace nytest;

namespace {

std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_fail_at{0};     // 0: none fails
std::atomic<bool> g_injected{false};    // the chosen allocation was reached
std::atomic<bool> g_failed{false};      // and made to fail
std::atomic<uint64_t> g_in_signing{0};  // allocations made inside the signing calls

// The backend's signing calls mishandle their own allocation failures (a
// release of a pointer into a block in ASN1_item_d2i_ex), so no failure is
// injected while one of them is running.
bool inside_backend_signing() {
    return backend_call_running("X509_sign") || backend_call_running("X509_REQ_sign");
}

bool should_fail() {
    uint64_t n = ++g_count;
    if (n != g_fail_at.load()) return false;
    g_injected = true;
    if (inside_backend_signing()) return false;
    g_failed = true;
    return true;
}

void *failing_malloc(size_t size, const char *, int) {
    if (inside_backend_signing()) ++g_in_signing;
    return should_fail() ? nullptr : std::malloc(size);
}
void *failing_realloc(void *block, size_t size, const char *, int) {
    return should_fail() ? nullptr : std::realloc(block, size);
}
void plain_free(void *block, const char *, int) { std::free(block); }

struct Outcome {
    int result;
    bool reached;
    bool failed;
};

// Runs |call| with the backend's |nth| allocation from now failing.
template <typename Call>
Outcome run_failing(uint64_t nth, Call call) {
    g_injected = false;
    g_failed = false;
    g_count = 0;
    g_fail_at = nth;
    int result = call();
    g_fail_at = 0;
    ERR_clear_error();
    return {result, g_injected.load(), g_failed.load()};
}

// The allocations of reading the key come first and only lead to -3; the
// sweep starts a little before their end to save time.
uint64_t allocations_before_building(const std::string &key) {
    ny::FileId id{};
    ny::read_key_file(key.c_str(), nullptr, &id);  // the backend's one-time set-up
    g_count = 0;
    ny::Ptr<EVP_PKEY> read = ny::read_key_file(key.c_str(), nullptr, &id);
    EXPECT_TRUE(read);
    uint64_t n = g_count.load();
    return n > 100 ? n - 100 : 1;
}

// Every allocation natively. Under user-mode emulation each run costs some
// fifteen times as much, and the two sweeps would take minutes; every
// fourth allocation still fails in each step of the makers there, and the
// native builds fail each one.
#ifdef NY_TEST_UNDER_EMULATION
constexpr uint64_t kSweepStride = 4;
#else
constexpr uint64_t kSweepStride = 1;
#endif

template <typename Call, typename CheckMade>
void sweep(const std::string &out, uint64_t first, Call call, CheckMade check_made) {
    const std::string earlier = "an earlier file\n";
    int reported = 0;
    g_in_signing = 0;
    for (uint64_t n = first;; n += kSweepStride) {
        write_file(out, earlier);
        Outcome o = run_failing(n, call);
        if (!o.reached) {
            EXPECT_EQ(o.result, 0);
            check_made();
            break;
        }
        if (!o.failed) {
            EXPECT_EQ(o.result, 0) << "allocation " << n;
            continue;
        }
        if (o.result == 0) {
            // The failure did not matter: what was written must be whole.
            check_made();
            continue;
        }
        ++reported;
        ASSERT_TRUE(o.result == -1 || o.result == -3 || o.result == -4)
            << "allocation " << n << ": " << o.result;
        EXPECT_EQ(read_file(out), earlier) << "allocation " << n;
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "first failure at allocation " << n;
            return;
        }
    }
    EXPECT_GT(reported, 0);
    // What keeps the failures out of the signing calls must have seen them.
    EXPECT_GT(g_in_signing.load(), 0u);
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

    sweep(
        out, allocations_before_building(keys_->plain), [&] { return ny_mkcert(ctx); },
        [&] {
            ny::Ptr<FILE> file(std::fopen(out.c_str(), "rb"));
            ASSERT_TRUE(file);
            ny::Ptr<X509> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
            ASSERT_TRUE(cert);
            EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 5);
            EXPECT_EQ(X509_get_ext_count(cert.get()), 4);
            EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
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

    sweep(
        out, allocations_before_building(keys_->plain), [&] { return ny_mkcsr(ctx); },
        [&] {
            ny::Ptr<FILE> file(std::fopen(out.c_str(), "rb"));
            ASSERT_TRUE(file);
            ny::Ptr<X509_REQ> req(d2i_X509_REQ_fp(file.get(), nullptr));
            ASSERT_TRUE(req);
            STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req.get());
            EXPECT_EQ(sk_X509_EXTENSION_num(exts), 3);
            sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
            EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
        });
    ny_mkcsr_context_free(&ctx);
}

}  // namespace

int main(int argc, char **argv) {
    // Must come before the backend's first allocation.
    if (CRYPTO_set_mem_functions(failing_malloc, failing_realloc, plain_free) != 1) {
        std::fprintf(stderr, "the backend's allocator cannot be replaced\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
