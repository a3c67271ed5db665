// The server's response checks on any text, against a context with live
// challenges: the input is "<long-term hash>\n<response>" (without a line
// break all of it is the response and the password's own hash is used).
// A response finds only a live challenge with its salt, and a check says
// yes only to the exact expected response or hash, letters in either case.
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "fuzz_challenge.h"
#include "fuzz_support.h"

namespace {

constexpr char kFileTag[] = "fuzz_challenge_check";

struct Text {
    char *text;
    ~Text() { slab_cbcontext_free(text, kFileTag, __LINE__); }
};

bool same_ignoring_case(const std::string &a, const char *b) {
    return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ny_challenge_ctx *ctx = nyfuzz::fuzz_server();
    static const Text own_hash{ny_challenge_calculate_long_term_hash(ctx, nyfuzz::kFuzzPassword)};
    nyfuzz::SlabBalance balance;

    std::string input(reinterpret_cast<const char *>(data), size);
    input.resize(std::strlen(input.c_str()));
    std::string long_term = own_hash.text, response = input;
    size_t line = input.find('\n');
    if (line != std::string::npos) {
        long_term = input.substr(0, line);
        response = input.substr(line + 1);
    }

    ny_challenge *found = ny_challenge_find_by_response(ctx, response.c_str());
    if (found != nullptr) {
        NY_FUZZ_CHECK(found >= ctx->challenges && found < ctx->challenges + kChallengeSlots);
        NY_FUZZ_CHECK(found->valid == 1);
        char salt[2 * kChallengeSaltLen + 1];
        NY_FUZZ_CHECK(hex_encode(found->salt, kChallengeSaltLen, salt, sizeof salt) == 0);
        NY_FUZZ_CHECK(response.size() > 2 * kChallengeSaltLen &&
                      response[2 * kChallengeSaltLen] == '$' &&
                      same_ignoring_case(response.substr(0, 2 * kChallengeSaltLen), salt));
    }

    size_t dollar = response.find('$');
    std::string hash = dollar == std::string::npos ? response : response.substr(dollar + 1);
    for (int k = 0; k <= nyfuzz::kLiveChallenges; ++k) {
        const ny_challenge *ch = &ctx->challenges[k];
        int yes = ny_challenge_check_response(ch, long_term.c_str(), response.c_str());
        int hash_yes = ny_challenge_check_hash(ch, long_term.c_str(), hash.c_str());
        NY_FUZZ_CHECK((yes == 0 || yes == 1) && (hash_yes == 0 || hash_yes == 1));
        if (yes == 0 && hash_yes == 0) continue;
        NY_FUZZ_CHECK(ch->valid == 1);
        Text expected{ny_challenge_calculate_response(ch, long_term.c_str())};
        NY_FUZZ_CHECK(expected.text != nullptr);
        if (yes == 1) NY_FUZZ_CHECK(same_ignoring_case(response, expected.text));
        if (hash_yes == 1)
            NY_FUZZ_CHECK(same_ignoring_case(hash, std::strchr(expected.text, '$') + 1));
        // Only the challenge the response names can take it.
        if (yes == 1) NY_FUZZ_CHECK(found == ch);
    }
    return 0;
}
