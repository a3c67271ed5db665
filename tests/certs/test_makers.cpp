// What the certificate maker and the request maker share, run against both:
// the result codes of a make, the text setters, the key file and its
// passphrase, the release of a context and allocation failures. What only
// one maker does is tested in test_mkcert.cpp and test_mkcsr.cpp.
#include <memory>
#include <string>

#include <openssl/pem.h>

#include "alloc_checks.h"
#include "holders.h"
#include "key_files.h"
#include "mkcert.h"
#include "mkcsr.h"
#include "x509_holders.h"

using namespace nytest;

namespace {

// The texts a context holds, by what they are for.
enum class Field { kOutput, kCommonName, kNames, kKeyFile, kPassphrase };

// The texts of either maker's context; |output| is the maker's own file.
template <typename Context>
char *context_field(const Context *ctx, char *output, Field f) {
    // The pointer returned is the context's own text, not a copy: it holds until that text is set
    // again or the context is released. There is no default case, so a compiler can warn when a
    // new Field is not handled.
    switch (f) {
        case Field::kOutput:
            return output;
        case Field::kCommonName:
            return ctx->commonname;
        case Field::kNames:
            return ctx->subjectalternativenames;
        case Field::kKeyFile:
            return ctx->privatekeyfile;
        case Field::kPassphrase:
            return ctx->passphrase;
    }
    return nullptr;
}

// Releases |*ctx| twice with |release|; whether the first cleared it.
template <typename Context>
bool release_twice(Context **ctx, void (*release)(Context **)) {
    // The second call receives the pointer as the first one left it. If it was not cleared, the
    // context would be released twice, which the allocation checks can notice; the result is read
    // in between, so that the second call cannot hide it.
    release(ctx);
    bool cleared = *ctx == nullptr;
    release(ctx);
    return cleared;
}

// One maker with a context of its own; null when the context could not be
// made. The request maker writes DER unless |pem|.
class Maker {
  public:
    // Needed because the tests hold makers as std::unique_ptr<Maker>: the context is released in
    // the derived destructors.
    virtual ~Maker() = default;
    virtual bool made() const = 0;
    virtual int set_output(const char *path) = 0;
    virtual int set_key(const char *path, const char *passphrase) = 0;
    virtual int set_commonname(const char *text) = 0;
    virtual int set_names(const char *text) = 0;
    virtual int make() = 0;
    virtual int make_without_context() = 0;
    // Whether |path| holds a signed object of this maker that verifies.
    virtual bool wrote_valid(const std::string &path) const = 0;
    virtual char *field(Field f) const = 0;
    // A copy of the subject written to |path|, or null.
    virtual ny::Ptr<X509_NAME> written_subject(const std::string &path) const = 0;
    // Releases the context twice through the release function, and says
    // whether the pointer was cleared.
    virtual bool release() = 0;
};

// Owns its context from construction to destruction. The allocation may fail, and a constructor
// cannot return that, so made() has to be asked first; field() reads through the pointer and needs
// a context that exists.
class CertificateMaker : public Maker {
  public:
    bool made() const override { return ctx_ != nullptr; }
    int set_output(const char *path) override { return ny_mkcert_set_certificatefile(ctx_, path); }
    int set_key(const char *path, const char *passphrase) override {
        return ny_mkcert_set_privatekeyfile(ctx_, path, passphrase);
    }
    int set_commonname(const char *text) override { return ny_mkcert_set_commonname(ctx_, text); }
    int set_names(const char *text) override {
        return ny_mkcert_set_subjectalternativenames(ctx_, text);
    }
    int make() override { return ny_mkcert(ctx_); }
    int make_without_context() override { return ny_mkcert(nullptr); }
    bool wrote_valid(const std::string &path) const override {
        ny::Ptr<FILE> file(std::fopen(path.c_str(), "rb"));
        if (!file) return false;
        ny::Ptr<X509> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
        // The certificate is checked with the public key it carries, so this works for whichever
        // key file a test used. It shows that the object is whole and signed by its own key, not
        // which key that was.
        return cert && X509_verify(cert.get(), X509_get0_pubkey(cert.get())) == 1;
    }
    char *field(Field f) const override { return context_field(ctx_, ctx_->certificatefile, f); }
    ny::Ptr<X509_NAME> written_subject(const std::string &path) const override {
        ny::Ptr<FILE> file(std::fopen(path.c_str(), "rb"));
        // A missing file and an unreadable certificate both end as a null |cert|, so the caller
        // has a single case to check.
        ny::Ptr<X509> cert(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
        // The subject belongs to the certificate, which is released on return, hence the
        // duplicate.
        return ny::Ptr<X509_NAME>(cert ? X509_NAME_dup(X509_get_subject_name(cert.get()))
                                       : nullptr);
    }
    // Leaves |ctx_| null when the release function clears it, so the destructor's later call has
    // nothing left to release.
    bool release() override { return release_twice(&ctx_, ny_mkcert_context_free); }
    ~CertificateMaker() override { ny_mkcert_context_free(&ctx_); }

  private:
    ny_mkcert_context *ctx_ = ny_mkcert_context_alloc();
};

class RequestMaker : public Maker {
  public:
    // The format is kept because it is needed twice: ny_mkcsr_set_requestfile() takes it together
    // with the path, and the readers below choose PEM or DER by it.
    explicit RequestMaker(bool pem) : format_(pem ? 1 : 0) {}
    bool made() const override { return ctx_ != nullptr; }
    int set_output(const char *path) override {
        return ny_mkcsr_set_requestfile(ctx_, path, format_);
    }
    int set_key(const char *path, const char *passphrase) override {
        return ny_mkcsr_set_privatekeyfile(ctx_, path, passphrase);
    }
    int set_commonname(const char *text) override { return ny_mkcsr_set_commonname(ctx_, text); }
    int set_names(const char *text) override {
        return ny_mkcsr_set_subjectalternativenames(ctx_, text);
    }
    int make() override { return ny_mkcsr(ctx_); }
    int make_without_context() override { return ny_mkcsr(nullptr); }
    bool wrote_valid(const std::string &path) const override {
        ny::Ptr<FILE> file(std::fopen(path.c_str(), "rb"));
        if (!file) return false;
        // Reading in the format that was asked for makes this a test of the format too: a DER
        // request fails in the PEM reader, and the other way round.
        ny::Ptr<X509_REQ> req(format_ == 1
                                  ? PEM_read_X509_REQ(file.get(), nullptr, nullptr, nullptr)
                                  : d2i_X509_REQ_fp(file.get(), nullptr));
        return req && X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())) == 1;
    }
    char *field(Field f) const override { return context_field(ctx_, ctx_->requestfile, f); }
    ny::Ptr<X509_NAME> written_subject(const std::string &path) const override {
        ny::Ptr<FILE> file(std::fopen(path.c_str(), "rb"));
        // Without a file neither reader may be called, so that case is taken before the format is
        // looked at.
        ny::Ptr<X509_REQ> req(!file ? nullptr
                              : format_ == 1
                                  ? PEM_read_X509_REQ(file.get(), nullptr, nullptr, nullptr)
                                  : d2i_X509_REQ_fp(file.get(), nullptr));
        return ny::Ptr<X509_NAME>(req ? X509_NAME_dup(X509_REQ_get_subject_name(req.get()))
                                      : nullptr);
    }
    bool release() override { return release_twice(&ctx_, ny_mkcsr_context_free); }
    ~RequestMaker() override { ny_mkcsr_context_free(&ctx_); }

