// The password-based entry points: round trips, the written document, the
// result codes and log lines, memory failures and the wiping of plaintext.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <regex>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "alloc_checks.h"
#include "backend_holders.h"
#include "crypt_jwe.h"
#include "jwe_buffer.h"
#include "nyrelcrypto.h"
#include "result_codes.h"

using namespace nytest;

namespace {

constexpr char kTag[] = "test";
constexpr int kCbc = NY_JWE_A128CBC_HS256;
constexpr int kGcm = NY_JWE_A256GCM;
// A selector that names no encryption: one past the last row of the table.
constexpr int kUnknownSelector = std::end(kJweEncryptions)[-1].selector + 1;

// Independent base64url decoder (the backend's, after restoring the
// standard alphabet and padding).
Bytes unb64(std::string s) {
    // Only the two characters that differ between the alphabets are mapped back. The loop below
    // then pads to a multiple of four, as the backend's decoder needs: "YWI" becomes "YWI=".
    for (char &c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4 != 0) s += '=';
    // Four characters give at most three bytes. The one byte more keeps the buffer non-empty when
    // the text is empty.
    Bytes out(s.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(s.data()),
                            static_cast<int>(s.size()));
    EXPECT_GE(n, 0) << s;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so the padding has to be taken off its
    // result: "YWI=" returns 3, pad is 1, and the two bytes "ab" stay.
    size_t pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2
                 : !s.empty() && s.back() == '='         ? 1
                                                         : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}
std::string unb64_text(const std::string &s) {
    Bytes b = unb64(s);
    return std::string(b.begin(), b.end());
}

// A document as a peer writes it, made with the backend's ciphers and HMAC
// and the test's own base64url, not with the library's writer: so that it
// can carry what the library never writes (NUL bytes in the plaintext or
// the aad). The IV is fixed, the content key is SHA-256 of the password.
std::string peer_document(int selector, const std::string &password, const std::string &plaintext,
                          const std::string *aad = nullptr) {
    // The 32 digest bytes serve both encryptions: A256GCM takes them whole as its key,
    // A128CBC-HS256 splits them into a MAC half and a cipher half.
    unsigned char key[32];
    unsigned int key_len = 0;
    EXPECT_EQ(EVP_Digest(password.data(), password.size(), key, &key_len, EVP_sha256(), nullptr),
              1);
    bool cbc = selector == kCbc;
    std::string protected_b64 =
        b64url(cbc ? R"({"enc":"A128CBC-HS256","alg":"dir"})" : R"({"enc":"A256GCM","alg":"dir"})");
    // The tag covers the encoded header and, if there is an aad, a dot and the encoded aad, not
    // the raw bytes. A null aad and an empty one differ: the empty one still adds the dot here and
    // an empty "aad" member to the document.
    std::string auth_data = protected_b64 + (aad != nullptr ? "." + b64url(*aad) : "");
    std::string iv(cbc ? 16 : 12, '\x5a');
    // CBC padding adds 1 to 16 bytes, so 16 spare bytes are enough. The string is cut to the real
    // length after the final call, and the spare bytes also give an empty plaintext a valid output
    // address.
    std::string ct(plaintext.size() + 16, '\0'), tag(16, '\0');

    ny::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    auto *out = reinterpret_cast<unsigned char *>(&ct[0]);
    const auto *in = reinterpret_cast<const unsigned char *>(plaintext.data());
    const auto *ivp = reinterpret_cast<const unsigned char *>(iv.data());
    int n = 0, m = 0, ignored = 0;
    if (cbc) {
        // The second half of the key encrypts and the first half authenticates, as A128CBC-HS256
        // lays them down. Swapping the halves would give a document whose tag does not verify.
        EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key + 16, ivp), 1);
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out, &n, in, static_cast<int>(plaintext.size())), 1);
        EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out + n, &m), 1);
        // This must come before the MAC is computed, which may cover the real ciphertext only. A
        // 7-byte plaintext has a 23-byte buffer but 16 bytes of ciphertext.
        ct.resize(static_cast<size_t>(n + m));
        // The MAC input ends with the length of the authenticated data in bits, as a 64-bit
        // big-endian number. The loop fills it from the last byte back: 47 characters are 376
        // bits, 0x178, so the last two bytes are 01 78 and the rest stay zero.
        uint64_t bits = auth_data.size() * 8;
        std::string al(8, '\0');
        for (int i = 7; i >= 0; --i, bits >>= 8)
            al[static_cast<size_t>(i)] = static_cast<char>(bits & 0xFF);
        std::string mac_input = auth_data + iv + ct + al;
        unsigned char mac[32];
        unsigned int mac_len = 0;
        HMAC(EVP_sha256(), key, 16, reinterpret_cast<const unsigned char *>(mac_input.data()),
             mac_input.size(), mac, &mac_len);
        // HMAC-SHA-256 gives 32 bytes, and the tag of A128CBC-HS256 is the first 16 of them.
        tag.assign(reinterpret_cast<char *>(mac), 16);
    } else {
        EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, ivp), 1);
        // A null output pointer makes the backend take the input as authenticated data only. It
        // must come before the plaintext, and its count goes to a variable of its own so that n
        // holds ciphertext bytes alone.
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &ignored,
                                    reinterpret_cast<const unsigned char *>(auth_data.data()),
                                    static_cast<int>(auth_data.size())),
                  1);
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out, &n, in, static_cast<int>(plaintext.size())), 1);
        EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out + n, &m), 1);
        ct.resize(static_cast<size_t>(n + m));
        // The tag exists only once the final call has succeeded, so it cannot be fetched any
        // earlier.
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, &tag[0]), 1);
    }
    // The members stand in the order that the library's writer uses, with "aad" between "iv" and
    // "ciphertext" and left out when there is none.
    return "{\"protected\":\"" + protected_b64 + "\",\"iv\":\"" + b64url(iv) + "\"," +
           (aad != nullptr ? "\"aad\":\"" + b64url(*aad) + "\"," : "") + "\"ciphertext\":\"" +
           b64url(ct) + "\",\"tag\":\"" + b64url(tag) + "\"}";
}

