// Constant-time check of the routines that see secrets, run under valgrind's
// memcheck by scripts/valgrind (tests/constant_time/ct_report.py reads its
// report).
//
// Each case marks its secrets undefined with memcheck's client requests,
// runs the library's compare, check or hex routine on them, and marks the
// results defined before it looks at them. Memcheck then reports every
// conditional jump and every memory index that depends on a secret; any
// such report in the library's own code fails the check. The library is
// built for this program with NY_CONSTANT_TIME_CHECK, so that the verdicts
// it branches on by design (a tag matches, a response is right) are marked
// public where they are made (src/constant_time.h).
//
// Outside valgrind the requests do nothing and the program checks only that
// every routine gives the right result. It exits 1 when one does not.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <valgrind/memcheck.h>

#include "crypt_jwe.h"
#include "jwe_buffer.h"
#include "nyrelcsock.h"
#include "pbkdf2_challenge.h"
#include "pkcs1_rejection.h"
#include "test_support.h"

namespace {

constexpr char kFileTag[] = "constant_time_check";

int failures = 0;

void check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "constant_time_check: wrong result: %s\n", what);
    ++failures;
}

void make_secret(const void *data, size_t len) { (void)VALGRIND_MAKE_MEM_UNDEFINED(data, len); }

template <typename T>
T make_public(T value) {
    (void)VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
    return value;
}

void make_public(const void *data, size_t len) { (void)VALGRIND_MAKE_MEM_DEFINED(data, len); }

// Marks a lowercase hex text (or a response, "$" included) secret except
// for its length: the library finds a text's end by its NUL, which is
// public. Every such character has the 0x20 bit set, so that bit stays
// defined and the seven others become undefined; memcheck (with
// --expensive-definedness-checks=yes) can then tell a character from the
// NUL and nothing more.
void make_text_secret(const std::string &text) {
    std::vector<unsigned char> vbits(text.size(), 0xDF);  // a set bit is undefined
    (void)VALGRIND_SET_VBITS(text.data(), vbits.data(), text.size());
}

std::vector<unsigned char> sample_bytes(size_t len, unsigned seed) {
    std::vector<unsigned char> bytes(len);
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 73u);
    return bytes;
}

// ---- Hex codec ---------------------------------------------------------------

// Every byte value through the encoder and back through the decoder.
void hex_codec() {
    std::vector<unsigned char> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    std::string expected = nytest::to_hex(bytes.data(), bytes.size());

    std::vector<char> text(2 * bytes.size() + 1);
    make_secret(bytes.data(), bytes.size());
    int rc = make_public(hex_encode(bytes.data(), bytes.size(), text.data(), text.size()));
    make_public(text.data(), text.size());
    make_public(bytes.data(), bytes.size());
    check(rc == 0 && expected == text.data(), "hex_encode of every byte value");

    std::string secret_text = expected;
    make_text_secret(secret_text);
    std::vector<unsigned char> back(bytes.size(), 0xEE);
    size_t count = make_public(hex_decode(secret_text.c_str(), back.data(), back.size()));
    make_public(back.data(), back.size());
    check(count == bytes.size() && back == bytes, "hex_decode of every byte value");

    make_text_secret(secret_text);
    check(make_public(is_hex_string(secret_text.c_str())) == 1, "is_hex_string of a hex text");
    std::string salt = expected.substr(64, 32);
    make_text_secret(salt);
    check(make_public(is_salt_hex(salt.c_str())) == 1, "is_salt_hex of a salt");

    // A character that is no digit, at the end, clears the whole area.
    std::string bad = expected.substr(0, 63) + "g";
    make_text_secret(bad);
    std::vector<unsigned char> cleared(32, 0xEE);
    count = make_public(hex_decode(bad.c_str(), cleared.data(), cleared.size()));
    make_public(cleared.data(), cleared.size());
    check(count == 0 && cleared == std::vector<unsigned char>(32, 0), "hex_decode of a bad text");
    make_text_secret(bad);
    check(make_public(is_hex_string(bad.c_str())) == 0, "is_hex_string of a bad text");
}

// ---- Challenge responses -----------------------------------------------------------

struct Login {
    ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
    ny_challenge *challenge = ny_challenge_new(ctx);
    std::string long_term_hash, response, hash;

