// The JWE document parser: which documents it accepts, what it decodes them
// into, and that every path releases what it took.
#include <cstring>
#include <string>

#include <openssl/evp.h>

#include "json_jwe.h"
#include "alloc_checks.h"

using namespace nytest;

namespace {

// The constants of this file are initialised in the order they are written, and later ones are
// computed from earlier ones: P from this header, then the m... members from the texts. Moving one
// above its source would build it from a string that isn't initialised yet.
const std::string kHeader = R"({"alg":"dir","enc":"A256GCM"})";
const std::string P = b64url(kHeader);  // protected
const std::string kIv = "AAEC";         // 00 01 02
const std::string kCt = "AwQF";         // 03 04 05
const std::string kTag = "BgcI";        // 06 07 08
const std::string kAad = "aGVsbG8";     // "hello"

std::string member(const std::string &name, const std::string &value) {
    return "\"" + name + "\":\"" + value + "\"";
}
const std::string mP = member("protected", P), mIv = member("iv", kIv),
                  mCt = member("ciphertext", kCt), mTag = member("tag", kTag),
                  mAad = member("aad", kAad);
// Members are written in the order given and repeats are kept, which lets a case set order and
// duplicates freely. The comma depends on the text being longer than the opening brace, so an
// empty list gives {}.
std::string object(std::initializer_list<std::string> members) {
    std::string out = "{";
    for (const std::string &m : members) out += (out.size() > 1 ? "," : "") + m;
    return out + "}";
}
// The header is encoded before it enters the document, so raw control bytes, a NUL or malformed
// UTF-8 reach the header parser without upsetting the JSON around it or ending the C string early.
std::string with_header(const std::string &header_json) {
    return object({member("protected", b64url(header_json)), mIv, mCt, mTag});
}

// A code of 0 marks a document that must be accepted, and only then are the fields after it
// compared. The tag has no field, because accepted cases all decode to 06 07 08.
struct Case {
    const char *what;
    std::string doc;
    int code;
    // For accepted documents; the defaults are the fields above.
    bool has_aad = false;
    std::string iv_hex = "000102";
    std::string ct_hex = "030405";
    std::string alg = "dir";
    std::string enc = "A256GCM";
};

Case accepted(const char *what, std::string doc, bool has_aad) {
    Case c{what, std::move(doc), 0};
    c.has_aad = has_aad;
    return c;
}

std::vector<Case> parser_cases() {
    // Two refusals rest on single bits. "AwQFB" has five characters, and the fifth brings 6 bits,
    // too few for a byte. "aGVsbG9" has seven, or 42 bits for 40 bits of data; its last character
    // leaves 01 in the two spare bits, where the accepted "aGVsbG8" leaves 00.
    std::vector<Case> cases = {
        accepted("only the four required members", object({mP, mIv, mCt, mTag}), false),
        accepted("with aad", object({mP, mIv, mAad, mCt, mTag}), true),
        accepted("any order", object({mTag, mAad, mCt, mIv, mP}), true),
        accepted("whitespace between tokens",
                 " { " + mP + " ,\n" + mIv + " , " + mCt + "\t, " + mTag + " } ", false),
        accepted("an aad that is a number at the end is no aad",
                 object({mP, mIv, mCt, mTag, "\"aad\":5"}), false),
        accepted("an array around a string reads as the string",
                 object({mP, "\"iv\":[\"" + kIv + "\"]", mCt, mTag}), false),
        accepted("an array around the document", "[" + object({mP, mIv, mCt, mTag}) + "]", false),
        accepted("escapes in member values are resolved",
                 object({mP, member("iv", "AA\\u0045C"), mCt, member("tag", "Bgc\\u0049")}), false),
        {"empty text", "", NY_JSON_TO_JWE_DOCUMENT},
        {"only whitespace", "  ", NY_JSON_TO_JWE_DOCUMENT},
        {"empty object", "{}", NY_JSON_TO_JWE_DOCUMENT},
        {"a string, no object", "\"x\"", NY_JSON_TO_JWE_DOCUMENT},
        {"an empty array", "[]", NY_JSON_TO_JWE_DOCUMENT},
        {"protected missing", object({mIv, mCt, mTag}), NY_JSON_TO_JWE_DOCUMENT},
        {"iv missing", object({mP, mCt, mTag}), NY_JSON_TO_JWE_DOCUMENT},
        {"ciphertext missing", object({mP, mIv, mTag}), NY_JSON_TO_JWE_DOCUMENT},
        {"tag missing", object({mP, mIv, mCt}), NY_JSON_TO_JWE_DOCUMENT},
        {"unprotected member", object({mP, mIv, mCt, mTag, member("unprotected", "x")}),
         NY_JSON_TO_JWE_DOCUMENT},
        {"header member", object({mP, member("header", "x"), mIv, mCt, mTag}),
         NY_JSON_TO_JWE_DOCUMENT},
        {"encrypted_key member, even empty",
         object({mP, member("encrypted_key", ""), mIv, mCt, mTag}), NY_JSON_TO_JWE_DOCUMENT},
        {"a key that starts a name", object({mP, member("prot", P), mIv, mCt, mTag}),
         NY_JSON_TO_JWE_DOCUMENT},
        {"a key longer than a name", object({mP, member("ivx", kIv), mIv, mCt, mTag}),
         NY_JSON_TO_JWE_DOCUMENT},
        {"names are case-sensitive", object({member("Protected", P), mIv, mCt, mTag}),
         NY_JSON_TO_JWE_DOCUMENT},
        {"an empty key", object({mP, member("", "x"), mIv, mCt, mTag}), NY_JSON_TO_JWE_DOCUMENT},
        {"a member whose value is an object", object({mP, "\"iv\":{}", mCt, mTag}),
         NY_JSON_TO_JWE_DOCUMENT},
        {"iv is a number: later strings fill earlier slots", object({mP, "\"iv\":5", mCt, mTag}),
         -2},
        {"iv is a number, members in another order", object({mTag, "\"iv\":5", mCt, mP}),
         NY_JSON_TO_JWE_DOCUMENT},
        {"a string after the object", "[" + object({mP, mIv, mCt, mTag}) + ",\"x\"]",
         NY_JSON_TO_JWE_DOCUMENT},
        {"a second object in an array",
         "[" + object({mP, mIv, mCt, mTag}) + "," + object({mP, mIv, mCt, mTag}) + "]",
         NY_JSON_TO_JWE_DOCUMENT},
        {"two objects in a row", object({mP, mIv, mCt, mTag}) + object({mP, mIv, mCt, mTag}),
         NY_JSON_TO_JWE_DOCUMENT},
        {"text ends inside the object", "{" + mP + "," + mIv, NY_JSON_TO_JWE_DOCUMENT},
        {"malformed JSON", "{" + mP + ",}", NY_JSON_TO_JWE_DOCUMENT},
        {"trailing garbage", object({mP, mIv, mCt, mTag}) + " x", NY_JSON_TO_JWE_DOCUMENT},
        {"a lone quote after the object", object({mP, mIv, mCt, mTag}) + "\"",
         NY_JSON_TO_JWE_DOCUMENT},
        {"an unterminated string after the object", object({mP, mIv, mCt, mTag}) + " \"x",
         NY_JSON_TO_JWE_DOCUMENT},
        {"an unterminated string with an escaped quote after the object",
         object({mP, mIv, mCt, mTag}) + " \"x\\\"}", NY_JSON_TO_JWE_DOCUMENT},
        {"an unterminated string after the array around the document",
         "[" + object({mP, mIv, mCt, mTag}) + "] \"", NY_JSON_TO_JWE_DOCUMENT},
        {"a value ending in an escaped backslash is still one complete value",
         object({mP, member("iv", kIv + "\\\\"), mCt, mTag}), NY_JSON_TO_JWE_MEMBER},
        {"iv not base64url", object({mP, member("iv", "AA+/"), mCt, mTag}), NY_JSON_TO_JWE_MEMBER},
        {"tag with padding", object({mP, mIv, mCt, member("tag", "BgcI==")}),
         NY_JSON_TO_JWE_MEMBER},
        {"ciphertext of 4k+1 characters", object({mP, mIv, member("ciphertext", "AwQFB"), mTag}),
         -3},
        {"aad with non-zero trailing bits", object({mP, mIv, member("aad", "aGVsbG9"), mCt, mTag}),
         -3},
        {"protected not base64url", object({member("protected", "e30="), mIv, mCt, mTag}),
         NY_JSON_TO_JWE_MEMBER},
        {"header with a kid", with_header(R"({"alg":"dir","enc":"A256GCM","kid":"1"})"),
         NY_JSON_TO_JWE_MEMBER},
        {"header with a zip", with_header(R"({"zip":"DEF","alg":"dir","enc":"A256GCM"})"),
         NY_JSON_TO_JWE_MEMBER},
        {"header without enc", with_header(R"({"alg":"dir"})"), NY_JSON_TO_JWE_MEMBER},
        {"header without alg", with_header(R"({"enc":"A256GCM"})"), NY_JSON_TO_JWE_MEMBER},
        {"header is not JSON", with_header("not json"), NY_JSON_TO_JWE_MEMBER},
        {"empty header", with_header(""), NY_JSON_TO_JWE_MEMBER},
        {"header value is an object", with_header(R"({"alg":"dir","enc":{}})"),
         NY_JSON_TO_JWE_MEMBER},
        {"header value is a number", with_header(R"({"alg":"dir","enc":5})"),
         NY_JSON_TO_JWE_MEMBER},
        {"header followed by a second object", with_header(kHeader + "{}"), NY_JSON_TO_JWE_MEMBER},
        {"header with a NUL after the object", with_header(kHeader + std::string(1, '\0')),
         NY_JSON_TO_JWE_MEMBER},
        {"header followed by an unterminated string", with_header(kHeader + "\"junk"),
         NY_JSON_TO_JWE_MEMBER},
        {"header followed by a lone quote", with_header(kHeader + " \""), NY_JSON_TO_JWE_MEMBER},
        {"escaped NUL in protected", object({member("protected", P + "\\u0000"), mIv, mCt, mTag}),
         -3},
        {"escaped NUL in iv", object({mP, member("iv", kIv + "\\u0000AAAA"), mCt, mTag}),
         NY_JSON_TO_JWE_MEMBER},
        {"escaped NUL in aad", object({mP, mIv, member("aad", "\\u0000" + kAad), mCt, mTag}),
         NY_JSON_TO_JWE_MEMBER},
        {"escaped NUL in ciphertext",
         object({mP, mIv, member("ciphertext", kCt + "\\u0000"), mTag}), NY_JSON_TO_JWE_MEMBER},
        {"escaped NUL in tag", object({mP, mIv, mCt, member("tag", kTag + "\\u0000")}),
         NY_JSON_TO_JWE_MEMBER},
        {"form feed before the document's first member",
         "{\f" + object({mP, mIv, mCt, mTag}).substr(1), NY_JSON_TO_JWE_DOCUMENT},
        {"vertical tab after the document", object({mP, mIv, mCt, mTag}) + "\v",
         NY_JSON_TO_JWE_DOCUMENT},
        {"vertical tab in the header", with_header("{\v" + kHeader.substr(1)),
         NY_JSON_TO_JWE_MEMBER},
        {"overlong UTF-8 in a header value",
         with_header("{\"alg\":\"dir\xC0\x80\",\"enc\":\"A256GCM\"}"), NY_JSON_TO_JWE_MEMBER},
        {"an encoded surrogate in a header value",
         with_header("{\"alg\":\"dir\xED\xA0\x80\",\"enc\":\"A256GCM\"}"), NY_JSON_TO_JWE_MEMBER},
        {"UTF-8 past U+10FFFF in a header value",
         with_header("{\"alg\":\"dir\xF4\x90\x80\x80\",\"enc\":\"A256GCM\"}"),
         NY_JSON_TO_JWE_MEMBER},
        {"a truncated UTF-8 sequence in a header value",
         with_header("{\"alg\":\"dir\xE2\x82\",\"enc\":\"A256GCM\"}"), NY_JSON_TO_JWE_MEMBER},
        {"an unpaired high surrogate escape in the header",
         with_header(R"({"alg":"dir","enc":"A256GCM\ud800"})"), NY_JSON_TO_JWE_MEMBER},
        {"an unpaired low surrogate escape in the header",
         with_header(R"({"alg":"dir","enc":"A256GCM\udc00"})"), NY_JSON_TO_JWE_MEMBER},
        {"a high surrogate escape before another escape",
         with_header(R"({"alg":"dir","enc":"A256GCM\ud800\u0041"})"), NY_JSON_TO_JWE_MEMBER},
        {"an unpaired surrogate escape in an unknown member's name",
         object({mP, mIv, mCt, mTag, member("x\\udfff", "y")}), NY_JSON_TO_JWE_DOCUMENT},
        {"escaped NUL in alg", with_header(R"({"alg":"dir\u0000x","enc":"A256GCM"})"),
         NY_JSON_TO_JWE_MEMBER},
        {"escaped NUL in enc", with_header(R"({"alg":"dir","enc":"A256GCM\u0000"})"),
         NY_JSON_TO_JWE_MEMBER},
        {"aad that decodes to a text with a NUL",
         object({mP, mIv, member("aad", b64url(std::string("he\0llo", 6))), mCt, mTag}),
         NY_JSON_TO_JWE_MEMBER},
    };

    // The first iv, "_w", is the single byte ff, while the case keeps the default expectation of
    // 00 01 02. It passes only if the later member replaces both the earlier bytes and their
    // length.
    Case repeated = accepted("a repeated member: the later value counts",
                             object({mP, member("iv", "_w"), mCt, mTag, mIv}), false);
    cases.push_back(repeated);
    // An escaped NUL in the iv is refused when it stands alone, as a case above shows. Here a
    // later iv replaces it, so the verdict must depend on the value that remains and not on having
    // once seen the escape.
    cases.push_back(accepted("a repeated member: an escaped NUL in the earlier value is gone",
                             object({mP, member("iv", "\\u0000"), mCt, mTag, mIv}), false));

    Case values = accepted("header values are not interpreted",
                           with_header(R"( { "enc" : "anything" , "alg" : "x" } )"), false);
    // The parser hands alg and enc on as text, so names that belong to no algorithm are accepted.
    // Code that uses the result has to compare them itself. The spaces and the swapped order in
    // this header must make no difference either.
    values.alg = "x";
    values.enc = "anything";
    cases.push_back(values);

    Case unicode = accepted("UTF-8 and paired surrogate escapes in header values",
                            with_header("{\"alg\":\"d\xC3\xA9\xF0\x9F\x98\x80\","
                                        "\"enc\":\"\\ud83d\\ude00\"}"),
                            false);
    unicode.alg = "d\xC3\xA9\xF0\x9F\x98\x80";
    // The escape pair d83d, de00 is joined into one character: 0x10000 + (0x3d << 10) + 0x200 is
    // U+1F600, which is F0 9F 98 80 in UTF-8. The alg value holds the same character as raw bytes,
    // so both spellings must come out alike.
    unicode.enc = "\xF0\x9F\x98\x80";
    cases.push_back(unicode);

    Case repeated_header = accepted("a repeated header member",
                                    with_header(R"({"alg":"x","enc":"E","alg":"dir"})"), false);
    // The expected alg stays at its default "dir", the later of the two values, so repeats in the
    // header follow the same rule as repeats in the document.
    repeated_header.enc = "E";
    cases.push_back(repeated_header);

    Case empty =
        accepted("empty ciphertext", object({mP, mIv, member("ciphertext", ""), mTag}), false);
    // An empty ciphertext is a present member of length 0, unlike a missing one, which is refused.
    // GCM makes such a document from an empty plaintext.
    empty.ct_hex = "";
    cases.push_back(empty);
    return cases;
}

TEST(JsonToJwe, AcceptsAndRefusesDocuments) {
    for (const Case &c : parser_cases()) {
        SCOPED_TRACE(c.what);
        // The scope lies inside the loop, so a leak is reported under the name of the case that
        // caused it.
        NoLeakScope no_leak;
        jwe_object *jwe = nullptr;
        ASSERT_EQ(json_to_jwe(c.doc.c_str(), &jwe), c.code) << c.doc;
        if (c.code != 0) {
            // A refusal must leave the caller's pointer null, so there is nothing to release after
            // one.
            EXPECT_EQ(jwe, nullptr);
            continue;
        }
        ASSERT_NE(jwe, nullptr);
        if (c.has_aad) {
            ASSERT_NE(jwe->aad, nullptr);
            EXPECT_STREQ(jwe->aad, "hello");
            // The authenticated text joins the encoded forms with a dot: the protected text, then
            // the aad as it stands in the document and not the decoded "hello". Decryption
            // authenticates these very characters.
            EXPECT_EQ(std::string(jwe->auth_data), P + "." + kAad);
        } else {
            EXPECT_EQ(jwe->aad, nullptr);
            // auth_data is the "protected" text as the document holds it.
            std::string doc = c.doc;
            // The 13 is the length of the searched text "protected":" with its quotes and colon,
            // so |at| is the first character of the value. The next quote ends it, which holds
            // because no accepted case puts an escape into the protected value.
            size_t at = doc.find("\"protected\":\"") + 13;
            EXPECT_EQ(std::string(jwe->auth_data), doc.substr(at, doc.find('"', at) - at));
        }
        EXPECT_EQ(to_hex(jwe->iv, static_cast<size_t>(jwe->iv_len)), c.iv_hex);
        EXPECT_EQ(to_hex(jwe->ciphertext, static_cast<size_t>(jwe->ciphertext_len)), c.ct_hex);
        EXPECT_EQ(to_hex(jwe->tag, static_cast<size_t>(jwe->tag_len)), "060708");
        ASSERT_NE(jwe->header, nullptr);
        EXPECT_STREQ(jwe->header->alg, c.alg.c_str());
        EXPECT_STREQ(jwe->header->enc, c.enc.c_str());
        // Released before the leak scope ends; the call also resets the pointer to null, which the
        // next line checks.
        free_jwe_object(&jwe);
        EXPECT_EQ(jwe, nullptr);
    }
}

// The checks read long texts 16 bytes at a time where they can, and the
// rest a byte at a time: a fragment is judged the same at every offset,
// across both kinds of step.
TEST(JsonToJwe, StrictnessIsTheSameAtEveryOffset) {
    struct Fragment {
        const char *text;
        const char *decoded;  // NULL: the header is refused
    };
    const Fragment fragments[] = {
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"\\\\", "\\"},
        {"\xC0\x80", nullptr},
        {"\xED\xA0\x80", nullptr},
        {"\xF4\x90\x80\x80", nullptr},
        {"\xE2\x82", nullptr},
        {"\xFF", nullptr},
        {"\\ud800", nullptr},
        {"\\udc00", nullptr},
    };
    // Offsets 0 to 34 cover more than two steps of 16, so a fragment starts at each position
    // within a step and also straddles the boundary between two steps.
    for (size_t offset = 0; offset <= 34; ++offset) {
        // The 20 bytes after the fragment are more than one step, so reading can return to whole
        // steps behind it. Without them the fragment would be met mostly in the closing part, a
        // byte at a time.
        std::string before(offset, 'd'), after(20, 'd');
        for (const Fragment &f : fragments) {
            SCOPED_TRACE(std::string(f.text) + " after " + std::to_string(offset) + " bytes");
            // The text before the value is 8 bytes long, so a fragment at offset 8 begins at byte
            // 16 of the header, the start of the second step.
            std::string header = R"({"alg":")" + before + f.text + after + R"(","enc":"A256GCM"})";
            jwe_object *jwe = nullptr;
            int rc = json_to_jwe(with_header(header).c_str(), &jwe);
            if (f.decoded == nullptr) {
                EXPECT_EQ(rc, NY_JSON_TO_JWE_MEMBER);
                continue;
            }
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(std::string(jwe->header->alg), before + f.decoded + after);
            free_jwe_object(&jwe);
        }
        std::string spaces(offset, ' ');
        // One pointer serves the three refused calls and the accepted one after them. That works
        // only because a refusal leaves it null: json_to_jwe() turns down a pointer that is
        // already in use.
        jwe_object *jwe = nullptr;
        std::string doc = object({mP, mIv, mCt, mTag});
        // JSON knows only space, tab, line feed and carriage return as whitespace. Vertical tab
        // and form feed must be refused before the document, after it and inside the header,
        // however many spaces come first.
        EXPECT_EQ(json_to_jwe((spaces + "\v" + doc).c_str(), &jwe), NY_JSON_TO_JWE_DOCUMENT)
            << offset;
        EXPECT_EQ(json_to_jwe((spaces + doc + spaces + "\f").c_str(), &jwe),
                  NY_JSON_TO_JWE_DOCUMENT)
            << offset;
        EXPECT_EQ(json_to_jwe(with_header("{" + spaces + "\f" + kHeader.substr(1)).c_str(), &jwe),
                  -3)
            << offset;
        // The counterpart of the refusals: a tab in the same place is accepted, so it was the
        // character and not the position that was refused.
        ASSERT_EQ(json_to_jwe((spaces + "\t" + doc + spaces).c_str(), &jwe), 0) << offset;
        free_jwe_object(&jwe);
    }
}