// The plaintext goes in as a C string, so a NUL byte in it would cut it short; peer_document is
// the way to make such documents. A failure is recorded without stopping the test, and the caller
// then gets an empty string.
std::string encrypt_ok(int selector, const char *password, const char *aad,
                       const std::string &plaintext) {
    char *doc = nullptr;
    EXPECT_EQ(ny_jwe_encrypt(selector, password, aad, plaintext.c_str(), &doc), 0);
    std::string out = doc != nullptr ? doc : "";
    slab_cbcontext_free(doc, kTag, __LINE__);
    return out;
}

// What decrypt() returned, copied into strings. has_aad keeps apart a document without aad and one
// with an empty aad, which both leave the aad string empty.
struct Opened {
    int rc;
    bool has_aad;
    std::string aad, plaintext;
};

// Checks on each call that a refusal leaves both out pointers null and that a success sets the
// plaintext. A null aad is no error on success, as the document may have none. The texts are
// copied into the result before the library's buffers are released.
Opened decrypt(int selector, const char *password, const std::string &doc) {
    char *aad = nullptr, *plain = nullptr;
    int rc = ny_jwe_decrypt(selector, password, doc.c_str(), &aad, &plain);
    Opened out{rc, aad != nullptr, aad != nullptr ? aad : "", plain != nullptr ? plain : ""};
    if (rc != 0) {
        EXPECT_EQ(aad, nullptr);
        EXPECT_EQ(plain, nullptr);
    } else {
        EXPECT_NE(plain, nullptr);
    }
    slab_cbcontext_free(aad, kTag, __LINE__);
    slab_cbcontext_free(plain, kTag, __LINE__);
    return out;
}

