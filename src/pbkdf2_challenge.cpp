// Challenge-response login over PBKDF2-HMAC-SHA-256: the server's ring of
// challenges, challenge strings, responses, the long-term hash cache and the
// client-side response computation.
//
// long-term hash = PBKDF2(password, long-term salt, long-term count)
// response hash  = PBKDF2(long-term hash bytes, challenge salt, challenge count)
#include "pbkdf2_challenge.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "constant_time.h"
#include "holders.h"
#include "result_codes.h"

namespace {

constexpr char kFileTag[] = "pbkdf2_challenge";

constexpr size_t kHashLen = 32;                              // PBKDF2 output bytes
constexpr size_t kSaltTextSize = 2 * kChallengeSaltLen + 1;  // 32 digits + NUL
constexpr size_t kHashTextLen = 2 * kHashLen;                // 64 digits
constexpr size_t kHashTextSize = kHashTextLen + 1;
constexpr size_t kResponseLen = 2 * kChallengeSaltLen + 1 + kHashTextLen;  // 97
constexpr char kStringVersion[] = "2";

constexpr size_t kResponseHashOffset = kResponseLen - kHashTextLen;  // after the "$"

// The hex codec carries long-term hashes and derived bytes. Like libsodium's
// sodium_bin2hex() and sodium_hex2bin() it neither branches on nor indexes a
// table by a byte or a digit: digits and values are computed with
// arithmetic, and whether a text is valid is gathered over all of it and
// applied with a mask, so only lengths (which are public) steer the loops.
// Written here rather than taken from libsodium: that would be a new library
// on the device for a few lines, and its decoder stops at the first
// character that is no digit, a branch on the secret.

// The lowercase digit of |nibble| (0 to 15): '0' + nibble, and 39 more
// ('a' - '0' - 10) from 10 on, chosen by the borrow of 9 - nibble.
NY_CONSTANT_TIME_CODE char hex_digit(unsigned nibble) {
    unsigned letter = ((9u - nibble) >> 8) & 39u;
    return static_cast<char>('0' + nibble + letter);
}

// The value of the hex digit |c| (either case); for a character that is no
// hex digit the value is 0 and |invalid| gets a non-zero bit. The two tests
// are borrows: c ^ '0' is below 10 only for '0' to '9', and c with the case
// bit cleared, less 55, is 10 to 15 only for 'A' to 'F' and 'a' to 'f'.
NY_CONSTANT_TIME_CODE unsigned hex_digit_value(unsigned char c, unsigned &invalid) {
    unsigned num = c ^ 48u;
    unsigned num_ok = (num - 10u) >> 8;
    unsigned alpha = (c & ~32u) - 55u;
    unsigned alpha_ok = ((alpha - 10u) ^ (alpha - 16u)) >> 8;
    invalid |= ~(num_ok | alpha_ok) & 1u;
    return ((num_ok & num) | (alpha_ok & alpha)) & 0x0fu;
}

// All ones when |invalid| is 0, else 0.
NY_CONSTANT_TIME_CODE unsigned char valid_mask(unsigned invalid) {
    return static_cast<unsigned char>((invalid - 1u) >> 8);
}

using ny::hold_secret_text;
using ny::ListHolder;
using ny::release_secret_text;
using ny::SecretTextPtr;
using ContextPtr = ny::Ptr<ny_challenge_ctx>;

// PBKDF2-HMAC-SHA-256 into |out|. Lengths and counts that the backend's int
// arguments cannot carry are refused rather than wrapped.
[[nodiscard]] bool derive(const void *password, size_t password_len, const unsigned char *salt,
                          uint32_t iterations, ny::SecretBytes<kHashLen> &out) {
    if (password_len > INT_MAX || iterations > INT_MAX) return false;
    return ny_hash_pbkdf2_sha256(password, static_cast<int>(password_len), salt,
                                 static_cast<int>(kChallengeSaltLen), static_cast<int>(iterations),
                                 out.data()) == 0;
}

// Sets one of the caller's salt places to a new hex text of |salt|; null
// when the copy cannot be made.
void hand_out_salt(const unsigned char *salt, char **place) {
    char text[kSaltTextSize] = {};
    if (hex_encode(salt, kChallengeSaltLen, text, sizeof text) != 0) {
        *place = nullptr;
        return;
    }
    *place = slab_dstrdup(text, NY_TAGS);
}

// Appends |salt| as 32 lowercase hex digits; 0 on success.
[[nodiscard]] int append_salt(stringlist **list, const unsigned char *salt) {
    char text[kSaltTextSize] = {};
    if (hex_encode(salt, kChallengeSaltLen, text, sizeof text) != 0) return -1;
    return stringlist_append_string(list, text);
}

// Whether |given| is what |challenge| expects for |long_term_hash|: the
// whole response text (kResponseLen characters), or with |tail_only| just
// the response hash after its "$" (kHashTextLen). The expected response
// always has the same layout, 32 salt digits, "$" and 64 hash digits, so
// nothing in it is searched or measured: that would branch on the secret.
[[nodiscard]] bool matches_expected(const ny_challenge *challenge, const char *long_term_hash,
                                    const char *given, bool tail_only) {
    auto expected = ny::hold_secret_slab(ny_challenge_calculate_response(challenge, long_term_hash),
                                         kResponseLen + 1, NY_TAGS);
    if (!expected) return false;
    const char *compared = expected.get() + (tail_only ? kResponseHashOffset : 0);
    size_t len = tail_only ? kHashTextLen : kResponseLen;
    return ny::declassify(equal_ignoring_case(compared, given, len));
}

}  // namespace

