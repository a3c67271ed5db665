// Every allocation of the JWE calls fails once, in each allocator; the
// password, the content key and the plaintext never stay in released memory.
#include <cstring>
#include <regex>
#include <string>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "alloc_checks.h"
#include "crypt_jwe.h"
#include "nyrelcrypto.h"

using namespace nytest;

namespace {

// Runs JWE encryption, decryption and parsing under sweep_allocators(), each through a lambda that
// makes one call and turns its outcome into a code: the library's own, or kWrongOutput when the
// code and the outputs disagree. The sweep also gets the codes a failure may return and, for the
// two calls that take the password, the secrets to look for. An encryption is proved by decrypting
// its document again, while a decryption starts from a document made before its sweep. The lambdas
// run repeatedly, so they release what they were handed on success and on failure alike.
constexpr char kFileTag[] = "sweep_jwe";

const std::string kPassword = "jwe sweep password 0123";
const std::string kPlaintext = "the plaintext of the sweep, secret enough";
const std::string kAad = "authenticated, not secret";

// The key is the 32-byte SHA-256 digest of the password, computed here directly so that the sweep
// can look for it too. If the library derives its key differently one day, this must follow, or
// the sweep looks for bytes that never occur.
Bytes content_key() {
    Bytes key(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char *>(kPassword.data()), kPassword.size(), key.data());
    return key;
}

std::vector<Bytes> secrets() { return {to_bytes(kPassword), to_bytes(kPlaintext), content_key()}; }

// Releases a text handed out by the library; |wipe| for plaintext.
void release(char *text, bool wipe) {
    // The plaintext is itself one of the secrets looked for, so it is overwritten while the block
    // is still owned; afterwards the test's own release would count as a leak.
    if (text != nullptr && wipe) OPENSSL_cleanse(text, std::strlen(text));
    slab_cbcontext_free(text, kFileTag, __LINE__);
}

// Returns 0 only if the plaintext matches and the aad agrees with what was sealed, where a null
// |aad| demands a null result rather than an empty text. A failure that still hands out either
// text becomes kWrongOutput, which is not among the codes the sweeps list as expected.
int decrypt_checked(int selector, const char *document, const char *aad) {
    char *got_aad = nullptr, *got_plain = nullptr;
    int rc = ny_jwe_decrypt(selector, kPassword.c_str(), document, &got_aad, &got_plain);
    if (rc == 0) {
        bool right = got_plain != nullptr && kPlaintext == got_plain &&
                     (aad == nullptr ? got_aad == nullptr
                                     : got_aad != nullptr && std::string(aad) == got_aad);
        if (!right) rc = kWrongOutput;
    } else if (got_aad != nullptr || got_plain != nullptr) {
        rc = kWrongOutput;
    }
    release(got_plain, true);
    release(got_aad, false);
    return rc;
}

std::string make_document(int selector, const char *aad) {
    char *document = nullptr;
    // EXPECT_EQ lets the function go on after a failure, so a null document becomes an empty text
    // instead of a null dereference.
    EXPECT_EQ(ny_jwe_encrypt(selector, kPassword.c_str(), aad, kPlaintext.c_str(), &document), 0);
    std::string text = document != nullptr ? document : "";
    release(document, false);
    return text;
}

// Runs |sweep| for every content encryption, without and with aad.
template <typename Sweep>
void for_each_variant(Sweep sweep) {
    for (const JweEncryption &e : kJweEncryptions)
        for (const char *aad : {static_cast<const char *>(nullptr), kAad.c_str()}) {
            SCOPED_TRACE(std::string(e.enc) + (aad != nullptr ? " with aad" : ""));
            sweep(e.selector, aad, e.decrypt_failure);
        }
}

TEST(Sweep, JweEncrypt) {
    LogCapture log;
    for_each_variant([&log](int selector, const char *aad, int) {
        // Only a failed content encryption is logged, once, with the
        // selector and the routine's own code.
        const std::regex logged_line("ny_jwe_encrypt\\(\\): encryption \\(" +
                                     std::to_string(selector) +
                                     "\\) failed with error code -[0-9]+");
        bool logged = false;
        SweepRuns runs = sweep_allocators(
            {"ny_jwe_encrypt",
             [&] {
                 char *document = nullptr;
                 log.clear();
                 int rc = ny_jwe_encrypt(selector, kPassword.c_str(), aad, kPlaintext.c_str(),
                                         &document);
                 if (rc == NY_JWE_ENCRYPT_CIPHER) {
                     logged = true;
                     if (log.lines().size() != 1 ||
                         !std::regex_match(log.lines()[0].message, logged_line))
                         rc = kWrongOutput;
                 } else if (!log.lines().empty()) {
                     rc = kWrongOutput;
                 }
                 if (rc == 0) {
                     SweepPause pause;
                     if (document == nullptr || decrypt_checked(selector, document, aad) != 0)
                         rc = kWrongOutput;
                 }
                 if (rc != 0 && rc != kWrongOutput && document != nullptr) rc = kWrongOutput;
                 release(document, false);
                 return rc;
             },
             {NY_JWE_ENCRYPT_KEY, NY_JWE_ENCRYPT_HEADER, NY_JWE_ENCRYPT_AAD, NY_JWE_ENCRYPT_JOIN,
              NY_JWE_ENCRYPT_CIPHER, NY_JWE_ENCRYPT_IV, NY_JWE_ENCRYPT_CIPHERTEXT,
              NY_JWE_ENCRYPT_TAG, NY_JWE_ENCRYPT_FORMAT},
             secrets()});
        // The header's, the IV's, the document, the ciphertext's one text
        // and the tag's; with aad its text and the joined one too.
        EXPECT_GE(runs.support, aad != nullptr ? 7u : 5u);
        EXPECT_GT(runs.backend, 0u);
        EXPECT_TRUE(logged) << "no failed content encryption in the sweep";
    });
}

TEST(Sweep, JweDecrypt) {
    LogCapture quiet;
    for_each_variant([](int selector, const char *aad, int failed_decryption) {
        // Made before the sweep starts, so that only the decryption meets failing allocations.
        std::string document = make_document(selector, aad);
        SweepRuns runs =
            sweep_allocators({"ny_jwe_decrypt",
                              [&] { return decrypt_checked(selector, document.c_str(), aad); },
                              {NY_JWE_DECRYPT_DOCUMENT, NY_JWE_DECRYPT_KEY, failed_decryption,
                               NY_JWE_DECRYPT_MEMORY},
                              secrets()});
        EXPECT_GT(runs.support, 5u);
        EXPECT_GT(runs.backend, 0u);
    });
}

TEST(Sweep, JsonToJwe) {
    std::string document = make_document(NY_JWE_A256GCM, kAad.c_str());
    SweepRuns runs = sweep_allocators({"json_to_jwe",
                                       [&] {
                                           jwe_object *jwe = nullptr;
                                           int rc = json_to_jwe(document.c_str(), &jwe);
                                           // Success and a non-null object must go together: an
                                           // object beside an error code is as wrong as 0 without
                                           // an object.
                                           if ((rc == 0) != (jwe != nullptr)) rc = kWrongOutput;
                                           free_jwe_object(&jwe);
                                           return rc;
                                       },
                                       {NY_JSON_TO_JWE_DOCUMENT, NY_JSON_TO_JWE_MEMBER}});
    // The members record, the object, four decoded members, the additional
    // authenticated data string, the header record and its two texts: the
    // member texts stay in the document and the header is decoded on the
    // stack.
    EXPECT_EQ(runs.support, 10u);
}

}  // namespace