TEST(JweEntryPoints, RoundTripEveryEncryptionWithAndWithoutAad) {
    NoLeakScope no_leak;
    for (const JweEncryption &e : kJweEncryptions)
        for (const char *aad : {static_cast<const char *>(nullptr), "", "sender=unit 7"})
            for (size_t len : {0, 1, 15, 16, 17, 1024}) {
                std::string plain;
                // Repeats the alphabet, so the text holds no NUL byte. The lengths lie on both
                // sides of the 16-byte block: in CBC 15 bytes pad to 16, while 16 bytes need a
                // whole block more and give 32.
                for (size_t i = 0; i < len; ++i) plain += static_cast<char>('a' + i % 26);
                std::string doc = encrypt_ok(e.selector, "correct horse", aad, plain);
                Opened o = decrypt(e.selector, "correct horse", doc);
                SCOPED_TRACE(doc);
                ASSERT_EQ(o.rc, 0);
                EXPECT_EQ(o.plaintext, plain);
                // An empty aad has to come back as an empty text and not as null, so presence is
                // compared apart from the content.
                EXPECT_EQ(o.has_aad, aad != nullptr);
                if (aad != nullptr) {
                    EXPECT_EQ(o.aad, aad);
                }
            }
}

// The ciphertext is encrypted and written into the document 3072 bytes at a
// time, with the last one or two bytes of a piece carried to the next: at
// lengths on either side of the pieces the document's ciphertext opens with
// the backend's own cipher and decoder.
TEST(JweEntryPoints, WritesTheCiphertextAcrossPieces) {
    NoLeakScope no_leak;
    unsigned char key[32];
    unsigned int key_len = 0;
    ASSERT_EQ(EVP_Digest("pw", 2, key, &key_len, EVP_sha256(), nullptr), 1);
    // CBC padding moves the ciphertext across the piece size: 3071 bytes of plaintext give 3072,
    // 3072 give 3088 and 6149 give 6160. GCM keeps the length, so there 3071, 3072 and 3073
    // themselves lie around the edge.
    for (int selector : {kCbc, kGcm})
        for (size_t n : {0u, 1u, 15u, 16u, 17u, 3071u, 3072u, 3073u, 3088u, 6149u, 9216u}) {
            SCOPED_TRACE(std::to_string(selector) + ": " + std::to_string(n) + " bytes");
            std::string plain(n, 'x');
            // The characters run from '!' to 'z', so there is no NUL. The period of 90 does not
            // divide 3072, which leaves 12, so a piece that is repeated, dropped or shifted
            // changes the text.
            for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('!' + i % 90);
            const std::string doc = encrypt_ok(selector, "pw", nullptr, plain);
            std::smatch m;
            // The pattern wants "ciphertext" right after "iv", which holds only because these
            // documents are made without an aad.
            ASSERT_TRUE(std::regex_search(
                doc, m, std::regex("\"iv\":\"([^\"]*)\",\"ciphertext\":\"([^\"]*)\"")));
            Bytes iv = unb64(m[1].str()), ct = unb64(m[2].str());
            ny::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
            Bytes out(ct.size() + 16);
            int a = 0, b = 0;
            if (selector == kCbc) {
                ASSERT_EQ(
                    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key + 16, iv.data()),
                    1);
                ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), out.data(), &a, ct.data(),
                                            static_cast<int>(ct.size())),
                          1);
                // The final call checks the padding and takes it off, so a lost or damaged last
                // block shows up here.
                ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), out.data() + a, &b), 1);
            } else {
                // The tag is not checked here: only the bytes.
                ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv.data()),
                          1);
                ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), out.data(), &a, ct.data(),
                                            static_cast<int>(ct.size())),
                          1);
            }
            // In GCM b stays 0, as the update already gives all the bytes; in CBC it counts what
            // the final call adds.
            EXPECT_EQ(std::string(out.begin(), out.begin() + a + b), plain);
            // The library's own decryption also verifies the tag, which the steps above leave out.
            Opened o = decrypt(selector, "pw", doc);
            EXPECT_EQ(o.rc, 0);
            EXPECT_EQ(o.plaintext, plain);
        }
}

