// The JWE document parser on any text: it accepts or refuses with one of
// its codes, an accepted document has every part a decryption reads, and
// nothing stays allocated either way.
//
// A strict JSON parser (nlohmann's) and a base64url decoder written here
// are its oracle. Where the oracle reads the text as one object whose
// members are strings named once each from the document's names, the
// parser accepts exactly when the required members are there, every member
// is canonical base64url (the aad decoding to a text without NUL) and the
// protected header is accepted by the same rule (one object of the strings
// "alg" and "enc", once each); what it decodes is what the oracle decodes.
// Where the oracle refuses the text, or the header, as JSON, or reads an
// object with a member of any other name, the parser refuses the document. Elsewhere (other values, arrays, repeated members)
// the parser's looser rules apply and only the structure is checked.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "json_jwe.h"

namespace {

using nlohmann::json;

// What the oracle makes of a JSON text.
enum class Shape {
    kNotJson,      // refused as JSON
    kOther,        // JSON, but not an object of strings named once each
    kFlatStrings,  // one object, string members, no name twice
    kOtherName,    // one object with a member of another name
};

struct Reading {
    Shape shape = Shape::kNotJson;
    std::map<std::string, std::string> members;
};

Reading read_json(const std::string &text, const std::set<std::string> &names) {
    Reading r;
    // RFC 8259 lets a parser skip a byte order mark; the two may differ there.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        r.shape = Shape::kOther;
        return r;
    }
    bool repeated = false;
    std::set<std::string> seen;
    auto note_keys = [&](int depth, json::parse_event_t event, json &parsed) {
        if (event == json::parse_event_t::key && depth == 1 &&
            !seen.insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    json doc = json::parse(text, note_keys, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return r;
    r.shape = Shape::kOther;
    if (!doc.is_object()) return r;
    for (const std::string &name : seen)
        if (names.count(name) == 0) {
            r.shape = Shape::kOtherName;
            return r;
        }
    if (repeated) return r;
    for (const auto &[name, value] : doc.items()) {
        if (!value.is_string()) return r;
        r.members[name] = value.get<std::string>();
    }
    r.shape = Shape::kFlatStrings;
    return r;
}

// Canonical base64url without padding (RFC 4648, 5): the alphabet only, no
// length of 4k+1, unused low bits zero. Nothing for any other text.
std::optional<std::string> base64url_decode(const std::string &text) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        size_t v = kAlphabet.find(c);
        if (c == '\0' || v == std::string::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
    return out;
}

// The header's verdict: nothing where the parser's looser rules decide.
std::optional<bool> header_accepted(const std::string &header) {
    Reading r = read_json(header, {"alg", "enc"});
    if (r.shape == Shape::kNotJson || r.shape == Shape::kOtherName) return false;
    if (r.shape == Shape::kOther) return std::nullopt;
    for (const auto &[name, value] : r.members)
        if (value.find('\0') != std::string::npos) return false;  // held as texts
    return r.members.count("alg") == 1 && r.members.count("enc") == 1;
}

std::string bytes(const unsigned char *data, int32_t len) {
    return std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(len));
}

// The oracle's verdict on a document it reads as flat strings, and the
// decoded fields of one it accepts; nothing where the header's shape leaves
// the verdict to the parser's looser rules.
struct Expected {
    std::map<std::string, std::string> decoded;
    std::string header_alg, header_enc;
};

std::optional<std::optional<Expected>> expect(const Reading &doc) {
    const std::optional<Expected> kRefused;
    for (const char *name : {"protected", "iv", "ciphertext", "tag"})
        if (doc.members.count(name) == 0) return kRefused;
    Expected e;
    for (const auto &[name, value] : doc.members) {
        std::optional<std::string> decoded = base64url_decode(value);
        if (!decoded) return kRefused;
        if (name == "aad" && decoded->find('\0') != std::string::npos) return kRefused;
        e.decoded[name] = *decoded;
    }
    std::optional<bool> header = header_accepted(e.decoded["protected"]);
    if (!header) return std::nullopt;
    if (!*header) return kRefused;
    Reading h = read_json(e.decoded["protected"], {"alg", "enc"});
    e.header_alg = h.members["alg"];
    e.header_enc = h.members["enc"];
    return std::optional<Expected>(e);
}

void check_fields(const jwe_object &jwe, const Reading &doc, const Expected &e) {
    NY_FUZZ_CHECK(bytes(jwe.iv, jwe.iv_len) == e.decoded.at("iv"));
    NY_FUZZ_CHECK(bytes(jwe.ciphertext, jwe.ciphertext_len) == e.decoded.at("ciphertext"));
    NY_FUZZ_CHECK(bytes(jwe.tag, jwe.tag_len) == e.decoded.at("tag"));
    NY_FUZZ_CHECK(e.header_alg == jwe.header->alg && e.header_enc == jwe.header->enc);
    std::string auth_data = doc.members.at("protected");
    if (doc.members.count("aad") != 0) {
        NY_FUZZ_CHECK(jwe.aad != nullptr && e.decoded.at("aad") == jwe.aad);
        auth_data += "." + doc.members.at("aad");
    } else {
        NY_FUZZ_CHECK(jwe.aad == nullptr);
    }
    NY_FUZZ_CHECK(auth_data == jwe.auth_data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    // The parser reads a text: everything up to the first NUL.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::strlen(text.c_str()));

    jwe_object *jwe = nullptr;
    int rc = json_to_jwe(text.c_str(), &jwe);
    NY_FUZZ_CHECK(rc == 0 || rc == -2 || rc == -3);
    NY_FUZZ_CHECK((rc == 0) == (jwe != nullptr));
    if (jwe != nullptr) {
        NY_FUZZ_CHECK(jwe->header != nullptr && jwe->header->alg != nullptr &&
                      jwe->header->enc != nullptr);
        NY_FUZZ_CHECK(jwe->auth_data != nullptr && jwe->iv != nullptr &&
                      jwe->ciphertext != nullptr && jwe->tag != nullptr);
        NY_FUZZ_CHECK(jwe->iv_len >= 0 && jwe->ciphertext_len >= 0 && jwe->tag_len >= 0);
        // The additional data is the protected text, with "." and the aad
        // text when the document has one.
        NY_FUZZ_CHECK((std::strchr(jwe->auth_data, '.') != nullptr) == (jwe->aad != nullptr));
        // A second parse into a filled place is refused and changes nothing.
        jwe_object *kept = jwe;
        NY_FUZZ_CHECK(json_to_jwe(text.c_str(), &jwe) == -1 && jwe == kept);
    }

    Reading doc = read_json(text, {"protected", "iv", "aad", "ciphertext", "tag"});
    if (doc.shape == Shape::kNotJson || doc.shape == Shape::kOtherName) NY_FUZZ_CHECK(rc != 0);
    if (doc.shape == Shape::kFlatStrings) {
        std::optional<std::optional<Expected>> want = expect(doc);
        if (want) {
            NY_FUZZ_CHECK((rc == 0) == want->has_value());
            if (rc == 0) check_fields(*jwe, doc, **want);
        }
    }
    free_jwe_object(&jwe);
    NY_FUZZ_CHECK(jwe == nullptr);
    return 0;
}
