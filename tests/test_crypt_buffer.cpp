// Signature verification against Wycheproof, encryption with a certificate
// and decryption with a PEM key (Wycheproof PKCS#1 v1.5 and OAEP files).
#include <climits>
#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "alloc_checks.h"
#include "rsa_test_keys.h"

using namespace nytest;

namespace {

// Drives signature checking, encryption with a certificate's key and decryption with a PEM private
// key, comparing results with published vectors and with fixed return codes. Checking answers 1 or
// 0; the two RSA buffer calls answer 0 with a block that the caller must release, -1 for unusable
// arguments or text, and -2 when the operation itself is refused. Decryption with PKCS#1 v1.5 has
// no single answer to a bad ciphertext, so those cases go through one shared helper that accepts
// either permitted outcome. The round-trip and failure tests share one certificate and its
// matching key, made once for their suite.
constexpr int kPkcs1 = RSA_PKCS1_PADDING;
constexpr int kOaep = RSA_PKCS1_OAEP_PADDING;
// The top bit of size_t: a length above INT_MAX that, cut to 32 bits on a
// 64-bit target, keeps the bits added to it.
constexpr size_t kTopBit = SIZE_MAX - (SIZE_MAX >> 1);

// From OpenSSL 3.2 on the backend answers a PKCS#1 v1.5 ciphertext with a
// bad padding with a pseudo-random message (implicit rejection); before, it
// refuses it.
bool implicit_rejection() { return OpenSSL_version_num() >= 0x30200000UL; }

// Decrypting a PKCS#1 v1.5 ciphertext that is not one for |key_pem|: -2 and
// nothing handed out, or 0 with bytes that are not the |message| it was
// made from, which a second call reproduces. The backend gives 0 always with
// implicit rejection, and otherwise only when the block happens to look
// padded (00 02 and a later 00: about once in 400 for a random block), which
// a |message| of null rules out (the fixed vectors).
void expect_rejected_pkcs1(const char *key_pem, const unsigned char *ct, size_t ct_len,
                           const Bytes *message, const std::string &what) {
    // Both pointers start null because only some paths fill them: a refusal leaves the first null,
    // and the second is used only when the first call gave 0.
    unsigned char *out = nullptr, *again = nullptr;
    size_t out_len = 0, again_len = 0;
    int rc = ny_rsa_decrypt(key_pem, kPkcs1, ct, ct_len, &out, &out_len);
    // With no message given and a backend without implicit rejection, a result of 0 goes to the
    // other branch and fails there against -2. Fixed vectors give the same block on each run, so
    // the lucky-padding excuse does not apply to them.
    if (rc == 0 && (implicit_rejection() || message != nullptr)) {
        Bytes got(out, out + out_len);
        if (message != nullptr) {
            EXPECT_NE(got, *message) << what;
        }
        // Implicit rejection derives its message from the key and the ciphertext, so a repeat must
        // match byte for byte. A result that changed between calls would tell a caller that the
        // padding was bad.
        EXPECT_EQ(ny_rsa_decrypt(key_pem, kPkcs1, ct, ct_len, &again, &again_len), 0) << what;
        EXPECT_EQ(got, Bytes(again, again + again_len)) << what;
    } else {
        EXPECT_EQ(rc, -2) << what;
        EXPECT_EQ(out, nullptr) << what;
    }
    // Runs after either branch, so both pointers may still be null here. Callers that hold a
    // NoLeakScope rely on nothing of the helper's staying allocated.
    slab_cbcontext_free(out, "test", __LINE__);
    slab_cbcontext_free(again, "test", __LINE__);
}

// ---- Verification -------------------------------------------------------

class WycheproofSignatures : public ::testing::TestWithParam<const char *> {};

// The function under test takes a digest, not a message, so each vector's message is hashed first.
// The public key is rebuilt from hex for each group and released at the end of that group.
TEST_P(WycheproofSignatures, VerifyOverTheSha256Digest) {
    Json file = Json::load(vector_path(std::string("wycheproof/") + GetParam()));
    int checked = 0;
    for (yajl_val group : get_array(file.root(), "testGroups")) {
        yajl_val pub = get(group, "publicKey");
        std::string n = get_string(pub, "modulus"), e = get_string(pub, "publicExponent");
        Pkey key(ny_build_public_rsa_key_from_hexstrings(n.c_str(), e.c_str()));
        ASSERT_NE(key, nullptr) << n;
        for (yajl_val t : get_array(group, "tests")) {
            Bytes digest = sha256(from_hex(get_string(t, "msg")));
            Bytes sig = from_hex(get_string(t, "sig"));
            std::string result = get_string(t, "result");
            int rc = ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), sig.size(),
                                        key.get());
            long long id = get_int(t, "tcId");
            // Vectors marked neither valid nor invalid may go either way: expected is then set to
            // rc itself, so the first comparison cannot fail. The next check still demands a plain
            // 0 or 1 for them, so an error code such as -1 would be caught.
            int expected = result == "valid" ? 1 : result == "invalid" ? 0 : rc;
            EXPECT_EQ(rc, expected) << "tcId " << id << " (" << result << ")";
            EXPECT_TRUE(rc == 0 || rc == 1) << "tcId " << id;
            ++checked;
        }
    }
    // A file whose groups or tests came out empty would otherwise pass without checking anything.
    EXPECT_GT(checked, 250);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofSignatures,
                         ::testing::Values("rsa_signature_2048_sha256_test.json",
                                           "rsa_signature_3072_sha256_test.json",
                                           "rsa_signature_4096_sha256_test.json"));

