// Signature verification against Wycheproof, encryption with a certificate
// and decryption with a PEM key (Wycheproof PKCS#1 v1.5 and OAEP files).
#include <climits>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "alloc_checks.h"
#include "pkcs1_rejection.h"
#include "rsa_test_keys.h"

using namespace nytest;

namespace {

constexpr int kPkcs1 = RSA_PKCS1_PADDING;
constexpr int kOaep = RSA_PKCS1_OAEP_PADDING;
// The top bit of size_t: a length above INT_MAX that, cut to 32 bits on a
// 64-bit target, keeps the bits added to it.
constexpr size_t kTopBit = SIZE_MAX - (SIZE_MAX >> 1);

// A PKCS#1 v1.5 ciphertext that is not one for |key_pem| decrypts to a
// synthetic message (implicit rejection): 0 and bytes that are not the
// |message| it was made from (when given), at most k - 11 of them for the
// modulus size k, and the same again on a second call.
void expect_implicitly_rejected(const char *key_pem, const unsigned char *ct, size_t ct_len,
                                const Bytes *message, const std::string &what) {
    unsigned char *out = nullptr, *again = nullptr;
    size_t out_len = 0, again_len = 0;
    ASSERT_EQ(ny_rsa_decrypt(key_pem, kPkcs1, ct, ct_len, &out, &out_len), 0) << what;
    Bytes got(out, out + out_len);
    if (message != nullptr) {
        EXPECT_NE(got, *message) << what;
    }
    EXPECT_LE(out_len, 256u - 11) << what;
    EXPECT_EQ(ny_rsa_decrypt(key_pem, kPkcs1, ct, ct_len, &again, &again_len), 0) << what;
    EXPECT_EQ(got, Bytes(again, again + again_len)) << what;
    slab_cbcontext_free(out, "test", __LINE__);
    slab_cbcontext_free(again, "test", __LINE__);
}

// Whether |ct| is a number below the modulus of |key_pem| that fits in as
// many bytes: any other ciphertext the private-key operation refuses.
bool below_modulus(const std::string &key_pem, const Bytes &ct) {
    BIO *bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!key) return false;
    Bn n = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    Bn c(BN_bin2bn(ct.data(), static_cast<int>(ct.size()), nullptr));
    return ct.size() <= static_cast<size_t>(BN_num_bytes(n.get())) && BN_cmp(c.get(), n.get()) < 0;
}

// ---- Verification -------------------------------------------------------

class WycheproofSignatures : public ::testing::TestWithParam<const char *> {};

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
            int expected = result == "valid" ? 1 : result == "invalid" ? 0 : rc;
            EXPECT_EQ(rc, expected) << "tcId " << id << " (" << result << ")";
            EXPECT_TRUE(rc == 0 || rc == 1) << "tcId " << id;
            ++checked;
        }
    }
    EXPECT_GT(checked, 250);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofSignatures,
                         ::testing::Values("rsa_signature_2048_sha256_test.json",
                                           "rsa_signature_3072_sha256_test.json",
                                           "rsa_signature_4096_sha256_test.json"));

TEST(CheckSignature, RejectsTamperingAndMismatchedDigestSizes) {
    Bytes digest = sha256(to_bytes("message"));
    Bytes sig(256);
    ASSERT_EQ(ny_rsa_sign_sha256_digest(sig.data(), sig.size(), shared_key(), digest.data(), 32),
              0);
    EXPECT_EQ(
        ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), sig.size(), shared_key()),
        1);

    for (size_t i : {size_t{0}, size_t{31}}) {
        Bytes d = digest;
        d[i] ^= 1;
        EXPECT_EQ(
            ny_check_signature(EVP_sha256(), d.data(), 32, sig.data(), sig.size(), shared_key()),
            0);
    }
    for (size_t i : {size_t{0}, size_t{128}, size_t{255}}) {
        Bytes s = sig;
        s[i] ^= 0x80;
        EXPECT_EQ(
            ny_check_signature(EVP_sha256(), digest.data(), 32, s.data(), s.size(), shared_key()),
            0);
    }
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
    EXPECT_EQ(ny_check_signature(nullptr, digest.data(), 32, sig.data(), sig.size(), shared_key()),
              0);
    EXPECT_EQ(ny_check_signature(EVP_sha256(), nullptr, 32, sig.data(), sig.size(), shared_key()),
              0);
    EXPECT_EQ(
        ny_check_signature(EVP_sha256(), digest.data(), 32, nullptr, sig.size(), shared_key()), 0);
    EXPECT_EQ(ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), sig.size(), nullptr),
              0);
}