TEST(JweEntryPoints, WritesTheFlattenedSerialization) {
    // The group has no '=' in it, so a padded value fails the match. The patterns are anchored at
    // both ends and allow neither white space nor another order of members.
    const std::string b = "([A-Za-z0-9_-]*)";
    const std::regex without("^\\{\"protected\":\"" + b + "\",\"iv\":\"" + b +
                             "\",\"ciphertext\":\"" + b + "\",\"tag\":\"" + b + "\"\\}$");
    const std::regex with("^\\{\"protected\":\"" + b + "\",\"iv\":\"" + b + "\",\"aad\":\"" + b +
                          "\",\"ciphertext\":\"" + b + "\",\"tag\":\"" + b + "\"\\}$");
    const std::string plain = "twenty-one characters";
    // The 21 bytes of plaintext are padded to two blocks, 32 bytes, in CBC and stay 21 in GCM.
    struct Case {
        int selector;
        const char *enc;
        size_t iv_len, ct_len;
    } cases[] = {{kCbc, "A128CBC-HS256", 16, 32}, {kGcm, "A256GCM", 12, 21}};
    for (const Case &c : cases) {
        std::smatch m;
        std::string doc = encrypt_ok(c.selector, "pw", nullptr, plain);
        ASSERT_TRUE(std::regex_match(doc, m, without)) << doc;
        EXPECT_EQ(unb64_text(m[1]), std::string("{\"enc\":\"") + c.enc + "\",\"alg\":\"dir\"}");
        EXPECT_EQ(unb64(m[2]).size(), c.iv_len);
        EXPECT_EQ(unb64(m[3]).size(), c.ct_len);
        EXPECT_EQ(unb64(m[4]).size(), 16u);

        // The quotes need no JSON escaping because the aad is written as base64url. With the aad
        // member present, the ciphertext and the tag move on to groups 4 and 5.
        doc = encrypt_ok(c.selector, "pw", "the aad, with \"quotes\"", plain);
        ASSERT_TRUE(std::regex_match(doc, m, with)) << doc;
        EXPECT_EQ(unb64_text(m[1]), std::string("{\"enc\":\"") + c.enc + "\",\"alg\":\"dir\"}");
        EXPECT_EQ(unb64(m[2]).size(), c.iv_len);
        EXPECT_EQ(unb64_text(m[3]), "the aad, with \"quotes\"");
        EXPECT_EQ(unb64(m[4]).size(), c.ct_len);
        EXPECT_EQ(unb64(m[5]).size(), 16u);

        // A fresh IV every time.
        EXPECT_NE(encrypt_ok(c.selector, "pw", nullptr, plain),
                  encrypt_ok(c.selector, "pw", nullptr, plain));
    }
}

TEST(JweEntryPoints, EncryptRefusals) {
    NoLeakScope no_leak;
    LogCapture log;
    char *doc = nullptr;
    // An out pointer that already holds something is refused and left as it was. The literal can
    // stand in for an earlier result only because the call neither writes to it nor releases it.
    char *used = const_cast<char *>("earlier");
    EXPECT_EQ(ny_jwe_encrypt(kCbc, nullptr, nullptr, "p", &doc), NY_JWE_ENCRYPT_NO_PASSWORD);
    EXPECT_EQ(ny_jwe_encrypt(kCbc, "pw", nullptr, nullptr, &doc), NY_JWE_ENCRYPT_NO_PLAINTEXT);
    EXPECT_EQ(ny_jwe_encrypt(kCbc, "pw", nullptr, "p", nullptr), NY_JWE_ENCRYPT_NO_DOCUMENT);
    EXPECT_EQ(ny_jwe_encrypt(kCbc, "pw", nullptr, "p", &used), NY_JWE_ENCRYPT_NO_DOCUMENT);
    EXPECT_STREQ(used, "earlier");
    // An empty password is not treated as a missing one: it gets the key code, while null gets the
    // code for no password.
    EXPECT_EQ(ny_jwe_encrypt(kGcm, "", nullptr, "p", &doc), NY_JWE_ENCRYPT_KEY);
    EXPECT_EQ(ny_jwe_encrypt(kUnknownSelector, "pw", "aad", "p", &doc), NY_JWE_ENCRYPT_SELECTOR);
    EXPECT_EQ(ny_jwe_encrypt(-1, "pw", nullptr, "p", &doc), NY_JWE_ENCRYPT_SELECTOR);
    EXPECT_EQ(doc, nullptr);
    EXPECT_TRUE(log.lines().empty());
}