// Starts from one signature proven good, then changes one thing at a time, so each 0 can be put
// down to that change.
TEST(CheckSignature, RejectsTamperingAndMismatchedDigestSizes) {
    Bytes digest = sha256(to_bytes("message"));
    Bytes sig(256);
    ASSERT_EQ(ny_rsa_sign_sha256_digest(sig.data(), sig.size(), shared_key(), digest.data(), 32),
              0);
    EXPECT_EQ(
        ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), sig.size(), shared_key()),
        1);

    // The first and last bytes of the digest, so a comparison that stopped short at either end
    // would show.
    for (size_t i : {size_t{0}, size_t{31}}) {
        Bytes d = digest;
        d[i] ^= 1;
        EXPECT_EQ(
            ny_check_signature(EVP_sha256(), d.data(), 32, sig.data(), sig.size(), shared_key()),
            0);
    }
    // The flipped bit has a different weight in each place: in byte 0 of 256 it moves the
    // signature's value by 2^2047, in byte 128 by 2^1023 and in byte 255 by 128.
    for (size_t i : {size_t{0}, size_t{128}, size_t{255}}) {
        Bytes s = sig;
        s[i] ^= 0x80;
        EXPECT_EQ(
            ny_check_signature(EVP_sha256(), digest.data(), 32, s.data(), s.size(), shared_key()),
            0);
    }
    // The data is intact but one byte shorter than the 2048-bit modulus, so the length alone must
    // cause the refusal.
    EXPECT_EQ(ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), 255, shared_key()),
              0);
    // Above INT_MAX, with the signature's length in the low bits.
    EXPECT_EQ(ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), kTopBit + sig.size(),
                                 shared_key()),
              0);
    // The length is checked against the digest type before the key is used.
    EXPECT_EQ(ny_check_signature(EVP_sha256(), digest.data(), 20, sig.data(), sig.size(), nullptr),
              0);
    EXPECT_EQ(
        ny_check_signature(EVP_sha256(), digest.data(), 20, sig.data(), sig.size(), shared_key()),
        0);
    // The same 32 bytes under another digest type of that size are another DigestInfo.
    EXPECT_EQ(
        ny_check_signature(EVP_sha3_256(), digest.data(), 32, sig.data(), sig.size(), shared_key()),
        0);
    // From here on, a null digest type, digest, signature or key gives 0, the same answer as a bad
    // signature. Callers get no separate argument error, unlike the -1 of encryption and
    // decryption.
    EXPECT_EQ(ny_check_signature(nullptr, digest.data(), 32, sig.data(), sig.size(), shared_key()),
              0);
    EXPECT_EQ(ny_check_signature(EVP_sha256(), nullptr, 32, sig.data(), sig.size(), shared_key()),
              0);
    EXPECT_EQ(
        ny_check_signature(EVP_sha256(), digest.data(), 32, nullptr, sig.size(), shared_key()), 0);
    EXPECT_EQ(ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), sig.size(), nullptr),
              0);
}

