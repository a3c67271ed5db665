// A public key from any pair of hex texts (the input up to its first line
// break is the modulus, the rest the exponent): a key comes back only when
// both texts start with numbers the backend reads, and it holds exactly
// those numbers and no private exponent.
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "fuzz_support.h"
#include "nyrelcrypto.h"

namespace {

bool holds(const EVP_PKEY *key, const char *name, const char *hex) {
    BIGNUM *want = nullptr, *got = nullptr;
    NY_FUZZ_CHECK(BN_hex2bn(&want, hex) != 0);
    bool same = EVP_PKEY_get_bn_param(key, name, &got) == 1 && BN_cmp(want, got) == 0;
    BN_free(want);
    BN_free(got);
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    std::string input(reinterpret_cast<const char *>(data), size);
    input.resize(std::strlen(input.c_str()));
    size_t line = input.find('\n');
    std::string n_hex = input.substr(0, line);
    std::string e_hex = line == std::string::npos ? "10001" : input.substr(line + 1);

    EVP_PKEY *key = ny_build_public_rsa_key_from_hexstrings(n_hex.c_str(), e_hex.c_str());
    if (key == nullptr) return 0;
    NY_FUZZ_CHECK(holds(key, OSSL_PKEY_PARAM_RSA_N, n_hex.c_str()));
    NY_FUZZ_CHECK(holds(key, OSSL_PKEY_PARAM_RSA_E, e_hex.c_str()));
    BIGNUM *d = nullptr;
    NY_FUZZ_CHECK(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) != 1 || BN_is_zero(d));
    BN_free(d);
    EVP_PKEY_free(key);
    return 0;
}