// ---- Hex codec ---------------------------------------------------------

NY_CONSTANT_TIME_CODE int hex_encode(const unsigned char *bytes, size_t count, char *out,
                                     size_t out_size) {
    if (out == nullptr || out_size == 0 || count > (out_size - 1) / 2) return -1;
    if (bytes == nullptr && count > 0) return -1;
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = hex_digit(bytes[i] >> 4u);
        out[2 * i + 1] = hex_digit(bytes[i] & 0x0fu);
    }
    out[2 * count] = '\0';
    return 0;
}

NY_CONSTANT_TIME_CODE size_t hex_decode(const char *text, unsigned char *out, size_t out_size) {
    if (text == nullptr || (out == nullptr && out_size > 0)) return 0;
    size_t len = std::strlen(text);
    size_t count = len / 2;
    if (len % 2 != 0 || count > out_size) {
        // The backend's wipe, not memset(): the C library's checked memset
        // is an inline wrapper, MIPS16e code in the device build, which a
        // MIPS32 function cannot inline.
        if (out_size > 0) OPENSSL_cleanse(out, out_size);
        return 0;
    }
    const auto *digits = reinterpret_cast<const unsigned char *>(text);
    unsigned invalid = 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned high = hex_digit_value(digits[2 * i], invalid);
        unsigned low = hex_digit_value(digits[2 * i + 1], invalid);
        out[i] = static_cast<unsigned char>((high << 4) | low);
    }
    // A valid text keeps the bytes beyond it; any other digit clears all.
    unsigned char keep = valid_mask(invalid);
    for (size_t i = 0; i < out_size; ++i) out[i] &= keep;
    return count & (size_t{0} - (keep & 1u));
}

NY_CONSTANT_TIME_CODE int is_hex_string(const char *text) {
    if (text == nullptr) return 0;
    unsigned invalid = 0;
    for (const auto *c = reinterpret_cast<const unsigned char *>(text); *c != '\0'; ++c)
        (void)hex_digit_value(*c, invalid);
    return valid_mask(invalid) & 1;
}

NY_CONSTANT_TIME_CODE int is_salt_hex(const char *text) {
    if (text == nullptr || std::strlen(text) != 2 * kChallengeSaltLen) return 0;
    return is_hex_string(text);
}

