// Challenge-response login: the hex codec, the ring of challenges, the
// challenge string, responses against an independent PBKDF2 and the
// Wycheproof vectors, the long-term hash cache, wiping and allocation
// failures.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "nyrelcrypto.h"
#include "pbkdf2_challenge.h"
#include "result_codes.h"
#include "alloc_checks.h"

using namespace nytest;

namespace {

std::string str(const Text &text) { return text.str(); }

// A server context, released at the end of the scope.
struct Context {
    ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
    // EXPECT and not ASSERT: the fatal macros return from the function, which a constructor cannot
    // do in that form.
    Context() { EXPECT_NE(ctx, nullptr); }
    ~Context() { ny_challenge_ctx_free(&ctx); }
    // Hands out a non-const pointer even from a const Context, so tests can set counts and salts
    // through it.
    ny_challenge_ctx *operator->() const { return ctx; }
};

// Starts with one empty part, so n separators give n + 1 parts and empty fields are kept: "a$$b"
// becomes "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// Works on its own copy and leaves digits and '$' as they are, so it can be applied to a whole
// response. The cast matters because toupper is undefined for negative char values.
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// PBKDF2-HMAC-SHA-256 straight from the backend, as 64 hex digits.
std::string pbkdf2_hex(const Bytes &password, const Bytes &salt, int iterations) {
    // 32 bytes is one full SHA-256 output. The value comes from OpenSSL directly, without the
    // challenge code, so it can serve as the expected result for it.
    unsigned char key[32];
    EXPECT_EQ(
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data()),
                          static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof key, key),
        1);
    return to_hex(key, sizeof key);
}

// The array reference lets only 16-byte salts compile. A failed ASSERT returns from this helper
// alone: the salt keeps its old value and the calling test goes on, marked as failed.
void set_salt(unsigned char (&salt)[16], const std::string &hex) {
    Bytes bytes = from_hex(hex);
    ASSERT_EQ(bytes.size(), 16u);
    std::memcpy(salt, bytes.data(), 16);
}

std::string salt_hex(const unsigned char (&salt)[16]) { return to_hex(salt, 16); }

// The two salts differ, so a derivation that mixed them up would give a visibly wrong hash. Both
// contain letters, so upper() really changes them.
constexpr char kLongTermSalt[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kChallengeSalt[] = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// ---- Hex codec ---------------------------------------------------------

TEST(HexEncode, NeedsRoomForTheDigitsAndTheNul) {
    const unsigned char bytes[16] = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xa5, 0xff,
                                     0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    char area[40];
    std::memset(area, 'x', sizeof area);
    // 32 bytes would hold the digits but not the NUL. The refusal has to come before the first
    // write, which the comparison of the whole area shows.
    EXPECT_EQ(hex_encode(bytes, 16, area, 32), -1);
    EXPECT_EQ(std::string(area, sizeof area), std::string(sizeof area, 'x'));

    // 2 * 16 + 1 = 33 is the smallest size that is accepted.
    ASSERT_EQ(hex_encode(bytes, 16, area, 33), 0);
    EXPECT_STREQ(area, "00010f107f80a5ff123456789abcdef0");

    // No bytes still need one place for the NUL; with size 0 not even that fits.
    ASSERT_EQ(hex_encode(bytes, 0, area, 1), 0);
    EXPECT_STREQ(area, "");
    EXPECT_EQ(hex_encode(bytes, 1, area, 0), -1);
}

// The return value 0 alone does not tell an empty text from a refused one; the area does. An empty
// text leaves it as it was, while a refused one clears all of it. "01g2" starts with a good pair,
// yet the 01 must not remain.
TEST(HexDecode, Cases) {
    struct Case {
        const char *text;
        size_t expected;
        const char *area;  // the whole 4-byte area afterwards, in hex
    } cases[] = {
        {"", 0, "eeeeeeee"},            // untouched
        {"0aFf", 2, "0affeeee"},        // either case; the rest keeps its content
        {"01234567", 4, "01234567"},    // exactly full
        {"abc", 0, "00000000"},         // odd length
        {"0123456789", 0, "00000000"},  // more pairs than the area holds
        {"01g2", 0, "00000000"},        // not a digit
        {"0:", 0, "00000000"},          // the byte after '9'
        {"@0", 0, "00000000"},          // the byte before 'A'
        {"\x80\x80", 0, "00000000"},    // above 127
    };
    for (const Case &c : cases) {
        unsigned char area[4];
        // 0xee differs from both the cleared bytes and the decoded ones, so it shows which bytes
        // were not written.
        std::memset(area, 0xee, sizeof area);
        EXPECT_EQ(hex_decode(c.text, area, sizeof area), c.expected) << c.text;
        EXPECT_EQ(to_hex(area, sizeof area), c.area) << c.text;
    }
}

TEST(HexValidation, DigitsAndSaltLength) {
    // 32 digits are one 16-byte salt, so 31 and 33 digits are still hex but no salt. The single
    // characters lie just outside the three digit ranges: '/' and ':' around 0-9, '@' and 'G'
    // around A-F, '`' and 'g' around a-f. The last row has the right length, 30 + 2 bytes, but
    // ends in two bytes above 127.
    const std::string a32(32, 'a');
    struct Case {
        std::string text;
        int hex, salt;
    } cases[] = {
        {"", 1, 0},
        {"0123456789abcdefABCDEF", 1, 0},
        {a32, 1, 1},
        {upper(kChallengeSalt), 1, 1},
        {a32.substr(1), 1, 0},
        {a32 + "a", 1, 0},
        {a32.substr(1) + "g", 0, 0},
        {"/", 0, 0},
        {":", 0, 0},
        {"@", 0, 0},
        {"G", 0, 0},
        {"`", 0, 0},
        {"g", 0, 0},
        {"0\xb0", 0, 0},
        {a32.substr(2) + "\xc3\xa4", 0, 0},
    };
    // An empty string counts as hex, because it contains no wrong character, but never as a salt.
    // Callers that need digits must therefore not rely on is_hex_string alone.
    for (const Case &c : cases) {
        EXPECT_EQ(is_hex_string(c.text.c_str()), c.hex) << c.text;
        EXPECT_EQ(is_salt_hex(c.text.c_str()), c.salt) << c.text;
    }
}

// The response comparison must say "equal" exactly when strcasecmp_safe
// would, for every pair of bytes: folding with "| 0x20" would also pair
// '@' with '`' or '[' with '{'.
TEST(ResponseComparison, SameVerdictAsStrcasecmpSafe) {
    // Both loops start at 1, since a zero byte would end the string for strcasecmp_safe while the
    // other function is given the length 3.
    for (int x = 1; x < 256; ++x)
        for (int y = 1; y < 256; ++y) {
            // The fixed last letters differ in case only, so no pair gets the verdict "equal"
            // without folding. The byte under test sits between two matching characters.
            const char a[] = {'0', static_cast<char>(x), 'f', '\0'};
            const char b[] = {'0', static_cast<char>(y), 'F', '\0'};
            ASSERT_EQ(equal_ignoring_case(a, b, 3), strcasecmp_safe(a, b) == 0) << x << " " << y;
        }
}

// ---- Context and challenges ------------------------------------------------

TEST(ChallengeContext, StartsEmptyWithRandomLongTermSalt) {
    // Two contexts are needed to see that the salt is random: a fixed one would pass every other
    // check here. Two random 16-byte salts do not coincide in practice.
    Context a, b;
    EXPECT_EQ(a->next_slot, 0);
    EXPECT_EQ(a->long_term_iterations, 60000u);
    EXPECT_EQ(a->cache_count, 0u);
    EXPECT_EQ(a->cache_head, nullptr);
    EXPECT_NE(salt_hex(a->long_term_salt), salt_hex(b->long_term_salt));
    for (const ny_challenge &c : a->challenges) {
        EXPECT_EQ(c.valid, 0);
        EXPECT_EQ(c.iterations, 0u);
    }
    // Not even the all-zero salt of the unused slots finds anything.
    std::string zero_response = std::string(32, '0') + "$" + std::string(64, '0');
    EXPECT_EQ(ny_challenge_find_by_response(a.ctx, zero_response.c_str()), nullptr);
}

TEST(ChallengeContext, FreeClearsThePointerAndIgnoresNull) {
    // Declared first and so destroyed last, after the objects below have released what they own.
    // Placed further down, it would end while they still hold memory.
    NoLeakScope no_leak;
    ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ny_challenge_new(ctx), nullptr);
    // The hash is the caller's own copy: it outlives the context, which is freed on the next line,
    // and is released only at the end of the test.
    Text hash(ny_challenge_find_long_term_hash(ctx, "pw"));
    ny_challenge_ctx_free(&ctx);
    EXPECT_EQ(ctx, nullptr);
    // Two different nulls: first the address of a pointer that is already cleared, then no address
    // at all.
    ny_challenge_ctx_free(&ctx);
    ny_challenge_ctx_free(nullptr);
}