TEST(JsonToJwe, RefusesMissingArgumentsAndUsedPointers) {
    std::string doc = object({mP, mIv, mCt, mTag});
    jwe_object *jwe = nullptr;
    EXPECT_EQ(json_to_jwe(nullptr, &jwe), NY_JSON_TO_JWE_ARGUMENT);
    EXPECT_EQ(json_to_jwe(doc.c_str(), nullptr), NY_JSON_TO_JWE_ARGUMENT);
    // Just an address that isn't null. No jwe_object lives there, so the call must refuse it
    // without reading or releasing it, and the last check shows that the pointer was left as it
    // was.
    auto *used = reinterpret_cast<jwe_object *>(&jwe);
    jwe_object *taken = used;
    EXPECT_EQ(json_to_jwe(doc.c_str(), &taken), NY_JSON_TO_JWE_ARGUMENT);
    EXPECT_EQ(taken, used);
}

TEST(FreeJweObject, IgnoresNullAndClearsThePointer) {
    free_jwe_object(nullptr);
    jwe_object *jwe = nullptr;
    // A pointer to null is accepted as well as a null argument. Since releasing also clears the
    // caller's pointer, the repeated call further down finds null and does nothing, so cleanup
    // code may run twice on one variable.
    free_jwe_object(&jwe);
    ASSERT_EQ(json_to_jwe(object({mP, mIv, mAad, mCt, mTag}).c_str(), &jwe), 0);
    free_jwe_object(&jwe);
    EXPECT_EQ(jwe, nullptr);
    free_jwe_object(&jwe);

    // The two functions for the parts of a document accept null on their own, so an object that
    // was only partly filled can be released by the same route.
    free_jwe_members(nullptr);
    free_jwe_header(nullptr);
}