// Signs through the backend directly to get a SHA-1 signature. The digest is just twenty bytes of
// 0x42: signing a digest never looks at where it came from, only at its length.
TEST(CheckSignature, VerifiesOtherDigestTypes) {
    Bytes digest(20, 0x42);
    Bytes sig(256);
    // Goes in as the room available and comes back as the signature's true length, which the
    // checks below use.
    size_t len = sig.size();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(shared_key(), nullptr);
    ASSERT_GT(EVP_PKEY_sign_init(ctx), 0);
    // Must come after the signing set-up and before the signature: it decides which DigestInfo is
    // wrapped around the digest. The padding is left at the backend's default for RSA keys, PKCS#1
    // v1.5.
    ASSERT_GT(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()), 0);
    ASSERT_GT(EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()), 0);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(ny_check_signature(EVP_sha1(), digest.data(), 20, sig.data(), len, shared_key()), 1);
    // The key and signature still fit, but 32 is not the size of a SHA-1 digest, so the mismatch
    // alone must give 0.
    EXPECT_EQ(ny_check_signature(EVP_sha1(), digest.data(), 32, sig.data(), len, shared_key()), 0);
}

// ---- Decryption against Wycheproof --------------------------------------

void decrypt_vectors(const char *file_name, int padding, int expected_checked) {
    // The expected count is exact, so a vector that is dropped or skipped by mistake fails the
    // test even when all the others pass.
    Json file = Json::load(vector_path(std::string("wycheproof/") + file_name));
    int checked = 0;
    for (yajl_val group : get_array(file.root(), "testGroups")) {
        std::string pem = get_string(group, "privateKeyPem");
        for (yajl_val t : get_array(group, "tests")) {
            // The interface has no OAEP label: only the default, empty one.
            if (get(t, "label") != nullptr && !get_string(t, "label").empty()) continue;
            long long id = get_int(t, "tcId");
            Bytes ct = from_hex(get_string(t, "ct"));
            unsigned char *out = nullptr;
            size_t out_len = 0;
            // Declared inside the loop and before the call, so a leak is pinned to one vector. The
            // block must be released before the iteration ends, which is why the release comes
            // last.
            NoLeakScope no_leak;
            int rc = ny_rsa_decrypt(pem.c_str(), padding, ct.data(), ct.size(), &out, &out_len);
            // Here anything not marked valid must be rejected, with no middle ground as in the
            // signature test.
            if (get_string(t, "result") == "valid") {
                ASSERT_EQ(rc, 0) << file_name << " tcId " << id;
                EXPECT_EQ(to_hex(out, out_len), get_string(t, "msg"))
                    << file_name << " tcId " << id;
                EXPECT_LE(out_len, 256u);
            } else if (ct.empty()) {
                // An empty ciphertext is turned down as an argument, before any padding is looked
                // at, so it gives -1 for both paddings.
                EXPECT_EQ(rc, -1) << file_name << " tcId " << id << ": an argument error";
                EXPECT_EQ(out, nullptr);
            } else if (padding == kPkcs1) {
                // No message is passed because the ciphertext is a fixed vector: without implicit
                // rejection only -2 will do. The helper decrypts again into its own buffers, so
                // this iteration's block is still released below.
                expect_rejected_pkcs1(pem.c_str(), ct.data(), ct.size(), nullptr,
                                      std::string(file_name) + " tcId " + std::to_string(id));
            } else {
                EXPECT_EQ(rc, -2) << file_name << " tcId " << id;
                EXPECT_EQ(out, nullptr);
            }
            slab_cbcontext_free(out, "test", __LINE__);
            ++checked;
        }
    }
    EXPECT_EQ(checked, expected_checked);
}