TEST(JweEntryPoints, DecryptRefusesMissingArgumentsAndUsedOutPointers) {
    // The document is made before the leak check and the log capture begin, so they cover the
    // refusals alone.
    const std::string cbc = encrypt_ok(kCbc, "pw", "aad", "secret");
    NoLeakScope no_leak;
    LogCapture log;
    char *aad = nullptr, *plain = nullptr;
    char *used = const_cast<char *>("earlier");
    EXPECT_EQ(ny_jwe_decrypt(kCbc, nullptr, cbc.c_str(), &aad, &plain), NY_JWE_DECRYPT_ARGUMENT);
    EXPECT_EQ(ny_jwe_decrypt(kCbc, "pw", nullptr, &aad, &plain), NY_JWE_DECRYPT_ARGUMENT);
    // The place for the aad is required even from a caller who does not want the aad.
    EXPECT_EQ(ny_jwe_decrypt(kCbc, "pw", cbc.c_str(), nullptr, &plain), NY_JWE_DECRYPT_ARGUMENT);
    EXPECT_EQ(ny_jwe_decrypt(kCbc, "pw", cbc.c_str(), &aad, nullptr), NY_JWE_DECRYPT_ARGUMENT);
    EXPECT_EQ(ny_jwe_decrypt(kCbc, "pw", cbc.c_str(), &used, &plain), NY_JWE_DECRYPT_ARGUMENT);
    EXPECT_EQ(ny_jwe_decrypt(kCbc, "pw", cbc.c_str(), &aad, &used), NY_JWE_DECRYPT_ARGUMENT);
    EXPECT_STREQ(used, "earlier");
    EXPECT_TRUE(log.lines().empty());
}

// The documents of the refusal cases, made once.
const std::string &cbc_document() {
    static const std::string doc = encrypt_ok(kCbc, "pw", "aad", "secret");
    return doc;
}
const std::string &gcm_document() {
    static const std::string doc = encrypt_ok(kGcm, "pw", nullptr, "secret");
    return doc;
}

// A document that ny_jwe_decrypt refuses, the code and the one log line
// (none for nullptr) that the refusal gives.
struct DecryptRefusal {
    const char *name;
    int selector;
    const char *password;
    // A function and not a text, because the table is initialised before any test runs. The
    // document is then made inside the test that uses it, and the lambdas convert to this pointer
    // since they capture nothing.
    std::string (*document)();
    int code;
    const char *log;
};