  private:
    int32_t format_;
    ny_mkcsr_context *ctx_ = ny_mkcsr_context_alloc();
};

// A kind is a name and a function that makes a fresh maker. It holds no maker itself, so a context
// is allocated only when a test asks for one, which lets a test make that very allocation fail.
struct MakerKind {
    const char *name;
    std::unique_ptr<Maker> (*make)();
};

const MakerKind kMakers[] = {
    {"Certificate", [] { return std::unique_ptr<Maker>(new CertificateMaker); }},
    {"RequestPem", [] { return std::unique_ptr<Maker>(new RequestMaker(true)); }},
    {"RequestDer", [] { return std::unique_ptr<Maker>(new RequestMaker(false)); }},
};

// Each test runs once for every row of kMakers. The key files are made once and shared by all of
// them, so a test may read them but must not change them; the directory and the output path are
// new for each test.
class Makers : public ::testing::TestWithParam<MakerKind> {
  protected:
    static void SetUpTestSuite() { keys_ = new KeyFiles(); }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    // For tests in which the context must exist. A test that makes its allocation fail calls
    // GetParam().make() instead, since the expectation here would count that as an error.
    std::unique_ptr<Maker> new_maker() const {
        std::unique_ptr<Maker> m = GetParam().make();
        EXPECT_TRUE(m->made());
        return m;
    }

