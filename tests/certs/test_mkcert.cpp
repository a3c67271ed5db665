// The self-signed certificate maker: every certificate is read back with the
// backend and checked as a relying party would check it. What both makers
// share is tested in test_makers.cpp.
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "backend_holders.h"
#include "holders.h"
#include "key_files.h"
#include "mkcert.h"
#include "test_support.h"
#include "x509_common.h"
#include "x509_holders.h"

using namespace nytest;

namespace {

// ny_mkcert_context_free() takes the address of a context pointer. Here that is the address of the
// parameter, a copy, which is enough because unique_ptr does not use its own pointer again after
// calling the deleter.
struct ContextFree {
    void operator()(ny_mkcert_context *ctx) const { ny_mkcert_context_free(&ctx); }
};
using Context = std::unique_ptr<ny_mkcert_context, ContextFree>;

// The first certificate in the PEM file |path|; null when the file cannot be opened or holds none,
// so callers assert on the result before using it.
ny::Ptr<X509> read_certificate(const std::string &path) {
    ny::Ptr<FILE> file(std::fopen(path.c_str(), "rb"));
    if (!file) return nullptr;
    return ny::Ptr<X509>(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
}

// The extensions' types in the order in which the certificate holds them, repeats included, so
// that comparing the list checks order and count as well as presence.
std::vector<int> extension_nids(const X509 *cert) {
    std::vector<int> nids;
    for (int i = 0; i < X509_get_ext_count(cert); ++i)
        nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, i))));
    return nids;
}

// Read through ASN1_INTEGER_get_int64(), which reports failure apart from the value:
// ASN1_INTEGER_get() returns -1 for an error, which could not be told from the serial -1 used
// below.
int64_t serial_of(const X509 *cert) {
    int64_t value = 0;
    EXPECT_EQ(ASN1_INTEGER_get_int64(&value, X509_get0_serialNumber(cert)), 1);
    return value;
}

// The key files are made once and shared by the suite's tests, which only read them. The folder
// belongs to the fixture object, which googletest builds anew for each test, so no test finds
// another's output.
class Mkcert : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { keys_ = new KeyFiles(); }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    // A context for |keys_->plain| writing out_, with a common name.
    Context make_context(int32_t days = 365, int32_t serial = 1) {
        Context ctx(ny_mkcert_context_alloc());
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // that returns a Context cannot do.
        EXPECT_TRUE(ctx);
        EXPECT_EQ(ny_mkcert_set_certificatefile(ctx.get(), out_.c_str()), 0);
        EXPECT_EQ(ny_mkcert_set_privatekeyfile(ctx.get(), keys_->plain.c_str(), nullptr), 0);
        EXPECT_EQ(ny_mkcert_set_commonname(ctx.get(), "device.example"), 0);
        EXPECT_EQ(ny_mkcert_set_durationdays(ctx.get(), days), 0);
        EXPECT_EQ(ny_mkcert_set_serial(ctx.get(), serial), 0);
        return ctx;
    }

    static KeyFiles *keys_;
    // Must stay declared before out_, whose initialiser calls dir_.file(): members are initialised
    // in the order of their declaration.
    TempDir dir_;
    std::string out_ = dir_.file("cert.pem");
};

KeyFiles *Mkcert::keys_ = nullptr;