// The rows also fix the order of the checks: "{}" with an unknown selector gives the document
// code, so the document is parsed before the selector is judged. An unknown selector shows only
// with a document that parses.
const DecryptRefusal kDecryptRefusals[] = {
    {"MalformedDocument", kCbc, "pw", [] { return std::string("{\"iv\":"); },
     NY_JWE_DECRYPT_DOCUMENT, "ny_jwe_decrypt(): json_to_jwe() failed with error code -2"},
    {"MemberNotBase64url", kGcm, "pw",
     [] { return std::regex_replace(gcm_document(), std::regex("\"iv\":\""), "\"iv\":\"*"); },
     NY_JWE_DECRYPT_DOCUMENT, "ny_jwe_decrypt(): json_to_jwe() failed with error code -3"},
    {"MalformedDocumentWithUnknownSelector", kUnknownSelector, "pw",
     [] { return std::string("{}"); }, NY_JWE_DECRYPT_DOCUMENT,
     "ny_jwe_decrypt(): json_to_jwe() failed with error code -2"},
    {"EmptyPassword", kCbc, "", [] { return cbc_document(); }, NY_JWE_DECRYPT_KEY, nullptr},
    {"WrongPasswordA128CbcHs256", kCbc, "pW", [] { return cbc_document(); },
     NY_JWE_DECRYPT_A128CBC_HS256,
     "ny_jwe_decrypt(): decrypt_aes128cbc_sha256_jwe() failed with error code -5"},
    {"WrongPasswordA256Gcm", kGcm, "pW", [] { return gcm_document(); }, NY_JWE_DECRYPT_A256GCM,
     "ny_jwe_decrypt(): decrypt_aes256gcm_jwe() failed with error code -11"},
    {"A128CbcHs256DocumentOpenedAsA256Gcm", kGcm, "pw", [] { return cbc_document(); },
     NY_JWE_DECRYPT_A256GCM,
     "ny_jwe_decrypt(): decrypt_aes256gcm_jwe() failed with error code -11"},
    // Its 12-byte IV is refused before anything is computed.
    {"A256GcmDocumentOpenedAsA128CbcHs256", kCbc, "pw", [] { return gcm_document(); },
     NY_JWE_DECRYPT_A128CBC_HS256,
     "ny_jwe_decrypt(): decrypt_aes128cbc_sha256_jwe() failed with error code -16"},
    {"PeersPlaintextWithANulByteA128CbcHs256", kCbc, "pw",
     [] { return peer_document(kCbc, "pw", std::string("abc\0def", 7)); },
     NY_JWE_DECRYPT_A128CBC_HS256,
     "ny_jwe_decrypt(): decrypt_aes128cbc_sha256_jwe() failed with error code -17"},
    {"PeersPlaintextWithANulByteA256Gcm", kGcm, "pw",
     [] { return peer_document(kGcm, "pw", std::string("abc\0def", 7)); }, NY_JWE_DECRYPT_A256GCM,
     "ny_jwe_decrypt(): decrypt_aes256gcm_jwe() failed with error code -12"},
    {"PeersPlaintextThatIsOneNulByte", kGcm, "pw",
     [] { return peer_document(kGcm, "pw", std::string(1, '\0')); }, NY_JWE_DECRYPT_A256GCM,
     "ny_jwe_decrypt(): decrypt_aes256gcm_jwe() failed with error code -12"},
    {"PeersAadWithANulByte", kCbc, "pw",
     [] {
         // The explicit length keeps the NUL byte; built from the literal alone, the string would
         // end after "a".
         const std::string nul_aad("a\0b", 3);
         return peer_document(kCbc, "pw", "secret", &nul_aad);
     },
     NY_JWE_DECRYPT_DOCUMENT, "ny_jwe_decrypt(): json_to_jwe() failed with error code -3"},
    {"UnterminatedStringAfterTheDocument", kGcm, "pw", [] { return gcm_document() + " \"x"; },
     NY_JWE_DECRYPT_DOCUMENT, "ny_jwe_decrypt(): json_to_jwe() failed with error code -2"},
    {"UnknownSelector", kUnknownSelector, "pw", [] { return gcm_document(); },
     NY_JWE_DECRYPT_SELECTOR, nullptr},
    {"NegativeSelector", -1, "pw", [] { return cbc_document(); }, NY_JWE_DECRYPT_SELECTOR, nullptr},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const DecryptRefusal &c, std::ostream *os) { *os << c.name; }

class JweDecryptRefusal : public ::testing::TestWithParam<DecryptRefusal> {};

TEST_P(JweDecryptRefusal, GivesItsCodeAndLogLine) {
    const DecryptRefusal &c = GetParam();
    // Made before the two scopes below, so that the shared document, which is built on first use
    // and kept, does not count as a leak.
    const std::string doc = c.document();
    NoLeakScope no_leak;
    LogCapture log;
    EXPECT_EQ(decrypt(c.selector, c.password, doc).rc, c.code);
    if (c.log == nullptr) {
        EXPECT_TRUE(log.lines().empty());
        return;
    }
    // An assertion that ends the test, since the lines below read the first entry.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].file, "crypt_jwe");
    EXPECT_EQ(log.lines()[0].func, "ny_jwe_decrypt");
    EXPECT_EQ(log.lines()[0].message, c.log);
}

INSTANTIATE_TEST_SUITE_P(JweEntryPoints, JweDecryptRefusal, ::testing::ValuesIn(kDecryptRefusals),
                         [](const ::testing::TestParamInfo<DecryptRefusal> &p) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names and needs them to be unique, which binds the name of each new
                             // row in the table.
                             return std::string(p.param.name);
                         });