TEST(Challenge, StringAndParametersDescribeTheChallenge) {
    NoLeakScope no_leak;
    Context ctx;
    ny_challenge *c = ny_challenge_new(ctx.ctx);
    // The first challenge takes slot 0 and next_slot moves on to 1. Callers get a pointer into the
    // context's array, not a separate allocation.
    ASSERT_EQ(c, &ctx->challenges[0]);
    EXPECT_EQ(c->valid, 1);
    EXPECT_EQ(c->iterations, 6000u);
    EXPECT_EQ(ctx->next_slot, 1);

    Text text(ny_challenge_make_string(ctx.ctx, c));
    ASSERT_TRUE(text);
    // 78 = 1 + 5 + 32 + 4 + 32 for the fields "2", "60000", salt, "6000" and salt, plus four
    // separators. Counts with more or fewer digits change the length.
    EXPECT_EQ(std::strlen(text.get()), 78u);
    std::vector<std::string> fields = split(str(text), '$');
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0], "2");
    EXPECT_EQ(fields[1], "60000");
    EXPECT_EQ(fields[2], salt_hex(ctx->long_term_salt));  // lowercase
    EXPECT_EQ(fields[3], "6000");
    EXPECT_EQ(fields[4], salt_hex(c->salt));

    char *lt_salt = nullptr, *c_salt = nullptr;
    uint32_t lt_count = 0, c_count = 0;
    ASSERT_EQ(ny_challenge_get_parameters(ctx.ctx, c, &lt_salt, &lt_count, &c_salt, &c_count), 0);
    // Both texts belong to the caller, and these two objects release them.
    Text hold_lt(lt_salt), hold_c(c_salt);
    EXPECT_EQ(str(hold_lt), fields[2]);
    EXPECT_EQ(lt_count, 60000u);
    EXPECT_EQ(str(hold_c), fields[4]);
    EXPECT_EQ(c_count, 6000u);
    // Each output is optional, so asking for none of them is still a success.
    EXPECT_EQ(ny_challenge_get_parameters(ctx.ctx, c, nullptr, nullptr, nullptr, nullptr), 0);

    // Only a copy of an address that hold_lt owns, used as a marker. A refused call must leave it
    // and the count 7 alone; if it overwrote the outputs before checking its arguments, the
    // comparisons below would fail.
    char *untouched = lt_salt;
    lt_count = 7;
    EXPECT_EQ(ny_challenge_get_parameters(nullptr, c, &untouched, &lt_count, nullptr, nullptr),
              NY_CHALLENGE_GET_PARAMETERS_ARGUMENT);
    EXPECT_EQ(
        ny_challenge_get_parameters(ctx.ctx, nullptr, &untouched, &lt_count, nullptr, nullptr),
        NY_CHALLENGE_GET_PARAMETERS_ARGUMENT);
    EXPECT_EQ(untouched, lt_salt);
    EXPECT_EQ(lt_count, 7u);
    EXPECT_EQ(ny_challenge_make_string(nullptr, c), nullptr);
    EXPECT_EQ(ny_challenge_make_string(ctx.ctx, nullptr), nullptr);

    // The string of an ended challenge can still be made.
    ASSERT_EQ(ny_challenge_invalidate(c), 0);
    Text again(ny_challenge_make_string(ctx.ctx, c));
    EXPECT_EQ(str(again), str(text));
}