TEST_F(Mkcert, MakesSelfSignedCertificateThatVerifies) {
    // Declared first and so destroyed last, after the context and the certificate below have been
    // released.
    NoLeakScope no_leak;
    Context ctx = make_context(365, 1);
    ASSERT_EQ(ny_mkcert(ctx.get()), 0);
    ny::Ptr<X509> cert = read_certificate(out_);
    ASSERT_TRUE(cert);

    // X.509 counts versions from zero, so 2 is version 3, the one that may carry extensions.
    EXPECT_EQ(X509_get_version(cert.get()), 2);
    EXPECT_EQ(common_name_of(X509_get_subject_name(cert.get())), "device.example");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())),
              0);
    EXPECT_EQ(serial_of(cert.get()), 1);
    // Compared with 1 and not just tested for truth, since EVP_PKEY_eq() also has negative
    // results, for keys of different types or an unsupported comparison.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), keys_->rsa), 1);
    // This checks the signature alone; dates, extensions and trust are left to the path validation
    // at the end.
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);

    EXPECT_EQ(extension_nids(cert.get()),
              (std::vector<int>{NID_subject_key_identifier, NID_authority_key_identifier,
                                NID_basic_constraints}));
    for (int i = 0; i < X509_get_ext_count(cert.get()); ++i)
        EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), i)), 0) << i;

    // The subject key identifier is the SHA-1 of the public key's bits, and
    // the authority key identifier names the same key, issuer and serial.
    unsigned char key_hash[EVP_MAX_MD_SIZE];
    unsigned int key_hash_len = 0;
    ASSERT_EQ(X509_pubkey_digest(cert.get(), EVP_sha1(), key_hash, &key_hash_len), 1);
    // A get0 result stays owned by the certificate and is not freed here, unlike the two
    // structures decoded by X509_get_ext_d2i() below.
    const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(cert.get());
    ASSERT_NE(skid, nullptr);
    EXPECT_EQ(to_hex(ASN1_STRING_get0_data(skid), static_cast<size_t>(ASN1_STRING_length(skid))),
              to_hex(key_hash, key_hash_len));
    // With a null index argument the call also returns null when the extension occurs more than
    // once, so the assertion covers duplicates too.
    auto *akid = static_cast<AUTHORITY_KEYID *>(
        X509_get_ext_d2i(cert.get(), NID_authority_key_identifier, nullptr, nullptr));
    ASSERT_NE(akid, nullptr);
    ASSERT_NE(akid->keyid, nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(akid->keyid, skid), 0);
    ASSERT_NE(akid->issuer, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(akid->issuer), 1);
    const GENERAL_NAME *issuer = sk_GENERAL_NAME_value(akid->issuer, 0);
    ASSERT_EQ(issuer->type, GEN_DIRNAME);
    EXPECT_EQ(X509_NAME_cmp(issuer->d.dirn, X509_get_issuer_name(cert.get())), 0);
    ASSERT_NE(akid->serial, nullptr);
    EXPECT_EQ(ASN1_INTEGER_cmp(akid->serial, X509_get0_serialNumber(cert.get())), 0);
    AUTHORITY_KEYID_free(akid);

    auto *bc = static_cast<BASIC_CONSTRAINTS *>(
        X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
    ASSERT_NE(bc, nullptr);
    // A CA without a path length: the null pathlen means that no limit was written, which differs
    // from a limit of 0.
    EXPECT_NE(bc->ca, 0);
    EXPECT_EQ(bc->pathlen, nullptr);
    BASIC_CONSTRAINTS_free(bc);

    // As its own trust anchor the certificate passes full path validation.
    X509_STORE *store = X509_STORE_new();
    // The store holds this certificate alone, and no system roots are loaded, so a pass can rest
    // on nothing else. The store takes its own reference, and |cert| still releases the caller's.
    X509_STORE_CTX *verify = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_add_cert(store, cert.get()), 1);
    ASSERT_EQ(X509_STORE_CTX_init(verify, store, cert.get(), nullptr), 1);
    EXPECT_EQ(X509_verify_cert(verify), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(verify));
    X509_STORE_CTX_free(verify);
    X509_STORE_free(store);
}

TEST_F(Mkcert, SubjectAltNameIsTheFourthExtension) {
    Context ctx = make_context();
    ASSERT_EQ(ny_mkcert_set_subjectalternativenames(ctx.get(), "DNS:device.example,IP:192.168.1.1"),
              0);
    ASSERT_EQ(ny_mkcert(ctx.get()), 0);
    ny::Ptr<X509> cert = read_certificate(out_);
    ASSERT_TRUE(cert);
    EXPECT_EQ(extension_nids(cert.get()),
              (std::vector<int>{NID_subject_key_identifier, NID_authority_key_identifier,
                                NID_basic_constraints, NID_subject_alt_name}));
    // Starts at a value that a present extension never gives (0 or 1), so the 0 expected below
    // must have come from the call.
    int critical = -1;
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &critical, nullptr));
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(critical, 0);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
    const GENERAL_NAME *dns = sk_GENERAL_NAME_value(names, 0);
    const GENERAL_NAME *ip = sk_GENERAL_NAME_value(names, 1);
    ASSERT_EQ(dns->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(dns->d.dNSName))),
              "device.example");
    ASSERT_EQ(ip->type, GEN_IPADD);
    // The address is stored as four raw bytes, not as text: 192 is c0, 168 is a8, and each 1 is
    // 01.
    EXPECT_EQ(to_hex(ASN1_STRING_get0_data(ip->d.iPAddress),
                     static_cast<size_t>(ASN1_STRING_length(ip->d.iPAddress))),
              "c0a80101");
    GENERAL_NAMES_free(names);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
}

