// The server context of the challenge fuzz targets: made once, with fixed
// salts so that the seed responses stay valid, and small counts so that
// each input is quick.
#ifndef NY_FUZZ_CHALLENGE_H
#define NY_FUZZ_CHALLENGE_H

#include <cstring>

#include "fuzz_support.h"
#include "pbkdf2_challenge.h"

namespace nyfuzz {

constexpr int kLiveChallenges = 4;  // slots 0 to 3; slot 4 is invalidated
constexpr uint32_t kFuzzLongTermIterations = 3;
constexpr uint32_t kFuzzChallengeIterations = 2;
constexpr char kFuzzPassword[] = "fuzzing password";

inline ny_challenge_ctx *fuzz_server() {
    static ny_challenge_ctx *ctx = [] {
        ny_challenge_ctx *c = ny_challenge_ctx_alloc();
        c->long_term_iterations = kFuzzLongTermIterations;
        for (unsigned i = 0; i < kChallengeSaltLen; ++i)
            c->long_term_salt[i] = static_cast<unsigned char>(0xA0 + i);
        for (int k = 0; k <= kLiveChallenges; ++k) {
            ny_challenge *ch = ny_challenge_new(c);
            ch->iterations = kFuzzChallengeIterations;
            for (unsigned i = 0; i < kChallengeSaltLen; ++i)
                ch->salt[i] = static_cast<unsigned char>(16 * k + i);
        }
        NY_FUZZ_CHECK(ny_challenge_invalidate(&c->challenges[kLiveChallenges]) == 0);
        return c;
    }();
    return ctx;
}

}  // namespace nyfuzz

#endif  // NY_FUZZ_CHALLENGE_H