TEST(RsaDecrypt, WycheproofPkcs1V15) { decrypt_vectors("rsa_pkcs1_2048_test.json", kPkcs1, 67); }

TEST(RsaDecrypt, WycheproofOaepSha1) {
    // The 7 taken off are the vectors with a label that is not empty, which the loop skips,
    // leaving 29 to be checked.
    decrypt_vectors("rsa_oaep_2048_sha1_mgf1sha1_test.json", kOaep, 36 - 7);
}

// ---- Round trips and failures -------------------------------------------

class RsaBuffers : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite, so the tests do not each sign a certificate
    // of their own.
    static void SetUpTestSuite() {
        cert_ = self_signed_cert_pem(shared_key());
        key_ = private_key_pem(shared_key());
    }
    // |in| encrypted with the certificate's key.
    static Bytes sealed(const unsigned char *in, size_t in_len, int padding) {
        // A failure is only recorded, since a function that returns a value cannot use the ASSERT
        // macros. The pointer then stays null with length 0 and the caller gets an empty result.
        // On success the bytes are copied and the library's block released here, so callers own
        // nothing extra.
        unsigned char *ct = nullptr;
        size_t ct_len = 0;
        EXPECT_EQ(ny_rsa_encrypt_with_cert(cert_.c_str(), padding, in, in_len, &ct, &ct_len), 0);
        Bytes out(ct, ct + ct_len);
        slab_cbcontext_free(ct, "test", __LINE__);
        return out;
    }
    // Two halves of the same key pair: what the certificate seals, the key opens. Tests share
    // these texts, so one that needs a damaged text alters a copy.
    static std::string cert_, key_;
};
std::string RsaBuffers::cert_, RsaBuffers::key_;

