// ny_check_signature with a fixed public key over any signature bytes. The
// first byte picks the digest type (SHA-256, SHA-1, SHA-384, SHA-512) and,
// with its top bit, a digest length one short; the digest is that of a fixed
// message; the rest is the signature. The answer is 1 exactly when the
// signature, raised to the public exponent here with plain big-number
// arithmetic, gives the PKCS#1 v1.5 block of the digest.
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "backend_holders.h"
#include "fuzz_support.h"
#include "nyrelcrypto.h"

namespace {

// The seeds' signatures are made with this key's private half.
constexpr char kPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCpCvJSMGzzL/ML15yX+nCVlxXM\n"
    "KoEXTS+IP/GwlryutQ8oOo2mpu+NTjIHqWnN7vPRBDiaaMmpy0mfQLEHcx8kXfF/\n"
    "ZNc96IJk9Whmk7ZT/wQdJFzqyU/8rvD/jyQx/Yf6YGRunzfiU4cE82K7GwWXs+fC\n"
    "ABx7kT96DsI/K0ClmwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
constexpr char kMessage[] = "fuzzing message";

struct Digest {
    const EVP_MD *(*md)();
    const char *digest_info_hex;  // the DER prefix of RFC 8017, 9.2, note 1
};
const Digest kDigests[] = {
    {EVP_sha256, "3031300d060960864801650304020105000420"},
    {EVP_sha1, "3021300906052b0e03021a05000414"},
    {EVP_sha384, "3041300d060960864801650304020205000430"},
    {EVP_sha512, "3051300d060960864801650304020305000440"},
};

struct Key {
    ny::Ptr<EVP_PKEY> key;
    ny::Ptr<BIGNUM> n, e;
    Key() {
        ny::Ptr<BIO> bio(BIO_new_mem_buf(kPublicKey, -1));
        key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        NY_FUZZ_CHECK(key != nullptr);
        BIGNUM *bn = nullptr;
        NY_FUZZ_CHECK(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &bn) == 1);
        n.reset(bn);
        bn = nullptr;
        NY_FUZZ_CHECK(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &bn) == 1);
        e.reset(bn);
    }
};

const Key &fixed_key() {
    static const Key k;
    return k;
}

std::string hex_bytes(const char *hex) {
    std::string out;
    for (size_t i = 0; hex[i] != '\0'; i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// Whether |signature| is the PKCS#1 v1.5 signature of |digest| (RFC 8017,
// 8.2.2): as long as the modulus, below it, and opening to
// 00 01 FF..FF 00 DigestInfo digest.
bool valid_signature(const Key &k, const Digest &d, const std::string &digest,
                     const std::string &signature) {
    int k_len = BN_num_bytes(k.n.get());
    if (signature.size() != static_cast<size_t>(k_len)) return false;
    ny::Ptr<BIGNUM> s(
        BN_bin2bn(reinterpret_cast<const unsigned char *>(signature.data()), k_len, nullptr));
    ny::Ptr<BIGNUM> m(BN_new());
    BN_CTX *ctx = BN_CTX_new();
    NY_FUZZ_CHECK(s != nullptr && m != nullptr && ctx != nullptr);
    bool below = BN_cmp(s.get(), k.n.get()) < 0;
    NY_FUZZ_CHECK(BN_mod_exp(m.get(), s.get(), k.e.get(), k.n.get(), ctx) == 1);
    BN_CTX_free(ctx);
    if (!below) return false;

    std::string t = hex_bytes(d.digest_info_hex) + digest;
    std::string block(static_cast<size_t>(k_len), '\xff');
    block[0] = 0;
    block[1] = 1;
    block[block.size() - t.size() - 1] = 0;
    block.replace(block.size() - t.size(), t.size(), t);
    std::string opened(static_cast<size_t>(k_len), '\0');
    NY_FUZZ_CHECK(BN_bn2binpad(m.get(), reinterpret_cast<unsigned char *>(&opened[0]), k_len) ==
                  k_len);
    return opened == block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    if (size == 0) return 0;
    const Key &k = fixed_key();
    const Digest &d = kDigests[data[0] % (sizeof kDigests / sizeof kDigests[0])];
    bool short_length = (data[0] & 0x80) != 0;
    std::string signature(reinterpret_cast<const char *>(data) + 1, size - 1);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    NY_FUZZ_CHECK(EVP_Digest(kMessage, sizeof kMessage - 1, digest, &digest_len, d.md(), nullptr) ==
                  1);
    int given_len = static_cast<int>(digest_len) - (short_length ? 1 : 0);
    int rc = ny_check_signature(d.md(), digest, given_len,
                                reinterpret_cast<const unsigned char *>(signature.data()),
                                signature.size(), k.key.get());
    NY_FUZZ_CHECK(rc == 0 || rc == 1);
    bool valid =
        !short_length &&
        valid_signature(k, d, std::string(reinterpret_cast<char *>(digest), digest_len), signature);
    NY_FUZZ_CHECK(rc == (valid ? 1 : 0));
    ERR_clear_error();
    return 0;
}