TEST(Challenge, InvalidateEndsItOnce) {
    Context ctx;
    ny_challenge *c = ny_challenge_new(ctx.ctx);
    // One character after the '$' is enough here, since the lookup goes by the salt in front of
    // it.
    std::string response = salt_hex(c->salt) + "$x";
    ASSERT_EQ(ny_challenge_find_by_response(ctx.ctx, response.c_str()), c);
    std::string salt = salt_hex(c->salt);

    EXPECT_EQ(ny_challenge_invalidate(c), 0);
    EXPECT_EQ(c->valid, 0);
    // Ending a challenge clears only the valid mark. Salt and count stay in the slot until it is
    // used again.
    EXPECT_EQ(salt_hex(c->salt), salt);
    EXPECT_EQ(c->iterations, 6000u);
    // A second call is reported rather than accepted silently, with the same code as a null
    // challenge.
    EXPECT_EQ(ny_challenge_invalidate(c), NY_CHALLENGE_INVALIDATE_NOT_VALID);
    EXPECT_EQ(ny_challenge_invalidate(nullptr), NY_CHALLENGE_INVALIDATE_NOT_VALID);
    EXPECT_EQ(ny_challenge_find_by_response(ctx.ctx, response.c_str()), nullptr);
    EXPECT_EQ(ny_challenge_new(nullptr), nullptr);
}

TEST(Challenge, TheSixtyFifthTakesTheFirstSlot) {
    Context ctx;
    ctx->long_term_iterations = 10;  // keeps the derivations below quick
    ny_challenge *first = ny_challenge_new(ctx.ctx);
    // Kept as text, because the slot and its salt are overwritten when the ring comes round.
    std::string first_salt = salt_hex(first->salt);
    Text long_term(ny_challenge_calculate_long_term_hash(ctx.ctx, "pw"));
    Text old_response(ny_challenge_calculate_response(first, long_term.get()));
    ASSERT_TRUE(old_response);

    // A set drops duplicates, so 64 members at the end mean that no two challenges share a salt.
    // The first one is put in here because the loop starts at slot 1.
    std::set<std::string> salts{first_salt};
    for (int i = 1; i < 64; ++i) {
        ny_challenge *c = ny_challenge_new(ctx.ctx);
        ASSERT_EQ(c, &ctx->challenges[i]);
        salts.insert(salt_hex(c->salt));
    }
    EXPECT_EQ(salts.size(), 64u);
    // After slot 63 the index wraps to 0 and does not stay at 64, which would lie outside the
    // array.
    EXPECT_EQ(ctx->next_slot, 0);
    ASSERT_EQ(ny_challenge_invalidate(first), 0);  // ended or not, the slot is taken

    ny_challenge *again = ny_challenge_new(ctx.ctx);
    // The new challenge has the address of the old one. Code that kept the pointer from the first
    // call now sees the new challenge, so a pointer is good only until its slot is reused.
    EXPECT_EQ(again, first);
    EXPECT_EQ(ctx->next_slot, 1);
    EXPECT_EQ(again->valid, 1);
    EXPECT_NE(salt_hex(again->salt), first_salt);
    EXPECT_EQ(ny_challenge_find_by_response(ctx.ctx, old_response.get()), nullptr);
    // The old response was correct for this slot's former salt. With the new salt it must fail in
    // the lookup and also in a direct check against the slot.
    EXPECT_EQ(ny_challenge_check_response(again, long_term.get(), old_response.get()), 0);
    std::string new_response = salt_hex(again->salt) + "$";
    EXPECT_EQ(ny_challenge_find_by_response(ctx.ctx, new_response.c_str()), again);
}

TEST(Challenge, FindByResponseCases) {
    NoLeakScope no_leak;
    Context ctx;
    ny_challenge *c = ny_challenge_new(ctx.ctx);
    const std::string s = salt_hex(c->salt);
    // A response is found only with exactly one '$' and exactly 32 hex digits before it. The salt
    // alone has no '$', "$a$b" brings a second one, and dropping or adding a digit gives 31 or 33.
    // Capital digits are accepted.
    struct Case {
        std::string response;
        bool found;
    } cases[] = {
        {s + "$anything", true},  // the second part is not looked at
        {upper(s) + "$", true},       {s, false},
        {s + "$a$b", false},          {"$" + s, false},
        {s.substr(1) + "$a", false},  {s + "0$a", false},
        {s.substr(1) + "g$a", false}, {"", false},
    };
    for (const Case &t : cases)
        EXPECT_EQ(ny_challenge_find_by_response(ctx.ctx, t.response.c_str()), t.found ? c : nullptr)
            << t.response;
    EXPECT_EQ(ny_challenge_find_by_response(nullptr, (s + "$").c_str()), nullptr);
    EXPECT_EQ(ny_challenge_find_by_response(ctx.ctx, nullptr), nullptr);
}

TEST(Challenge, FindPassesOverAnEndedSlotWithTheSameSalt) {
    Context ctx;
    ny_challenge *ended = ny_challenge_new(ctx.ctx);
    ny_challenge *live = ny_challenge_new(ctx.ctx);
    // Real salts would not collide, so the collision is made by hand. The ended challenge sits in
    // the earlier slot: a search that stopped at the first equal salt, without looking at valid,
    // would miss the live one.
    std::memcpy(ended->salt, live->salt, sizeof ended->salt);
    ASSERT_EQ(ny_challenge_invalidate(ended), 0);
    std::string response = salt_hex(live->salt) + "$";
    EXPECT_EQ(ny_challenge_find_by_response(ctx.ctx, response.c_str()), live);
}