TEST_F(RsaBuffers, EncryptWithCertDecryptsWithItsKey) {
    NoLeakScope no_leak;
    // PKCS#1 v1.5 spends 11 bytes (00 02, at least eight padding bytes, 00), leaving 245 of 256.
    // OAEP with SHA-1 spends two 20-byte hashes and 2 more bytes, leaving 214.
    struct Case {
        int padding;
        size_t max_len;  // the longest input the padding allows for 256 bytes
    } cases[] = {{kPkcs1, 256 - 11}, {kOaep, 256 - 2 * 20 - 2}};
    for (const Case &c : cases) {
        for (size_t len : {size_t{1}, size_t{32}, c.max_len}) {
            Bytes in(len);
            // Gives 1, 14, 27 and so on, modulo 256. At index 59 the value is 768, which wraps to
            // 0, so the longest inputs hold a zero byte and show that decryption does not cut the
            // message at one.
            for (size_t i = 0; i < len; ++i) in[i] = static_cast<unsigned char>(i * 13 + 1);
            unsigned char *ct = nullptr, *pt = nullptr;
            size_t ct_len = 0, pt_len = 0;
            ASSERT_EQ(
                ny_rsa_encrypt_with_cert(cert_.c_str(), c.padding, in.data(), len, &ct, &ct_len), 0)
                << c.padding << " " << len;
            EXPECT_EQ(ct_len, 256u);
            ASSERT_EQ(ny_rsa_decrypt(key_.c_str(), c.padding, ct, ct_len, &pt, &pt_len), 0);
            EXPECT_EQ(Bytes(pt, pt + pt_len), in);
            // The other padding does not take the ciphertext.
            if (c.padding == kOaep) {
                // The original input goes along because this ciphertext is new on each run: its
                // block may by chance look padded, and a result of 0 is then fine as long as the
                // bytes differ from the input.
                expect_rejected_pkcs1(key_.c_str(), ct, ct_len, &in, "OAEP ciphertext");
            } else {
                unsigned char *wrong = nullptr;
                size_t wrong_len = 0;
                // The other direction has one answer only, because OAEP checks a hash inside the
                // block and has no implicit rejection.
                EXPECT_EQ(ny_rsa_decrypt(key_.c_str(), kOaep, ct, ct_len, &wrong, &wrong_len), -2);
            }
            slab_cbcontext_free(ct, "test", __LINE__);
            slab_cbcontext_free(pt, "test", __LINE__);
        }
        // One byte over the limit, 246 or 215, must be refused outright rather than shortened,
        // with the output pointer left as it was.
        Bytes too_long(c.max_len + 1, 7);
        unsigned char *out = nullptr;
        size_t out_len = 0;
        EXPECT_EQ(ny_rsa_encrypt_with_cert(cert_.c_str(), c.padding, too_long.data(),
                                           too_long.size(), &out, &out_len),
                  -2)
            << c.padding;
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(RsaBuffers, EncryptFailures) {
    NoLeakScope no_leak;
    const unsigned char in[] = {1, 2, 3};
    std::string key_only = key_;
    std::string garbled = cert_;
    // The header line is 28 characters long, so this hits the first character of the body. The
    // header stays intact: the block is still found, and it is the content that cannot be decoded.
    garbled[std::strlen("-----BEGIN CERTIFICATE-----\n")] = '*';  // not base64
    // An Ed25519 key can sign but not encrypt. Its certificate reads without trouble, so the
    // refusal comes from the operation and is -2, not -1.
    Pkey ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::string ed_cert = self_signed_cert_pem(ed25519.get(), nullptr);
    // Each row departs from a working call in one respect. The length above INT_MAX would become 3
    // if cut to 32 bits and then succeed, so that row shows the full value is tested.
    struct Case {
        const char *what;
        const char *cert;
        int padding;
        const unsigned char *in;
        size_t in_len;
        bool null_out, null_out_len;
        int expected;
    } cases[] = {
        {"cert NULL", nullptr, kPkcs1, in, 3, false, false, -1},
        {"in NULL", cert_.c_str(), kPkcs1, nullptr, 3, false, false, -1},
        {"out NULL", cert_.c_str(), kPkcs1, in, 3, true, false, -1},
        {"out_len NULL", cert_.c_str(), kPkcs1, in, 3, false, true, -1},
        {"in_len 0", cert_.c_str(), kPkcs1, in, 0, false, false, -1},
        {"in_len above INT_MAX", cert_.c_str(), kPkcs1, in, kTopBit + 3, false, false, -1},
        {"empty text", "", kPkcs1, in, 3, false, false, -1},
        {"private key text", key_only.c_str(), kPkcs1, in, 3, false, false, -1},
        {"damaged certificate", garbled.c_str(), kPkcs1, in, 3, false, false, -1},
        {"unknown padding", cert_.c_str(), 99, in, 3, false, false, -2},
        {"no-padding with a short input", cert_.c_str(), RSA_NO_PADDING, in, 3, false, false, -2},
        {"key that cannot encrypt", ed_cert.c_str(), kPkcs1, in, 3, false, false, -2},
    };
    for (const Case &c : cases) {
        // A recognisable non-null address and an odd length stand in the outputs, so any write on
        // a failure path shows, even one that only sets null or 0. The address is compared, never
        // read through.
        unsigned char *out = reinterpret_cast<unsigned char *>(&no_leak);
        size_t out_len = 77;
        int rc =
            ny_rsa_encrypt_with_cert(c.cert, c.padding, c.in, c.in_len, c.null_out ? nullptr : &out,
                                     c.null_out_len ? nullptr : &out_len);
        EXPECT_EQ(rc, c.expected) << c.what;
        EXPECT_EQ(out, reinterpret_cast<unsigned char *>(&no_leak)) << c.what;
        EXPECT_EQ(out_len, 77u) << c.what;
    }
}

TEST_F(RsaBuffers, DecryptFailuresAndNoPrompt) {
    NoLeakScope no_leak;
    unsigned char *ct = nullptr;
    size_t ct_len = 0;
    const unsigned char msg[] = {'h', 'i'};
    ASSERT_EQ(ny_rsa_encrypt_with_cert(cert_.c_str(), kPkcs1, msg, 2, &ct, &ct_len), 0);
    // With no passphrase supplied, OpenSSL's default is to ask for one on the terminal, which
    // would hang an unattended run. An encrypted key must come back as -1 without asking.
    std::string encrypted = private_key_pem(shared_key(), "secret");
    std::string encrypted_empty = private_key_pem(shared_key(), "");
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::string ec_key = private_key_pem(ec.get());
    // The rows point into the ciphertext and the key texts above, so those must stay alive until
    // the loop is done.
    struct Case {
        const char *what;
        const char *key;
        int padding;
        const unsigned char *in;
        size_t in_len;
        bool null_out, null_out_len;
        int expected;
    } cases[] = {
        {"key NULL", nullptr, kPkcs1, ct, ct_len, false, false, -1},
        {"in NULL", key_.c_str(), kPkcs1, nullptr, ct_len, false, false, -1},
        {"out NULL", key_.c_str(), kPkcs1, ct, ct_len, true, false, -1},
        {"out_len NULL", key_.c_str(), kPkcs1, ct, ct_len, false, true, -1},
        {"in_len 0", key_.c_str(), kPkcs1, ct, 0, false, false, -1},
        {"in_len above INT_MAX", key_.c_str(), kPkcs1, ct, kTopBit + ct_len, false, false, -1},
        {"empty text", "", kPkcs1, ct, ct_len, false, false, -1},
        {"certificate text", cert_.c_str(), kPkcs1, ct, ct_len, false, false, -1},
        {"encrypted key", encrypted.c_str(), kPkcs1, ct, ct_len, false, false, -1},
        {"key encrypted under an empty passphrase", encrypted_empty.c_str(), kPkcs1, ct, ct_len,
         false, false, -1},
        {"unknown padding", key_.c_str(), 99, ct, ct_len, false, false, -2},
        {"not an RSA key", ec_key.c_str(), kPkcs1, ct, ct_len, false, false, -2},
        {"ciphertext too long", key_.c_str(), kPkcs1, ct, ct_len + 1, false, false, -2},
        {"ciphertext too short for OAEP", key_.c_str(), kOaep, ct, ct_len - 1, false, false, -2},
    };
    for (const Case &c : cases) {
        unsigned char *out = reinterpret_cast<unsigned char *>(&no_leak);
        size_t out_len = 77;
        int rc = ny_rsa_decrypt(c.key, c.padding, c.in, c.in_len, c.null_out ? nullptr : &out,
                                c.null_out_len ? nullptr : &out_len);
        EXPECT_EQ(rc, c.expected) << c.what;
        EXPECT_EQ(out, reinterpret_cast<unsigned char *>(&no_leak)) << c.what;
        EXPECT_EQ(out_len, 77u) << c.what;
    }
    Bytes message(msg, msg + 2);
    // Kept out of the table because its result is not fixed: 255 bytes may give -2, or 0 with
    // bytes other than the message under implicit rejection. The same short length under OAEP is
    // in the table, as it can only give -2.
    expect_rejected_pkcs1(key_.c_str(), ct, ct_len - 1, &message, "ciphertext too short");
    slab_cbcontext_free(ct, "test", __LINE__);
}

// Only PKCS#1 v1.5 (1) and OAEP (4) are taken; every other mode is refused
// before the key is used, also no padding at all (3), which would make the
// decryption a raw private-key operation on the caller's bytes.
TEST_F(RsaBuffers, RefusesEveryOtherPadding) {
    NoLeakScope no_leak;
    const unsigned char msg[] = {'h', 'i'};
    Bytes ct = sealed(msg, sizeof msg, kOaep);
    // As long as the modulus, and with a first byte of 0x42 its value lies below any 2048-bit
    // modulus, so neither length nor range would stop a raw operation. Only the padding check can.
    Bytes full(ct.size(), 0x42);  // what a raw operation would take
    // Includes the neighbours of both accepted values, so a range test in place of two exact
    // comparisons would be caught, as well as a negative and the largest int.
    for (int padding : {0, 2, 3, 5, 6, 7, -1, INT_MAX}) {
        SCOPED_TRACE(padding);
        // Encryption and decryption have the same parameter list, so one function pointer type
        // lets a single loop put both through the same checks.
        struct Call {
            const char *what;
            int (*run)(const char *, int, const unsigned char *, size_t, unsigned char **,
                       size_t *);
            const char *pem;
            const unsigned char *in;
            size_t in_len;
        } calls[] = {
            {"encrypt", ny_rsa_encrypt_with_cert, cert_.c_str(), full.data(), full.size()},
            {"encrypt a short input", ny_rsa_encrypt_with_cert, cert_.c_str(), msg, 2},
            {"decrypt", ny_rsa_decrypt, key_.c_str(), full.data(), full.size()},
            {"decrypt a ciphertext", ny_rsa_decrypt, key_.c_str(), ct.data(), ct.size()},
            // Refused before the text is read: not -1 for a text without a key.
            {"encrypt without certificate", ny_rsa_encrypt_with_cert, "", msg, 2},
            {"decrypt without key", ny_rsa_decrypt, "", ct.data(), ct.size()},
        };
        for (const Call &call : calls) {
            unsigned char *out = reinterpret_cast<unsigned char *>(&no_leak);
            size_t out_len = 77;
            EXPECT_EQ(call.run(call.pem, padding, call.in, call.in_len, &out, &out_len), -2)
                << call.what;
            EXPECT_EQ(out, reinterpret_cast<unsigned char *>(&no_leak)) << call.what;
            EXPECT_EQ(out_len, 77u) << call.what;
        }
    }
}

// The key is the first private key of the text, in any PEM form the backend
// reads, whatever other blocks follow or come before it.
TEST_F(RsaBuffers, DecryptReadsTheFirstPrivateKeyOfTheText) {
    NoLeakScope no_leak;
    const unsigned char msg[] = {'h', 'i'};
    unsigned char *ct = nullptr;
    size_t ct_len = 0;
    ASSERT_EQ(ny_rsa_encrypt_with_cert(cert_.c_str(), kPkcs1, msg, 2, &ct, &ct_len), 0);
    BIO *bio = BIO_new(BIO_s_mem());
    // Writes the older RSA-only form, which has a different header and inner layout from the
    // general private key form, to show that both are read.
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio, shared_key(), nullptr, nullptr, 0, nullptr,
                                                   nullptr),
              1);
    std::string traditional = bio_text(bio);
    BIO_free(bio);
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // The same size as the shared key, so the 256-byte ciphertext has the right length for it and
    // the mismatch shows only in the padding.
    Pkey other_rsa(EVP_RSA_gen(2048));
    // The usable key stands second in these two texts. A reader that tried later keys after a
    // failure would succeed here, and the expected results rule that out.
    std::string ec_then_rsa = private_key_pem(ec.get()) + key_;
    std::string other_then_rsa = private_key_pem(other_rsa.get()) + key_;
    std::string unknown_then_rsa = "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n" + key_;
    std::string cert_then_rsa = cert_ + key_;
    std::string text_then_rsa = "a key follows\n" + key_;
    // A marker for the loop, not a return code. It is positive so that it cannot be mistaken for
    // 0, -1 or -2.
    constexpr int kWrongKey = 1;  // the ciphertext is not one for this key
    struct Case {
        const char *what;
        // A reference, so each row needs a named string that outlives the table; a concatenation
        // written in the row would be copied nowhere else.
        const std::string &key;
        int expected;
    } cases[] = {
        {"traditional RSA PRIVATE KEY form", traditional, 0},
        {"an EC key first: it is the key, and cannot decrypt", ec_then_rsa, -2},
        {"another RSA key first: it is the key", other_then_rsa, kWrongKey},
        {"an unknown block first", unknown_then_rsa, 0},
        {"a certificate first", cert_then_rsa, 0},
        {"text before the key", text_then_rsa, 0},
    };
    for (const Case &c : cases) {
        if (c.expected == kWrongKey) {
            // This key has no fixed answer to the ciphertext, so the row goes to the helper, which
            // releases its own buffers, and skips the exact comparison below.
            Bytes message(msg, msg + 2);
            expect_rejected_pkcs1(c.key.c_str(), ct, ct_len, &message, c.what);
            continue;
        }
        unsigned char *out = nullptr;
        size_t out_len = 0;
        EXPECT_EQ(ny_rsa_decrypt(c.key.c_str(), kPkcs1, ct, ct_len, &out, &out_len), c.expected)
            << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(Bytes(out, out + out_len), Bytes(msg, msg + 2)) << c.what;
        }
        slab_cbcontext_free(out, "test", __LINE__);
    }
    slab_cbcontext_free(ct, "test", __LINE__);
}

