// The challenge login: the server's new challenge and its string, the
// client's response and the server's check of a response (long-term hash
// from the cache, or derived on a miss), beside the same PBKDF2 calls, hex
// coding and random bytes in plain OpenSSL.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "bench.h"
#include "bench_openssl.h"
#include "nyrelcrypto.h"

namespace {

using nybench::Impl;

constexpr char kFileTag[] = "bench_challenge";

constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;
constexpr unsigned kLongTermIterations = 60000;  // a context's long-term count
constexpr unsigned kChallengeIterations = 6000;  // every new challenge's count
// One more user than the long-term hash cache holds: taking them in turn,
// each lookup misses, as the user looked up was the oldest entry, dropped
// by the previous miss.
constexpr size_t kMissUsers = 33;
constexpr size_t kStringSize = 96;  // "2$60000$<32>$6000$<32>" is 78 characters

struct User {
    std::string password;
    std::string response;  // "<challenge salt>$<response hash>"
};

// A server context with one challenge and the right responses of its users,
// and the same values as bytes for the baselines.
struct Server {
    ny_challenge_ctx *ctx = nullptr;
    ny_challenge *challenge = nullptr;
    unsigned char long_term_salt[kSaltLen] = {};
    unsigned char challenge_salt[kSaltLen] = {};
    std::vector<User> users;
    size_t next_user = 0;  // the cache-miss rotation, kept across repetitions
    bool ok = false;

    explicit Server(size_t user_count) {
        ctx = ny_challenge_ctx_alloc();
        nybench::release_at_end([this] { ny_challenge_ctx_free(&ctx); });
        challenge = ny_challenge_new(ctx);
        char *lt_salt = nullptr;
        char *c_salt = nullptr;
        uint32_t lt_iterations = 0, c_iterations = 0;
        ok = challenge != nullptr &&
             ny_challenge_get_parameters(ctx, challenge, &lt_salt, &lt_iterations, &c_salt,
                                         &c_iterations) == 0 &&
             lt_iterations == kLongTermIterations && c_iterations == kChallengeIterations &&
             nybench::hex_decode(lt_salt, kSaltLen, long_term_salt) &&
             nybench::hex_decode(c_salt, kSaltLen, challenge_salt);
        slab_cbcontext_free(lt_salt, kFileTag, __LINE__);
        slab_cbcontext_free(c_salt, kFileTag, __LINE__);
        for (size_t i = 0; ok && i < user_count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "user %02zu: correct horse", i);
            char *lt = ny_challenge_calculate_long_term_hash(ctx, name);
            char *response = ny_challenge_calculate_response(challenge, lt);
            ok = response != nullptr;
            if (ok) users.push_back({name, response});
            slab_cbcontext_free(lt, kFileTag, __LINE__);
            slab_cbcontext_free(response, kFileTag, __LINE__);
        }
    }
    ~Server() { ny_challenge_ctx_free(&ctx); }
};

Server &hit_server() {
    static Server server(1);
    return server;
}

Server &miss_server() {
    static Server server(kMissUsers);
    return server;
}

// ---- New challenge and its string ------------------------------------------

// The challenge string of fresh random salt bytes in |salt|, as plain code
// writes it.
bool format_challenge(const unsigned char *long_term_salt, unsigned char *salt, char *text) {
    if (RAND_bytes(salt, kSaltLen) != 1) return false;
    char lt_hex[2 * kSaltLen + 1];
    char c_hex[2 * kSaltLen + 1];
    nybench::hex_encode(long_term_salt, kSaltLen, lt_hex);
    nybench::hex_encode(salt, kSaltLen, c_hex);
    int n = std::snprintf(text, kStringSize, "2$%u$%s$%u$%s", kLongTermIterations, lt_hex,
                          kChallengeIterations, c_hex);
    return n == 78;
}

void add_new_challenge() {
    const char *op = "ny_challenge_new+make_string";
    nybench::add(op, "-", Impl::kLibrary,
                 [](benchmark::State &state) {
                     ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
                     if (ctx == nullptr) return nybench::fail(state, "no context");
                     nybench::measure(state, 0, [&] {
                         char *text = ny_challenge_make_string(ctx, ny_challenge_new(ctx));
                         bool ok = text != nullptr && std::strlen(text) == 78;
                         slab_cbcontext_free(text, kFileTag, __LINE__);
                         return ok;
                     });
                     ny_challenge_ctx_free(&ctx);
                 },
                 {0, benchmark::kNanosecond});
    // No backend objects to make: one baseline, writing into a buffer made once.
    nybench::add(op, "-", Impl::kOpensslReuse,
                 [](benchmark::State &state) {
                     unsigned char long_term_salt[kSaltLen] = {1, 2, 3};
                     unsigned char salt[kSaltLen];
                     char text[kStringSize];
                     nybench::measure(state, 0,
                                      [&] { return format_challenge(long_term_salt, salt, text); });
                 },
                 {0, benchmark::kNanosecond});
}

