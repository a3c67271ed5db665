// RSA key generation, PEM files, checks, assembly from numbers and the
// SHA-256 digest signer.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <sys/stat.h>

#include "crypt_private_key.h"
#include "file_faults.h"
#include "rsa_test_keys.h"
#include "test_thread.h"

using namespace nytest;

namespace {

mode_t file_mode(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

Bytes sign(EVP_PKEY *key, const Bytes &digest) {
    Bytes sig(256);
    EXPECT_EQ(ny_rsa_sign_sha256_digest(sig.data(), sig.size(), key, digest.data(), digest.size()),
              0);
    return sig;
}

// ---- Generation and checks ----------------------------------------------

TEST(GenRsaPrivateKey, MakesA2048BitKeyWithExponent65537) {
    EVP_PKEY *key = shared_key();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EXPECT_EQ(BN_get_word(bn_param(key, OSSL_PKEY_PARAM_RSA_E).get()), 65537u);
    EXPECT_EQ(ny_check_private_key(key), 0);
}

TEST(GenRsaPrivateKey, RefusedSizesGiveNull) {
    for (int bits : {-2048, -1, 0, 16, 511})
        EXPECT_EQ(ny_gen_rsa_private_key(bits), nullptr) << bits;
}

TEST(CheckPrivateKey, RefusesNullAndKeysWithoutPrivatePart) {
    EXPECT_EQ(ny_check_private_key(nullptr), NY_CHECK_PRIVATE_KEY_FAILED);
    Bn n = bn_param(shared_key(), OSSL_PKEY_PARAM_RSA_N);
    Bn e = bn_param(shared_key(), OSSL_PKEY_PARAM_RSA_E);
    Pkey pub(ny_build_rsa_key_from_bn(0, n.get(), e.get(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr));
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(ny_check_private_key(pub.get()), NY_CHECK_PRIVATE_KEY_FAILED);
}

TEST(CryptoBackendInitOnce, IsSafeFromSeveralThreadsAtOnce) {
    std::vector<nytest::Thread> threads;
    threads.reserve(4);
    for (int i = 0; i < 4; ++i) threads.emplace_back(crypto_backend_init_once);
    for (nytest::Thread &t : threads) t.join();
    crypto_backend_init_once();
    EXPECT_NE(EVP_get_cipherbyname("aes128"), nullptr);
}

// ---- PEM files ----------------------------------------------------------

// The one callback of every PEM reader in the library; without a passphrase
// it refuses, so that an encrypted key is never asked for on a terminal.
TEST(KeyPassphraseCallback, CopiesAtMostTheBufferWithoutNul) {
    struct Case {
        const char *passphrase;
        int size;
        int expected;
        const char *copied;
    } cases[] = {
        {nullptr, 16, -1, ""}, {"", 16, 0, ""},          {"abc", 16, 3, "abc"},
        {"abc", 3, 3, "abc"},  {"abcdef", 4, 4, "abcd"}, {"abcd", 4, 4, "abcd"},
        {"abc", 0, 0, ""},     {"abc", -1, -1, ""},
    };
    for (const Case &c : cases) {
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(key_passphrase_callback(buffer, c.size, 0, const_cast<char *>(c.passphrase)),
                  c.expected)
            << (c.passphrase ? c.passphrase : "NULL") << " " << c.size;
        size_t n = std::strlen(c.copied);
        EXPECT_EQ(std::string(buffer, n), c.copied);
        EXPECT_EQ(buffer[n], '#') << "wrote past the count";
    }
}

TEST(PrivateKeyFile, ReadsBackOnlyWithTheRightPassphrase) {
    TempDir dir;
    const char *offered[] = {nullptr, "", "wrong", "secret"};
    struct Case {
        const char *written;
        const char *header;
        bool reads[4];  // per offered passphrase
    } cases[] = {
        {nullptr, "-----BEGIN PRIVATE KEY-----", {true, true, true, true}},
        {"", "-----BEGIN PRIVATE KEY-----", {true, true, true, true}},
        {"secret", "-----BEGIN ENCRYPTED PRIVATE KEY-----", {false, false, false, true}},
    };
    for (const Case &c : cases) {
        std::string label = c.written ? std::string("\"") + c.written + "\"" : "NULL";
        std::string path = dir.file("key.pem");
        ASSERT_EQ(ny_write_private_key(path.c_str(), c.written, shared_key()), 0) << label;
        EXPECT_EQ(read_file(path).rfind(c.header, 0), 0u) << label;
        for (int i = 0; i < 4; ++i) {
            EVP_PKEY *key = reinterpret_cast<EVP_PKEY *>(&dir);  // must stay untouched on -1
            EVP_PKEY *const before = key;
            int rc = ny_read_private_key_from_file(path.c_str(), offered[i], &key);
            EXPECT_EQ(rc, c.reads[i] ? 0 : -1) << label << " read with " << i;
            if (rc == 0) {
                EXPECT_EQ(EVP_PKEY_eq(key, shared_key()), 1);
                EXPECT_EQ(ny_check_private_key(key), 0);
                EVP_PKEY_free(key);
            } else {
                EXPECT_EQ(key, before);
            }
        }
    }
}

TEST(PrivateKeyFile, IsOwnerOnlyWhateverTheUmaskAndReplacesAnOldFile) {
    TempDir dir;
    std::string fresh = dir.file("fresh.pem"), old = dir.file("old.pem");
    write_file(old, std::string(8000, '~'));
    ASSERT_EQ(::chmod(old.c_str(), 0666), 0);

    mode_t saved = ::umask(0);
    int fresh_rc = ny_write_private_key(fresh.c_str(), nullptr, shared_key());
    ::umask(0277);  // would leave the owner without write access
    int old_rc = ny_write_private_key(old.c_str(), "secret", shared_key());
    ::umask(saved);

    ASSERT_EQ(fresh_rc, 0);
    ASSERT_EQ(old_rc, 0);
    EXPECT_EQ(file_mode(fresh), 0600u);
    EXPECT_EQ(file_mode(old), 0600u);
    std::string text = read_file(old);
    EXPECT_EQ(text.find('~'), std::string::npos) << "old content left behind";
    EVP_PKEY *key = nullptr;
    ASSERT_EQ(ny_read_private_key_from_file(old.c_str(), "secret", &key), 0);
    EVP_PKEY_free(key);
}

TEST(PrivateKeyFile, FailedWritesLeaveTheOldFile) {
    TempDir dir;
    Bn n = bn_param(shared_key(), OSSL_PKEY_PARAM_RSA_N);
    Bn e = bn_param(shared_key(), OSSL_PKEY_PARAM_RSA_E);
    Pkey pub(ny_build_rsa_key_from_bn(0, n.get(), e.get(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr));

    EXPECT_EQ(ny_write_private_key(nullptr, nullptr, shared_key()), NY_WRITE_PRIVATE_KEY_FAILED);
    EXPECT_EQ(ny_write_private_key(dir.file("k").c_str(), nullptr, nullptr),
              NY_WRITE_PRIVATE_KEY_FAILED);
    EXPECT_FALSE(file_exists(dir.file("k")));

    std::string missing_dir = dir.file("no/such/key.pem");
    EXPECT_EQ(ny_write_private_key(missing_dir.c_str(), nullptr, shared_key()),
              NY_WRITE_PRIVATE_KEY_FAILED);
    EXPECT_FALSE(file_exists(dir.file("no")));

    // The PEM writer refuses a key without private part.
    std::string existing = dir.file("existing.pem");
    write_file(existing, "old");
    EXPECT_EQ(ny_write_private_key(existing.c_str(), nullptr, pub.get()),
              NY_WRITE_PRIVATE_KEY_FAILED);
    EXPECT_EQ(read_file(existing), "old");

    for (const char *passphrase : {static_cast<const char *>(nullptr), "secret"}) {
        SCOPED_TRACE(passphrase ? passphrase : "NULL");
        FullFolder full(dir.file(passphrase ? "full-encrypted" : "full-plain"));
        std::string path = full.file("key.pem");
        write_file(path, "old");
        full.fill();
        EXPECT_EQ(ny_write_private_key(path.c_str(), passphrase, shared_key()),
                  NY_WRITE_PRIVATE_KEY_FAILED)
            << full.how();
        EXPECT_EQ(read_file(path), "old") << full.how();
    }
    EXPECT_EQ(folder_entries(dir.path()),
              (std::vector<std::string>{"existing.pem", "full-encrypted", "full-plain"}));
}

// Runs the openssl command with |args|, the passphrase in the environment
// variable NY_PASSPHRASE (-passin file: would carry 1023 bytes at most);
// true when it succeeds.
bool run_openssl(const std::string &args, const std::string &passphrase) {
    ::setenv("NY_PASSPHRASE", passphrase.c_str(), 1);
    int status = std::system(("openssl " + args + " 2>/dev/null").c_str());
    ::unsetenv("NY_PASSPHRASE");
    return status == 0;
}

// The longest passphrase, 1024 bytes, against the openssl command both
// ways; one byte more is refused instead of silently cut to the first 1024,
// which is all the backend would use.
TEST(PrivateKeyFile, PassphraseLimitMatchesTheOpensslCommand) {
    ASSERT_EQ(std::system("openssl version >/dev/null"), 0) << "the openssl command is missing";
    TempDir dir;
    std::string longest;
    for (size_t i = 0; i < 1024; ++i) longest += static_cast<char>('!' + i % 94);
    const std::string too_long = longest + "x";
    const std::string pkey = "pkey -passin env:NY_PASSPHRASE -noout -in ";

    std::string ours = dir.file("ours.pem");
    ASSERT_EQ(ny_write_private_key(ours.c_str(), longest.c_str(), shared_key()), 0);
    EXPECT_TRUE(run_openssl(pkey + ours, longest));
    EXPECT_FALSE(run_openssl(pkey + ours, longest.substr(0, 1023)));

    std::string plain = dir.file("plain.pem"), theirs = dir.file("theirs.pem");
    ASSERT_EQ(ny_write_private_key(plain.c_str(), nullptr, shared_key()), 0);
    ASSERT_TRUE(run_openssl(
        "pkey -aes128 -passout env:NY_PASSPHRASE -in " + plain + " -out " + theirs, longest));
    EVP_PKEY *key = nullptr;
    ASSERT_EQ(ny_read_private_key_from_file(theirs.c_str(), longest.c_str(), &key), 0);
    EXPECT_EQ(EVP_PKEY_eq(key, shared_key()), 1);
    EVP_PKEY_free(key);
    key = nullptr;
    for (const std::string &path : {theirs, ours})
        EXPECT_EQ(ny_read_private_key_from_file(path.c_str(), too_long.c_str(), &key),
                  NY_READ_PRIVATE_KEY_FAILED)
            << path;
    EXPECT_EQ(key, nullptr);

    std::string old = dir.file("old.pem");
    write_file(old, "old");
    EXPECT_EQ(ny_write_private_key(old.c_str(), too_long.c_str(), shared_key()),
              NY_WRITE_PRIVATE_KEY_FAILED);
    EXPECT_EQ(read_file(old), "old");
}

TEST(PrivateKeyFile, ReadFailures) {
    TempDir dir;
    EVP_PKEY *key = nullptr;
    std::string path = dir.file("key.pem");
    ASSERT_EQ(ny_write_private_key(path.c_str(), nullptr, shared_key()), 0);
    EXPECT_EQ(ny_read_private_key_from_file(nullptr, nullptr, &key), NY_READ_PRIVATE_KEY_FAILED);
    EXPECT_EQ(ny_read_private_key_from_file(path.c_str(), nullptr, nullptr),
              NY_READ_PRIVATE_KEY_FAILED);
    EXPECT_EQ(ny_read_private_key_from_file(dir.file("missing").c_str(), nullptr, &key),
              NY_READ_PRIVATE_KEY_FAILED);
    std::string junk = dir.file("junk.pem");
    write_file(junk, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(ny_read_private_key_from_file(junk.c_str(), nullptr, &key),
              NY_READ_PRIVATE_KEY_FAILED);
    EXPECT_EQ(key, nullptr);
}

// ---- Assembly from numbers ----------------------------------------------

struct Components {
    Bn n, e, d, p, q, dmp1, dmq1, iqmp;
    explicit Components(const EVP_PKEY *key)
        : n(bn_param(key, OSSL_PKEY_PARAM_RSA_N)),
          e(bn_param(key, OSSL_PKEY_PARAM_RSA_E)),
          d(bn_param(key, OSSL_PKEY_PARAM_RSA_D)),
          p(bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1)),
          q(bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2)),
          dmp1(bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)),
          dmq1(bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)),
          iqmp(bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)) {}
};