// Every one of the 16 salt bytes takes part: a salt one byte off the sought
// one, at either end, in an earlier slot is passed over, and is not found
// once the sought challenge has ended.
TEST(Challenge, FindComparesTheWholeSalt) {
    Context ctx;
    // Created first, so it lies in slot 0 and is compared before the sought one in slot 1.
    ny_challenge *near = ny_challenge_new(ctx.ctx);
    ny_challenge *sought = ny_challenge_new(ctx.ctx);
    set_salt(sought->salt, kChallengeSalt);
    const std::string response = std::string(kChallengeSalt) + "$";
    // The first salt differs in its first byte, f1 for f0. The other two differ in the last byte,
    // 0f: once in the low digit (0e), once in the high digit (1f).
    for (const char *salt : {"f1e1d2c3b4a5968778695a4b3c2d1e0f", "f0e1d2c3b4a5968778695a4b3c2d1e0e",
                             "f0e1d2c3b4a5968778695a4b3c2d1e1f"}) {
        set_salt(near->salt, salt);
        // The previous round ended this challenge, so it is made live again by hand;
        // ny_challenge_new would use another slot and a new salt.
        sought->valid = 1;
        EXPECT_EQ(ny_challenge_find_by_response(ctx.ctx, response.c_str()), sought) << salt;
        ASSERT_EQ(ny_challenge_invalidate(sought), 0);
        // Now only the near challenge is live, and a comparison that skipped the differing byte
        // would return it.
        EXPECT_EQ(ny_challenge_find_by_response(ctx.ctx, response.c_str()), nullptr) << salt;
    }
}

// ---- Responses and long-term hashes -----------------------------------------

// The long-term hash is PBKDF2 over the password text: the Wycheproof cases
// with 16-byte salts and text passwords, through the context's parameters.
TEST(LongTermHash, MatchesWycheproofVectors) {
    Json file = Json::load(vector_path("wycheproof/pbkdf2_hmacsha256_test.json"));
    Context ctx;
    int checked = 0;
    for (yajl_val group : get_array(file.root(), "testGroups"))
        for (yajl_val t : get_array(group, "tests")) {
            Bytes salt = from_hex(get_string(t, "salt"));
            Bytes password = from_hex(get_string(t, "password"));
            // The context holds salts of 16 bytes only, and the password is passed as a C string,
            // so one with a zero byte inside would be cut short and give another hash.
            if (salt.size() != 16 || password.empty() ||
                std::find(password.begin(), password.end(), 0) != password.end())
                continue;
            std::memcpy(ctx->long_term_salt, salt.data(), 16);
            ctx->long_term_iterations = static_cast<uint32_t>(get_int(t, "iterationCount"));
            std::string text(password.begin(), password.end());
            Text hash(ny_challenge_calculate_long_term_hash(ctx.ctx, text.c_str()));
            ASSERT_TRUE(hash);
            // The vectors' keys may be shorter or longer than the 32 bytes computed here. A
            // shorter PBKDF2 key is the beginning of a longer one, so comparing the common part is
            // valid: a 20-byte key is compared over 40 digits, and a longer one is cut to 64.
            std::string dk = get_string(t, "dk").substr(0, 64);
            EXPECT_EQ(str(hash).substr(0, dk.size()), dk) << get_int(t, "tcId");
            EXPECT_EQ(std::strlen(hash.get()), 64u);
            ++checked;
        }
    // Guards the filter above: if it let nothing through, the loop would pass without having
    // compared a single vector.
    EXPECT_EQ(checked, 24);
    EXPECT_EQ(ny_challenge_calculate_long_term_hash(nullptr, "pw"), nullptr);
    EXPECT_EQ(ny_challenge_calculate_long_term_hash(ctx.ctx, nullptr), nullptr);
}

TEST(Response, ChainsTwoPbkdf2Derivations) {
    NoLeakScope no_leak;
    Context ctx;
    set_salt(ctx->long_term_salt, kLongTermSalt);
    ny_challenge *c = ny_challenge_new(ctx.ctx);
    // Set after ny_challenge_new, which fills in a random salt and would overwrite one set
    // earlier.
    set_salt(c->salt, kChallengeSalt);

    const std::string password = "correct horse";
    Text long_term(ny_challenge_calculate_long_term_hash(ctx.ctx, password.c_str()));
    const std::string expected_lt = pbkdf2_hex(to_bytes(password), from_hex(kLongTermSalt), 60000);
    EXPECT_EQ(str(long_term), expected_lt);

    // The second derivation takes the 32 bytes of the long-term hash as its password, not their 64
    // hex digits, hence the from_hex in the expected value. Salt and count 6000 come from the
    // challenge.
    Text response(ny_challenge_calculate_response(c, long_term.get()));
    const std::string expected_hash =
        pbkdf2_hex(from_hex(expected_lt), from_hex(kChallengeSalt), 6000);
    EXPECT_EQ(str(response), std::string(kChallengeSalt) + "$" + expected_hash);
    EXPECT_EQ(std::strlen(response.get()), 97u);

    // Capitals in the long-term hash give the same, lowercase, response.
    Text from_upper(ny_challenge_calculate_response(c, upper(expected_lt).c_str()));
    EXPECT_EQ(str(from_upper), str(response));

    // Any challenge, valid or not, can be answered.
    ASSERT_EQ(ny_challenge_invalidate(c), 0);
    Text from_ended(ny_challenge_calculate_response(c, long_term.get()));
    EXPECT_EQ(str(from_ended), str(response));

    // The client's way to the same hash: it starts from the password and the published parameters,
    // without a server context. The challenge salt is given in capitals to show that only its
    // bytes count.
    char *out = nullptr;
    ASSERT_EQ(
        ny_challenge_calculate_response_ex(kLongTermSalt, 60000, upper(kChallengeSalt).c_str(),
                                           6000, password.c_str(), &out),
        0);
    Text client(out);
    EXPECT_EQ(str(client), expected_hash);
}

TEST(Response, RefusesMalformedLongTermHash) {
    Context ctx;
    ny_challenge *c = ny_challenge_new(ctx.ctx);
    // 64 digits are the only accepted length. The variants have 63 and 65 digits, one character
    // that is no digit, two bytes above 127 at the right length (62 + 2), and none at all.
    const std::string good(64, 'a');
    for (const std::string &bad : {good.substr(1), good + "a", good.substr(1) + "g",
                                   good.substr(2) + "\xc3\xa4", std::string()})
        EXPECT_EQ(ny_challenge_calculate_response(c, bad.c_str()), nullptr) << bad;
    EXPECT_EQ(ny_challenge_calculate_response(nullptr, good.c_str()), nullptr);
    EXPECT_EQ(ny_challenge_calculate_response(c, nullptr), nullptr);
}