// ---- The client's response -------------------------------------------------

constexpr char kPassword[] = "correct horse battery staple";
// Salts of a challenge string, as the client receives them.
constexpr char kLongTermSaltHex[] = "8f0c9a2b6d4e1f3a5c7b9d0e2f4a6c8b";
constexpr char kChallengeSaltHex[] = "0123456789abcdef0f1e2d3c4b5a6978";

// The response hash text from the salts' bytes: the long-term derivation,
// then the response derivation over its 32 bytes.
template <typename Derive>
bool client_response(Derive &&derive, const unsigned char *lt_salt, const unsigned char *c_salt,
                     char *hash_text) {
    unsigned char long_term[kHashLen];
    unsigned char response[kHashLen];
    bool ok = derive(kPassword, std::strlen(kPassword), lt_salt, kLongTermIterations, long_term) &&
              derive(long_term, sizeof long_term, c_salt, kChallengeIterations, response);
    if (ok) nybench::hex_encode(response, sizeof response, hash_text);
    OPENSSL_cleanse(long_term, sizeof long_term);
    return ok;
}

bool percall_derive(const void *password, size_t len, const unsigned char *salt,
                    unsigned iterations, unsigned char *out) {
    return nybench::pbkdf2_percall(password, len, salt, kSaltLen, static_cast<int>(iterations), out,
                                   kHashLen);
}

std::string client_response_percall() {
    unsigned char lt_salt[kSaltLen], c_salt[kSaltLen];
    char hash[2 * kHashLen + 1] = {};
    if (!nybench::hex_decode(kLongTermSaltHex, kSaltLen, lt_salt) ||
        !nybench::hex_decode(kChallengeSaltHex, kSaltLen, c_salt) ||
        !client_response(percall_derive, lt_salt, c_salt, hash))
        return {};
    return hash;
}

void add_client_response() {
    const char *op = "ny_challenge_calculate_response_ex";
    nybench::Options slow{0, benchmark::kMillisecond};
    nybench::add(
        op, "-", Impl::kLibrary,
        [](benchmark::State &state) {
            std::string expected = client_response_percall();
            auto call = [](char **hash) {
                return ny_challenge_calculate_response_ex(kLongTermSaltHex, kLongTermIterations,
                                                          kChallengeSaltHex, kChallengeIterations,
                                                          kPassword, hash) == 0;
            };
            char *hash = nullptr;
            bool same = call(&hash) && hash != nullptr && expected == hash;
            slab_cbcontext_free(hash, kFileTag, __LINE__);
            if (!same) return nybench::fail(state, "response differs from the backend's");
            nybench::measure(state, 0, [&] {
                char *h = nullptr;
                bool ok = call(&h);
                slab_cbcontext_free(h, kFileTag, __LINE__);
                return ok;
            });
        },
        slow);
    nybench::add(
        op, "-", Impl::kOpensslReuse,
        [](benchmark::State &state) {
            nybench::Pbkdf2Reuse pbkdf2;
            if (!pbkdf2.ready()) return nybench::fail(state, "no PBKDF2");
            auto derive = [&](const void *password, size_t len, const unsigned char *salt,
                              unsigned iterations, unsigned char *out) {
                return pbkdf2.derive(password, len, salt, kSaltLen, iterations, out, kHashLen);
            };
            char hash[2 * kHashLen + 1];
            nybench::measure(state, 0, [&] {
                unsigned char lt_salt[kSaltLen], c_salt[kSaltLen];
                return nybench::hex_decode(kLongTermSaltHex, kSaltLen, lt_salt) &&
                       nybench::hex_decode(kChallengeSaltHex, kSaltLen, c_salt) &&
                       client_response(derive, lt_salt, c_salt, hash);
            });
        },
        slow);
    nybench::add(
        op, "-", Impl::kOpensslPerCall,
        [](benchmark::State &state) {
            char hash[2 * kHashLen + 1];
            nybench::measure(state, 0, [&] {
                unsigned char lt_salt[kSaltLen], c_salt[kSaltLen];
                return nybench::hex_decode(kLongTermSaltHex, kSaltLen, lt_salt) &&
                       nybench::hex_decode(kChallengeSaltHex, kSaltLen, c_salt) &&
                       client_response(percall_derive, lt_salt, c_salt, hash);
            });
        },
        slow);
}

// ---- The server's check ------------------------------------------------------

// The library's whole server step for one response: find the challenge, get
// the long-term hash through the cache, check.
bool library_check(Server &server, const User &user) {
    const char *response = user.response.c_str();
    ny_challenge *challenge = ny_challenge_find_by_response(server.ctx, response);
    char *lt = ny_challenge_find_long_term_hash(server.ctx, user.password.c_str());
    bool ok =
        challenge == server.challenge && ny_challenge_check_response(challenge, lt, response) == 1;
    slab_cbcontext_free(lt, kFileTag, __LINE__);
    return ok;
}