TEST(JweBase64Decode, DecodesWithAndWithoutTerminator) {
    NoLeakScope no_leak;
    unsigned char *buf = nullptr;
    int32_t len = -1;
    ASSERT_EQ(jwe_base64_decode(kAad.c_str(), true, &buf, &len), 0);
    // With the terminator asked for, the length includes it: five letters and a NUL make 6, and
    // the comparison covers the NUL too. A caller that wants the length of the text has to
    // subtract one.
    EXPECT_EQ(len, 6);
    EXPECT_EQ(std::memcmp(buf, "hello", 6), 0);
    slab_cbcontext_free(buf, "test", __LINE__);

    buf = nullptr;
    ASSERT_EQ(jwe_base64_decode("", false, &buf, &len), 0);
    // An empty text decodes to a block of length 0 and not to a null pointer, so null remains a
    // sign of failure. The block still has to be released.
    EXPECT_NE(buf, nullptr);
    EXPECT_EQ(len, 0);
    slab_cbcontext_free(buf, "test", __LINE__);

    // The pointer still holds the address of the released block, so it is cleared first; otherwise
    // the check that failures leave it null would mean nothing.
    buf = nullptr;
    EXPECT_EQ(jwe_base64_decode(nullptr, false, &buf, &len), kBase64NoText);
    EXPECT_EQ(jwe_base64_decode("a=", false, &buf, &len), kBase64NotCanonical);
    EXPECT_EQ(buf, nullptr);

    // Makes the next allocation of the support allocator fail. The call with 0 switches this off
    // again and must follow at once, or a later allocation could fail in its place.
    slab_fail_nth(1);
    EXPECT_EQ(jwe_base64_decode(kAad.c_str(), false, &buf, &len), kBase64NoMemory);
    slab_fail_nth(0);
    EXPECT_EQ(buf, nullptr);
}