TEST(Login, EndToEnd) {
    NoLeakScope no_leak;
    Context server;
    ny_challenge *c = ny_challenge_new(server.ctx);
    Text challenge_string(ny_challenge_make_string(server.ctx, c));
    std::vector<std::string> f = split(str(challenge_string), '$');
    ASSERT_EQ(f.size(), 5u);

    // Client: the string's fields 3, 2, 5 and 4, then the password.
    const char *password = "s3cret pass";
    char *out = nullptr;
    ASSERT_EQ(ny_challenge_calculate_response_ex(
                  f[2].c_str(), static_cast<uint32_t>(std::stoul(f[1])), f[4].c_str(),
                  static_cast<uint32_t>(std::stoul(f[3])), password, &out),
              0);
    Text client_hash(out);
    const std::string hash = str(client_hash);
    ASSERT_EQ(hash.size(), 64u);
    // The client call returns only the hash; the caller puts the challenge salt and '$' in front
    // so that the server can find the challenge.
    const std::string response = f[4] + "$" + hash;

    // Server.
    ASSERT_EQ(ny_challenge_find_by_response(server.ctx, response.c_str()), c);
    // The server derives the hash itself from the password it knows and then checks the response
    // with it. The lookup before this step supplies the challenge whose salt and count are needed.
    Text long_term(ny_challenge_find_long_term_hash(server.ctx, password));
    ASSERT_TRUE(long_term);
    // Borrowed from long_term, which must stay alive for all the checks below.
    const char *lt = long_term.get();
    EXPECT_EQ(ny_challenge_check_response(c, lt, response.c_str()), 1);
    EXPECT_EQ(ny_challenge_check_response(c, lt, response.c_str()), 1);  // not used up
    // Case is ignored in each part in turn: in the whole response, in the bare hash and in the
    // long-term hash.
    EXPECT_EQ(ny_challenge_check_response(c, lt, upper(response).c_str()), 1);
    EXPECT_EQ(ny_challenge_check_hash(c, lt, hash.c_str()), 1);
    EXPECT_EQ(ny_challenge_check_hash(c, lt, upper(hash).c_str()), 1);
    EXPECT_EQ(ny_challenge_check_hash(c, upper(lt).c_str(), hash.c_str()), 1);

    std::string flipped = response;
    // Index 96 is the last digit of the 97 characters, so a comparison that ends one digit early
    // would accept this text.
    flipped[96] = flipped[96] == '0' ? '1' : '0';
    std::string other_salt = response;
    other_salt[0] = other_salt[0] == '0' ? '1' : '0';
    // All three keep the length 97, so they get past the length check and have to be refused for
    // their content. The last one has a '$' in place of the first salt digit.
    for (const std::string &wrong : {flipped, other_salt, "$" + response.substr(1)})
        EXPECT_EQ(ny_challenge_check_response(c, lt, wrong.c_str()), 0) << wrong;
    // Lengths 65 and 97 are wrong for a bare hash: this call does not accept a whole response or a
    // leading '$'. The third has the proper 64 digits with the last one changed.
    for (const std::string &wrong : {"$" + hash, f[4] + "$" + hash, flipped.substr(33)})
        EXPECT_EQ(ny_challenge_check_hash(c, lt, wrong.c_str()), 0) << wrong;

    // The wrong length is refused before anything is derived or allocated.
    for (const std::string &wrong : {response.substr(0, 96), response + "0"}) {
        // An unchanged count shows that the refusal came before any work: no derivation is spent
        // on a text of the wrong length.
        uint64_t before = slab_allocation_count();
        EXPECT_EQ(ny_challenge_check_response(c, lt, wrong.c_str()), 0);
        EXPECT_EQ(slab_allocation_count(), before);
    }
    for (const std::string &wrong : {hash.substr(1), hash + "0"}) {
        uint64_t before = slab_allocation_count();
        EXPECT_EQ(ny_challenge_check_hash(c, lt, wrong.c_str()), 0);
        EXPECT_EQ(slab_allocation_count(), before);
    }

    // One capital letter makes another password. Its hash is well formed, so the checks go through
    // the derivation and fail at the comparison, unlike "not hex", which is refused for its form.
    Text wrong_lt(ny_challenge_find_long_term_hash(server.ctx, "s3cret Pass"));
    EXPECT_EQ(ny_challenge_check_response(c, wrong_lt.get(), response.c_str()), 0);
    EXPECT_EQ(ny_challenge_check_hash(c, wrong_lt.get(), hash.c_str()), 0);
    EXPECT_EQ(ny_challenge_check_response(c, "not hex", response.c_str()), 0);

    EXPECT_EQ(ny_challenge_check_response(nullptr, lt, response.c_str()), 0);
    EXPECT_EQ(ny_challenge_check_response(c, nullptr, response.c_str()), 0);
    EXPECT_EQ(ny_challenge_check_response(c, lt, nullptr), 0);
    EXPECT_EQ(ny_challenge_check_hash(nullptr, lt, hash.c_str()), 0);
    EXPECT_EQ(ny_challenge_check_hash(c, nullptr, hash.c_str()), 0);
    EXPECT_EQ(ny_challenge_check_hash(c, lt, nullptr), 0);

    ASSERT_EQ(ny_challenge_invalidate(c), 0);
    EXPECT_EQ(ny_challenge_find_by_response(server.ctx, response.c_str()), nullptr);
    // The checks look at valid themselves. Even a caller who kept the pointer and has the right
    // response gets a "no" once the challenge has ended.
    EXPECT_EQ(ny_challenge_check_response(c, lt, response.c_str()), 0);
    EXPECT_EQ(ny_challenge_check_hash(c, lt, hash.c_str()), 0);
}

