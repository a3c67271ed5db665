// The records of the challenge-response login and its internal routines.
// The public header names the records only as opaque types; this header
// gives their layout to the library's source and to the tests.
#ifndef NYRELCRYPTO_PBKDF2_CHALLENGE_H
#define NYRELCRYPTO_PBKDF2_CHALLENGE_H

#include <cstddef>
#include <cstdint>

#include "constant_time.h"
#include "holders.h"
#include "nyrelcrypto.h"

constexpr int kChallengeSlots = 64;
constexpr unsigned kChallengeSaltLen = 16;
constexpr uint32_t kLongTermIterations = 60000;
constexpr uint32_t kChallengeIterations = 6000;
constexpr uint32_t kHashCacheMax = 32;

// One challenge slot of a context's ring.
struct ny_challenge {
    uint32_t iterations;                    // count of the response derivation
    unsigned char salt[kChallengeSaltLen];  // salt of the response derivation
    uint8_t valid;                          // 1 while it may be answered
};

// One entry of the long-term hash cache, newest first.
struct hash_cache_entry {
    hash_cache_entry *next;  // the next older entry, or null
    char *password;          // owned copy of the password, the key
    char *long_term_hash;    // owned 64 lowercase hex digits
};

// The server's context: the ring of challenges, the long-term derivation's
// parameters and the cache. Challenge pointers point into |challenges|.
struct ny_challenge_ctx {
    ny_challenge challenges[kChallengeSlots];
    int32_t next_slot;  // slot of the next ny_challenge_new, 0 to 63
    uint32_t long_term_iterations;
    unsigned char long_term_salt[kChallengeSaltLen];
    uint32_t cache_count;  // entries in the list at cache_head, 0 to 32
    hash_cache_entry *cache_head;
};

namespace ny {
// The public release function takes the pointer's address.
template <>
struct Deleter<ny_challenge_ctx> {
    void operator()(ny_challenge_ctx *ctx) const { ny_challenge_ctx_free(&ctx); }
};
}  // namespace ny

// The hex codec runs in constant time in the bytes and digits it converts
// (no branch or table index on them; only lengths steer it), since it
// carries long-term hashes and derived bytes.
//
// Writes |count| bytes as lowercase hex digits and a NUL into |out|, which
// holds |out_size| characters. 0, or -1 (nothing written) when it is too small.
[[nodiscard]] NY_CONSTANT_TIME_CODE int hex_encode(const unsigned char *bytes, size_t count,
                                                   char *out, size_t out_size);
// Decodes the hex digits of |text| (either case) into |out|, which holds
// |out_size| bytes. Returns the number of bytes written. An odd length, a pair
// that is not two digits or more pairs than |out| holds zero-fill all of |out|
// and give 0; the empty text gives 0 and leaves |out| untouched.
[[nodiscard]] NY_CONSTANT_TIME_CODE size_t hex_decode(const char *text, unsigned char *out,
                                                      size_t out_size);
// 1 when every character of |text| is a hex digit (also for ""), else 0.
[[nodiscard]] NY_CONSTANT_TIME_CODE int is_hex_string(const char *text);
// 1 when |text| is exactly 32 hex digits, else 0.
[[nodiscard]] NY_CONSTANT_TIME_CODE int is_salt_hex(const char *text);
// Releases a chain of cache entries from |first| on, wiping both texts.
void free_cache_entries(hash_cache_entry *first);

// Whether the first |len| characters of |a| and |b| are equal when the
// letters A to Z count as a to z, in time that depends only on |len|.
// For texts of length |len| the verdict is that of strcasecmp_safe() == 0.
[[nodiscard]] NY_CONSTANT_TIME_CODE bool equal_ignoring_case(const char *a, const char *b,
                                                             size_t len);

#endif  // NYRELCRYPTO_PBKDF2_CHALLENGE_H