// Every byte in every place of a 44-character text (two 16-byte steps and
// a rest), starting at each offset from a word boundary (the copy moves
// words from the first boundary on): refused unless it is in the alphabet,
// and decoded as the backend's decoder decodes it.
TEST(JweBase64Decode, JudgesEveryByteInEveryPlace) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The 33 bytes fill 44 characters exactly, with no spare bits at the end. Any character of the
    // alphabet is therefore valid in any place, even the last, and a refusal can only be due to
    // the byte itself.
    const std::string base = b64url("thirty-three bytes of plain text.");
    ASSERT_EQ(base.size(), 44u);
    // Aligned to 8 so that at + shift has a known offset from a word boundary. The text and its
    // terminator take 45 bytes, or 48 with the largest shift, and fit in the 64.
    alignas(8) char at[64];
    for (size_t shift = 0; shift < 4; ++shift) {
        // The places take in the first group of four, both sides of the step boundaries at 16 and
        // 32, and the rest up to the last character. The byte values start at 1 because a 0 would
        // end the text instead of being judged.
        for (size_t place : {0, 1, 2, 3, 9, 15, 16, 31, 32, 39, 40, 43}) {
            for (int byte = 1; byte < 256; ++byte) {
                std::string text = base;
                text[place] = static_cast<char>(byte);
                SCOPED_TRACE("byte " + std::to_string(byte) + " at " + std::to_string(place) +
                             ", offset " + std::to_string(shift));
                std::memcpy(at + shift, text.c_str(), text.size() + 1);
                unsigned char *buf = nullptr;
                int32_t len = -1;
                int rc = jwe_base64_decode(at + shift, false, &buf, &len);
                if (alphabet.find(static_cast<char>(byte)) == std::string::npos) {
                    EXPECT_EQ(rc, kBase64NotCanonical);
                    continue;
                }
                ASSERT_EQ(rc, 0);
                std::string standard = text;
                // EVP_DecodeBlock knows the standard alphabet only, so the two characters in which
                // base64url differs are translated before the results are compared.
                for (char &c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
                unsigned char expected[33];
                ASSERT_EQ(EVP_DecodeBlock(
                              expected, reinterpret_cast<const unsigned char *>(&standard[0]), 44),
                          33);
                // Comparing the hex texts also checks the length, since a |len| other than 33
                // gives a text of another size.
                EXPECT_EQ(to_hex(buf, static_cast<size_t>(len)), to_hex(expected, 33));
                slab_cbcontext_free(buf, "test", __LINE__);
            }
        }
    }
}

