// The sweep and the secret scan find what they are there to find.
#include <cstring>

#include <gtest/gtest-spi.h>
#include <openssl/crypto.h>

#include "alloc_checks.h"

using namespace nytest;

namespace {

// The file name handed to the slab allocator, with the line, for each block taken or released
// here.
constexpr char kFileTag[] = "sweep_tools";
const Bytes kSecret = to_bytes("planted-secret-0123456789");

void *g_leaked = nullptr;  // what a leaky call left behind, released later

// Two backend blocks; |leak| decides what happens to the first when the
// second cannot be had.
int two_backend_blocks(bool leak) {
    // The code tells which allocation failed: -1 for the first, when nothing is held yet, and -2
    // for the second, when the first block must be dealt with.
    void *a = OPENSSL_malloc(16);
    if (a == nullptr) return -1;
    void *b = OPENSSL_malloc(16);
    if (b == nullptr) {
        if (leak)
            g_leaked = a;
        else
            OPENSSL_free(a);
        return -2;
    }
    OPENSSL_free(b);
    OPENSSL_free(a);
    return 0;
}

// The body makes one slab allocation and two backend ones, and each has its own code: -3, then -1
// and -2. So one support run and two backend runs are expected.
TEST(SweepTools, CountsTheRunsOfBothAllocators) {
    SweepRuns runs = sweep_allocators({"two blocks",
                                       [] {
                                           void *s = slab_dmalloc(4, kFileTag, __LINE__);
                                           if (s == nullptr) return -3;
                                           slab_cbcontext_free(s, kFileTag, __LINE__);
                                           return two_backend_blocks(false);
                                       },
                                       {-1, -2, -3}});
    EXPECT_EQ(runs.support, 1u);
    EXPECT_EQ(runs.backend, 2u);
}

// EXPECT_NONFATAL_FAILURE passes only if its statement yields exactly one failure, non-fatal and
// with the given text. Each case here is therefore built to go wrong in a single way.
TEST(SweepTools, FindsLeaksAndUndocumentedCodes) {
    EXPECT_NONFATAL_FAILURE(
        sweep_allocators({"leaky", [] { return two_backend_blocks(true); }, {-1, -2}}),
        "backend blocks leaked");
    // The leaky case parked its first block in g_leaked. Releasing it here, after the sweep has
    // reported it, keeps this test from leaking for real.
    OPENSSL_free(g_leaked);
    // Nothing leaks in this case, but the list of codes leaves out -2, which two_backend_blocks()
    // returns when its second allocation fails.
    EXPECT_NONFATAL_FAILURE(
        sweep_allocators({"undocumented", [] { return two_backend_blocks(false); }, {-1}}),
        "not a documented code");
    EXPECT_NONFATAL_FAILURE(sweep_allocators({"slab leak",
                                              [] {
                                                  void *s = slab_dmalloc(4, kFileTag, __LINE__);
                                                  void *t = slab_dmalloc(4, kFileTag, __LINE__);
                                                  slab_cbcontext_free(t, kFileTag, __LINE__);
                                                  if (t == nullptr) {
                                                      // When the second slab block cannot be had, the
                                                      // first is kept on purpose. The returned -1 is a
                                                      // listed code, so the leak is the only thing to
                                                      // report.
                                                      g_leaked = s;
                                                      return -1;
                                                  }
                                                  slab_cbcontext_free(s, kFileTag, __LINE__);
                                                  return 0;
                                              },
                                              {-1}}),
                            "support allocator blocks leaked");
    slab_cbcontext_free(g_leaked, kFileTag, __LINE__);
}

// A check's allocations inside a pause neither fail nor end the sweep; the
// call's own allocation after it still fails in its turn.
TEST(SweepTools, PausedChecksDoNotTakeTheFailure) {
    // Captured by reference, so it adds up over all the runs of the sweep, not just the last.
    int checked = 0;
    SweepRuns runs = sweep_allocators({"paused check",
                                       [&] {
                                           void *a = slab_dmalloc(4, kFileTag, __LINE__);
                                           if (a == nullptr) return -1;
                                           {
                                               // The pause ends with this inner block, so the
                                               // allocation of b below counts again.
                                               SweepPause pause;
                                               void *c = slab_dmalloc(4, kFileTag, __LINE__);
                                               void *d = OPENSSL_malloc(4);
                                               // Adds 1 only if both allocations succeeded, so a
                                               // failure injected into the pause would show as a
                                               // total that is too low.
                                               checked += c != nullptr && d != nullptr;
                                               slab_cbcontext_free(c, kFileTag, __LINE__);
                                               OPENSSL_free(d);
                                           }
                                           void *b = slab_dmalloc(4, kFileTag, __LINE__);
                                           // Released before b is tested, so that both ways out
                                           // leave no block behind.
                                           slab_cbcontext_free(a, kFileTag, __LINE__);
                                           if (b == nullptr) return -2;
                                           slab_cbcontext_free(b, kFileTag, __LINE__);
                                           return 0;
                                       },
                                       {-1, -2}});
    // Only a and b count for the support allocator, as c is taken during the pause. The one
    // backend allocation, d, is paused too, hence zero below.
    EXPECT_EQ(runs.support, 2u);
    EXPECT_EQ(runs.backend, 0u);
    // The first run, the two support runs that reach the check, and the one
    // backend run, whose only allocation is paused.
    EXPECT_EQ(checked, 4);
}

// A block released with the secret in it, or wiped first.
void release_secret(bool backend, bool wipe) {
    void *block = backend ? OPENSSL_malloc(64) : slab_dmalloc(64, kFileTag, __LINE__);
    // A fatal assertion returns from this helper only, not from the test that called it. It keeps
    // the copy below from writing through a null pointer.
    ASSERT_NE(block, nullptr);
    // The secret is 25 bytes long and starts at offset 20, so it fills bytes 20 to 44 of the 64. A
    // scan that looked only at the start of a block would miss it.
    std::memcpy(static_cast<char *>(block) + 20, kSecret.data(), kSecret.size());
    // Wipes the whole block, not just the secret. Unlike a plain memset before a release,
    // OPENSSL_cleanse is not optimised away.
    if (wipe) OPENSSL_cleanse(block, 64);
    if (backend)
        OPENSSL_free(block);
    else
        slab_cbcontext_free(block, kFileTag, __LINE__);
}

TEST(SweepTools, SecretScanSeesUnwipedBlocksOfBothAllocators) {
    // The slab allocator goes first, then the backend's; each round has a scan of its own.
    for (bool backend : {false, true}) {
        SecretScan scan({kSecret});
        release_secret(backend, true);
        // The wiped release must add nothing, so that the one finding expected below can only come
        // from the unwiped release.
        EXPECT_TRUE(scan.take_findings().empty()) << backend;
        release_secret(backend, false);
        std::vector<std::string> findings = scan.take_findings();
        // Fatal, because the next check indexes the first finding.
        ASSERT_EQ(findings.size(), 1u) << backend;
        EXPECT_NE(findings[0].find(backend ? "backend block" : "slab block"), std::string::npos)
            << findings[0];
    }
    // An unwiped block released during a sweep fails it.
    EXPECT_NONFATAL_FAILURE(sweep_allocators({"unwiped",
                                              [] {
                                                  release_secret(false, false);
                                                  return 0;
                                              },
                                              {},
                                              {kSecret}}),
                            "released unwiped");
}

}  // namespace