TEST(ResponseEx, ArgumentCodes) {
    const std::string good = kLongTermSalt;
    const std::string not_hex = good.substr(1) + "g";
    const std::string too_long = good + "0";
    // Rows with more than one bad argument fix the order of the checks: long-term salt, its count,
    // challenge salt, its count, password, place for the result. For example, a zero count
    // together with a null challenge salt reports the count. kChallengeSalt + 1 leaves out the
    // first digit and so has 31.
    struct Case {
        const char *lt_salt;
        uint32_t lt_count;
        const char *c_salt;
        uint32_t c_count;
        const char *password;
        bool with_out;
        int code;
    } cases[] = {
        {nullptr, 1, kChallengeSalt, 1, "pw", true, NY_RESPONSE_LONG_TERM_SALT},
        {"", 1, kChallengeSalt, 1, "pw", true, NY_RESPONSE_LONG_TERM_SALT},
        {not_hex.c_str(), 1, kChallengeSalt, 1, "pw", true, NY_RESPONSE_LONG_TERM_SALT},
        {kChallengeSalt + 1, 1, kChallengeSalt, 1, "pw", true, NY_RESPONSE_LONG_TERM_SALT},
        {not_hex.c_str(), 0, nullptr, 0, nullptr, false,
         NY_RESPONSE_LONG_TERM_SALT},  // the first check wins
        {kLongTermSalt, 0, kChallengeSalt, 1, "pw", true, NY_RESPONSE_LONG_TERM_COUNT},
        {kLongTermSalt, 0, nullptr, 1, "pw", true, NY_RESPONSE_LONG_TERM_COUNT},
        {kLongTermSalt, 1, nullptr, 1, "pw", true, NY_RESPONSE_SALT},
        {kLongTermSalt, 1, not_hex.c_str(), 1, "pw", true, NY_RESPONSE_SALT},
        {kLongTermSalt, 1, too_long.c_str(), 1, "pw", true, NY_RESPONSE_SALT},
        {kLongTermSalt, 1, kChallengeSalt, 0, "pw", true, NY_RESPONSE_COUNT},
        {kLongTermSalt, 1, kChallengeSalt, 0, nullptr, true, NY_RESPONSE_COUNT},
        {kLongTermSalt, 1, kChallengeSalt, 1, nullptr, true, NY_RESPONSE_PASSWORD},
        {kLongTermSalt, 1, kChallengeSalt, 1, "", true, NY_RESPONSE_PASSWORD},
        {kLongTermSalt, 1, kChallengeSalt, 1, "", false, NY_RESPONSE_PASSWORD},
        {kLongTermSalt, 1, kChallengeSalt, 1, "pw", false, NY_RESPONSE_NO_PLACE},
        // Counts beyond the backend's int are refused, not wrapped.
        {kLongTermSalt, 0x80000000u, kChallengeSalt, 1, "pw", true, NY_RESPONSE_LONG_TERM_HASH},
        {kLongTermSalt, 1, kChallengeSalt, 0xffffffffu, "pw", true, NY_RESPONSE_HASH},
    };
    NoLeakScope no_leak;
    int index = 0;
    for (const Case &t : cases) {
        // A non-null address that is plainly no result. Every refusal must leave it in place, so
        // an error neither hands out a text nor clears the caller's variable.
        char sentinel = 0;
        char *out = &sentinel;
        EXPECT_EQ(ny_challenge_calculate_response_ex(t.lt_salt, t.lt_count, t.c_salt, t.c_count,
                                                     t.password, t.with_out ? &out : nullptr),
                  t.code)
            << "case " << index;
        EXPECT_EQ(out, &sentinel) << "case " << index;
        ++index;
    }
}

// ---- Long-term hash cache ----------------------------------------------------

std::vector<std::string> cached_passwords(const ny_challenge_ctx *ctx) {
    std::vector<std::string> out;
    for (const hash_cache_entry *e = ctx->cache_head; e != nullptr; e = e->next)
        out.emplace_back(e->password);
    return out;
}

TEST(HashCache, HitsNeitherDeriveNorReorder) {
    NoLeakScope no_leak;
    Context ctx;
    // The cache works the same with any count, and 1 keeps the derivations quick.
    ctx->long_term_iterations = 1;
    std::string first;
    for (const char *pw : {"a", "b", "c"}) {
        Text hash(ny_challenge_find_long_term_hash(ctx.ctx, pw));
        Text direct(ny_challenge_calculate_long_term_hash(ctx.ctx, pw));
        EXPECT_EQ(str(hash), str(direct));
        // Keeps the hash of "a" only, to be compared with the later hit.
        if (first.empty()) first = str(hash);
    }
    // New entries go to the head of the list, so it reads from newest to oldest.
    EXPECT_EQ(cached_passwords(ctx.ctx), (std::vector<std::string>{"c", "b", "a"}));

    // A derivation would now give another hash; a hit gives the cached one.
    ctx->long_term_salt[0] ^= 1;
    Text hit(ny_challenge_find_long_term_hash(ctx.ctx, "a"));
    EXPECT_EQ(str(hit), first);
    // A hit adds no entry and does not move the one it found: "a" stays last although it was just
    // used.
    EXPECT_EQ(ctx->cache_count, 3u);
    EXPECT_EQ(cached_passwords(ctx.ctx), (std::vector<std::string>{"c", "b", "a"}));

    // Case counts: another entry with another hash.
    Text capital(ny_challenge_find_long_term_hash(ctx.ctx, "A"));
    EXPECT_NE(str(capital), first);
    // Passwords are matched exactly, so "A" misses the entry for "a" and gets an entry of its own.
    EXPECT_EQ(ctx->cache_count, 4u);
    EXPECT_EQ(ny_challenge_find_long_term_hash(nullptr, "a"), nullptr);
    EXPECT_EQ(ny_challenge_find_long_term_hash(ctx.ctx, nullptr), nullptr);
}

