// Signatures are checked against the key's public half before they leave
// the library: a key whose numbers do not belong together makes no
// signature, certificate or request.
#include <cstdio>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "rsa_test_keys.h"

using namespace nytest;

namespace {

// |good| with its modulus changed in one bit, so that n is no longer p q,
// assembled with the backend: ny_build_rsa_key_from_bn() refuses it.
Pkey with_altered_modulus(EVP_PKEY *good) {
    Bn n = bn_param(good, OSSL_PKEY_PARAM_RSA_N);
    // Bit 1 is flipped, not bit 0: n moves by exactly 2 and stays odd, as OpenSSL's Montgomery
    // arithmetic needs. A modulus ending in binary 1101 would end in 1111, one ending in 1011 in
    // 1001.
    EXPECT_EQ(BN_is_bit_set(n.get(), 1) ? BN_clear_bit(n.get(), 1) : BN_set_bit(n.get(), 1), 1);
    const char *const names[] = {OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
                                 OSSL_PKEY_PARAM_RSA_FACTOR1,     OSSL_PKEY_PARAM_RSA_FACTOR2,
                                 OSSL_PKEY_PARAM_RSA_EXPONENT1,   OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                 OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()), 1);
    // The builder keeps only pointers to the pushed BIGNUMs until OSSL_PARAM_BLD_to_param() copies
    // their values, so |n| and these have to stay alive until then.
    std::vector<Bn> numbers;
    for (const char *name : names) {
        numbers.push_back(bn_param(good, name));
        EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld, name, numbers.back().get()), 1) << name;
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *bad = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    // The import does not compare n with p q, so it is expected to succeed; were it to fail, |bad|
    // would stay null and the ASSERT_NE in the tests would stop them.
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &bad, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(bad);
}

// Writes the key unencrypted, as no cipher is passed. Opening with "wb" truncates, so a second key
// can go to the same path. ASSERT_NE needs a function returning void; a failed open leaves this
// helper only, not the calling test.
void write_key_file(const std::string &path, EVP_PKEY *key) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(f);
}

// Each setter is expected to succeed with either key, so a refusal has to come from ny_mkcert()
// itself, whose code is handed back once the context is freed.
int make_certificate(const std::string &key_file, const std::string &out) {
    ny_mkcert_context *ctx = ny_mkcert_context_alloc();
    EXPECT_EQ(ny_mkcert_set_certificatefile(ctx, out.c_str()), 0);
    EXPECT_EQ(ny_mkcert_set_commonname(ctx, "device"), 0);
    EXPECT_EQ(ny_mkcert_set_privatekeyfile(ctx, key_file.c_str(), nullptr), 0);
    EXPECT_EQ(ny_mkcert_set_durationdays(ctx, 30), 0);
    int rc = ny_mkcert(ctx);
    ny_mkcert_context_free(&ctx);
    return rc;
}

int make_request(const std::string &key_file, const std::string &out) {
    ny_mkcsr_context *ctx = ny_mkcsr_context_alloc();
    EXPECT_EQ(ny_mkcsr_set_requestfile(ctx, out.c_str(), 1), 0);
    EXPECT_EQ(ny_mkcsr_set_commonname(ctx, "device"), 0);
    EXPECT_EQ(ny_mkcsr_set_privatekeyfile(ctx, key_file.c_str(), nullptr), 0);
    int rc = ny_mkcsr(ctx);
    ny_mkcsr_context_free(&ctx);
    return rc;
}

TEST(InconsistentKey, TheBackendSignsWithItAndTheSignatureFails) {
    Pkey bad = with_altered_modulus(shared_key());
    ASSERT_NE(bad, nullptr);
    // The library's own check refuses this key, so the signature below is made by calling the
    // backend directly.
    EXPECT_EQ(ny_check_private_key(bad.get()), NY_CHECK_PRIVATE_KEY_FAILED);
    Bytes digest = sha256(to_bytes("firmware"));
    Bytes sig(256);
    size_t len = sig.size();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(bad.get(), nullptr);
    ASSERT_GT(EVP_PKEY_sign_init(ctx), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 0);
    EXPECT_GT(EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()), 0);
    EVP_PKEY_CTX_free(ctx);
    // 0 is the answer for a signature that does not match, against 1 for a match in the next test.
    // The signature fails under the very key that made it.
    EXPECT_EQ(ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), len, bad.get()), 0);
}

// The same calls with the key and with its altered twin: the twin is refused
// with each call's signing-failure code and leaves nothing behind.
TEST(InconsistentKey, MakesNoSignatureCertificateOrRequest) {
    Pkey bad = with_altered_modulus(shared_key());
    ASSERT_NE(bad, nullptr);
    TempDir dir;
    struct Case {
        const char *what;
        EVP_PKEY *key;
        int sign, cert, request;
    } cases[] = {
        {"consistent key", shared_key(), 0, 0, 0},
        {"modulus is not p q", bad.get(), -10, -1, -1},
    };
    Bytes digest = sha256(to_bytes("firmware"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with a nonzero byte, so that the all-zero buffer expected after a refusal must
        // come from the call and not from the initial state.
        Bytes sig(256, 0xA5);
        EXPECT_EQ(ny_rsa_sign_sha256_digest(sig.data(), sig.size(), c.key, digest.data(), 32),
                  c.sign);
        if (c.sign == 0) {
            EXPECT_EQ(
                ny_check_signature(EVP_sha256(), digest.data(), 32, sig.data(), sig.size(), c.key),
                1);
        } else {
            EXPECT_EQ(sig, Bytes(256, 0)) << "the refused signature is wiped";
        }

        std::string key_file = dir.file("key.pem");
        std::string cert = dir.file("cert.pem"), request = dir.file("request.pem");
        write_key_file(key_file, c.key);
        EXPECT_EQ(make_certificate(key_file, cert), c.cert);
        // The expected code also decides about the file: with 0 it must exist, with -1 it must
        // not.
        EXPECT_EQ(file_exists(cert), c.cert == 0);
        EXPECT_EQ(make_request(key_file, request), c.request);
        EXPECT_EQ(file_exists(request), c.request == 0);
        // Both cases use the same file names. Without the removal, the files made with the
        // consistent key would still be there when the second case expects none.
        std::remove(cert.c_str());
        std::remove(request.c_str());
    }
}

}  // namespace
