// Every allocation of the challenge-response calls fails once, in each
// allocator; the password and the long-term hash never stay in released
// memory, and the context keeps no half-made cache entry.
#include <cstring>
#include <memory>
#include <string>

#include <openssl/crypto.h>

#include "alloc_checks.h"
#include "pbkdf2_challenge.h"

using namespace nytest;

namespace {

constexpr char kFileTag[] = "sweep_challenge";
constexpr int kNull = -1;  // a call that handed out NULL

const std::string kPassword = "challenge sweep password";

// The free function takes the address of a pointer and clears it. Here that is the address of the
// deleter's own parameter, so the unique_ptr's copy is not touched. unique_ptr skips the deleter
// when it holds null.
struct CtxFree {
    void operator()(ny_challenge_ctx *ctx) const { ny_challenge_ctx_free(&ctx); }
};
using Ctx = std::unique_ptr<ny_challenge_ctx, CtxFree>;

// A server context with one live challenge and the password's long-term
// hash, computed with small counts so that the sweeps stay quick.
struct Server {
    Ctx ctx{ny_challenge_ctx_alloc()};
    // Points at a slot inside the context, so it lives as long as ctx and is not released on its
    // own.
    ny_challenge *challenge = nullptr;
    std::string long_term;
    std::string response;

    Server() {
        // Both counts are lowered before anything is derived: the long-term hash uses the
        // context's count, the response the challenge's. Changing either later would make the
        // stored texts wrong for the comparisons in the sweeps.
        ctx->long_term_iterations = 3;
        challenge = ny_challenge_new(ctx.get());
        challenge->iterations = 2;
        Text lt(ny_challenge_calculate_long_term_hash(ctx.get(), kPassword.c_str()));
        long_term = lt.str();
        Text r(ny_challenge_calculate_response(challenge, long_term.c_str()));
        response = r.str();
        EXPECT_EQ(long_term.size(), 64u);
        // 32 salt digits, the '$' and 64 hash digits make 97 characters.
        EXPECT_EQ(response.size(), 97u);
    }
    // The hash is listed twice, as its 64 digits and as the 32 bytes they stand for, because a
    // derivation handles both forms and either one could stay behind.
    std::vector<Bytes> secrets() const {
        return {to_bytes(kPassword), to_bytes(long_term), from_hex(long_term)};
    }
};

TEST(Sweep, ChallengeServerCalls) {
    Server s;
    sweep_allocators({"ny_challenge_ctx_alloc",
                      [] {
                          Ctx ctx(ny_challenge_ctx_alloc());
                          return ctx ? 0 : kNull;
                      },
                      {kNull}});
    sweep_allocators({"ny_challenge_get_parameters",
                      [&] {
                          char *lt = nullptr, *cs = nullptr;
                          uint32_t lti = 0, ci = 0;
                          int rc = ny_challenge_get_parameters(s.ctx.get(), s.challenge, &lt, &lti,
                                                               &cs, &ci);
                          // A failed call must hand out neither salt; one salt alone would be a
                          // half-finished result. A successful one must give both, with the counts
                          // 3 and 2 that Server set.
                          if (rc != 0 && (lt != nullptr || cs != nullptr)) rc = kWrongOutput;
                          if (rc == 0 && (lt == nullptr || cs == nullptr || lti != 3 || ci != 2))
                              rc = kWrongOutput;
                          // Takes ownership after the checks but on every path, so a text handed
                          // out by a wrong result is released too and does not show up as a leak.
                          Text a(lt), b(cs);
                          return rc;
                      },
                      {-2}});
    SweepRuns made =
        sweep_allocators({"ny_challenge_make_string",
                          [&] {
                              Text t(ny_challenge_make_string(s.ctx.get(), s.challenge));
                              if (!t) return kNull;
                              // rfind with position 0 looks at the start only, so this is a prefix
                              // test: the first field 2, then the long-term count 3 from Server.
                              return t.str().rfind("2$3$", 0) == 0 ? 0 : kWrongOutput;
                          },
                          {kNull}});
    // Guards the sweep itself: with hardly any support allocation to fail, the results above would
    // prove little.
    EXPECT_GT(made.support, 5u);
    sweep_allocators({"ny_challenge_find_by_response",
                      [&] {
                          ny_challenge *c =
                              ny_challenge_find_by_response(s.ctx.get(), s.response.c_str());
                          // A failure is no challenge, never another one.
                          if (c == nullptr) return kNull;
                          return c == s.challenge ? 0 : kWrongOutput;
                      },
                      {kNull}});
}

TEST(Sweep, ChallengeHashesAndChecks) {
    Server s;
    SweepRuns runs = sweep_allocators(
        {"ny_challenge_calculate_long_term_hash",
         [&] {
             // Salt and count have not changed since Server was built, so a run that returns a
             // text must return exactly the stored one.
             Text t(ny_challenge_calculate_long_term_hash(s.ctx.get(), kPassword.c_str()));
             if (!t) return kNull;
             return t.str() == s.long_term ? 0 : kWrongOutput;
         },
         {kNull},
         s.secrets()});
    EXPECT_GT(runs.backend, 0u);
    sweep_allocators({"ny_challenge_calculate_response",
                      [&] {
                          Text t(ny_challenge_calculate_response(s.challenge, s.long_term.c_str()));
                          if (!t) return kNull;
                          return t.str() == s.response ? 0 : kWrongOutput;
                      },
                      {kNull},
                      s.secrets()});
    // A failure inside a check is a "no", never a "yes".
    std::string hash = s.response.substr(33);
    // The codes are turned round here: a check returns a verdict, so 0 is the expected failure and
    // the closing 1 is the success code.
    sweep_allocators({"ny_challenge_check_response",
                      [&] {
                          return ny_challenge_check_response(s.challenge, s.long_term.c_str(),
                                                             s.response.c_str());
                      },
                      {0},
                      s.secrets(),
                      1});
    // This call takes the hash alone, which is the response without its first 33 characters, the
    // salt and the '$'.
    sweep_allocators(
        {"ny_challenge_check_hash",
         [&] { return ny_challenge_check_hash(s.challenge, s.long_term.c_str(), hash.c_str()); },
         {0},
         s.secrets(),
         1});
}

// The cache on a miss, on a hit and when the oldest entry is dropped: a
// failed call leaves the cache as it was or with the whole new entry.
TEST(Sweep, ChallengeLongTermHashCache) {
    Server s;
    // Looks a password up in the server's context, then walks the cache list before judging the
    // result. A damaged cache is thus reported as kWrongOutput even when the call itself properly
    // returned null.
    auto lookup = [&](const char *password, const std::string &expected) {
        uint32_t before = s.ctx->cache_count;
        Text t(ny_challenge_find_long_term_hash(s.ctx.get(), password));
        uint32_t count = 0;
        for (const hash_cache_entry *e = s.ctx->cache_head; e != nullptr; e = e->next) {
            ++count;
            if (e->password == nullptr || e->long_term_hash == nullptr ||
                std::strlen(e->long_term_hash) != 64)
                return kWrongOutput;
        }
        // The stored count must match the list, stay within the limit and not shrink. With 32
        // entries before the call, a run that dropped the oldest and then failed to add the new
        // one would leave 31 and be caught here.
        if (count != s.ctx->cache_count || count > kHashCacheMax || count < before)
            return kWrongOutput;
        if (!t) return kNull;
        // Without an expected hash: the one of the new first entry.
        if (expected.empty())
            return std::strcmp(s.ctx->cache_head->password, password) == 0 &&
                           t.str() == s.ctx->cache_head->long_term_hash
                       ? 0
                       : kWrongOutput;
        return t.str() == expected ? 0 : kWrongOutput;
    };
    // A miss and a hit in a context of the call's own.
    sweep_allocators({"ny_challenge_find_long_term_hash",
                      [&] {
                          Ctx own(ny_challenge_ctx_alloc());
                          if (!own) return kNull;
                          own->long_term_iterations = 3;
                          // Each context starts with a random salt of its own; without this copy
                          // the hashes could not equal s.long_term.
                          std::memcpy(own->long_term_salt, s.ctx->long_term_salt, 16);
                          // The first lookup derives and stores, the second finds the stored
                          // entry. If either returns null the run counts as failed, even when the
                          // other one worked.
                          Text miss(ny_challenge_find_long_term_hash(own.get(), kPassword.c_str()));
                          Text hit(ny_challenge_find_long_term_hash(own.get(), kPassword.c_str()));
                          if (!miss || !hit) return kNull;
                          return miss.str() == s.long_term && hit.str() == s.long_term
                                     ? 0
                                     : kWrongOutput;
                      },
                      {kNull},
                      s.secrets()});
    // A full cache: each run's new password pushes out the oldest entry, so
    // the cache stays full from run to run.
    for (uint32_t i = 0; i < kHashCacheMax; ++i)
        Text(ny_challenge_find_long_term_hash(s.ctx.get(),
                                              ("cache password " + std::to_string(i)).c_str()));
    ASSERT_EQ(s.ctx->cache_count, kHashCacheMax);
    // Starts far above the numbers used for filling and goes up with each run, so each lookup is a
    // miss. Reusing a number could turn a run into a hit with nothing to drop.
    int fresh = 1000;
    SweepRuns runs = sweep_allocators(
        {"ny_challenge_find_long_term_hash (full)",
         [&] {
             std::string password = "cache password " + std::to_string(fresh++);
             int rc = lookup(password.c_str(), std::string());
             return rc == 0 && s.ctx->cache_count != kHashCacheMax ? kWrongOutput : rc;
         },
         {kNull},
         {to_bytes("cache password")}});
    EXPECT_GT(runs.support, 2u);
}

TEST(Sweep, ChallengeClientResponse) {
    Server s;
    // 16 bytes give 32 digits, and the NUL makes 33.
    char lt_salt[33], c_salt[33];
    ASSERT_EQ(hex_encode(s.ctx->long_term_salt, 16, lt_salt, sizeof lt_salt), 0);
    ASSERT_EQ(hex_encode(s.challenge->salt, 16, c_salt, sizeof c_salt), 0);
    // The client call returns the hash without the salt and '$' in front of it.
    std::string expected = s.response.substr(33);
    SweepRuns runs =
        sweep_allocators({"ny_challenge_calculate_response_ex",
                          [&] {
                              char *out = nullptr;
                              int rc = ny_challenge_calculate_response_ex(lt_salt, 3, c_salt, 2,
                                                                          kPassword.c_str(), &out);
                              // Owns the text before any return. On failure out must still be
                              // null, so that a caller who sees an error code has nothing to
                              // release.
                              Text t(out);
                              if (rc != 0) return out == nullptr ? rc : kWrongOutput;
                              return t.str() == expected ? 0 : kWrongOutput;
                          },
                          {NY_RESPONSE_CONTEXT, NY_RESPONSE_CHALLENGE, NY_RESPONSE_LONG_TERM_HASH,
                           NY_RESPONSE_HASH, NY_RESPONSE_FORM, NY_RESPONSE_MEMORY},
                          s.secrets()});
    EXPECT_GT(runs.support, 3u);
    // Shows that allocations inside the crypto backend were failed as well, not only those of the
    // support allocator.
    EXPECT_GT(runs.backend, 0u);
}

}  // namespace