// The same step in plain code, the long-term hash given as bytes: the
// response's salt names the challenge, and its hash is compared with the
// derived one in constant time.
template <typename Derive>
bool baseline_check(Derive &&derive, const Server &server, const unsigned char *long_term,
                    const std::string &response) {
    unsigned char salt[kSaltLen], given[kHashLen], expected[kHashLen];
    if (response.size() != 2 * kSaltLen + 1 + 2 * kHashLen || response[2 * kSaltLen] != '$' ||
        !nybench::hex_decode(response.data(), kSaltLen, salt) ||
        std::memcmp(salt, server.challenge_salt, kSaltLen) != 0 ||
        !nybench::hex_decode(response.data() + 2 * kSaltLen + 1, kHashLen, given))
        return false;
    if (!derive(long_term, kHashLen, server.challenge_salt, kChallengeIterations, expected))
        return false;
    return CRYPTO_memcmp(given, expected, kHashLen) == 0;
}

// The long-term hash in plain code: derived from the password on a miss.
template <typename Derive>
bool baseline_long_term(Derive &&derive, const Server &server, const User &user,
                        unsigned char *long_term) {
    return derive(user.password.data(), user.password.size(), server.long_term_salt,
                  kLongTermIterations, long_term);
}

template <typename Derive>
bool baseline_login(Derive &&derive, const Server &server, const User &user) {
    unsigned char long_term[kHashLen];
    bool ok = baseline_long_term(derive, server, user, long_term) &&
              baseline_check(derive, server, long_term, user.response);
    OPENSSL_cleanse(long_term, sizeof long_term);
    return ok;
}

void add_server_check() {
    const char *op = "server_check";
    nybench::Options slow{0, benchmark::kMillisecond};

    // A cache hit: the long-term hash is known, only the response is derived.
    nybench::add(
        op, "cache-hit", Impl::kLibrary,
        [](benchmark::State &state) {
            Server &server = hit_server();
            if (!server.ok) return nybench::fail(state, "no server context");
            nybench::measure(state, 0, [&] { return library_check(server, server.users[0]); });
        },
        slow);
    auto hit_baseline = [](bool reuse) {
        return [reuse](benchmark::State &state) {
            Server &server = hit_server();
            if (!server.ok) return nybench::fail(state, "no server context");
            nybench::Pbkdf2Reuse pbkdf2;
            if (!pbkdf2.ready()) return nybench::fail(state, "no PBKDF2");
            auto derive = [&](const void *password, size_t len, const unsigned char *salt,
                              unsigned iterations, unsigned char *out) {
                return reuse
                           ? pbkdf2.derive(password, len, salt, kSaltLen, iterations, out, kHashLen)
                           : percall_derive(password, len, salt, iterations, out);
            };
            const User &user = server.users[0];
            unsigned char long_term[kHashLen];
            if (!baseline_long_term(derive, server, user, long_term))
                return nybench::fail(state, "no long-term hash");
            nybench::measure(
                state, 0, [&] { return baseline_check(derive, server, long_term, user.response); });
        };
    };
    nybench::add(op, "cache-hit", Impl::kOpensslReuse, hit_baseline(true), slow);
    nybench::add(op, "cache-hit", Impl::kOpensslPerCall, hit_baseline(false), slow);

    // A miss: the long-term hash is derived and cached, the oldest entry
    // dropped, then the response is derived.
    nybench::add(
        op, "cache-miss", Impl::kLibrary,
        [](benchmark::State &state) {
            Server &server = miss_server();
            if (!server.ok) return nybench::fail(state, "no server context");
            nybench::measure(state, 0, [&] {
                const User &user = server.users[server.next_user];
                server.next_user = (server.next_user + 1) % server.users.size();
                return library_check(server, user);
            });
        },
        slow);
    auto miss_baseline = [](bool reuse) {
        return [reuse](benchmark::State &state) {
            Server &server = miss_server();
            if (!server.ok) return nybench::fail(state, "no server context");
            nybench::Pbkdf2Reuse pbkdf2;
            if (!pbkdf2.ready()) return nybench::fail(state, "no PBKDF2");
            auto derive = [&](const void *password, size_t len, const unsigned char *salt,
                              unsigned iterations, unsigned char *out) {
                return reuse
                           ? pbkdf2.derive(password, len, salt, kSaltLen, iterations, out, kHashLen)
                           : percall_derive(password, len, salt, iterations, out);
            };
            size_t next = 0;
            nybench::measure(state, 0, [&] {
                const User &user = server.users[next];
                next = (next + 1) % server.users.size();
                return baseline_login(derive, server, user);
            });
        };
    };
    nybench::add(op, "cache-miss", Impl::kOpensslReuse, miss_baseline(true), slow);
    nybench::add(op, "cache-miss", Impl::kOpensslPerCall, miss_baseline(false), slow);
}

}  // namespace

NYBENCH_AREA(challenge) {
    add_new_challenge();
    add_client_response();
    add_server_check();
}