// Members are decoded 2048 characters at a time: texts on either side of
// one and two pieces decode as the backend decodes them, and a character
// outside the alphabet is refused on either side of a piece's end.
TEST(JweBase64Decode, DecodesAcrossPieces) {
    // Three bytes make four characters, so 1536 bytes are exactly one piece of 2048 and 3072 are
    // two. Their neighbours give 2047, 2050 and 2051 characters, then 4095 and 4098, and 4000
    // bytes end within a third piece with 5334.
    for (size_t bytes : {1535u, 1536u, 1537u, 1538u, 3071u, 3072u, 3073u, 4000u}) {
        std::string data(bytes, '\0');
        // The factor 131 is odd, so 256 bytes in a row take 256 different values, NUL among them.
        // Pieces that are swapped, dropped or decoded twice then show up in the comparison.
        for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 131 + bytes);
        const std::string text = b64url(data);
        SCOPED_TRACE(std::to_string(bytes) + " bytes, " + std::to_string(text.size()) + " chars");
        unsigned char *buf = nullptr;
        int32_t len = -1;
        ASSERT_EQ(jwe_base64_decode(text.c_str(), false, &buf, &len), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(len)), data);
        slab_cbcontext_free(buf, "test", __LINE__);
        // 2047 is the last character of the first piece and 2048 the first of the second; 4095 and
        // 4096 are the same for the next boundary. Places past the end of a shorter text are
        // skipped.
        for (size_t place : {2047u, 2048u, 2049u, 4095u, 4096u}) {
            if (place >= text.size()) continue;
            std::string bad = text;
            bad[place] = '=';
            buf = nullptr;
            EXPECT_EQ(jwe_base64_decode(bad.c_str(), false, &buf, &len), -3) << place;
            // By the time a bad character in a later piece is found, earlier pieces have been
            // decoded. The caller must still get no buffer, so partial output never escapes.
            EXPECT_EQ(buf, nullptr);
        }
    }
}

