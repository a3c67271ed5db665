// PKCS#1 v1.5 decryption with implicit rejection (see pkcs1_rejection.h).
#include "pkcs1_rejection.h"

#include <cstdint>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "backend_holders.h"
#include "constant_time.h"
#include "digests.h"
#include "holders.h"

namespace {

// The backend's name of the setting, from OpenSSL 3.2 on.
constexpr char kImplicitRejection[] = "implicit-rejection";
// Candidates for the synthetic message's length: so many that none being
// short enough is as unlikely as 2^-128.
constexpr size_t kLengthCandidates = 128;
// Two bytes of header and eight of padding at least.
constexpr size_t kMinPadding = 2 + 8;
// The PRF's bit count is a 16-bit number.
constexpr size_t kMaxModulusBytes = 0xFFFF / 8;

// Masks of all ones or all zeros, computed without branches. The empty asm
// keeps the compiler from turning a select back into a branch.
unsigned int barrier(unsigned int x) {
#if defined(__GNUC__)
    __asm__("" : "+r"(x));
#endif
    return x;
}
unsigned int msb_mask(unsigned int a) { return 0u - (a >> (sizeof a * 8 - 1)); }
unsigned int is_zero_mask(unsigned int a) { return msb_mask(~a & (a - 1)); }
unsigned int eq_mask(unsigned int a, unsigned int b) { return is_zero_mask(a ^ b); }
unsigned int lt_mask(unsigned int a, unsigned int b) {
    return msb_mask(a ^ ((a ^ b) | ((a - b) ^ b)));
}
unsigned int ge_mask(unsigned int a, unsigned int b) { return ~lt_mask(a, b); }
unsigned int select(unsigned int mask, unsigned int a, unsigned int b) {
    mask = barrier(mask);
    return (mask & a) | (~mask & b);
}

// The blocks of the support allocator that hold secrets, wiped on release,
// are tagged as the decryption's own.
constexpr char kFileTag[] = "crypt_buffer";

// A new block of |size| bytes, wiped when released; null on failure.
ny::SecretSlabPtr<unsigned char> secret_block(size_t size) {
    return ny::hold_secret_slab(static_cast<unsigned char *>(slab_dmalloc(size, NY_TAGS)), size,
                                NY_TAGS);
}

void put_be16(unsigned char *to, size_t value) {
    to[0] = static_cast<unsigned char>(value >> 8);
    to[1] = static_cast<unsigned char>(value);
}

// The first |len| bytes of the PRF's output for |label|, keyed with |kdk|.
bool prf(const unsigned char *kdk, const char *label, size_t label_len, unsigned char *to,
         size_t len) {
    if (len > kMaxModulusBytes) return false;
    ny::Ptr<EVP_MAC_CTX> keyed = hmac256_context_new(kdk, kRejectionKeyLen);
    if (!keyed) return false;
    unsigned char bits[2];
    put_be16(bits, len * 8);
    ny::SecretBytes<32> block;
    for (size_t pos = 0, counter = 0; pos < len; pos += block.size(), ++counter) {
        ny::Ptr<EVP_MAC_CTX> mac(EVP_MAC_CTX_dup(keyed.get()));
        unsigned char be_counter[2];
        put_be16(be_counter, counter);
        size_t mac_len = 0;
        if (!mac || EVP_MAC_update(mac.get(), be_counter, sizeof be_counter) != 1 ||
            EVP_MAC_update(mac.get(), reinterpret_cast<const unsigned char *>(label), label_len) !=
                1 ||
            EVP_MAC_update(mac.get(), bits, sizeof bits) != 1 ||
            EVP_MAC_final(mac.get(), block.data(), &mac_len, block.size()) != 1 ||
            mac_len != block.size())
            return false;
        size_t take = len - pos < block.size() ? len - pos : block.size();
        for (size_t i = 0; i < take; ++i) to[pos + i] = block.data()[i];
    }
    return true;
}

}  // namespace

bool backend_rejects_implicitly(EVP_PKEY_CTX *ctx) {
    const OSSL_PARAM *settable = EVP_PKEY_CTX_settable_params(ctx);
    return settable != nullptr && OSSL_PARAM_locate_const(settable, kImplicitRejection) != nullptr;
}