    static KeyFiles *keys_;
    TempDir dir_;
    // Must stay below |dir_|: members are initialised in the order of declaration, and this one
    // asks |dir_| for its path.
    std::string out_ = dir_.file("made");
};

KeyFiles *Makers::keys_ = nullptr;

// Whether the output path is left unset, set to |out_|, or set to a file in a directory that does
// not exist.
enum class Out { kNone, kPresent, kInMissingDir };

struct CodeCase {
    const char *what;
    // A pointer to a member rather than a path, because the table is built before SetUpTestSuite()
    // has made the key files. It is resolved through |keys_| when the case runs.
    std::string KeyFiles::*key;  // null: no key path
    const char *passphrase;
    const char *commonname;
    const char *names;
    Out out;
    int expected;
};

// The first rows also fix the order of the checks: with both paths unset the answer is -1, so the
// key path is looked at before the output path. The long common name has 67 characters, three over
// the limit. "a\x01" and "b.example" are separate literals because b is a hex digit and would
// otherwise be read as part of the escape; the same goes for "a\x7f".
const CodeCase kCodeCases[] = {
    {"no key path, no output path", nullptr, nullptr, "cn", nullptr, Out::kNone, -1},
    {"no key path", nullptr, nullptr, "cn", nullptr, Out::kPresent, -1},
    // The key file does not exist: -2 shows that it was not opened.
    {"no output path", &KeyFiles::missing, nullptr, "cn", nullptr, Out::kNone, -2},
    {"missing key file", &KeyFiles::missing, nullptr, "cn", nullptr, Out::kPresent, -3},
    {"not a PEM key", &KeyFiles::not_pem, nullptr, "cn", nullptr, Out::kPresent, -3},
    {"encrypted, no passphrase", &KeyFiles::encrypted, nullptr, "cn", nullptr, Out::kPresent, -3},
    {"encrypted, wrong passphrase", &KeyFiles::encrypted, "wrong", "cn", nullptr, Out::kPresent,
     -3},
    {"encrypted, empty passphrase", &KeyFiles::encrypted, "", "cn", nullptr, Out::kPresent, -3},
    {"encrypted, right passphrase", &KeyFiles::encrypted, KeyFiles::kPassphrase, "cn", nullptr,
     Out::kPresent, 0},
    {"encrypted, passphrase of 1024 bytes", &KeyFiles::encrypted_longest,
     KeyFiles::kLongestPassphrase.c_str(), "cn", nullptr, Out::kPresent, 0},
    {"encrypted, passphrase over 1024 bytes", &KeyFiles::encrypted_longest,
     KeyFiles::kTooLongPassphrase.c_str(), "cn", nullptr, Out::kPresent, -3},
    {"passphrase for a plain key", &KeyFiles::plain, "ignored", "cn", nullptr, Out::kPresent, 0},
    {"no common name", &KeyFiles::plain, nullptr, nullptr, nullptr, Out::kPresent, -1},
    {"common name over 64 characters", &KeyFiles::plain, nullptr,
     "a-common-name-that-is-longer-than-the-sixty-four-characters-allowed", nullptr, Out::kPresent,
     -1},
    {"unknown alt name type", &KeyFiles::plain, nullptr, "cn", "FOO:bar", Out::kPresent, -1},
    {"alt names from a config section", &KeyFiles::plain, nullptr, "cn", "@alt_names",
     Out::kPresent, -1},
    {"malformed IP alt name", &KeyFiles::plain, nullptr, "cn", "IP:300.1.1.1", Out::kPresent, -1},
    {"common name not UTF-8", &KeyFiles::plain, nullptr, "caf\xe9", nullptr, Out::kPresent, -1},
    // Names the subject has not: an empty subjectAltName, which RFC 5280
    // forbids.
    {"alt names copied from a subject without email", &KeyFiles::plain, nullptr, "cn", "email:copy",
     Out::kPresent, -1},
    // An IA5String holds ASCII only, and a control byte in a name misleads
    // whoever reads it.
    {"DNS alt name with a control byte", &KeyFiles::plain, nullptr, "cn",
     "DNS:a\x01"
     "b.example",
     Out::kPresent, -1},
    {"DNS alt name in UTF-8", &KeyFiles::plain, nullptr, "cn", "DNS:caf\xc3\xa9.example",
     Out::kPresent, -1},
    {"DNS alt name with DEL", &KeyFiles::plain, nullptr, "cn",
     "DNS:a\x7f"
     "b.example",
     Out::kPresent, -1},
    {"email alt name in UTF-8", &KeyFiles::plain, nullptr, "cn", "email:j\xc3\xb6rg@example.com",
     Out::kPresent, -1},
    {"URI alt name with a control byte", &KeyFiles::plain, nullptr, "cn",
     "URI:https://example.com/\x1b[0m", Out::kPresent, -1},
    {"bad name after good ones", &KeyFiles::plain, nullptr, "cn",
     "DNS:ok.example,IP:192.0.2.1,DNS:caf\xc3\xa9.example", Out::kPresent, -1},
    {"ASCII alt names of every kind", &KeyFiles::plain, nullptr, "cn",
     "DNS:*.example.com,DNS:_srv.example,IP:192.0.2.1,IP:2001:db8::1,email:a@example.com,"
     "URI:https://example.com/a?b=c~d,RID:1.2.3.4",
     Out::kPresent, 0},
    {"Ed25519 key cannot sign with SHA-256", &KeyFiles::ed25519, nullptr, "cn", nullptr,
     Out::kPresent, -1},
    {"output directory missing", &KeyFiles::plain, nullptr, "cn", nullptr, Out::kInMissingDir, -4},
};

