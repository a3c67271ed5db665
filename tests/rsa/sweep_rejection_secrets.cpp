// Implicit rejection by the library's own routine (the path of a backend
// without it, such as OpenSSL 3.0): the private exponent d, which its key
// derivation reads, stays in no released block, neither as the bytes that
// it hashes nor as the backend's big-number copy that it is read into.
#include <algorithm>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "alloc_checks.h"
#include "pkcs1_rejection.h"
#include "rsa_test_keys.h"

using namespace nytest;

namespace {

// 32 bytes from the middle of d: as the big-endian bytes of its value, and
// as a big number holds them in memory (words from the least significant,
// each in the machine's byte order).
std::vector<Bytes> pieces_of_d(EVP_PKEY *key) {
    Bn d = bn_param(key, OSSL_PKEY_PARAM_RSA_D);
    size_t num = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes big(num), words(num);
    EXPECT_EQ(BN_bn2binpad(d.get(), big.data(), static_cast<int>(num)), static_cast<int>(num));
    EXPECT_EQ(BN_bn2lebinpad(d.get(), words.data(), static_cast<int>(num)), static_cast<int>(num));
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    if (first == 0)  // big-endian words
        for (size_t i = 0; i + BN_BYTES <= num; i += BN_BYTES)
            std::reverse(words.begin() + static_cast<long>(i),
                         words.begin() + static_cast<long>(i + BN_BYTES));
    return {Bytes(big.begin() + 64, big.begin() + 96),
            Bytes(words.begin() + 64, words.begin() + 96)};
}

TEST(RejectionSecrets, TheKeyDerivationLeavesNoCopyOfD) {
    EVP_PKEY *key = shared_key();
    const std::vector<Bytes> secrets = pieces_of_d(key);
    size_t num = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes ct(num, 0x5a), em(num, 0), out(num);
    em[1] = 7;  // a block with a bad padding: the synthetic message is taken
    unsigned char kdk[kRejectionKeyLen];
    NoLeakScope no_leak;
    SecretScan scan(secrets);
    ASSERT_TRUE(derive_rejection_key(key, ct.data(), ct.size(), num, kdk));
    EXPECT_GE(unpad_pkcs1_implicit(em.data(), num, kdk, out.data()), 0);
    EXPECT_GE(scan.released_count(), 2u);  // the bytes of d and its big number
}

}  // namespace
