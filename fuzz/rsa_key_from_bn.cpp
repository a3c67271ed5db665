// ny_build_rsa_key_from_bn on any numbers: the input's lines, read as hex
// (BN_hex2bn, a line that gives no number is a NULL argument), are n, e, d,
// p, q, dmp1, dmq1 and iqmp; the first byte, when odd, asks for a private
// key. A key comes back only with every number it needs and holds exactly
// those; a public key has no private exponent and does not depend on the
// private arguments; a private key's numbers belong together, as checked
// here with plain big-number arithmetic.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "backend_holders.h"
#include "fuzz_support.h"
#include "nyrelcrypto.h"

namespace {

enum { kN, kE, kD, kP, kQ, kDmp1, kDmq1, kIqmp, kNumbers };
const char *const kParamNames[kNumbers] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

struct Numbers {
    ny::Ptr<BIGNUM> bn[kNumbers];
    const BIGNUM *operator[](int i) const { return bn[i].get(); }
};

Numbers read_numbers(const std::string &text) {
    Numbers out;
    size_t start = 0;
    for (int i = 0; i < kNumbers && start <= text.size(); ++i) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        BIGNUM *bn = nullptr;
        if (BN_hex2bn(&bn, line.c_str()) != 0) out.bn[i].reset(bn);
        start = end + 1;
    }
    return out;
}

bool holds(const EVP_PKEY *key, const char *name, const BIGNUM *want) {
    BIGNUM *got = nullptr;
    bool same = EVP_PKEY_get_bn_param(key, name, &got) == 1 && BN_cmp(want, got) == 0;
    BN_free(got);
    return same;
}

struct BnCtx {
    BN_CTX *ctx = BN_CTX_new();
    ~BnCtx() { BN_CTX_free(ctx); }
};

ny::Ptr<BIGNUM> fresh() {
    ny::Ptr<BIGNUM> bn(BN_new());
    NY_FUZZ_CHECK(bn != nullptr);
    return bn;
}

// n = p q with p and q prime, e d = 1 modulo p-1 and q-1, the CRT numbers
// from d, p and q, and e odd above 1.
bool consistent(const Numbers &v) {
    BnCtx c;
    NY_FUZZ_CHECK(c.ctx != nullptr);
    ny::Ptr<BIGNUM> t = fresh(), p1 = fresh(), q1 = fresh(), r = fresh();
    if (BN_is_negative(v[kP]) || BN_is_negative(v[kQ]) || !BN_is_odd(v[kE]) || BN_is_one(v[kE]) ||
        BN_is_negative(v[kE]))
        return false;
    if (BN_mul(t.get(), v[kP], v[kQ], c.ctx) != 1 || BN_cmp(t.get(), v[kN]) != 0) return false;
    if (BN_check_prime(v[kP], c.ctx, nullptr) != 1 || BN_check_prime(v[kQ], c.ctx, nullptr) != 1)
        return false;
    NY_FUZZ_CHECK(BN_sub(p1.get(), v[kP], BN_value_one()) == 1 &&
                  BN_sub(q1.get(), v[kQ], BN_value_one()) == 1);
    NY_FUZZ_CHECK(BN_mod_mul(r.get(), v[kE], v[kD], p1.get(), c.ctx) == 1);
    if (!BN_is_one(r.get())) return false;
    NY_FUZZ_CHECK(BN_mod_mul(r.get(), v[kE], v[kD], q1.get(), c.ctx) == 1);
    if (!BN_is_one(r.get())) return false;
    NY_FUZZ_CHECK(BN_nnmod(r.get(), v[kD], p1.get(), c.ctx) == 1);
    if (BN_cmp(r.get(), v[kDmp1]) != 0) return false;
    NY_FUZZ_CHECK(BN_nnmod(r.get(), v[kD], q1.get(), c.ctx) == 1);
    if (BN_cmp(r.get(), v[kDmq1]) != 0) return false;
    NY_FUZZ_CHECK(BN_mod_mul(r.get(), v[kIqmp], v[kQ], v[kP], c.ctx) == 1);
    return BN_is_one(r.get());
}

void check_public(const Numbers &v) {
    ny::Ptr<EVP_PKEY> key(ny_build_rsa_key_from_bn(0, v[kN], v[kE], v[kD], v[kP], v[kQ], v[kDmp1],
                                                   v[kDmq1], v[kIqmp]));
    ny::Ptr<EVP_PKEY> bare(ny_build_rsa_key_from_bn(0, v[kN], v[kE], nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr));
    NY_FUZZ_CHECK((key != nullptr) == (bare != nullptr));
    if (!key) return;
    NY_FUZZ_CHECK(v[kN] != nullptr && v[kE] != nullptr);
    NY_FUZZ_CHECK(EVP_PKEY_eq(key.get(), bare.get()) == 1);
    NY_FUZZ_CHECK(holds(key.get(), kParamNames[kN], v[kN]) &&
                  holds(key.get(), kParamNames[kE], v[kE]));
    BIGNUM *d = nullptr;
    NY_FUZZ_CHECK(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d) != 1 ||
                  BN_is_zero(d));
    BN_free(d);
}

void check_private(const Numbers &v) {
    ny::Ptr<EVP_PKEY> key(ny_build_rsa_key_from_bn(1, v[kN], v[kE], v[kD], v[kP], v[kQ], v[kDmp1],
                                                   v[kDmq1], v[kIqmp]));
    if (!key) return;
    for (int i = 0; i < kNumbers; ++i) {
        NY_FUZZ_CHECK(v[i] != nullptr);
        NY_FUZZ_CHECK(holds(key.get(), kParamNames[i], v[i]));
    }
    NY_FUZZ_CHECK(consistent(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    if (size == 0) return 0;
    // The numbers are read as texts: everything up to the first NUL.
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    text.resize(std::strlen(text.c_str()));
    Numbers numbers = read_numbers(text);
    if ((data[0] & 1) != 0)
        check_private(numbers);
    else
        check_public(numbers);
    ERR_clear_error();
    return 0;
}
