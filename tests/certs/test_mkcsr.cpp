// The certificate signing request maker: every request is read back with
// the backend and checked as the certificate authority would check it. What
// both makers share is tested in test_makers.cpp.
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "holders.h"
#include "key_files.h"
#include "mkcsr.h"
#include "test_support.h"
#include "x509_holders.h"

using namespace nytest;

namespace {

// Fills a context through the setters, lets ny_mkcsr write the request, then reads it back with
// OpenSSL to check names, key, signature and requested extensions. The Mkcsr fixture shares one
// set of keys across its tests and gives each test its own output path. expect_fixed_extensions
// holds the part that must not vary, so it is run both with and without alternative names. Two
// tests work without the fixture, on add_request_extension and on the file setter.
struct ContextFree {
    void operator()(ny_mkcsr_context *ctx) const { ny_mkcsr_context_free(&ctx); }
};
using Context = std::unique_ptr<ny_mkcsr_context, ContextFree>;

using Extensions = ny::Ptr<STACK_OF(X509_EXTENSION)>;

// The request in |path|, read as PEM or as DER.
ny::Ptr<X509_REQ> read_request(const std::string &path, bool pem) {
    // The caller has to say which encoding to expect, as nothing is detected here. A missing file
    // or a parse failure gives an empty holder.
    ny::Ptr<FILE> file(std::fopen(path.c_str(), "rb"));
    if (!file) return nullptr;
    if (pem) return ny::Ptr<X509_REQ>(PEM_read_X509_REQ(file.get(), nullptr, nullptr, nullptr));
    return ny::Ptr<X509_REQ>(d2i_X509_REQ_fp(file.get(), nullptr));
}

// Takes the bare list, so it serves both the extensions decoded from a request and a list built by
// hand. The order is kept and is part of what the tests compare.
std::vector<int> extension_nids(const STACK_OF(X509_EXTENSION) * exts) {
    std::vector<int> nids;
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i)
        nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(exts, i))));
    return nids;
}

// What every request asks for: a critical keyUsage of exactly
// digitalSignature and keyEncipherment, then a non-critical
// extendedKeyUsage of serverAuth and clientAuth.
void expect_fixed_extensions(const STACK_OF(X509_EXTENSION) * exts) {
    int critical = -1;
    auto *usage =
        static_cast<ASN1_BIT_STRING *>(X509V3_get_d2i(exts, NID_key_usage, &critical, nullptr));
    // A fatal assertion leaves only this helper; the calling test runs on, though it is still
    // marked as failed.
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(critical, 1);
    // keyUsage defines nine bits, 0 to 8, with digitalSignature at 0 and keyEncipherment at 2.
    // Looping over all nine proves that the others are clear; bits beyond the encoded length read
    // as 0.
    for (int bit = 0; bit < 9; ++bit)
        EXPECT_EQ(ASN1_BIT_STRING_get_bit(usage, bit), bit == 0 || bit == 2) << "bit " << bit;
    ASN1_BIT_STRING_free(usage);

    // Decoded into a new structure owned by this function, and critical is overwritten, so the 1
    // from keyUsage doesn't carry over.
    auto *extended = static_cast<EXTENDED_KEY_USAGE *>(
        X509V3_get_d2i(exts, NID_ext_key_usage, &critical, nullptr));
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(critical, 0);
    std::vector<int> purposes;
    for (int i = 0; i < sk_ASN1_OBJECT_num(extended); ++i)
        purposes.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(extended, i)));
    EXPECT_EQ(purposes, (std::vector<int>{NID_server_auth, NID_client_auth}));
    EXTENDED_KEY_USAGE_free(extended);
}

class Mkcsr : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { keys_ = new KeyFiles(); }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    // The format goes to the setter as given, without a check, so tests can pass values other than
    // 0 and 1.
    Context make_context(int32_t format) {
        Context ctx(ny_mkcsr_context_alloc());
        EXPECT_TRUE(ctx);
        EXPECT_EQ(ny_mkcsr_set_requestfile(ctx.get(), out_.c_str(), format), 0);
        EXPECT_EQ(ny_mkcsr_set_privatekeyfile(ctx.get(), keys_->plain.c_str(), nullptr), 0);
        EXPECT_EQ(ny_mkcsr_set_commonname(ctx.get(), "device.example"), 0);
        return ctx;
    }

    static KeyFiles *keys_;
    // Has to come before out_, which is initialized from it.
    TempDir dir_;
    std::string out_ = dir_.file("request.csr");
};

KeyFiles *Mkcsr::keys_ = nullptr;