TEST(BuildRsaKeyFromBn, RebuiltKeySignsByteForByteAlike) {
    Components c(shared_key());
    Pkey rebuilt(ny_build_rsa_key_from_bn(1, c.n.get(), c.e.get(), c.d.get(), c.p.get(), c.q.get(),
                                          c.dmp1.get(), c.dmq1.get(), c.iqmp.get()));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(ny_check_private_key(rebuilt.get()), 0);
    Bytes digest = sha256(to_bytes("rebuilt"));
    Bytes sig = sign(rebuilt.get(), digest);
    EXPECT_EQ(sig, sign(shared_key(), digest));

    // The public build ignores the private arguments, given or not, and
    // verifies what the private key signs.
    Pkey bare(ny_build_rsa_key_from_bn(0, c.n.get(), c.e.get(), nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr));
    Pkey with_private(ny_build_rsa_key_from_bn(0, c.n.get(), c.e.get(), c.d.get(), c.p.get(),
                                               c.q.get(), c.dmp1.get(), c.dmq1.get(),
                                               c.iqmp.get()));
    for (EVP_PKEY *pub : {bare.get(), with_private.get()}) {
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(pub, shared_key()), 1);
        EXPECT_EQ(ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), sig.size(), pub),
                  1);
        // No private exponent came in, so it cannot sign.
        Bytes out(256);
        EXPECT_EQ(ny_rsa_sign_sha256_digest(out.data(), out.size(), pub, digest.data(), 32),
                  NY_RSA_SIGN_FAILED);
        BIGNUM *d = nullptr;
        EXPECT_NE(EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_D, &d), 1);
        BN_free(d);
    }
}