TEST(JsonToJwe, EveryAllocationFailureIsReportedWithoutLeaks) {
    // The three documents take different paths: one with an aad, one without it and in reverse
    // order, and one whose iv holds an escape that has to be resolved.
    for (const std::string &doc : {object({mP, mIv, mAad, mCt, mTag}), object({mTag, mCt, mIv, mP}),
                                   object({mP, member("iv", "AA\\u0045C"), mCt, mTag})}) {
        SweepRuns runs = sweep_allocators({"json_to_jwe",
                                           [&] {
                                               jwe_object *jwe = nullptr;
                                               int rc = json_to_jwe(doc.c_str(), &jwe);
                                               // Success must come with an object and failure
                                               // without one. A mismatch is turned into a code
                                               // outside the two allowed ones, so the sweep reports
                                               // it as an error.
                                               if ((rc == 0) != (jwe != nullptr)) rc = kWrongOutput;
                                               // Runs after failures too, where the pointer is null
                                               // and the call does nothing, so the lambda leaves no
                                               // block behind whatever the outcome.
                                               free_jwe_object(&jwe);
                                               return rc;
                                           },
                                           {NY_JSON_TO_JWE_DOCUMENT, NY_JSON_TO_JWE_MEMBER}});
        // A lower bound on the runs for the support allocator, so a sweep that ended after a few
        // allocations can't count as a pass.
        EXPECT_GT(runs.support, 8u);
    }
}

}  // namespace