// A header that names the other algorithm: only the selector counts.
TEST(JweEntryPoints, DecryptFollowsTheSelectorNotTheHeader) {
    std::string header_b64;
    {
        const char header[] = R"({"enc":"A256GCM","alg":"dir"})";
        size_t len = 0;
        char *b = cbase64_encode_alloc(1, &len, header, sizeof header - 1, 0, 0);
        header_b64 = b;
        slab_cbcontext_free(b, kTag, __LINE__);
    }
    std::string mislabelled;
    {
        unsigned char key[32], iv[16] = {1, 2, 3};
        ASSERT_EQ(ny_hash_sha256("pw", 2, key), 0);
        unsigned char *ct = nullptr, tag[16];
        size_t ct_len = 0;
        // The false header is passed in as the authenticated data, so the tag is valid for it.
        // Editing the header of a finished document would only show a tag failure.
        ASSERT_EQ(ny_test::encrypt_into_buffer(encrypt_aes128cbc_sha256_jwe, key, iv,
                                               header_b64.c_str(), "secret", &ct, &ct_len, tag),
                  0);
        auto enc = [](const void *p, size_t n) {
            size_t len = 0;
            char *b = cbase64_encode_alloc(1, &len, p, n, 0, 0);
            std::string s = b;
            slab_cbcontext_free(b, kTag, __LINE__);
            return s;
        };
        mislabelled = "{\"protected\":\"" + header_b64 + "\",\"iv\":\"" + enc(iv, 16) +
                      "\",\"ciphertext\":\"" + enc(ct, ct_len) + "\",\"tag\":\"" + enc(tag, 16) +
                      "\"}";
        slab_cbcontext_free(ct, kTag, __LINE__);
    }

    Opened o = decrypt(kCbc, "pw", mislabelled);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.plaintext, "secret");
    // The selector that agrees with the header fails, because the bytes were made with the other
    // encryption.
    EXPECT_EQ(decrypt(kGcm, "pw", mislabelled).rc, NY_JWE_DECRYPT_A256GCM);
}

// The peer's documents open when they hold texts.
TEST(JweEntryPoints, DecryptOpensPeersDocuments) {
    const std::string aad = "peer aad";
    for (int selector : {kCbc, kGcm}) {
        Opened o = decrypt(selector, "pw", peer_document(selector, "pw", "peer text", &aad));
        EXPECT_EQ(o.rc, 0) << selector;
        EXPECT_EQ(o.plaintext, "peer text");
        EXPECT_EQ(o.aad, aad);
        // An empty plaintext is a success; decrypt() checks that it comes back as a non-null text.
        EXPECT_EQ(decrypt(selector, "pw", peer_document(selector, "pw", "")).rc, 0) << selector;
    }
}

TEST(JweEntryPoints, EveryAllocationFailureIsReportedWithoutLeaks) {
    LogCapture quiet;
    for (const JweEncryption &e : kJweEncryptions)
        for (const char *aad : {static_cast<const char *>(nullptr), "aad text"}) {
            SCOPED_TRACE(std::string(e.enc) + (aad != nullptr ? " with aad" : ""));
            const int selector = e.selector;
            sweep_allocators({"ny_jwe_encrypt",
                              [&] {
                                  char *doc = nullptr;
                                  int rc = ny_jwe_encrypt(selector, "pw", aad, "plaintext", &doc);
                                  // A document must be there exactly when the result is 0, and
                                  // failure codes are negative. Anything else becomes
                                  // kWrongOutput, which is not among the codes listed for this
                                  // sweep.
                                  if ((rc == 0) != (doc != nullptr) || rc > 0) rc = kWrongOutput;
                                  slab_cbcontext_free(doc, kTag, __LINE__);
                                  return rc;
                              },
                              {NY_JWE_ENCRYPT_HEADER, NY_JWE_ENCRYPT_AAD, NY_JWE_ENCRYPT_JOIN,
                               NY_JWE_ENCRYPT_CIPHER, NY_JWE_ENCRYPT_IV, NY_JWE_ENCRYPT_CIPHERTEXT,
                               NY_JWE_ENCRYPT_TAG, NY_JWE_ENCRYPT_FORMAT}});
            // Encrypted once outside the sweep, so that the failures strike the decryption alone.
            const std::string text = encrypt_ok(selector, "pw", aad, "plaintext");
            sweep_allocators(
                {"ny_jwe_decrypt",
                 [&] {
                     char *out_aad = nullptr, *plain = nullptr;
                     int rc = ny_jwe_decrypt(selector, "pw", text.c_str(), &out_aad, &plain);
                     // A success must give the right plaintext and an aad only if one was put in;
                     // a failure must leave both pointers null, also when the first text had
                     // already been made.
                     bool right = rc == 0
                                      ? plain != nullptr && std::strcmp(plain, "plaintext") == 0 &&
                                            (out_aad != nullptr) == (aad != nullptr)
                                      : plain == nullptr && out_aad == nullptr;
                     slab_cbcontext_free(out_aad, kTag, __LINE__);
                     slab_cbcontext_free(plain, kTag, __LINE__);
                     return right ? rc : kWrongOutput;
                 },
                 {NY_JWE_DECRYPT_DOCUMENT, e.decrypt_failure, NY_JWE_DECRYPT_MEMORY}});
        }
}