TEST(BuildRsaKeyFromBn, RefusesMissingOrMismatchedComponents) {
    Components c(shared_key());
    Bn d_plus_2(BN_dup(c.d.get()));
    BN_add_word(d_plus_2.get(), 2);
    const BIGNUM *n = c.n.get(), *e = c.e.get(), *d = c.d.get(), *p = c.p.get(), *q = c.q.get(),
                 *dmp1 = c.dmp1.get(), *dmq1 = c.dmq1.get(), *iqmp = c.iqmp.get();
    struct Case {
        const char *what;
        int is_private;
        const BIGNUM *args[8];
    } cases[] = {
        {"public, n NULL", 0, {nullptr, e}},
        {"public, e NULL", 0, {n, nullptr}},
        {"private, n NULL", 1, {nullptr, e, d, p, q, dmp1, dmq1, iqmp}},
        {"d NULL", 1, {n, e, nullptr, p, q, dmp1, dmq1, iqmp}},
        {"p NULL", 1, {n, e, d, nullptr, q, dmp1, dmq1, iqmp}},
        {"q NULL", 1, {n, e, d, p, nullptr, dmp1, dmq1, iqmp}},
        {"dmp1 NULL", 1, {n, e, d, p, q, nullptr, dmq1, iqmp}},
        {"dmq1 NULL", 1, {n, e, d, p, q, dmp1, nullptr, iqmp}},
        {"iqmp NULL", 1, {n, e, d, p, q, dmp1, dmq1, nullptr}},
        {"p and q swapped", 1, {n, e, d, q, p, dmp1, dmq1, iqmp}},
        {"dmp1 and dmq1 swapped", 1, {n, e, d, p, q, dmq1, dmp1, iqmp}},
        {"wrong d", 1, {n, e, d_plus_2.get(), p, q, dmp1, dmq1, iqmp}},
        {"iqmp for dmp1", 1, {n, e, d, p, q, iqmp, dmq1, iqmp}},
    };
    for (const Case &k : cases) {
        const BIGNUM *const *a = k.args;
        EXPECT_EQ(
            ny_build_rsa_key_from_bn(k.is_private, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]),
            nullptr)
            << k.what;
    }
}

