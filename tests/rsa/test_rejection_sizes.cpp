// Implicit rejection for key sizes whose largest message length sets the
// synthetic length's mask by other bits than the common sizes do: 2128 bits
// (266 bytes, a largest length of 256 = 0x100, which needs every fold of
// the mask). The vectors are what OpenSSL 3.5's own implicit rejection gives
// (vectors/implicit_rejection/pkcs1_implicit_rejection_sizes.json, made by
// scripts/make-rejection-vectors 2128); the library gives the same bytes on
// every backend, through the backend's or its own routine.
#include <string>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "alloc_checks.h"
#include "backend_holders.h"
#include "pkcs1_rejection.h"
#include "rsa_test_keys.h"

using namespace nytest;

namespace {

// The library's own routine for |ct| under |key|: the raw private-key
// operation, then its key derivation and removal of the padding.
std::string own_rejection(EVP_PKEY *key, const Bytes &ct) {
    size_t num = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes em(num), out(num);
    size_t em_len = num;
    ny::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_GT(EVP_PKEY_decrypt_init(ctx.get()), 0);
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 0);
    EXPECT_GT(EVP_PKEY_decrypt(ctx.get(), em.data(), &em_len, ct.data(), ct.size()), 0);
    unsigned char kdk[kRejectionKeyLen];
    EXPECT_TRUE(derive_rejection_key(key, ct.data(), ct.size(), num, kdk));
    int len = unpad_pkcs1_implicit(em.data(), num, kdk, out.data());
    EXPECT_GE(len, 0);
    return to_hex(out.data(), len < 0 ? 0 : static_cast<size_t>(len));
}

TEST(RsaRejectionSizes, SameBytesAsTheBackendThatMadeThem) {
    Json file = Json::load(vector_path("implicit_rejection/pkcs1_implicit_rejection_sizes.json"));
    int checked = 0;
    for (yajl_val key : get_array(file.root(), "keys")) {
        std::string pem = get_string(key, "pem");
        ny::Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        ny::Ptr<EVP_PKEY> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(pkey);
        for (yajl_val t : get_array(key, "cases")) {
            std::string what =
                std::to_string(get_int(key, "bits")) + " bits, " + get_string(t, "comment");
            Bytes ct = from_hex(get_string(t, "ct"));
            unsigned char *out = nullptr;
            size_t out_len = 0;
            NoLeakScope no_leak;
            int rc = ny_rsa_decrypt(pem.c_str(), RSA_PKCS1_PADDING, ct.data(), ct.size(), &out,
                                    &out_len);
            if (get_string(t, "result") == "ok") {
                ASSERT_EQ(rc, 0) << what;
                EXPECT_EQ(to_hex(out, out_len), get_string(t, "msg")) << what;
                EXPECT_EQ(own_rejection(pkey.get(), ct), get_string(t, "msg")) << what;
            } else {
                EXPECT_EQ(rc, -2) << what;
            }
            slab_cbcontext_free(out, "test", __LINE__);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 38);
}

}  // namespace