TEST(HashCache, DropsTheOldestInsertionEvenWhenItWasHit) {
    NoLeakScope no_leak;
    Context ctx;
    ctx->long_term_iterations = 1;
    std::vector<std::string> expected;
    // 33 passwords are one more than the cache holds, so exactly one entry has to go.
    for (int i = 0; i < 33; ++i) {
        std::string pw = "password-" + std::to_string(i);
        Text hash(ny_challenge_find_long_term_hash(ctx.ctx, pw.c_str()));
        ASSERT_TRUE(hash);
        // Built in the same order as the list, newest first.
        expected.insert(expected.begin(), pw);
        // No lookup after the last insertion: password-0 is gone by then, so it would be a miss,
        // store it again and push out password-1.
        if (i == 32) break;
        // Looked up again between the insertions: a hit, nothing changes.
        Text hit(ny_challenge_find_long_term_hash(ctx.ctx, "password-0"));
        ASSERT_TRUE(hit);
        // After insertion i there are i + 1 entries. The repeated lookup of password-0 must not
        // add to them.
        ASSERT_EQ(ctx->cache_count, static_cast<uint32_t>(i + 1));
    }
    // Although it was looked up after every other insertion, password-0 is dropped: the order of
    // insertion decides, not the last use.
    expected.pop_back();  // password-0, inserted first
    EXPECT_EQ(ctx->cache_count, 32u);
    EXPECT_EQ(cached_passwords(ctx.ctx), expected);
}

// ---- Wiping ---------------------------------------------------------------

// The scans below keep every released support block: the texts to look for
// are known only after the calls.
constexpr bool kKeepBlocks = true;

TEST(Wiping, PasswordsAndHashesAreClearedBeforeRelease) {
    NoLeakScope no_leak;
    ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
    ASSERT_NE(ctx, nullptr);
    ctx->long_term_iterations = 1;
    std::vector<std::string> hashes;
    // Fills the cache to its limit of 32, so that the next new password forces an eviction.
    for (int i = 0; i < 32; ++i) {
        std::string pw = "password-" + std::to_string(i);
        Text hash(ny_challenge_find_long_term_hash(ctx, pw.c_str()));
        hashes.push_back(str(hash));
    }
    {
        SCOPED_TRACE("eviction");
        SecretScan watch({}, kKeepBlocks);
        Text hash(ny_challenge_find_long_term_hash(ctx, "password-32"));
        watch.stop();  // the returned copy is the caller's
        ASSERT_EQ(ctx->cache_count, 32u);
        EXPECT_FALSE(watch.released_holding("password-0"));
        EXPECT_FALSE(watch.released_holding(hashes[0]));
        // Finding nothing proves something only if blocks were in fact recorded.
        EXPECT_FALSE(watch.released_blocks().empty());
    }
    {
        SCOPED_TRACE("context release");
        ny_challenge *c = ny_challenge_new(ctx);
        // Computed before the scan starts and released after it ends, so this copy of the hash,
        // which belongs to the test, is not among the blocks searched.
        Text response(ny_challenge_calculate_response(c, hashes[5].c_str()));
        SecretScan watch({}, kKeepBlocks);
        EXPECT_EQ(ny_challenge_check_response(c, hashes[5].c_str(), response.get()), 1);
        // The check has to compute the right hash to compare with. That intermediate text must be
        // wiped too, since it is a valid answer to the challenge.
        EXPECT_FALSE(watch.released_holding(str(response).substr(33)));
        // Freed by hand while the scan is running, because the release of the 32 remaining entries
        // is what is to be observed.
        ny_challenge_ctx_free(&ctx);
        // The common beginning covers all the passwords at once.
        EXPECT_FALSE(watch.released_holding("password-"));
        for (const std::string &h : hashes) EXPECT_FALSE(watch.released_holding(h));
    }
}

TEST(Wiping, ClientComputationLeavesNothingBehind) {
    NoLeakScope no_leak;
    const std::string password = "client secret";
    // Worked out with OpenSSL beforehand, because the call under test does not give out the
    // long-term hash it derives.
    const std::string long_term = pbkdf2_hex(to_bytes(password), from_hex(kLongTermSalt), 100);
    char *out = nullptr;
    {
        SecretScan watch({}, kKeepBlocks);
        ASSERT_EQ(ny_challenge_calculate_response_ex(kLongTermSalt, 100, kChallengeSalt, 50,
                                                     password.c_str(), &out),
                  0);
        EXPECT_FALSE(watch.released_holding(password));
        EXPECT_FALSE(watch.released_holding(long_term));
        // The caller gets a copy of its own, still in use here, so this text in a released block
        // would be left over from the computation.
        EXPECT_FALSE(watch.released_holding(out));
        // The temporary context, salts and counts included, is all zeros.
        int contexts = 0;
        for (const std::string &b : watch.released_blocks())
            if (b.size() == sizeof(ny_challenge_ctx)) {
                ++contexts;
                EXPECT_EQ(b, std::string(b.size(), '\0'));
            }
        // The context is recognised by its size alone; without this count a loop that met no such
        // block would pass unnoticed.
        EXPECT_EQ(contexts, 1);
    }
    // Takes the result over only after the scan has ended, so its release is not recorded.
    Text hold(out);
    EXPECT_EQ(str(hold), pbkdf2_hex(from_hex(long_term), from_hex(kChallengeSalt), 50));
}

// ---- Allocation failures -------------------------------------------------------

// What the allocation-failure cases work on: a server context with one
// challenge, its long-term hash and its response.
struct Login {
    Context ctx;
    ny_challenge *c = nullptr;
    Text long_term, response;
    std::string hash;
    // The steps depend on each other: the count goes in before the long-term hash is derived, the
    // response needs that hash and the challenge, and the bare hash is cut from the response after
    // the 33 characters of salt and '$'.
    Login() {
        ctx->long_term_iterations = 1;
        c = ny_challenge_new(ctx.ctx);
        long_term.reset(ny_challenge_calculate_long_term_hash(ctx.ctx, "pw"));
        response.reset(ny_challenge_calculate_response(c, long_term.get()));
        hash = str(response).substr(33);
    }
};