TEST(BuildPublicRsaKeyFromHexstrings, ReadsHexDigitsOfEitherCase) {
    Bn n = bn_param(shared_key(), OSSL_PKEY_PARAM_RSA_N);
    char *hex = BN_bn2hex(n.get());  // upper case
    std::string upper = hex, lower = hex, mixed = hex;
    OPENSSL_free(hex);
    for (size_t i = 0; i < lower.size(); ++i) {
        lower[i] = static_cast<char>(std::tolower(lower[i]));
        if (i % 2) mixed[i] = lower[i];
    }
    Bytes digest = sha256(to_bytes("hex"));
    Bytes sig = sign(shared_key(), digest);
    struct Case {
        std::string n_hex;
        const char *e_hex;
    } cases[] = {
        {upper, "10001"},        {lower, "010001"},         {mixed, "10001"},
        {"00" + lower, "10001"}, {lower + "\n", "10001\n"}, {lower + "zz", "10001 trailing"},
    };
    for (const Case &c : cases) {
        Pkey pub(ny_build_public_rsa_key_from_hexstrings(c.n_hex.c_str(), c.e_hex));
        ASSERT_NE(pub, nullptr) << c.n_hex << " " << c.e_hex;
        EXPECT_EQ(EVP_PKEY_eq(pub.get(), shared_key()), 1);
        EXPECT_EQ(
            ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), sig.size(), pub.get()),
            1);
    }
}