    Login() {
        // A long-term hash is 32 derived bytes; any will do here.
        std::vector<unsigned char> bytes = sample_bytes(32, 11);
        long_term_hash = nytest::to_hex(bytes.data(), bytes.size());
        char *text = ny_challenge_calculate_response(challenge, long_term_hash.c_str());
        if (text != nullptr) response = text;
        slab_cbcontext_free(text, kFileTag, __LINE__);
        hash = response.substr(response.find('$') + 1);
    }
    ~Login() { ny_challenge_ctx_free(&ctx); }
};

// The long-term hash and the received response or hash are secret; the
// expected response made from them inside the check is secret as well.
void challenge_checks() {
    Login login;
    check(login.response.size() == 97, "a response to check");
    std::string wrong_response = login.response, wrong_hash = login.hash;
    wrong_response[60] ^= 1;  // '0' <-> '1', 'a' <-> '`': both keep the 0x20 bit
    wrong_hash[0] = wrong_hash[0] == 'f' ? 'e' : 'f';
    struct Case {
        const char *what;
        const std::string &given;
        bool tail_only;
        int expected;
    } cases[] = {
        {"right response", login.response, false, 1},
        {"wrong response", wrong_response, false, 0},
        {"right hash", login.hash, true, 1},
        {"wrong hash", wrong_hash, true, 0},
    };
    for (const Case &c : cases) {
        std::string given = c.given, long_term_hash = login.long_term_hash;
        make_text_secret(given);
        make_text_secret(long_term_hash);
        int rc = c.tail_only ? ny_challenge_check_hash(login.challenge, long_term_hash.c_str(),
                                                       given.c_str())
                             : ny_challenge_check_response(login.challenge, long_term_hash.c_str(),
                                                           given.c_str());
        check(make_public(rc) == c.expected, c.what);
    }

    // The compare alone, both texts secret, differing in the first, a middle
    // and the last character, and in case only.
    std::string upper = login.response;
    for (char &ch : upper) ch = ch >= 'a' && ch <= 'f' ? static_cast<char>(ch - 32) : ch;
    for (size_t at : {size_t{0}, size_t{48}, size_t{96}, std::string::npos}) {
        std::string a = login.response, b = login.response;
        if (at != std::string::npos) b[at] ^= 1;
        make_text_secret(a);
        make_text_secret(b);
        bool equal = make_public(equal_ignoring_case(a.c_str(), b.c_str(), a.size()));
        check(equal == (at == std::string::npos), "equal_ignoring_case");
    }
    std::string lower = login.response;
    make_secret(lower.data(), lower.size());
    make_secret(upper.data(), upper.size());
    check(make_public(equal_ignoring_case(lower.c_str(), upper.c_str(), lower.size())),
          "equal_ignoring_case across case");
}

// ---- JWE content decryption ----------------------------------------------------

struct Sealed {
    std::vector<unsigned char> key = sample_bytes(kJweKeyLen, 3);
    std::vector<unsigned char> iv = sample_bytes(kJweIvLen, 5);
    std::string auth_data = "eyJhbGciOiJkaXIifQ";
    unsigned char *ciphertext = nullptr;
    size_t ciphertext_len = 0;
    unsigned char tag[kJweTagLen] = {};
    bool gcm;
    int rc;

    explicit Sealed(bool use_gcm) : gcm(use_gcm) {
        rc = ny_test::encrypt_into_buffer(
            gcm ? encrypt_aes256gcm_jwe : encrypt_aes128cbc_sha256_jwe, key.data(), iv.data(),
            auth_data.c_str(), "the door code", &ciphertext, &ciphertext_len, tag);
    }
    ~Sealed() { slab_cbcontext_free(ciphertext, kFileTag, __LINE__); }

    jwe_object object(unsigned char *with_tag) {
        jwe_object jwe = {};
        jwe.auth_data = &auth_data[0];
        jwe.iv = iv.data();
        jwe.iv_len = static_cast<int32_t>(gcm ? kJweGcmIvLen : kJweIvLen);
        jwe.ciphertext = ciphertext;
        jwe.ciphertext_len = static_cast<int32_t>(ciphertext_len);
        jwe.tag = with_tag;
        jwe.tag_len = static_cast<int32_t>(kJweTagLen);
        return jwe;
    }
};