bool ask_backend_implicit_rejection(EVP_PKEY_CTX *ctx) {
    unsigned int on = 1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(kImplicitRejection, &on),
        OSSL_PARAM_construct_end(),
    };
    return EVP_PKEY_CTX_set_params(ctx, params) == 1;
}

bool derive_rejection_key(EVP_PKEY *key, const unsigned char *in, size_t in_len, size_t num,
                          unsigned char kdk[kRejectionKeyLen]) {
    if (in_len > num || num > kMaxModulusBytes) return false;
    BIGNUM *d = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) != 1) return false;
    struct ClearBn {
        void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
    };
    std::unique_ptr<BIGNUM, ClearBn> held(d);
    BN_set_flags(d, BN_FLG_CONSTTIME);
    auto buf = secret_block(num);
    ny::SecretBytes<32> d_hash;
    unsigned int hash_len = 0;
    if (!buf || BN_bn2binpad(d, buf.get(), static_cast<int>(num)) < 0 ||
        EVP_Digest(buf.get(), num, d_hash.data(), &hash_len, EVP_sha256(), nullptr) != 1)
        return false;
    ny::Ptr<EVP_MAC_CTX> mac = hmac256_context_new(d_hash.data(), d_hash.size());
    if (!mac) return false;
    // The ciphertext as a number of |num| bytes: the leading zeros that a
    // shorter one lacks go first.
    for (size_t i = 0; i < num - in_len; ++i) buf.get()[i] = 0;
    size_t kdk_len = 0;
    return (num == in_len || EVP_MAC_update(mac.get(), buf.get(), num - in_len) == 1) &&
           EVP_MAC_update(mac.get(), in, in_len) == 1 &&
           EVP_MAC_final(mac.get(), kdk, &kdk_len, kRejectionKeyLen) == 1 &&
           kdk_len == kRejectionKeyLen;
}

int unpad_pkcs1_implicit(const unsigned char *em, size_t num,
                         const unsigned char kdk[kRejectionKeyLen], unsigned char *out) {
    if (num <= kMinPadding || num > kMaxModulusBytes) return -1;
    auto synthetic = secret_block(num);
    unsigned char lengths[kLengthCandidates * 2];
    if (!synthetic || !prf(kdk, "message", 7, synthetic.get(), num) ||
        !prf(kdk, "length", 6, lengths, sizeof lengths)) {
        OPENSSL_cleanse(lengths, sizeof lengths);
        return -1;
    }

    // The synthetic length: the last candidate below |max_length|, each
    // masked to the bits that |max_length| has.
    unsigned int max_length = static_cast<unsigned int>(num - kMinPadding);
    unsigned int length_mask = max_length;
    length_mask |= length_mask >> 1;
    length_mask |= length_mask >> 2;
    length_mask |= length_mask >> 4;
    length_mask |= length_mask >> 8;
    unsigned int synthetic_length = 0;
    for (size_t i = 0; i < sizeof lengths; i += 2) {
        unsigned int candidate =
            (static_cast<unsigned int>(lengths[i]) << 8 | lengths[i + 1]) & length_mask;
        synthetic_length = select(lt_mask(candidate, max_length), candidate, synthetic_length);
    }
    OPENSSL_cleanse(lengths, sizeof lengths);
    unsigned int synthetic_index = static_cast<unsigned int>(num) - synthetic_length;

    // 00 02, at least eight non-zero bytes, 00, the message.
    unsigned int good = is_zero_mask(em[0]) & eq_mask(em[1], 2);
    unsigned int found_zero = 0, zero_index = 0;
    for (size_t i = 2; i < num; ++i) {
        unsigned int is_zero = is_zero_mask(em[i]);
        zero_index = select(~found_zero & is_zero, static_cast<unsigned int>(i), zero_index);
        found_zero |= is_zero;
    }
    good &= ge_mask(zero_index, kMinPadding);
    // The length handed out is public: it tells nothing of |good|, since
    // the synthetic one is as random.
    size_t index = ny::declassify(select(good, zero_index + 1, synthetic_index));
    size_t len = 0;
    for (size_t i = index; i < num; ++i, ++len)
        out[len] = static_cast<unsigned char>(select(good, em[i], synthetic.get()[i]));
    return static_cast<int>(len);
}