TEST_P(Makers, ResultCodes) {
    // The result is the same as for a context without a key path, so a caller cannot tell the two
    // apart by the code.
    EXPECT_EQ(new_maker()->make_without_context(), -1);
    const std::string earlier = "an earlier file\n";
    for (const CodeCase &c : kCodeCases) {
        SCOPED_TRACE(c.what);
        // Declared before the maker, so it ends after it: by then the context and its texts must
        // have been released.
        NoLeakScope no_leak;
        std::unique_ptr<Maker> m = new_maker();
        // Even when the maker is given the path in the missing directory, the earlier file is
        // still kept and compared at |out_|.
        std::string out = c.out == Out::kInMissingDir ? dir_.file("no-such-dir/made") : out_;
        // What a case leaves null is never passed to a setter, so the maker meets a field that was
        // never set. Passing null would be refused with -1 by the setter and would test something
        // else.
        if (c.out != Out::kNone) {
            ASSERT_EQ(m->set_output(out.c_str()), 0);
        }
        if (c.key != nullptr) {
            ASSERT_EQ(m->set_key((keys_->*c.key).c_str(), c.passphrase), 0);
        }
        if (c.commonname != nullptr) {
            ASSERT_EQ(m->set_commonname(c.commonname), 0);
        }
        if (c.names != nullptr) {
            ASSERT_EQ(m->set_names(c.names), 0);
        }
        // Written anew for each case. Otherwise the output of a case that succeeded would still
        // lie there, and the next case expected to succeed could pass without writing anything.
        write_file(out_, earlier);

        EXPECT_EQ(m->make(), c.expected);
        if (c.expected == 0) {
            EXPECT_TRUE(m->wrote_valid(out_));
        } else {
            // The exact content is compared, so a file that was emptied or partly written before
            // the failure is noticed as well.
            EXPECT_EQ(read_file(out_), earlier);
        }
        // The maker must report -4 and not create the directory on its own.
        if (c.out == Out::kInMissingDir) {
            EXPECT_FALSE(file_exists(dir_.file("no-such-dir")));
        }
    }
}