TEST_F(Mkcsr, WritesPemForFormatOneAndDerOtherwise) {
    // Only 1 selects PEM. The other values, among them 2 and -1, must all fall to DER and not be
    // refused.
    for (int32_t format : {1, 0, 2, -1, INT32_MAX}) {
        SCOPED_TRACE(format);
        // Sits inside the loop so that each format is checked for leaks separately; it outlives
        // the holders declared after it in the same pass.
        NoLeakScope no_leak;
        Context ctx = make_context(format);
        ASSERT_EQ(ny_mkcsr(ctx.get()), 0);
        bool pem = format == 1;
        std::string bytes = read_file(out_);
        if (pem) {
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // test.
            EXPECT_EQ(bytes.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
        } else {
            // Must be fatal, because the next line reads the first byte.
            ASSERT_FALSE(bytes.empty());
            EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x30);  // DER SEQUENCE
        }
        ny::Ptr<X509_REQ> req = read_request(out_, pem);
        ASSERT_TRUE(req);
        // Request versions count from zero too, and 0 is the value for version 1.
        EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
        EXPECT_EQ(common_name_of(X509_REQ_get_subject_name(req.get())), "device.example");
        EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), keys_->rsa), 1);
        // The request is signed with the key it carries, which proves that the requester holds the
        // private half.
        EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
        // One attribute, the extensionRequest, holds them all.
        ASSERT_EQ(X509_REQ_get_attr_count(req.get()), 1);
        EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(req.get(), 0))),
                  NID_ext_req);
        // X509_REQ_get_extensions decodes a new list, so the holder takes ownership of it.
        Extensions exts(X509_REQ_get_extensions(req.get()));
        ASSERT_TRUE(exts);
        EXPECT_EQ(extension_nids(exts.get()), (std::vector<int>{NID_key_usage, NID_ext_key_usage}));
        expect_fixed_extensions(exts.get());
    }
}

TEST_F(Mkcsr, SubjectAltNameIsTheThirdRequestedExtension) {
    Context ctx = make_context(1);
    ASSERT_EQ(ny_mkcsr_set_subjectalternativenames(ctx.get(), "DNS:device.example,IP:10.0.0.1"), 0);
    ASSERT_EQ(ny_mkcsr(ctx.get()), 0);
    ny::Ptr<X509_REQ> req = read_request(out_, true);
    ASSERT_TRUE(req);
    // The signature covers the requested extensions, so adding the names must happen before
    // signing for this to hold.
    EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
    Extensions exts(X509_REQ_get_extensions(req.get()));
    ASSERT_TRUE(exts);
    EXPECT_EQ(extension_nids(exts.get()),
              (std::vector<int>{NID_key_usage, NID_ext_key_usage, NID_subject_alt_name}));
    expect_fixed_extensions(exts.get());
    int critical = -1;
    auto *names = static_cast<GENERAL_NAMES *>(
        X509V3_get_d2i(exts.get(), NID_subject_alt_name, &critical, nullptr));
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(critical, 0);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
    EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, GEN_DNS);
    const GENERAL_NAME *ip = sk_GENERAL_NAME_value(names, 1);
    // Checked first because iPAddress is one member of a union that the type selects.
    ASSERT_EQ(ip->type, GEN_IPADD);
    EXPECT_EQ(to_hex(ASN1_STRING_get0_data(ip->d.iPAddress),
                     static_cast<size_t>(ASN1_STRING_length(ip->d.iPAddress))),
              "0a000001");
    GENERAL_NAMES_free(names);
}

TEST(AddRequestExtension, PushesOrLeavesTheListAlone) {
    Extensions list(sk_X509_EXTENSION_new_null());
    ASSERT_TRUE(list);
    // One failure has an unknown usage name, the other an unknown kind of alternative name.
    // Neither may leave a partly built entry in the list.
    EXPECT_EQ(add_request_extension(list.get(), NID_key_usage, "noSuchUsage"), -1);
    EXPECT_EQ(add_request_extension(list.get(), NID_subject_alt_name, "FOO:bar"), -1);
    EXPECT_EQ(sk_X509_EXTENSION_num(list.get()), 0);
    // Successful calls append at the end, so the order of the calls becomes the order in the
    // request.
    EXPECT_EQ(add_request_extension(list.get(), NID_ext_key_usage, "serverAuth"), 0);
    EXPECT_EQ(add_request_extension(list.get(), NID_subject_alt_name, "DNS:x.example"), 0);
    EXPECT_EQ(extension_nids(list.get()),
              (std::vector<int>{NID_ext_key_usage, NID_subject_alt_name}));
}

TEST(MkcsrSetters, FormatChangesOnlyWithAnAcceptedPath) {
    NoLeakScope no_leak;
    Context ctx(ny_mkcsr_context_alloc());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->requestformat, 0);
    ASSERT_EQ(ny_mkcsr_set_requestfile(ctx.get(), "a.csr", 1), 0);
    // An empty or null path is refused before anything is touched: both the old path and the old
    // format, 1 and not 7, remain.
    EXPECT_EQ(ny_mkcsr_set_requestfile(ctx.get(), nullptr, 7), NY_MKCSR_SET_REQUESTFILE_EMPTY);
    EXPECT_EQ(ny_mkcsr_set_requestfile(ctx.get(), "", 7), NY_MKCSR_SET_REQUESTFILE_EMPTY);
    EXPECT_STREQ(ctx->requestfile, "a.csr");
    EXPECT_EQ(ctx->requestformat, 1);
    ASSERT_EQ(ny_mkcsr_set_requestfile(ctx.get(), "b.csr", -3), 0);
    EXPECT_STREQ(ctx->requestfile, "b.csr");
    EXPECT_EQ(ctx->requestformat, -3);
    // Makes the next allocation fail, so that copying "c.csr" runs out of memory; the call with 0
    // below switches this off again.
    slab_fail_nth(1);
    EXPECT_EQ(ny_mkcsr_set_requestfile(ctx.get(), "c.csr", 1), NY_MKCSR_SET_REQUESTFILE_MEMORY);
    slab_fail_nth(0);
    // Unlike a refused path, a failed copy loses the old one: "b.csr" is gone and the field is
    // null, while the format stays at -3. A caller must set the path again before using the
    // context.
    EXPECT_EQ(ctx->requestfile, nullptr);
    EXPECT_EQ(ctx->requestformat, -3);
}

}  // namespace