TEST(BuildPublicRsaKeyFromHexstrings, RefusesTextsWithoutDigits) {
    struct Case {
        const char *n_hex, *e_hex;
    } cases[] = {
        {nullptr, "10001"}, {"c0ffee", nullptr},  {"", "10001"},        {"c0ffee", ""},
        {"xyz", "10001"},   {"c0ffee", " 10001"}, {"-c0ffee", "10001"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ny_build_public_rsa_key_from_hexstrings(c.n_hex, c.e_hex), nullptr)
            << (c.n_hex ? c.n_hex : "NULL") << " / " << (c.e_hex ? c.e_hex : "NULL");
}

// Weak public keys, from both constructors: the exponents 0 and 1 (with 1,
// the encoded digest is its own "signature") and an even one; an even
// modulus, a prime one, one with a small factor, one of 64 and one of 20000
// bits. The same modulus with 65537, and with 3, is taken.
TEST(BuildPublicRsaKey, RefusesWeakKeys) {
    Bn n = bn_param(shared_key(), OSSL_PKEY_PARAM_RSA_N);
    auto hex = [](const BIGNUM *bn) {
        char *text = BN_bn2hex(bn);
        std::string s = text;
        OPENSSL_free(text);
        return s;
    };
    std::string good = hex(n.get());
    Bn even(BN_dup(n.get()));
    ASSERT_TRUE(BN_sub_word(even.get(), 1));
    Bn prime(BN_new());
    ASSERT_TRUE(BN_generate_prime_ex(prime.get(), 2048, 0, nullptr, nullptr, nullptr));
    Bn small_factor(BN_dup(n.get()));
    ASSERT_TRUE(BN_mul_word(small_factor.get(), 3));
    std::string huge = "c" + std::string(4998, '5') + "1";  // 20000 bits, odd
    struct Case {
        const char *what;
        std::string n_hex, e_hex;
    } cases[] = {
        {"e = 0", good, "0"},
        {"e = 1", good, "1"},
        {"even e", good, "10002"},
        {"even n", hex(even.get()), "10001"},
        {"prime n", hex(prime.get()), "10001"},
        {"n with the factor 3", hex(small_factor.get()), "10001"},
        {"n of 64 bits", "c5a8f3e2d9b1a7c3", "10001"},
        {"n of 20000 bits", huge, "10001"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ny_build_public_rsa_key_from_hexstrings(c.n_hex.c_str(), c.e_hex.c_str()),
                  nullptr)
            << c.what;
        BIGNUM *n_bn = nullptr, *e_bn = nullptr;
        ASSERT_GT(BN_hex2bn(&n_bn, c.n_hex.c_str()), 0);
        ASSERT_GT(BN_hex2bn(&e_bn, c.e_hex.c_str()), 0);
        Bn n_held(n_bn), e_held(e_bn);
        EXPECT_EQ(ny_build_rsa_key_from_bn(0, n_bn, e_bn, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr),
                  nullptr)
            << c.what;
    }
    for (const char *e_hex : {"10001", "3"}) {
        Pkey pub(ny_build_public_rsa_key_from_hexstrings(good.c_str(), e_hex));
        EXPECT_NE(pub, nullptr) << e_hex;
    }
}

// ---- The signer ---------------------------------------------------------

TEST(RsaSignSha256Digest, ResultCodes) {
    Bytes digest = sha256(to_bytes("codes"));
    Pkey empty(EVP_PKEY_new());
    // A key-agreement key: no backend signs with it. (Ed25519 would not do:
    // OpenSSL 3.5 starts a signing with it, and only the padding fails.)
    Pkey x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Bn n = bn_param(shared_key(), OSSL_PKEY_PARAM_RSA_N);
    Bn e = bn_param(shared_key(), OSSL_PKEY_PARAM_RSA_E);
    Pkey pub(ny_build_rsa_key_from_bn(0, n.get(), e.get(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr));
    struct Case {
        const char *what;
        bool null_signature;
        size_t signature_len;
        EVP_PKEY *key;
        bool null_digest;
        size_t digest_len;
        int expected;
    } cases[] = {
        {"digest NULL", true, 256, nullptr, true, 32, NY_RSA_SIGN_DIGEST},
        {"digest_len 20 before signature NULL", true, 256, shared_key(), false, 20,
         NY_RSA_SIGN_DIGEST},
        {"digest_len 33", false, 256, shared_key(), false, 33, NY_RSA_SIGN_DIGEST},
        {"digest_len 0", false, 256, shared_key(), false, 0, NY_RSA_SIGN_DIGEST},
        {"signature NULL before key NULL", true, 256, nullptr, false, 32, NY_RSA_SIGN_NO_BUFFER},
        {"key NULL", false, 256, nullptr, false, 32, NY_RSA_SIGN_NO_KEY},
        {"key without type", false, 256, empty.get(), false, 32, NY_RSA_SIGN_CONTEXT},
        {"key that cannot sign", false, 256, x25519.get(), false, 32, NY_RSA_SIGN_INIT},
        {"key without RSA padding", false, 256, ec.get(), false, 32, NY_RSA_SIGN_PADDING},
        {"signature_len 255", false, 255, shared_key(), false, 32, NY_RSA_SIGN_BUFFER_SIZE},
        {"signature_len 257", false, 257, shared_key(), false, 32, NY_RSA_SIGN_BUFFER_SIZE},
        {"signature_len 0", false, 0, shared_key(), false, 32, NY_RSA_SIGN_BUFFER_SIZE},
        {"public key only", false, 256, pub.get(), false, 32, NY_RSA_SIGN_FAILED},
        {"signature_len 256", false, 256, shared_key(), false, 32, 0},
    };
    for (const Case &c : cases) {
        Bytes sig(300, 0);
        int rc =
            ny_rsa_sign_sha256_digest(c.null_signature ? nullptr : sig.data(), c.signature_len,
                                      c.key, c.null_digest ? nullptr : digest.data(), c.digest_len);
        EXPECT_EQ(rc, c.expected) << c.what;
        if (c.expected < 0) {
            EXPECT_EQ(sig, Bytes(300, 0)) << c.what;
        }
    }
}

TEST(RsaSignSha256Digest, IsDeterministicPkcs1V15OverTheDigestInfo) {
    Bytes digest = sha256(to_bytes("abc"));
    Bytes sig = sign(shared_key(), digest);
    EXPECT_EQ(sig, sign(shared_key(), digest));
    // The backend's own PKCS#1 v1.5 verification of the whole DigestInfo.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(shared_key(), nullptr);
    ASSERT_GT(EVP_PKEY_verify_init(ctx), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx, 1), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 0);
    EXPECT_EQ(EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), 32), 1);
    EVP_PKEY_CTX_free(ctx);
}

}  // namespace