// The common name is taken as UTF-8 and written as such (a UTF8String);
// ASCII names come out as they always did.
TEST_P(Makers, CommonNameIsWrittenAsUtf8) {
    // The names cover UTF-8 sequences of one, two, three and four bytes. The second ends in C3 A9,
    // the proper form of the letter that kCodeCases gives as the single byte E9 and expects to be
    // refused.
    for (const char *name : {"device.example", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac.example",
                             "\xf0\x9f\x94\x91"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<Maker> m = new_maker();
        ASSERT_EQ(m->set_output(out_.c_str()), 0);
        ASSERT_EQ(m->set_key(keys_->plain.c_str(), nullptr), 0);
        ASSERT_EQ(m->set_commonname(name), 0);
        ASSERT_EQ(m->make(), 0);
        ny::Ptr<X509_NAME> subject = m->written_subject(out_);
        ASSERT_TRUE(subject);
        // A name taken as single bytes would be encoded twice: C3 A9 would come back as C3 83 C2
        // A9 and differ here.
        EXPECT_EQ(common_name_of(subject.get()), name);
        // The type needs a check of its own, since an ASCII name has the same bytes as a
        // PrintableString. Entry 0 is the whole subject, which holds nothing but the common name.
        EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject.get(), 0))),
                  V_ASN1_UTF8STRING);
    }
}

// Unlike the sweeps over a ready context, each run here goes through the whole life of a maker:
// allocation, setters, make and release. A failure can therefore strike with any number of texts
// already stored.
TEST_P(Makers, EveryAllocationFailureReleasesEverything) {
    std::vector<int> results;
    SweepCase c{GetParam().name,
                [&] {
                    std::unique_ptr<Maker> m = GetParam().make();
                    // A value of its own for a failed context, because -1 is also what a make
                    // returns when it cannot build its object. With -1 absent from the accepted
                    // codes, such a result fails the sweep instead of passing for a missing
                    // context.
                    if (!m->made()) return -100;
                    int rc = 0;
                    // Stops at the first setter that fails and returns its code. Leaving the
                    // lambda destroys |m|, which must release whatever was stored up to then.
                    if ((rc = m->set_output(out_.c_str())) != 0 ||
                        (rc = m->set_key(keys_->encrypted.c_str(), KeyFiles::kPassphrase)) != 0 ||
                        (rc = m->set_commonname("device.example")) != 0 ||
                        (rc = m->set_names("DNS:a.example")) != 0)
                        return rc;
                    rc = m->make();
                    // A make that reports success although an allocation failed must still have
                    // written a whole, verifiable object.
                    if (rc == 0 && !m->wrote_valid(out_)) return kWrongOutput;
                    return rc;
                },
                {-100, -2, -3}};
    c.after_failure = [&](int result, size_t) { results.push_back(result); };
    SweepRuns runs = sweep_allocators(c);
    // The context, four texts and the passphrase; the make itself takes
    // none of the support allocator.
    EXPECT_EQ(runs.support, 6u);
    // A 0 would mean that an allocation failed and the caller was told nothing.
    for (int result : results) EXPECT_NE(result, 0);
}