TEST_F(Mkcert, GivenSerialIsWrittenAsIs) {
    // The extremes show that sign and full width survive. Zero is left out because it asks for a
    // random serial, which the next test covers.
    for (int32_t serial : {1, -1, -5, 4096, INT32_MAX, INT32_MIN}) {
        Context ctx = make_context(365, serial);
        ASSERT_EQ(ny_mkcert(ctx.get()), 0) << serial;
        ny::Ptr<X509> cert = read_certificate(out_);
        ASSERT_TRUE(cert) << serial;
        EXPECT_EQ(serial_of(cert.get()), serial);
    }
}

TEST_F(Mkcert, SerialZeroDrawsA159BitRandomSerialOnEveryCall) {
    Context ctx = make_context(365, 0);
    // Keeps every serial drawn, so that the third is compared with both the first and the second.
    std::vector<ny::Ptr<BIGNUM>> serials;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ny_mkcert(ctx.get()), 0);
        ny::Ptr<X509> cert = read_certificate(out_);
        ASSERT_TRUE(cert);
        ny::Ptr<BIGNUM> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
        ASSERT_TRUE(bn);
        EXPECT_FALSE(BN_is_negative(bn.get()));
        // At most 159 bits fit 20 bytes with the top bit clear, so the DER form of a positive
        // serial needs no extra leading zero byte.
        EXPECT_LE(BN_num_bits(bn.get()), 159);
        // Wider than 120 bits, but for one draw in 2^39.
        EXPECT_GT(BN_num_bits(bn.get()), 120);
        for (const auto &earlier : serials) EXPECT_NE(BN_cmp(earlier.get(), bn.get()), 0);
        serials.push_back(std::move(bn));
    }
}

// The list straddles the 32-bit limit of 2147483647 seconds: 24855 * 86400 = 2147472000 fits,
// 24856 * 86400 = 2147558400 does not. Negative counts put the end before the start, and 0 makes
// the two equal.
TEST_F(Mkcert, ValidityIsNowPlusWholeDays) {
    // 24855 days is the last count whose seconds fit 32 bits.
    for (int32_t days : {0, 1, -1, 365, 24855, 24856, -24856, 100000, 2000000, -40000}) {
        Context ctx = make_context(days);
        // The clock may tick during the call, so the start is only held between two readings. They
        // use time() like utc_now(), because a finer clock can run a second ahead of it.
        std::time_t before = std::time(nullptr);
        ASSERT_EQ(ny_mkcert(ctx.get()), 0) << days;
        std::time_t after = std::time(nullptr);
        ny::Ptr<X509> cert = read_certificate(out_);
        ASSERT_TRUE(cert) << days;
        const ASN1_TIME *not_before = X509_get0_notBefore(cert.get());
        // An unreadable time makes ASN1_TIME_cmp_time_t() return -2, which fails this check
        // although it would pass the next one.
        EXPECT_GE(ASN1_TIME_cmp_time_t(not_before, before), 0) << days;
        EXPECT_LE(ASN1_TIME_cmp_time_t(not_before, after), 0) << days;
        // ASN1_TIME_diff() gives both parts the same sign, so an end one day before the start
        // reads as -1 days and 0 seconds. Any lost or added second shows up in |diff_secs|.
        int diff_days = -1, diff_secs = -1;
        ASSERT_EQ(
            ASN1_TIME_diff(&diff_days, &diff_secs, not_before, X509_get0_notAfter(cert.get())), 1);
        EXPECT_EQ(diff_days, days);
        EXPECT_EQ(diff_secs, 0) << days;
        // The type that RFC 5280 (4.1.2.5) prescribes: UTCTime for the
        // years 1950 to 2049, GeneralizedTime for every other.
        for (const ASN1_TIME *t : {not_before, X509_get0_notAfter(cert.get())}) {
            std::tm tm{};
            ASSERT_EQ(ASN1_TIME_to_tm(t, &tm), 1) << days;
            int year = tm.tm_year + 1900;
            // The two dates of one certificate can need different types: 100000 days are about 274
            // years, so the end falls past 2049 while the start may still be a UTCTime.
            EXPECT_EQ(ASN1_STRING_type(t),
                      year >= 1950 && year <= 2049 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME)
                << days << ": the year " << year;
        }
    }
}

