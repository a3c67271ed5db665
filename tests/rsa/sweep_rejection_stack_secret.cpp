// The length candidates that implicit rejection draws from its PRF, on the
// stack, are wiped before the unpadding returns: with the key-derivation
// key they tell the synthetic length, and so whether a padding was good.
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "pkcs1_rejection.h"
#include "stack_scan.h"

using namespace nytest;

namespace {

// Block |counter| of the PRF's output for |label| and |bits| output bits:
// HMAC-SHA256 under |kdk| of the counter, the label and the bit count,
// each number big-endian in two bytes.
std::vector<unsigned char> prf_block(const unsigned char *kdk, const char *label, unsigned counter,
                                     unsigned bits) {
    std::string input;
    input += static_cast<char>(counter >> 8);
    input += static_cast<char>(counter);
    input += label;
    input += static_cast<char>(bits >> 8);
    input += static_cast<char>(bits);
    std::vector<unsigned char> block(32);
    size_t len = 0;
    EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, kdk, kRejectionKeyLen,
                        reinterpret_cast<const unsigned char *>(input.data()), input.size(),
                        block.data(), block.size(), &len),
              nullptr);
    return block;
}

TEST(StackSecrets, LengthCandidatesAreWipedFromTheStack) {
#ifdef NY_STACK_SCAN_MEANINGLESS
    GTEST_SKIP() << "AddressSanitizer's stack is no plain stack to scan";
#endif
    constexpr size_t kNum = 256;  // a 2048-bit modulus
    unsigned char kdk[kRejectionKeyLen];
    for (size_t i = 0; i < sizeof kdk; ++i) kdk[i] = static_cast<unsigned char>(0xa0 + i);
    // 128 candidates of two bytes: 2048 bits, eight blocks. The fourth is
    // in the candidates only; the PRF's own block holds the last.
    const std::vector<unsigned char> candidates = prf_block(kdk, "length", 3, 2048);
    std::vector<unsigned char> em(kNum, 0x11);  // a bad padding
    std::vector<unsigned char> out(kNum);
    int len = -1;
    std::vector<unsigned char> stack;
    ASSERT_TRUE(run_on_scanned_stack(
        [&] { len = unpad_pkcs1_implicit(em.data(), kNum, kdk, out.data()); }, &stack));
    ASSERT_GE(len, 0);
    EXPECT_FALSE(holds(stack, candidates.data(), candidates.size()));
}

}  // namespace