// OAEP is used for both calls because it has no implicit rejection: a result of 0 must carry the
// right message, and a fault cannot pass as pseudo-random bytes.
TEST_F(RsaBuffers, EveryAllocationFailureGivesMinusTwoAndKeepsNothing) {
    const Bytes msg = to_bytes("secret");
    unsigned char *ct = nullptr;
    size_t ct_len = 0;
    ASSERT_EQ(ny_rsa_encrypt_with_cert(cert_.c_str(), kOaep, msg.data(), msg.size(), &ct, &ct_len),
              0);
    // A copy, so the library's block can be released before the sweeps begin and the later
    // decryption runs all work on the same input.
    const Bytes sealed(ct, ct + ct_len);
    slab_cbcontext_free(ct, "test", __LINE__);

    SweepRuns runs =
        sweep_allocators({"ny_rsa_encrypt_with_cert",
                          [&] {
                              unsigned char *out = nullptr;
                              size_t out_len = 0;
                              int rc = ny_rsa_encrypt_with_cert(cert_.c_str(), kOaep, msg.data(),
                                                                msg.size(), &out, &out_len);
                              // OAEP mixes in fresh random bytes, so two ciphertexts of one
                              // message differ and only the presence and length can be compared. A
                              // success with bad output is turned into a code of its own, so it
                              // cannot pass as 0.
                              if (rc == 0 && (out == nullptr || out_len != sealed.size()))
                                  rc = kWrongOutput;
                              slab_cbcontext_free(out, "test", __LINE__);
                              return rc;
                          },
                          {-2}});
    EXPECT_EQ(runs.support, 1u);

    runs = sweep_allocators({"ny_rsa_decrypt",
                             [&] {
                                 unsigned char *out = nullptr;
                                 size_t out_len = 0;
                                 int rc = ny_rsa_decrypt(key_.c_str(), kOaep, sealed.data(),
                                                         sealed.size(), &out, &out_len);
                                 // Decryption gives the same bytes each time, so here the content
                                 // is compared. A result of 0 with nothing handed out would make
                                 // an empty vector and count as wrong too.
                                 if (rc == 0 && Bytes(out, out + out_len) != msg) rc = kWrongOutput;
                                 slab_cbcontext_free(out, "test", __LINE__);
                                 return rc;
                             },
                             {-2}});
    EXPECT_EQ(runs.support, 1u);
}

}  // namespace