TEST(CheckSignature, VerifiesOtherDigestTypes) {
    Bytes digest(20, 0x42);
    Bytes sig(256);
    size_t len = sig.size();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(shared_key(), nullptr);
    ASSERT_GT(EVP_PKEY_sign_init(ctx), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()), 0);
    ASSERT_GT(EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()), 0);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(ny_check_signature(EVP_sha1(), digest.data(), 20, sig.data(), len, shared_key()), 1);
    EXPECT_EQ(ny_check_signature(EVP_sha1(), digest.data(), 32, sig.data(), len, shared_key()), 0);
}

// The backend answers a signature that is not even well-formed with an
// error (a negative result) rather than 0, as ECDSA does for one that is not
// DER or has bytes after it: that is no match either.
TEST(CheckSignature, ABackendErrorIsNoMatch) {
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_NE(ec, nullptr);
    Bytes digest = sha256(to_bytes("message"));
    Bytes sig(128);
    size_t len = sig.size();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(ec.get(), nullptr);
    ASSERT_GT(EVP_PKEY_sign_init(ctx), 0);
    ASSERT_GT(EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()), 0);
    EVP_PKEY_CTX_free(ctx);
    sig.resize(len);
    EXPECT_EQ(ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), sig.size(), ec.get()),
              1);
    Bytes trailing = sig;
    trailing.push_back(0);
    const Bytes not_der(64, 0x5a);
    for (const Bytes *bad : {static_cast<const Bytes *>(&trailing), &not_der})
        EXPECT_EQ(
            ny_check_signature(EVP_sha256(), digest.data(), 32, bad->data(), bad->size(), ec.get()),
            0);
}

// ---- Decryption against Wycheproof --------------------------------------