// Measured against the years 1900 to 9999 of utc_text(): 4000000 days are some 10950 years ahead
// and -100000 days some 274 years back. Both pass its first bound of 2^40 seconds and fail on the
// year, while the 32-bit extremes, about 1.9 * 10^14 seconds, already fail on that bound.
TEST_F(Mkcert, ValidityBeyondTheTimeFormatsIsRefused) {
    for (int32_t days : {INT32_MAX, INT32_MIN, 4000000, -100000}) {
        Context ctx = make_context(days);
        EXPECT_EQ(ny_mkcert(ctx.get()), NY_MKCERT_BUILD) << days;
        // The folder is new for this test, so a file here could only come from a call that
        // reported failure.
        EXPECT_FALSE(file_exists(out_)) << days;
    }
}

TEST_F(Mkcert, ContextIsOnlyReadAndCanBeUsedAgain) {
    Context ctx = make_context(30, 7);
    ASSERT_EQ(ny_mkcert(ctx.get()), 0);
    // Read before the path changes and compared at the end, to show that the second call wrote to
    // the new path only.
    std::string first = read_file(out_);
    std::string second_path = dir_.file("second.pem");
    ASSERT_EQ(ny_mkcert_set_certificatefile(ctx.get(), second_path.c_str()), 0);
    ASSERT_EQ(ny_mkcert(ctx.get()), 0);
    ny::Ptr<X509> a = read_certificate(out_), b = read_certificate(second_path);
    ASSERT_TRUE(a && b);
    // Only the serials are compared between the two certificates, since their dates differ when
    // the clock ticks between the calls.
    EXPECT_EQ(serial_of(a.get()), 7);
    EXPECT_EQ(serial_of(b.get()), 7);
    EXPECT_EQ(read_file(out_), first);
}

// A plain TEST needs a suite name of its own, as googletest does not let TEST and TEST_F share
// one.
TEST(MkcertSetters, NumbersAreStoredUnchanged) {
    EXPECT_EQ(ny_mkcert_set_durationdays(nullptr, 1), NY_MKCERT_SET_DURATIONDAYS_CONTEXT);
    EXPECT_EQ(ny_mkcert_set_serial(nullptr, 1), NY_MKCERT_SET_SERIAL_CONTEXT);
    Context ctx(ny_mkcert_context_alloc());
    ASSERT_TRUE(ctx);
    // The defaults have a meaning: a context whose numbers were never set asks for a random serial
    // and a certificate that ends the second it starts.
    EXPECT_EQ(ctx->durationdays, 0);
    EXPECT_EQ(ctx->serial, 0);
    // The setters take the whole 32-bit range; a duration that leads outside the accepted years is
    // refused only by ny_mkcert(), with NY_MKCERT_BUILD.
    for (int32_t v : {INT32_MIN, -1, 0, 1, INT32_MAX}) {
        EXPECT_EQ(ny_mkcert_set_durationdays(ctx.get(), v), 0);
        EXPECT_EQ(ny_mkcert_set_serial(ctx.get(), v), 0);
        EXPECT_EQ(ctx->durationdays, v);
        EXPECT_EQ(ctx->serial, v);
    }
}

// ---- internal pieces -----------------------------------------------------

TEST_F(Mkcert, AddCertificateExtensionAppendsOrLeavesTheCertificateAlone) {
    ny::Ptr<X509> cert(X509_new());
    ASSERT_TRUE(cert);
    // The "hash" identifier below is computed from this key, so it must be set first. The
    // certificate takes its own reference, and |keys_| keeps owning the key.
    ASSERT_EQ(X509_set_pubkey(cert.get(), keys_->rsa), 1);
    // The authority key identifier copies a subject key identifier that is
    // not there yet.
    EXPECT_EQ(add_certificate_extension(cert.get(), NID_authority_key_identifier, "keyid:always"),
              -1);
    EXPECT_EQ(add_certificate_extension(cert.get(), NID_basic_constraints, "CA:maybe"), -1);
    // Neither refusal, the missing key identifier nor the value that is no boolean, may leave a
    // partial extension behind.
    EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
    EXPECT_EQ(add_certificate_extension(cert.get(), NID_subject_key_identifier, "hash"), 0);
    // The same call that was refused above succeeds now that the subject key identifier is there,
    // so the order in which extensions are added matters.
    EXPECT_EQ(add_certificate_extension(cert.get(), NID_authority_key_identifier, "keyid:always"),
              0);
    EXPECT_EQ(extension_nids(cert.get()),
              (std::vector<int>{NID_subject_key_identifier, NID_authority_key_identifier}));
}

}  // namespace
