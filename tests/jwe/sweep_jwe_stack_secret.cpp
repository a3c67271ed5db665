// The last plaintext block of an AES-CBC encryption, padded on the stack,
// is wiped before the routine returns.
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "nyrelcrypto.h"
#include "nyrelcsock.h"
#include "stack_scan.h"

using namespace nytest;

namespace {

TEST(StackSecrets, LastCbcBlockIsWipedFromTheStack) {
#ifdef NY_STACK_SCAN_MEANINGLESS
    GTEST_SKIP() << "AddressSanitizer's stack is no plain stack to scan";
#endif
    // 24 bytes: the last block is its last 8 and eight bytes of 8, a block
    // that only the padding makes.
    const std::string plaintext = "sixteen bytes ..LASTHALF";
    unsigned char last[16];
    std::memcpy(last, plaintext.data() + 16, 8);
    std::memset(last + 8, 8, 8);
    int rc = -1;
    std::vector<unsigned char> stack;
    ASSERT_TRUE(run_on_scanned_stack(
        [&] {
            char *document = nullptr;
            rc = ny_jwe_encrypt(NY_JWE_A128CBC_HS256, "pw", nullptr, plaintext.c_str(), &document);
            slab_cbcontext_free(document, "sweep_jwe_stack_secret", __LINE__);
        },
        &stack));
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(holds(stack, last, sizeof last));
}

}  // namespace