// The received tag is secret, and so is the content key and with it the MAC
// that the compare takes. With a right tag and a secret CBC key the
// decryption would go on to check the padding of a secret plaintext, which
// it may do once the tag has matched; that case keeps the key public.
void jwe_tags() {
    struct Case {
        const char *what;
        bool gcm, right_tag, secret_key;
        int expected;
    } cases[] = {
        {"CBC, wrong tag, secret key", false, false, true, -5},
        {"CBC, right tag", false, true, false, 0},
        {"GCM, wrong tag, secret key", true, false, true, -11},
        {"GCM, right tag, secret key", true, true, true, 0},
    };
    for (const Case &c : cases) {
        Sealed sealed(c.gcm);
        check(sealed.rc == 0, "encryption");
        unsigned char tag[kJweTagLen];
        std::memcpy(tag, sealed.tag, sizeof tag);
        if (!c.right_tag) tag[kJweTagLen - 1] ^= 1;
        jwe_object jwe = sealed.object(tag);
        make_secret(tag, sizeof tag);
        if (c.secret_key) make_secret(sealed.key.data(), sealed.key.size());
        unsigned char *plaintext = nullptr;
        size_t plaintext_len = 0;
        int rc = c.gcm ? decrypt_aes256gcm_jwe(&jwe, sealed.key.data(), &plaintext, &plaintext_len)
                       : decrypt_aes128cbc_sha256_jwe(&jwe, sealed.key.data(), &plaintext,
                                                      &plaintext_len);
        check(make_public(rc) == c.expected, c.what);
        if (make_public(plaintext) != nullptr) {
            make_public(plaintext, make_public(plaintext_len));
            check(
                std::string(reinterpret_cast<char *>(plaintext), plaintext_len) == "the door code",
                c.what);
        }
        slab_cbcontext_free(plaintext, kFileTag, __LINE__);
    }
}

// ---- PKCS#1 v1.5 implicit rejection ----------------------------------------

// The raw decrypted block and the key-derivation key are secret (the block
// is the padded plaintext, the key comes from the private exponent). The
// padding check and the choice between the message and the synthetic one
// must not branch on them, whether the padding is good or bad; the length
// handed out is public. Each result is compared with that of a run on the
// same bytes left defined.
void pkcs1_rejection() {
    constexpr size_t kNum = 128;  // a 1024-bit modulus
    std::vector<unsigned char> kdk = sample_bytes(kRejectionKeyLen, 7);
    auto block = [](size_t message_len) {
        std::vector<unsigned char> em = sample_bytes(kNum, 9);
        for (unsigned char &c : em) c = static_cast<unsigned char>(c | 1);  // no zero
        em[0] = 0;
        em[1] = 2;
        em[kNum - message_len - 1] = 0;
        return em;
    };
    struct Case {
        const char *what;
        std::vector<unsigned char> em;
    } cases[] = {
        {"good padding", block(20)},
        {"good, eight padding bytes", block(kNum - 11)},
        {"first byte 01", block(20)},
        {"second byte 01", block(20)},
        {"seven padding bytes", block(kNum - 10)},
        {"no separator", block(20)},
    };
    cases[2].em[0] = 1;
    cases[3].em[1] = 1;
    cases[5].em[kNum - 21] = 0x5a;
    for (Case &c : cases) {
        std::vector<unsigned char> expected(kNum), out(kNum);
        int expected_len = unpad_pkcs1_implicit(c.em.data(), kNum, kdk.data(), expected.data());
        make_secret(c.em.data(), c.em.size());
        make_secret(kdk.data(), kdk.size());
        int len = make_public(unpad_pkcs1_implicit(c.em.data(), kNum, kdk.data(), out.data()));
        make_public(out.data(), out.size());
        make_public(c.em.data(), c.em.size());
        make_public(kdk.data(), kdk.size());
        check(len >= 0 && len == expected_len && out == expected, c.what);
    }
    // The good paddings give their message.
    std::vector<unsigned char> out(kNum);
    check(unpad_pkcs1_implicit(cases[0].em.data(), kNum, kdk.data(), out.data()) == 20 &&
              std::equal(out.begin(), out.begin() + 20, cases[0].em.end() - 20),
          "the message of a good padding");
}

// One deliberate branch on a secret, in this program rather than the
// library: ct_report.py fails unless the report shows it, so a check whose
// marks take no effect cannot pass.
[[gnu::noinline]] void ct_canary() {
    static unsigned char secret[1] = {1};
    make_secret(secret, sizeof secret);
    if (secret[0] == 1) std::fflush(stdout);
    make_public(secret, sizeof secret);
}

}  // namespace

int main() {
    ct_canary();
    hex_codec();
    challenge_checks();
    jwe_tags();
    pkcs1_rejection();
    if (failures != 0) return 1;
    std::printf("constant_time_check: %s\n",
                RUNNING_ON_VALGRIND ? "ran under memcheck" : "results right (not under memcheck)");
    return 0;
}