struct AllocationCase {
    const char *name;
    // Turns the outcome of the call into one number, which is compared with success and
    // failure_codes. The Login is shared by all runs of a row, so a call must leave it fit for the
    // next one.
    std::function<int(Login &)> call;
    int success;
    std::vector<int> failure_codes;
    // The results of the runs that failed an allocation, in order; when
    // empty, each such run must return a failure code.
    std::vector<int> in_order = {};
    size_t allocations = 0;  // 0: not checked
};

// GoogleTest would otherwise print the row's bytes, padding included.
void PrintTo(const AllocationCase &row, std::ostream *os) { *os << row.name; }

// Functions that return a text or a pointer give 1 when they did, 0 when not.
const AllocationCase kAllocationCases[] = {
    {"ctx_alloc",
     [](Login &) {
         ny_challenge_ctx *p = ny_challenge_ctx_alloc();
         // Read before the release, which sets p to null.
         int made = p != nullptr;
         ny_challenge_ctx_free(&p);
         return made;
     },
     1,
     {0},
     {},
     1},
    {"make_string",
     [](Login &l) { return Text(ny_challenge_make_string(l.ctx.ctx, l.c)) ? 1 : 0; },
     1,
     {0}},
    {"get_parameters",
     [](Login &l) {
         char *a = nullptr, *b = nullptr;
         int code = ny_challenge_get_parameters(l.ctx.ctx, l.c, &a, nullptr, &b, nullptr);
         Text hold_a(a), hold_b(b);
         // 0 exactly when both texts came, none when it failed.
         bool right = code == 0 ? a != nullptr && b != nullptr : a == nullptr && b == nullptr;
         // A code that does not fit the texts handed out becomes kWrongOutput, which is not in the
         // row's list, so it cannot pass as an ordinary failure.
         return right ? code : kWrongOutput;
     },
     0,
     {-2}},
    {"find_by_response",
     [](Login &l) {
         return ny_challenge_find_by_response(l.ctx.ctx, l.response.get()) == l.c ? 1 : 0;
     },
     1,
     {0}},
    {"calculate_long_term_hash",
     [](Login &l) { return Text(ny_challenge_calculate_long_term_hash(l.ctx.ctx, "pw")) ? 1 : 0; },
     1,
     {0}},
    {"calculate_response",
     [](Login &l) { return Text(ny_challenge_calculate_response(l.c, l.long_term.get())) ? 1 : 0; },
     1,
     {0}},
    {"check_response",
     [](Login &l) { return ny_challenge_check_response(l.c, l.long_term.get(), l.response.get()); },
     1,
     {0}},
    {"check_hash",
     [](Login &l) { return ny_challenge_check_hash(l.c, l.long_term.get(), l.hash.c_str()); },
     1,
     {0}},
    // A miss of the cache: a failure before the entry is linked leaves the
    // cache as it was (0); only a failed final copy keeps the new entry (2).
    {"find_long_term_hash on a miss",
     [](Login &) {
         // Each run has a context of its own: in a shared one the first successful run would store
         // "pw", and later runs would be hits. -1 tells a failure of this allocation from a failed
         // lookup.
         ny_challenge_ctx *p = ny_challenge_ctx_alloc();
         if (p == nullptr) return -1;
         p->long_term_iterations = 1;
         Text got(ny_challenge_find_long_term_hash(p, "pw"));
         // Sorts a null result by the state of the cache. In order, the failing runs give -1 for
         // the context, 0 three times while the entry is not yet linked, and 2 when only the copy
         // for the caller failed.
         int result = got ? 1 : (p->cache_count == 0 && p->cache_head == nullptr ? 0 : 2);
         ny_challenge_ctx_free(&p);
         return result;
     },
     1,
     {-1, 0, 2},
     {-1, 0, 0, 0, 2}},
    // Context, long-term hash, response, then the copy of the result, which
    // is reported as a failure rather than as 0 with a null result.
    {"calculate_response_ex",
     [](Login &) {
         char *out = nullptr;
         int code =
             ny_challenge_calculate_response_ex(kLongTermSalt, 3, kChallengeSalt, 2, "pw", &out);
         Text hold(out);
         // Code 0 and a text must come together. Success without a text, or an error with one, is
         // a wrong result.
         return (code == 0) != (out != nullptr) ? kWrongOutput : code;
     },
     0,
     {NY_RESPONSE_CONTEXT, NY_RESPONSE_LONG_TERM_HASH, NY_RESPONSE_HASH, NY_RESPONSE_MEMORY},
     {NY_RESPONSE_CONTEXT, NY_RESPONSE_LONG_TERM_HASH, NY_RESPONSE_HASH, NY_RESPONSE_MEMORY}},
};

class AllocationFailures : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(AllocationFailures, AreReportedAndCleanUp) {
    const AllocationCase &row = GetParam();
    NoLeakScope no_leak;
    // Built before the sweep starts, so the allocations made here are not among those that fail.
    Login login;
    std::vector<int> results;
    SweepCase c{row.name, [&] { return row.call(login); }, row.failure_codes};
    c.success_code = row.success;
    // Collects the result of each run in which an allocation failed, in the order of the
    // allocations, for the comparisons below.
    c.after_failure = [&](int result, size_t) { results.push_back(result); };
    SweepRuns runs = sweep_allocators(c);
    if (row.allocations != 0) {
        EXPECT_EQ(runs.support, row.allocations);
    }
    if (!row.in_order.empty()) {
        // Compares the number of failed runs as well as their codes, so an added or removed
        // allocation in such a call needs a new list in its row. These rows say exactly what each
        // run returns, which makes the general check below needless.
        EXPECT_EQ(results, row.in_order);
        return;
    }
    for (size_t n = 0; n < results.size(); ++n)
        EXPECT_NE(results[n], row.success) << "allocation " << n + 1 << " failed unreported";
}

INSTANTIATE_TEST_SUITE_P(Challenge, AllocationFailures, ::testing::ValuesIn(kAllocationCases),
                         [](const ::testing::TestParamInfo<AllocationCase> &p) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "find_long_term_hash on a miss" becomes
                             // "find_long_term_hash_on_a_miss". Rows must still differ after the
                             // replacement, because names have to be unique.
                             std::string name = p.param.name;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
