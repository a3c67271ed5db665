// The owners that wipe secrets (holders.h) leave zeros behind, in storage
// that the test owns or in the blocks they release; and the output buffer of
// a decryption that fails after the backend wrote into it is wiped before it
// is released.
#include <dlfcn.h>

#include <cstring>
#include <new>
#include <string>

#include <openssl/rsa.h>

#include "alloc_checks.h"
#include "holders.h"
#include "rsa_test_keys.h"

using namespace nytest;

namespace {

constexpr char kFileTag[] = "test_wipes";
constexpr bool kKeepBlocks = true;

// Whether the backend's decryption into a caller's buffer fails once the
// plaintext is in it, as a backend may do on a check after the padding.
bool g_fail_after_output = false;

// Makes the stores before it visible to whatever reads the memory later, so
// that none is dropped as dead when the object's life ends.
void keep_stores(void *p) { asm volatile("" : : "r"(p) : "memory"); }

bool all_zero(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

bool all_zero(const std::string &block) {
    return all_zero(reinterpret_cast<const unsigned char *>(block.data()), block.size());
}

}  // namespace

// Takes the place of the backend's EVP_PKEY_decrypt in this program.
extern "C" int EVP_PKEY_decrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *out_len,
                                const unsigned char *in, size_t in_len) {
    using Decrypt =
        int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t);
    static const auto real = reinterpret_cast<Decrypt>(dlsym(RTLD_NEXT, "EVP_PKEY_decrypt"));
    int rc = real(ctx, out, out_len, in, in_len);
    if (g_fail_after_output && out != nullptr && rc > 0) return 0;
    return rc;
}

namespace {

// A stack secret in storage that the test keeps after the destructor ran,
// from one byte to the 65 of a hash text.
template <size_t N>
void expect_secret_bytes_wiped() {
    alignas(ny::SecretBytes<N>) unsigned char storage[sizeof(ny::SecretBytes<N>)];
    auto *secret = new (storage) ny::SecretBytes<N>;
    ASSERT_EQ(static_cast<void *>(secret->data()), static_cast<void *>(storage));
    std::memset(secret->data(), 0x5a, N);
    keep_stores(storage);
    secret->~SecretBytes<N>();
    keep_stores(storage);
    EXPECT_TRUE(all_zero(storage, N)) << N << " bytes";
}

TEST(Wipes, SecretBytesAreZeroAfterTheirDestructor) {
    expect_secret_bytes_wiped<1>();
    expect_secret_bytes_wiped<16>();
    expect_secret_bytes_wiped<32>();
    expect_secret_bytes_wiped<65>();
}

TEST(Wipes, SecretBlocksAndTextsAreZeroWhenReleased) {
    NoLeakScope no_leak;
    constexpr size_t kSize = 40;
    SecretScan watch({}, kKeepBlocks);
    {
        auto *block = static_cast<unsigned char *>(slab_dmalloc(kSize, NY_TAGS));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5a, kSize);
        ny::SecretSlabPtr<unsigned char> held = ny::hold_secret_slab(block, kSize, NY_TAGS);
    }
    {
        ny::SecretTextPtr held =
            ny::hold_secret_text(slab_dstrdup("a secret text", NY_TAGS), NY_TAGS);
        ASSERT_TRUE(held);
    }
    ny::release_secret_text(slab_dstrdup("another secret text", NY_TAGS), NY_TAGS);
    ny::release_secret_text(nullptr, NY_TAGS);
    {
        ny::SecretSlabPtr<unsigned char> empty =
            ny::hold_secret_slab<unsigned char>(nullptr, 8, NY_TAGS);
    }
    watch.stop();
    const std::vector<std::string> &blocks = watch.released_blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].size(), kSize);
    EXPECT_EQ(blocks[1].size(), sizeof "a secret text");
    EXPECT_EQ(blocks[2].size(), sizeof "another secret text");
    for (const std::string &b : blocks) EXPECT_TRUE(all_zero(b)) << b.size() << "-byte block";
}

class DecryptionBuffer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        key_ = private_key_pem(shared_key());
        cert_ = self_signed_cert_pem(shared_key());
    }
    void TearDown() override { g_fail_after_output = false; }

    // An OAEP ciphertext of |message| for the key.
    static Bytes seal(const Bytes &message) {
        unsigned char *ct = nullptr;
        size_t ct_len = 0;
        EXPECT_EQ(ny_rsa_encrypt_with_cert(cert_.c_str(), RSA_PKCS1_OAEP_PADDING, message.data(),
                                           message.size(), &ct, &ct_len),
                  0);
        Bytes sealed(ct, ct + ct_len);
        slab_cbcontext_free(ct, kFileTag, __LINE__);
        return sealed;
    }
    static std::string cert_, key_;
};
std::string DecryptionBuffer::cert_, DecryptionBuffer::key_;

TEST_F(DecryptionBuffer, HoldsNoPlaintextOnceReleased) {
    NoLeakScope no_leak;
    const Bytes message = to_bytes("the plaintext of the decryption buffer");
    const Bytes sealed = seal(message);
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "the backend fails after writing" : "success");
        g_fail_after_output = fail;
        unsigned char *out = nullptr;
        size_t out_len = 0;
        SecretScan watch({message});
        int rc = ny_rsa_decrypt(key_.c_str(), RSA_PKCS1_OAEP_PADDING, sealed.data(), sealed.size(),
                                &out, &out_len);
        if (fail) {
            EXPECT_GE(watch.released_count(), 1u);  // the buffer
        }
        watch.stop();  // the plaintext handed out is the caller's
        if (fail) {
            EXPECT_EQ(rc, -2);
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(Bytes(out, out + out_len), message);
        }
        slab_cbcontext_free(out, kFileTag, __LINE__);
    }
}

}  // namespace