void decrypt_vectors(const char *file_name, int padding, int expected_checked) {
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
            NoLeakScope no_leak;
            int rc = ny_rsa_decrypt(pem.c_str(), padding, ct.data(), ct.size(), &out, &out_len);
            if (get_string(t, "result") == "valid") {
                ASSERT_EQ(rc, 0) << file_name << " tcId " << id;
                EXPECT_EQ(to_hex(out, out_len), get_string(t, "msg"))
                    << file_name << " tcId " << id;
                EXPECT_LE(out_len, 256u);
            } else if (ct.empty()) {
                EXPECT_EQ(rc, -1) << file_name << " tcId " << id << ": an argument error";
                EXPECT_EQ(out, nullptr);
            } else if (padding == kPkcs1 && below_modulus(pem, ct)) {
                expect_implicitly_rejected(pem.c_str(), ct.data(), ct.size(), nullptr,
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
    decrypt_vectors("rsa_oaep_2048_sha1_mgf1sha1_test.json", kOaep, 36 - 7);
}

// ---- Implicit rejection ---------------------------------------------------

// The blocks of one of OpenSSL's evp test files: fields "name = value",
// comments left out; a key's PEM lines follow its first line.
struct EvpTestBlock {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string pem;
    const std::string *find(const std::string &name) const {
        for (const auto &field : fields)
            if (field.first == name) return &field.second;
        return nullptr;
    }
};

std::vector<EvpTestBlock> read_evp_tests(const std::string &path) {
    std::vector<EvpTestBlock> blocks(1);
    std::istringstream in(read_file(path));
    std::string line;
    bool in_pem = false;
    while (std::getline(in, line)) {
        if (in_pem) {
            blocks.back().pem += line + "\n";
            in_pem = line.rfind("-----END ", 0) != 0;
        } else if (line.empty()) {
            if (!blocks.back().fields.empty()) blocks.emplace_back();
        } else if (line[0] != '#') {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            auto trim = [](std::string t) {
                t.erase(0, t.find_first_not_of(" \t"));
                t.erase(t.find_last_not_of(" \t\r") + 1);
                return t;
            };
            blocks.back().fields.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
            in_pem = blocks.back().fields.back().first == "PrivateKey";
        }
    }
    return blocks;
}

// OpenSSL's own vectors of its implicit rejection: every PKCS#1 v1.5
// decryption in the file with the default settings (no Ctrl line: the
// padding PKCS#1 v1.5, implicit rejection on) under a key of the file. Most
// are bad paddings with the synthetic message they decrypt to.
TEST(RsaDecryptImplicitRejection, OpensslVectors) {
    std::map<std::string, std::string> keys;
    int checked = 0;
    for (const EvpTestBlock &block :
         read_evp_tests(vector_path("openssl/evppkey_rsa_common.txt"))) {
        if (block.fields.empty()) continue;
        if (block.fields[0].first == "PrivateKey") keys[block.fields[0].second] = block.pem;
        const std::string *name = block.find("Decrypt");
        if (name == nullptr || block.find("Ctrl") || block.find("CtrlInit") ||
            block.find("Availablein") || keys.count(*name) == 0)
            continue;
        Bytes ct = from_hex(*block.find("Input"));
        std::string expected = *block.find("Output");
        Bytes message = expected[0] == '"' ? to_bytes(expected.substr(1, expected.size() - 2))
                                           : from_hex(expected);
        unsigned char *out = nullptr;
        size_t out_len = 0;
        std::string what = *name + " " + *block.find("Input");
        ASSERT_EQ(ny_rsa_decrypt(keys[*name].c_str(), kPkcs1, ct.data(), ct.size(), &out, &out_len),
                  0)
            << what;
        EXPECT_EQ(to_hex(out, out_len), to_hex(message)) << what;
        slab_cbcontext_free(out, "test", __LINE__);
        ++checked;
    }
    EXPECT_EQ(checked, 50);
}

// What the library's own routine gives for |ct| under |key_pem|: the raw
// private-key operation by the backend, then the key derivation and the
// removal of the padding of the library (the path of a backend without
// implicit rejection, run here on every backend).
Bytes decrypt_with_own_rejection(const std::string &key_pem, const Bytes &ct) {
    BIO *bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    EXPECT_NE(key, nullptr);
    if (!key) return {};
    size_t num = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    Bytes em(num), out(num);
    size_t em_len = num;
    ny::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    EXPECT_GT(EVP_PKEY_decrypt_init(ctx.get()), 0);
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 0);
    EXPECT_GT(EVP_PKEY_decrypt(ctx.get(), em.data(), &em_len, ct.data(), ct.size()), 0);
    EXPECT_EQ(em_len, num);
    unsigned char kdk[kRejectionKeyLen];
    EXPECT_TRUE(derive_rejection_key(key.get(), ct.data(), ct.size(), num, kdk));
    int len = unpad_pkcs1_implicit(em.data(), num, kdk, out.data());
    EXPECT_GE(len, 0);
    out.resize(len < 0 ? 0 : static_cast<size_t>(len));
    return out;
}

// The vectors made once with the implicit rejection of OpenSSL 3.5
// (vectors/implicit_rejection/): keys of 1024 to 4096 bits, an odd size
// among them, with valid ciphertexts, bad paddings of every kind, random
// numbers and short ciphertexts. The library gives the same bytes on every
// backend, and so does its own routine; no random ciphertext fails. The
// modulus itself and a ciphertext longer than it are refused (-2).
TEST(RsaDecryptImplicitRejection, SameBytesOnEveryBackend) {
    Json file = Json::load(vector_path("implicit_rejection/pkcs1_implicit_rejection.json"));
    int checked = 0;
    for (yajl_val key : get_array(file.root(), "keys")) {
        std::string pem = get_string(key, "pem");
        for (yajl_val t : get_array(key, "cases")) {
            std::string comment = get_string(t, "comment"), result = get_string(t, "result");
            Bytes ct = from_hex(get_string(t, "ct"));
            std::string what = std::to_string(get_int(key, "bits")) + " bits, " + comment;
            unsigned char *out = nullptr;
            size_t out_len = 0;
            NoLeakScope no_leak;
            int rc = ny_rsa_decrypt(pem.c_str(), kPkcs1, ct.data(), ct.size(), &out, &out_len);
            if (result == "ok") {
                ASSERT_EQ(rc, 0) << what;
                EXPECT_EQ(to_hex(out, out_len), get_string(t, "msg")) << what;
                EXPECT_EQ(to_hex(decrypt_with_own_rejection(pem, ct)), get_string(t, "msg"))
                    << what;
            } else {
                EXPECT_EQ(rc, -2) << what;
                EXPECT_EQ(out, nullptr) << what;
                EXPECT_TRUE(comment == "the modulus" || comment == "a byte longer than the modulus")
                    << what;
            }
            slab_cbcontext_free(out, "test", __LINE__);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 5 * 38);
}

// Random ciphertexts below the modulus all decrypt, the same on a second
// call: whoever sees the results learns nothing of the padding.
TEST(RsaDecryptImplicitRejection, NoRandomCiphertextFails) {
    std::string pem = private_key_pem(shared_key());
    Bn n = bn_param(shared_key(), OSSL_PKEY_PARAM_RSA_N);
    for (int i = 0; i < 40; ++i) {
        Bn r(BN_new());
        ASSERT_EQ(BN_rand_range(r.get(), n.get()), 1);
        Bytes ct(256);
        ASSERT_EQ(BN_bn2binpad(r.get(), ct.data(), 256), 256);
        expect_implicitly_rejected(pem.c_str(), ct.data(), ct.size(), nullptr, to_hex(ct));
    }
}

// ---- Round trips and failures -------------------------------------------

class RsaBuffers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cert_ = self_signed_cert_pem(shared_key());
        key_ = private_key_pem(shared_key());
    }
    // |in| encrypted with the certificate's key.
    static Bytes sealed(const unsigned char *in, size_t in_len, int padding) {
        unsigned char *ct = nullptr;
        size_t ct_len = 0;
        EXPECT_EQ(ny_rsa_encrypt_with_cert(cert_.c_str(), padding, in, in_len, &ct, &ct_len), 0);
        Bytes out(ct, ct + ct_len);
        slab_cbcontext_free(ct, "test", __LINE__);
        return out;
    }
    static std::string cert_, key_;
};
std::string RsaBuffers::cert_, RsaBuffers::key_;