// ---- setters and release -------------------------------------------------

struct TextSetter {
    const char *name;
    int (*set)(Maker &, const char *);
    // Where the stored text is read back through Maker::field(), as the public functions offer
    // only the setters.
    Field field;
};

// The key path is set without a passphrase, so each of these setters makes exactly one copy.
// TextSetterRules relies on it: the first allocation after arming the failure is the copy of the
// text under test.
const TextSetter kTextSetters[] = {
    {"output file", [](Maker &m, const char *t) { return m.set_output(t); }, Field::kOutput},
    {"commonname", [](Maker &m, const char *t) { return m.set_commonname(t); }, Field::kCommonName},
    {"subjectalternativenames", [](Maker &m, const char *t) { return m.set_names(t); },
     Field::kNames},
    {"privatekeyfile", [](Maker &m, const char *t) { return m.set_key(t, nullptr); },
     Field::kKeyFile},
};

TEST_P(Makers, TextSetterRules) {
    for (const TextSetter &s : kTextSetters) {
        SCOPED_TRACE(s.name);
        NoLeakScope no_leak;
        std::unique_ptr<Maker> m = new_maker();
        EXPECT_EQ(m->field(s.field), nullptr);
        char first[] = "first";
        ASSERT_EQ(s.set(*m, first), 0);
        EXPECT_NE(m->field(s.field), first);  // a copy, not the caller's text
        EXPECT_STREQ(m->field(s.field), "first");
        // A refused text is turned away before the old one is released, so "first" must survive
        // both the null and the empty text.
        EXPECT_EQ(s.set(*m, nullptr), -1);
        EXPECT_EQ(s.set(*m, ""), -1);
        EXPECT_STREQ(m->field(s.field), "first");
        ASSERT_EQ(s.set(*m, "second"), 0);
        EXPECT_STREQ(m->field(s.field), "second");
        // Makes the next support allocation fail, which is the copy of "third"; slab_fail_nth(0)
        // switches this off again before anything else allocates.
        slab_fail_nth(1);
        EXPECT_EQ(s.set(*m, "third"), -2);
        slab_fail_nth(0);
        // The old text is released before the new one is copied, so after a failed copy the field
        // is null and does not fall back to "second".
        EXPECT_EQ(m->field(s.field), nullptr);
    }
}

// A null context is refused with the code of an empty text. The functions are called directly,
// since a Maker always passes its own context to the setters.
TEST(MakerSetters, RefuseAMissingContext) {
    EXPECT_EQ(ny_mkcert_set_certificatefile(nullptr, "x"), NY_MKCERT_SET_CERTIFICATEFILE_EMPTY);
    EXPECT_EQ(ny_mkcert_set_commonname(nullptr, "x"), NY_MKCERT_SET_COMMONNAME_EMPTY);
    EXPECT_EQ(ny_mkcert_set_subjectalternativenames(nullptr, "x"), NY_MKCERT_SET_SAN_EMPTY);
    EXPECT_EQ(ny_mkcert_set_privatekeyfile(nullptr, "x", nullptr),
              NY_MKCERT_SET_PRIVATEKEYFILE_EMPTY);
    EXPECT_EQ(ny_mkcsr_set_requestfile(nullptr, "x", 1), NY_MKCSR_SET_REQUESTFILE_EMPTY);
    EXPECT_EQ(ny_mkcsr_set_commonname(nullptr, "x"), NY_MKCSR_SET_COMMONNAME_EMPTY);
    EXPECT_EQ(ny_mkcsr_set_subjectalternativenames(nullptr, "x"), NY_MKCSR_SET_SAN_EMPTY);
    EXPECT_EQ(ny_mkcsr_set_privatekeyfile(nullptr, "x", nullptr),
              NY_MKCSR_SET_PRIVATEKEYFILE_EMPTY);
}