TEST(JweEntryPoints, RefusesEveryTruncatedOrAlteredDocument) {
    LogCapture quiet;
    for (const JweEncryption &e : kJweEncryptions) {
        const int selector = e.selector;
        const std::string doc = encrypt_ok(selector, "pw", "aad", "some plaintext");
        NoLeakScope no_leak;
        // Stops one short of the full length, since the whole document opens.
        for (size_t len = 0; len < doc.size(); ++len)
            EXPECT_NE(decrypt(selector, "pw", doc.substr(0, len)).rc, 0) << len;
        // 'A', 'w' and '-' keep a value within base64url, the others mostly upset the JSON. The
        // last character of a 16-byte value carries four unused bits: 'w' and '-' there differ
        // only in those bits, so a lenient decoder would give the same tag and accept the change.
        // The test needs such a spelling refused.
        for (size_t i = 0; i < doc.size(); ++i)
            for (char c : {'A', 'w', '-', '"', '}', ' ', '\\'}) {
                if (doc[i] == c) continue;
                std::string altered = doc;
                altered[i] = c;
                EXPECT_NE(decrypt(selector, "pw", altered).rc, 0) << altered;
            }
    }
}

// Every path, also those that fail after the decryption, releases the
// plaintext wiped; the caller's copies are wiped here before release.
TEST(JweEntryPoints, ReleasedPlaintextIsWiped) {
    const std::string plain = "PLAINTEXT-MARKER-0123456789";
    // Without the wipe, the test's own release would leave the marker in freed memory and look
    // like a fault of the library. The texts hold no NUL byte, so strlen covers them whole.
    auto release_wiped = [](char *text) {
        if (text != nullptr) OPENSSL_cleanse(text, std::strlen(text));
        slab_cbcontext_free(text, kTag, __LINE__);
    };
    for (const JweEncryption &e : kJweEncryptions) {
        SCOPED_TRACE(e.enc);
        const int selector = e.selector;
        std::string doc = encrypt_ok(selector, "pw", "aad", plain);
        LogCapture quiet;
        // The last argument is the first 12 bytes of the marker, "PLAINTEXT-MA", and not the whole
        // text, so a remnant that holds only the beginning also counts.
        sweep_allocators({"ny_jwe_decrypt",
                          [&] {
                              char *aad = nullptr, *out = nullptr;
                              int rc = ny_jwe_decrypt(selector, "pw", doc.c_str(), &aad, &out);
                              if (rc == 0 && (out == nullptr || out != plain)) rc = kWrongOutput;
                              release_wiped(aad);
                              release_wiped(out);
                              return rc;
                          },
                          {NY_JWE_DECRYPT_DOCUMENT, e.decrypt_failure, NY_JWE_DECRYPT_MEMORY},
                          {to_bytes(plain.substr(0, 12))}});
    }
}

}  // namespace