TEST_F(RsaBuffers, EncryptWithCertDecryptsWithItsKey) {
    NoLeakScope no_leak;
    struct Case {
        int padding;
        size_t max_len;  // the longest input the padding allows for 256 bytes
    } cases[] = {{kPkcs1, 256 - 11}, {kOaep, 256 - 2 * 20 - 2}};
    for (const Case &c : cases) {
        for (size_t len : {size_t{1}, size_t{32}, c.max_len}) {
            Bytes in(len);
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
                expect_implicitly_rejected(key_.c_str(), ct, ct_len, &in, "OAEP ciphertext");
            } else {
                unsigned char *wrong = nullptr;
                size_t wrong_len = 0;
                EXPECT_EQ(ny_rsa_decrypt(key_.c_str(), kOaep, ct, ct_len, &wrong, &wrong_len),
                          NY_RSA_DECRYPT_FAILED);
            }
            slab_cbcontext_free(ct, "test", __LINE__);
            slab_cbcontext_free(pt, "test", __LINE__);
        }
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

// The wiping release leaves none of the plaintext in the released block,
// where the plain release leaves it all; NULL is ignored.
TEST_F(RsaBuffers, SecretFreeWipesTheDecryptedBuffer) {
    NoLeakScope no_leak;
    const std::string message = "a secret of the caller's, 32 bytes";
    Bytes ct = sealed(reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                      kOaep);
    const Bytes planted(message.begin(), message.end());
    for (bool wiped : {true, false}) {
        unsigned char *pt = nullptr;
        size_t pt_len = 0;
        ASSERT_EQ(ny_rsa_decrypt(key_.c_str(), kOaep, ct.data(), ct.size(), &pt, &pt_len), 0);
        SecretScan watch({planted});
        if (wiped)
            ny_secret_free(pt, pt_len);
        else
            slab_cbcontext_free(pt, "test", __LINE__);
        EXPECT_EQ(watch.released_count(), 1u);
        std::vector<std::string> found = watch.take_findings();
        EXPECT_EQ(found.size(), wiped ? 0u : 1u) << (wiped ? "ny_secret_free" : "plain release");
    }
    ny_secret_free(nullptr, 0);
    ny_secret_free(nullptr, 32);
}

TEST_F(RsaBuffers, EncryptFailures) {
    NoLeakScope no_leak;
    const unsigned char in[] = {1, 2, 3};
    std::string key_only = key_;
    std::string garbled = cert_;
    garbled[std::strlen("-----BEGIN CERTIFICATE-----\n")] = '*';  // not base64
    Pkey ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::string ed_cert = self_signed_cert_pem(ed25519.get(), nullptr);
    struct Case {
        const char *what;
        const char *cert;
        int padding;
        const unsigned char *in;
        size_t in_len;
        bool null_out, null_out_len;
        int expected;
    } cases[] = {
        {"cert NULL", nullptr, kPkcs1, in, 3, false, false, NY_RSA_ENCRYPT_INPUT},
        {"in NULL", cert_.c_str(), kPkcs1, nullptr, 3, false, false, NY_RSA_ENCRYPT_INPUT},
        {"out NULL", cert_.c_str(), kPkcs1, in, 3, true, false, NY_RSA_ENCRYPT_INPUT},
        {"out_len NULL", cert_.c_str(), kPkcs1, in, 3, false, true, NY_RSA_ENCRYPT_INPUT},
        {"in_len 0", cert_.c_str(), kPkcs1, in, 0, false, false, NY_RSA_ENCRYPT_INPUT},
        {"in_len above INT_MAX", cert_.c_str(), kPkcs1, in, kTopBit + 3, false, false,
         NY_RSA_ENCRYPT_INPUT},
        {"empty text", "", kPkcs1, in, 3, false, false, NY_RSA_ENCRYPT_INPUT},
        {"private key text", key_only.c_str(), kPkcs1, in, 3, false, false, NY_RSA_ENCRYPT_INPUT},
        {"damaged certificate", garbled.c_str(), kPkcs1, in, 3, false, false, NY_RSA_ENCRYPT_INPUT},
        {"unknown padding", cert_.c_str(), 99, in, 3, false, false, NY_RSA_ENCRYPT_FAILED},
        {"no-padding with a short input", cert_.c_str(), RSA_NO_PADDING, in, 3, false, false,
         NY_RSA_ENCRYPT_FAILED},
        {"key that cannot encrypt", ed_cert.c_str(), kPkcs1, in, 3, false, false,
         NY_RSA_ENCRYPT_FAILED},
    };
    for (const Case &c : cases) {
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
    std::string encrypted = private_key_pem(shared_key(), "secret");
    std::string encrypted_empty = private_key_pem(shared_key(), "");
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::string ec_key = private_key_pem(ec.get());
    struct Case {
        const char *what;
        const char *key;
        int padding;
        const unsigned char *in;
        size_t in_len;
        bool null_out, null_out_len;
        int expected;
    } cases[] = {
        {"key NULL", nullptr, kPkcs1, ct, ct_len, false, false, NY_RSA_DECRYPT_INPUT},
        {"in NULL", key_.c_str(), kPkcs1, nullptr, ct_len, false, false, NY_RSA_DECRYPT_INPUT},
        {"out NULL", key_.c_str(), kPkcs1, ct, ct_len, true, false, NY_RSA_DECRYPT_INPUT},
        {"out_len NULL", key_.c_str(), kPkcs1, ct, ct_len, false, true, NY_RSA_DECRYPT_INPUT},
        {"in_len 0", key_.c_str(), kPkcs1, ct, 0, false, false, NY_RSA_DECRYPT_INPUT},
        {"in_len above INT_MAX", key_.c_str(), kPkcs1, ct, kTopBit + ct_len, false, false,
         NY_RSA_DECRYPT_INPUT},
        {"empty text", "", kPkcs1, ct, ct_len, false, false, NY_RSA_DECRYPT_INPUT},
        {"certificate text", cert_.c_str(), kPkcs1, ct, ct_len, false, false, NY_RSA_DECRYPT_INPUT},
        {"encrypted key", encrypted.c_str(), kPkcs1, ct, ct_len, false, false,
         NY_RSA_DECRYPT_INPUT},
        {"key encrypted under an empty passphrase", encrypted_empty.c_str(), kPkcs1, ct, ct_len,
         false, false, NY_RSA_DECRYPT_INPUT},
        {"unknown padding", key_.c_str(), 99, ct, ct_len, false, false, NY_RSA_DECRYPT_FAILED},
        {"not an RSA key", ec_key.c_str(), kPkcs1, ct, ct_len, false, false, NY_RSA_DECRYPT_FAILED},
        {"ciphertext too long", key_.c_str(), kPkcs1, ct, ct_len + 1, false, false,
         NY_RSA_DECRYPT_FAILED},
        {"ciphertext too short for OAEP", key_.c_str(), kOaep, ct, ct_len - 1, false, false,
         NY_RSA_DECRYPT_FAILED},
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
    expect_implicitly_rejected(key_.c_str(), ct, ct_len - 1, &message, "ciphertext too short");
    slab_cbcontext_free(ct, "test", __LINE__);
}

// Only PKCS#1 v1.5 (1) and OAEP (4) are taken; every other mode is refused
// before the key is used, also no padding at all (3), which would make the
// decryption a raw private-key operation on the caller's bytes.
TEST_F(RsaBuffers, RefusesEveryOtherPadding) {
    NoLeakScope no_leak;
    const unsigned char msg[] = {'h', 'i'};
    Bytes ct = sealed(msg, sizeof msg, kOaep);
    Bytes full(ct.size(), 0x42);  // what a raw operation would take
    for (int padding : {0, 2, 3, 5, 6, 7, -1, INT_MAX}) {
        SCOPED_TRACE(padding);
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
    Pkey other_rsa(EVP_RSA_gen(2048));
    ASSERT_NE(other_rsa, nullptr);
    // A ciphertext that is also a number below the other key's modulus, so
    // that the other key decrypts it implicitly rejected rather than refuse
    // it (-2): at most a few tries, the two moduli having the same size.
    Bn other_n = bn_param(other_rsa.get(), OSSL_PKEY_PARAM_RSA_N);
    unsigned char *ct = nullptr;
    size_t ct_len = 0;
    for (;;) {
        ASSERT_EQ(ny_rsa_encrypt_with_cert(cert_.c_str(), kPkcs1, msg, 2, &ct, &ct_len), 0);
        Bn number(BN_bin2bn(ct, static_cast<int>(ct_len), nullptr));
        if (BN_cmp(number.get(), other_n.get()) < 0) break;
        slab_cbcontext_free(ct, "test", __LINE__);
    }
    BIO *bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio, shared_key(), nullptr, nullptr, 0, nullptr,
                                                   nullptr),
              1);
    std::string traditional = bio_text(bio);
    BIO_free(bio);
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::string ec_then_rsa = private_key_pem(ec.get()) + key_;
    std::string other_then_rsa = private_key_pem(other_rsa.get()) + key_;
    std::string unknown_then_rsa = "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n" + key_;
    std::string cert_then_rsa = cert_ + key_;
    std::string text_then_rsa = "a key follows\n" + key_;
    constexpr int kWrongKey = 1;  // the ciphertext is not one for this key
    struct Case {
        const char *what;
        const std::string &key;
        int expected;
    } cases[] = {
        {"traditional RSA PRIVATE KEY form", traditional, 0},
        {"an EC key first: it is the key, and cannot decrypt", ec_then_rsa, NY_RSA_DECRYPT_FAILED},
        {"another RSA key first: it is the key", other_then_rsa, kWrongKey},
        {"an unknown block first", unknown_then_rsa, 0},
        {"a certificate first", cert_then_rsa, 0},
        {"text before the key", text_then_rsa, 0},
    };
    for (const Case &c : cases) {
        if (c.expected == kWrongKey) {
            Bytes message(msg, msg + 2);
            expect_implicitly_rejected(c.key.c_str(), ct, ct_len, &message, c.what);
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

TEST_F(RsaBuffers, EveryAllocationFailureGivesMinusTwoAndKeepsNothing) {
    const Bytes msg = to_bytes("secret");
    unsigned char *ct = nullptr;
    size_t ct_len = 0;
    ASSERT_EQ(ny_rsa_encrypt_with_cert(cert_.c_str(), kOaep, msg.data(), msg.size(), &ct, &ct_len),
              0);
    const Bytes sealed(ct, ct + ct_len);
    slab_cbcontext_free(ct, "test", __LINE__);

    SweepRuns runs =
        sweep_allocators({"ny_rsa_encrypt_with_cert",
                          [&] {
                              unsigned char *out = nullptr;
                              size_t out_len = 0;
                              int rc = ny_rsa_encrypt_with_cert(cert_.c_str(), kOaep, msg.data(),
                                                                msg.size(), &out, &out_len);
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
                                 if (rc == 0 && Bytes(out, out + out_len) != msg) rc = kWrongOutput;
                                 slab_cbcontext_free(out, "test", __LINE__);
                                 return rc;
                             },
                             {-2}});
    EXPECT_EQ(runs.support, 1u);
}

}  // namespace