TEST_P(Makers, KeyFilePassphraseRules) {
    NoLeakScope no_leak;
    std::unique_ptr<Maker> m = new_maker();
    // None of these files exists. The setter only stores the two texts, and the key is read when
    // the maker runs.
    ASSERT_EQ(m->set_key("a.pem", "secret"), 0);
    EXPECT_STREQ(m->field(Field::kPassphrase), "secret");
    // A refused path changes nothing.
    EXPECT_EQ(m->set_key("", nullptr), -1);
    EXPECT_STREQ(m->field(Field::kKeyFile), "a.pem");
    EXPECT_STREQ(m->field(Field::kPassphrase), "secret");
    // A new path without a passphrase must drop the old one; otherwise "secret" would be kept and
    // tried on b.pem.
    ASSERT_EQ(m->set_key("b.pem", nullptr), 0);
    EXPECT_EQ(m->field(Field::kPassphrase), nullptr);
    // An empty passphrase is stored as an empty text and stays distinct from none, whereas an
    // empty path is refused.
    ASSERT_EQ(m->set_key("c.pem", ""), 0);
    EXPECT_STREQ(m->field(Field::kPassphrase), "");
    ASSERT_EQ(m->set_key("d.pem", "secret"), 0);

    // The path's copy fails: the passphrase stays.
    slab_fail_nth(1);
    // replace_key_file() copies the path first and returns when that fails, before it touches the
    // passphrase. By then "d.pem" has been released, so the path is null while "secret" remains.
    EXPECT_EQ(m->set_key("e.pem", "other"), -2);
    slab_fail_nth(0);
    EXPECT_EQ(m->field(Field::kKeyFile), nullptr);
    EXPECT_STREQ(m->field(Field::kPassphrase), "secret");

    // The passphrase's copy fails: the new path stays, the passphrase is gone.
    slab_fail_nth(2);
    // Allocation 1 is the path and succeeds, allocation 2 is the passphrase and fails. The old
    // passphrase was wiped before the copy, so "secret" cannot end up paired with f.pem.
    EXPECT_EQ(m->set_key("f.pem", "other"), -3);
    slab_fail_nth(0);
    EXPECT_STREQ(m->field(Field::kKeyFile), "f.pem");
    EXPECT_EQ(m->field(Field::kPassphrase), nullptr);
}

TEST_P(Makers, FreeClearsThePointerAndIgnoresNull) {
    NoLeakScope no_leak;
    ny_mkcert_context_free(nullptr);
    ny_mkcsr_context_free(nullptr);
    std::unique_ptr<Maker> m = new_maker();
    // Fills all five texts, so that one forgotten by the release function shows up as a leak.
    ASSERT_EQ(m->set_output("out"), 0);
    ASSERT_EQ(m->set_commonname("cn"), 0);
    ASSERT_EQ(m->set_names("DNS:x"), 0);
    ASSERT_EQ(m->set_key("k.pem", "pw"), 0);
    EXPECT_TRUE(m->release());

    slab_fail_nth(1);
    // The failure is armed before the maker exists, so it hits the context's allocation. The maker
    // is destroyed at the end of this statement with a null context, which the release function
    // must accept.
    EXPECT_FALSE(GetParam().make()->made());
    slab_fail_nth(0);
}

INSTANTIATE_TEST_SUITE_P(Both, Makers, ::testing::ValuesIn(kMakers),
                         [](const ::testing::TestParamInfo<MakerKind> &p) {
                             // The name becomes the last part of the test's name, as in
                             // Both/Makers.ResultCodes/RequestPem. GoogleTest requires it to be
                             // unique and free of spaces and punctuation, which a new row of
                             // kMakers has to respect.
                             return std::string(p.param.name);
                         });

}  // namespace