NY_CONSTANT_TIME_CODE bool equal_ignoring_case(const char *a, const char *b, size_t len) {
    // Each byte is folded without a branch on its value: 0x20 is added to
    // A to Z only, so '@' and '`' or '[' and '{' stay different.
    unsigned diff = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned x = static_cast<unsigned char>(a[i]);
        unsigned y = static_cast<unsigned char>(b[i]);
        unsigned x_upper = 1u ^ (((x - 'A') | ('Z' - x)) >> (sizeof(unsigned) * 8 - 1));
        unsigned y_upper = 1u ^ (((y - 'A') | ('Z' - y)) >> (sizeof(unsigned) * 8 - 1));
        diff |= (x | (x_upper << 5)) ^ (y | (y_upper << 5));
    }
    return diff == 0;
}

// ---- Cache -----------------------------------------------------------------

void free_cache_entries(hash_cache_entry *first) {
    while (first != nullptr) {
        hash_cache_entry *next = first->next;
        release_secret_text(first->password, NY_TAGS);
        release_secret_text(first->long_term_hash, NY_TAGS);
        slab_cbcontext_free(first, NY_TAGS);
        first = next;
    }
}

extern "C" {

// ---- Context and challenges -------------------------------------------------

NY_EXPORT ny_challenge_ctx *ny_challenge_ctx_alloc(void) {
    auto *ctx = static_cast<ny_challenge_ctx *>(slab_dcalloc(1, sizeof(ny_challenge_ctx), NY_TAGS));
    if (ctx == nullptr) return nullptr;
    ctx->next_slot = 0;
    ctx->long_term_iterations = kLongTermIterations;
    get_random_bytes(ctx->long_term_salt, sizeof ctx->long_term_salt);
    return ctx;
}

NY_EXPORT void ny_challenge_ctx_free(ny_challenge_ctx **ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    free_cache_entries((*ctx)->cache_head);
    // The salts and counts go too: a client's temporary context holds the
    // parameters of its login.
    OPENSSL_cleanse(*ctx, sizeof **ctx);
    slab_cbcontext_free(*ctx, NY_TAGS);
    *ctx = nullptr;
}

NY_EXPORT ny_challenge *ny_challenge_new(ny_challenge_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    int32_t slot = ctx->next_slot;
    ctx->next_slot = (slot + 1) % kChallengeSlots;
    ny_challenge *challenge = &ctx->challenges[slot];
    challenge->iterations = kChallengeIterations;
    get_random_bytes(challenge->salt, sizeof challenge->salt);
    challenge->valid = 1;
    return challenge;
}

NY_EXPORT int ny_challenge_invalidate(ny_challenge *challenge) {
    if (challenge == nullptr || challenge->valid == 0) return NY_CHALLENGE_INVALIDATE_NOT_VALID;
    challenge->valid = 0;
    return 0;
}

NY_EXPORT int ny_challenge_get_parameters(const ny_challenge_ctx *ctx,
                                          const ny_challenge *challenge, char **long_term_salt,
                                          uint32_t *long_term_iterations, char **challenge_salt,
                                          uint32_t *challenge_iterations) {
    if (ctx == nullptr || challenge == nullptr) return NY_CHALLENGE_GET_PARAMETERS_ARGUMENT;
    // Both texts are made before anything is handed out, so a failed copy
    // is reported instead of passing for success with a null text.
    char *lt_text = nullptr, *c_text = nullptr;
    if (long_term_salt != nullptr) hand_out_salt(ctx->long_term_salt, &lt_text);
    if (challenge_salt != nullptr) hand_out_salt(challenge->salt, &c_text);
    if ((long_term_salt != nullptr && lt_text == nullptr) ||
        (challenge_salt != nullptr && c_text == nullptr)) {
        slab_cbcontext_free(lt_text, NY_TAGS);
        slab_cbcontext_free(c_text, NY_TAGS);
        return NY_CHALLENGE_GET_PARAMETERS_MEMORY;
    }
    if (long_term_salt != nullptr) *long_term_salt = lt_text;
    if (long_term_iterations != nullptr) *long_term_iterations = ctx->long_term_iterations;
    if (challenge_salt != nullptr) *challenge_salt = c_text;
    if (challenge_iterations != nullptr) *challenge_iterations = challenge->iterations;
    return 0;
}

NY_EXPORT char *ny_challenge_make_string(const ny_challenge_ctx *ctx,
                                         const ny_challenge *challenge) {
    if (ctx == nullptr || challenge == nullptr) return nullptr;
    ListHolder parts;
    if (stringlist_append_string(&parts.list, kStringVersion) != 0 ||
        stringlist_append_sprintf(&parts.list, "%u", ctx->long_term_iterations) != 0 ||
        append_salt(&parts.list, ctx->long_term_salt) != 0 ||
        stringlist_append_sprintf(&parts.list, "%u", challenge->iterations) != 0 ||
        append_salt(&parts.list, challenge->salt) != 0)
        return nullptr;
    return stringlist_join(parts.list, "$");
}

NY_EXPORT ny_challenge *ny_challenge_find_by_response(ny_challenge_ctx *ctx, const char *response) {
    if (ctx == nullptr || response == nullptr) return nullptr;
    unsigned char salt[kChallengeSaltLen] = {};
    {
        ListHolder parts(stringlist_split(response, "$"));
        if (parts.list == nullptr || stringlist_len(parts.list) != 2) return nullptr;
        if (!is_salt_hex(parts.list->str)) return nullptr;
        if (hex_decode(parts.list->str, salt, sizeof salt) != sizeof salt) return nullptr;
    }
    for (ny_challenge &challenge : ctx->challenges)
        if (challenge.valid != 0 && std::memcmp(challenge.salt, salt, sizeof salt) == 0)
            return &challenge;
    return nullptr;
}

// ---- Responses and long-term hashes ------------------------------------------

NY_EXPORT char *ny_challenge_calculate_long_term_hash(const ny_challenge_ctx *ctx,
                                                      const char *password) {
    if (ctx == nullptr || password == nullptr) return nullptr;
    ny::SecretBytes<kHashLen> derived;
    if (!derive(password, std::strlen(password), ctx->long_term_salt, ctx->long_term_iterations,
                derived))
        return nullptr;
    auto *text = static_cast<char *>(slab_dmalloc(kHashTextSize, NY_TAGS));
    if (text == nullptr) return nullptr;
    if (hex_encode(derived.data(), derived.size(), text, kHashTextSize) != 0) {
        slab_cbcontext_free(text, NY_TAGS);
        return nullptr;
    }
    return text;
}

NY_EXPORT char *ny_challenge_find_long_term_hash(ny_challenge_ctx *ctx, const char *password) {
    if (ctx == nullptr || password == nullptr) return nullptr;
    for (const hash_cache_entry *e = ctx->cache_head; e != nullptr; e = e->next)
        if (std::strcmp(e->password, password) == 0)
            return slab_dstrdup(e->long_term_hash, NY_TAGS);

    SecretTextPtr hash =
        hold_secret_text(ny_challenge_calculate_long_term_hash(ctx, password), NY_TAGS);
    if (!hash) return nullptr;
    auto entry = NY_HOLD(
        static_cast<hash_cache_entry *>(slab_dcalloc(1, sizeof(hash_cache_entry), NY_TAGS)));
    if (!entry) return nullptr;
    entry->password = slab_dstrdup(password, NY_TAGS);
    if (entry->password == nullptr) return nullptr;

    entry->long_term_hash = hash.release();
    entry->next = ctx->cache_head;
    ctx->cache_head = entry.release();
    ++ctx->cache_count;

    if (ctx->cache_count > kHashCacheMax) {
        hash_cache_entry **last = &ctx->cache_head;
        while ((*last)->next != nullptr) last = &(*last)->next;
        hash_cache_entry *oldest = *last;
        *last = nullptr;
        free_cache_entries(oldest);
        --ctx->cache_count;
    }
    return slab_dstrdup(ctx->cache_head->long_term_hash, NY_TAGS);
}

NY_EXPORT char *ny_challenge_calculate_response(const ny_challenge *challenge,
                                                const char *long_term_hash) {
    if (challenge == nullptr || long_term_hash == nullptr) return nullptr;
    // Whether the text is well-formed is public; its digits are not.
    if (std::strlen(long_term_hash) != kHashTextLen ||
        !ny::declassify(is_hex_string(long_term_hash)))
        return nullptr;

    ny::SecretBytes<kHashLen> long_term;
    size_t long_term_len =
        ny::declassify(hex_decode(long_term_hash, long_term.data(), long_term.size()));
    ny::SecretBytes<kHashLen> derived;
    if (!derive(long_term.data(), long_term_len, challenge->salt, challenge->iterations, derived))
        return nullptr;

    char salt_text[kSaltTextSize] = {};
    ny::SecretBytes<kHashTextSize> hash_text;
    if (hex_encode(challenge->salt, kChallengeSaltLen, salt_text, sizeof salt_text) != 0 ||
        hex_encode(derived.data(), derived.size(), hash_text.text(), hash_text.size()) != 0)
        return nullptr;
    char *response = nullptr;
    if (cstr_asprintf(&response, "%s$%s", salt_text, hash_text.text()) < 0) return nullptr;
    return response;
}

NY_EXPORT int ny_challenge_check_response(const ny_challenge *challenge, const char *long_term_hash,
                                          const char *response) {
    if (challenge == nullptr || long_term_hash == nullptr || response == nullptr) return 0;
    if (challenge->valid == 0) return 0;
    if (std::strlen(response) != kResponseLen) return 0;
    if (!matches_expected(challenge, long_term_hash, response, false)) return 0;
    return challenge->valid;
}

NY_EXPORT int ny_challenge_check_hash(const ny_challenge *challenge, const char *long_term_hash,
                                      const char *hash) {
    if (challenge == nullptr || long_term_hash == nullptr || hash == nullptr) return 0;
    if (challenge->valid == 0) return 0;
    if (std::strlen(hash) != kHashTextLen) return 0;
    if (!matches_expected(challenge, long_term_hash, hash, true)) return 0;
    return challenge->valid;
}

NY_EXPORT int ny_challenge_calculate_response_ex(const char *long_term_salt,
                                                 uint32_t long_term_iterations,
                                                 const char *challenge_salt,
                                                 uint32_t challenge_iterations,
                                                 const char *password, char **out_hash) {
    if (!is_salt_hex(long_term_salt)) return NY_RESPONSE_LONG_TERM_SALT;
    if (long_term_iterations == 0) return NY_RESPONSE_LONG_TERM_COUNT;
    if (!is_salt_hex(challenge_salt)) return NY_RESPONSE_SALT;
    if (challenge_iterations == 0) return NY_RESPONSE_COUNT;
    if (password == nullptr || password[0] == '\0') return NY_RESPONSE_PASSWORD;
    // Refused before any work, so that nothing is derived for a result that
    // has nowhere to go.
    if (out_hash == nullptr) return NY_RESPONSE_NO_PLACE;

    ContextPtr ctx(ny_challenge_ctx_alloc());
    if (!ctx) return NY_RESPONSE_CONTEXT;
    unsigned char salt[kChallengeSaltLen] = {};
    (void)hex_decode(long_term_salt, salt, sizeof salt);
    std::memcpy(ctx->long_term_salt, salt, sizeof salt);
    ctx->long_term_iterations = long_term_iterations;

    ny_challenge *challenge = ny_challenge_new(ctx.get());
    if (challenge == nullptr) return NY_RESPONSE_CHALLENGE;
    (void)hex_decode(challenge_salt, salt, sizeof salt);
    std::memcpy(challenge->salt, salt, sizeof salt);
    challenge->iterations = challenge_iterations;

    SecretTextPtr long_term =
        hold_secret_text(ny_challenge_calculate_long_term_hash(ctx.get(), password), NY_TAGS);
    if (!long_term) return NY_RESPONSE_LONG_TERM_HASH;
    SecretTextPtr response =
        hold_secret_text(ny_challenge_calculate_response(challenge, long_term.get()), NY_TAGS);
    long_term.reset();
    if (!response || response.get()[0] == '\0') return NY_RESPONSE_HASH;
    const char *dollar = std::strchr(response.get(), '$');
    if (dollar == nullptr) return NY_RESPONSE_FORM;
    char *copy = slab_dstrdup(dollar + 1, NY_TAGS);
    if (copy == nullptr) return NY_RESPONSE_MEMORY;  // not 0 with a null result
    *out_hash = copy;
    return 0;
}

}  // extern "C"
