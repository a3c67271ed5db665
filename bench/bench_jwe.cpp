// Password-based JWE: ny_jwe_encrypt and ny_jwe_decrypt with both content
// encryptions, and json_to_jwe alone, beside plain OpenSSL code that writes
// and reads the same documents: SHA-256 of the password as the content key,
// a random IV, AES-128-CBC with HMAC-SHA-256 or AES-256-GCM, and a
// table-driven base64url codec. The baselines read only the written form
// that the library produces (members in their fixed order), so they pay for
// no general JSON parsing.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "bench.h"
#include "bench_openssl.h"
#include "nyrelcrypto.h"

namespace {

using nybench::Impl;
using nybench::Ossl;

constexpr char kFileTag[] = "bench_jwe";

constexpr char kPassword[] = "correct horse battery staple";
constexpr char kAad[] = "device 42, settings v7";
constexpr size_t kKeyLen = 32;
constexpr size_t kIvLen = 16;
constexpr size_t kGcmIvLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kBlock = 16;

struct Enc {
    int selector;
    const char *name;
    size_t iv_len;
};
constexpr Enc kCbc{NY_JWE_A128CBC_HS256, "A128CBC-HS256", kIvLen};
constexpr Enc kGcm{NY_JWE_A256GCM, "A256GCM", kGcmIvLen};

struct Size {
    const char *name;
    size_t len;
};
constexpr Size kSizes[] = {{"100B", 100}, {"4KiB", 4 << 10}, {"64KiB", 64 << 10},
                           {"1MiB", 1 << 20}};

// A text of |len| printable characters (a plaintext is a NUL-terminated text).
std::string plaintext(size_t len) {
    std::vector<unsigned char> bytes = nybench::test_bytes(len, 3);
    std::string text(len, ' ');
    for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>(' ' + bytes[i] % 95);
    return text;
}

// ---- base64url ---------------------------------------------------------------

// A table-driven codec as careful plain code would write it: some three to
// four times faster than EVP_EncodeBlock/EVP_DecodeBlock with the alphabet
// translated (see the support library rows), so the baselines are the limit
// of hand-written code, not of OpenSSL's codec.
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct DecodeTable {
    int16_t value[256];
    constexpr DecodeTable() : value() {
        for (auto &v : value) v = 0x100;  // any bit above the six marks "not base64url"
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int16_t>(i);
    }
};
constexpr DecodeTable kDecode;

size_t encoded_len(size_t len) { return (len * 4 + 2) / 3; }  // without padding

// Writes the base64url text of |data| at |out|; returns its length.
size_t encode(const unsigned char *data, size_t len, char *out) {
    char *at = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        at[0] = kAlphabet[v >> 18];
        at[1] = kAlphabet[(v >> 12) & 0x3F];
        at[2] = kAlphabet[(v >> 6) & 0x3F];
        at[3] = kAlphabet[v & 0x3F];
        at += 4;
    }
    if (len - i > 0) {
        uint32_t v = uint32_t{data[i]} << 16 | (len - i == 2 ? uint32_t{data[i + 1]} << 8 : 0);
        *at++ = kAlphabet[v >> 18];
        *at++ = kAlphabet[(v >> 12) & 0x3F];
        if (len - i == 2) *at++ = kAlphabet[(v >> 6) & 0x3F];
    }
    return static_cast<size_t>(at - out);
}

// Decodes |len| characters of base64url at |text| into |out| (room for
// len * 3 / 4 bytes); the byte count, or -1 for a character outside the
// alphabet or an impossible length.
long decode(const char *text, size_t len, unsigned char *out) {
    if (len % 4 == 1) return -1;
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    unsigned char *at = out;
    uint32_t bad = 0;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t v = uint32_t(kDecode.value[in[i]]) << 18 | uint32_t(kDecode.value[in[i + 1]]) << 12 |
                     uint32_t(kDecode.value[in[i + 2]]) << 6 | uint32_t(kDecode.value[in[i + 3]]);
        bad |= (kDecode.value[in[i]] | kDecode.value[in[i + 1]] | kDecode.value[in[i + 2]] |
                kDecode.value[in[i + 3]]) & 0x100;
        at[0] = static_cast<unsigned char>(v >> 16);
        at[1] = static_cast<unsigned char>(v >> 8);
        at[2] = static_cast<unsigned char>(v);
        at += 3;
    }
    size_t rest = len - i;
    if (rest > 0) {
        uint32_t v = 0;
        for (size_t k = 0; k < rest; ++k) {
            bad |= kDecode.value[in[i + k]] & 0x100;
            v |= uint32_t(kDecode.value[in[i + k]] & 0x3F) << (18 - 6 * k);
        }
        *at++ = static_cast<unsigned char>(v >> 16);
        if (rest == 3) *at++ = static_cast<unsigned char>(v >> 8);
    }
    return bad != 0 ? -1 : static_cast<long>(at - out);
}

// ---- The backend objects of one document -----------------------------------

// What the baselines use: either made once and kept (reuse), or made anew
// for every document as the library does (per call).
struct Backend {
    bool reuse;
    Ossl<EVP_MD> sha256;
    Ossl<EVP_MD_CTX> md_ctx;
    Ossl<EVP_CIPHER> cbc, gcm;
    Ossl<EVP_CIPHER_CTX> cipher_ctx;
    Ossl<EVP_MAC> hmac;
    Ossl<EVP_MAC_CTX> mac_ctx;

    explicit Backend(bool reuse_objects) : reuse(reuse_objects) {
        if (!reuse) return;
        sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
        md_ctx.reset(EVP_MD_CTX_new());
        cbc.reset(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
        gcm.reset(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
        cipher_ctx.reset(EVP_CIPHER_CTX_new());
        hmac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        mac_ctx.reset(hmac ? EVP_MAC_CTX_new(hmac.get()) : nullptr);
    }
    bool ready() const {
        return !reuse || (sha256 && md_ctx && cbc && gcm && cipher_ctx && mac_ctx);
    }

    bool content_key(unsigned char *key) {
        Ossl<EVP_MD_CTX> fresh(reuse ? nullptr : EVP_MD_CTX_new());
        EVP_MD_CTX *ctx = reuse ? md_ctx.get() : fresh.get();
        unsigned int len = 0;
        return ctx != nullptr &&
               EVP_DigestInit_ex2(ctx, reuse ? sha256.get() : EVP_sha256(), nullptr) == 1 &&
               EVP_DigestUpdate(ctx, kPassword, std::strlen(kPassword)) == 1 &&
               EVP_DigestFinal_ex(ctx, key, &len) == 1 && len == kKeyLen;
    }

    // A cipher context ready for |key| and |iv|, with padding off for CBC.
    EVP_CIPHER_CTX *cipher(Ossl<EVP_CIPHER_CTX> &fresh, const Enc &enc, bool encrypt,
                           const unsigned char *key, const unsigned char *iv) {
        if (!reuse) fresh.reset(EVP_CIPHER_CTX_new());
        EVP_CIPHER_CTX *ctx = reuse ? cipher_ctx.get() : fresh.get();
        bool is_cbc = enc.selector == NY_JWE_A128CBC_HS256;
        const EVP_CIPHER *type = reuse ? (is_cbc ? cbc.get() : gcm.get())
                                       : (is_cbc ? EVP_aes_128_cbc() : EVP_aes_256_gcm());
        if (ctx == nullptr ||
            EVP_CipherInit_ex2(ctx, type, is_cbc ? key + 16 : key, iv, encrypt ? 1 : 0,
                               nullptr) != 1)
            return nullptr;
        if (is_cbc && EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) return nullptr;
        return ctx;
    }

    // The 16-byte A128CBC-HS256 tag over |aad|, |iv|, the ciphertext and AL.
    bool cbc_tag(const unsigned char *key, const char *aad, size_t aad_len,
                 const unsigned char *iv, const unsigned char *ct, size_t ct_len,
                 unsigned char *tag) {
        Ossl<EVP_MAC> fetched;
        Ossl<EVP_MAC_CTX> fresh;
        if (!reuse) {
            fetched.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
            fresh.reset(fetched ? EVP_MAC_CTX_new(fetched.get()) : nullptr);
        }
        EVP_MAC_CTX *ctx = reuse ? mac_ctx.get() : fresh.get();
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
        uint64_t bits = static_cast<uint64_t>(aad_len) * 8;
        unsigned char al[8];
        for (int i = 0; i < 8; ++i) al[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        unsigned char mac[32];
        size_t mac_len = 0;
        bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, 16, params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(aad), aad_len) == 1 &&
                  EVP_MAC_update(ctx, iv, kIvLen) == 1 && EVP_MAC_update(ctx, ct, ct_len) == 1 &&
                  EVP_MAC_update(ctx, al, sizeof al) == 1 &&
                  EVP_MAC_final(ctx, mac, &mac_len, sizeof mac) == 1 && mac_len == sizeof mac;
        if (ok) std::memcpy(tag, mac, kTagLen);
        OPENSSL_cleanse(mac, sizeof mac);
        return ok;
    }
};

// ---- Writing a document --------------------------------------------------------

// The baselines' buffers, made once per benchmark and reused: a baseline
// differs from the library only in the backend objects it makes per call.
struct EncryptBuffers {
    std::vector<unsigned char> ciphertext;
    std::vector<char> document;
    std::string auth;
};

// The document for |text| in the library's written form, into |buffers|.
// Returns its length, or 0 on failure.
size_t write_document(Backend &backend, const Enc &enc, const std::string &text,
                      EncryptBuffers &buffers) {
    unsigned char key[kKeyLen], iv[kIvLen], tag[kTagLen];
    if (!backend.content_key(key) || RAND_bytes(iv, sizeof iv) != 1) return 0;

    char header[64];
    int header_len = std::snprintf(header, sizeof header, "{\"enc\":\"%s\",\"alg\":\"dir\"}",
                                   enc.name);
    const size_t aad_len = std::strlen(kAad);
    const size_t ct_room = text.size() + kBlock;
    if (buffers.ciphertext.size() < ct_room) buffers.ciphertext.resize(ct_room);
    unsigned char *ct = buffers.ciphertext.data();

    // The document's size is known before anything is encoded; the members'
    // base64 texts are written straight into it.
    size_t doc_room = 96 + encoded_len(static_cast<size_t>(header_len)) + encoded_len(aad_len) +
                      encoded_len(kIvLen) + encoded_len(ct_room) + encoded_len(kTagLen) + 8;
    if (buffers.document.size() < doc_room) buffers.document.resize(doc_room);
    char *doc = buffers.document.data();
    size_t at = 0;
    auto put = [&](const char *literal) {
        size_t n = std::strlen(literal);
        std::memcpy(doc + at, literal, n);
        at += n;
    };
    put("{\"protected\":\"");
    size_t protected_at = at;
    at += encode(reinterpret_cast<unsigned char *>(header), static_cast<size_t>(header_len),
                 doc + at);
    size_t protected_len = at - protected_at;
    put("\",\"iv\":\"");
    at += encode(iv, enc.iv_len, doc + at);
    put("\",\"aad\":\"");
    size_t aad_at = at;
    at += encode(reinterpret_cast<const unsigned char *>(kAad), aad_len, doc + at);
    size_t aad_text_len = at - aad_at;

    // The authenticated data: the protected text, "." and the aad text, as
    // the document holds them.
    std::string &auth = buffers.auth;
    auth.assign(doc + protected_at, protected_len);
    auth += '.';
    auth.append(doc + aad_at, aad_text_len);

    Ossl<EVP_CIPHER_CTX> fresh;
    EVP_CIPHER_CTX *ctx = backend.cipher(fresh, enc, true, key, iv);
    int n1 = 0, n2 = 0, n3 = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    int in_len = static_cast<int>(text.size());
    bool ok = ctx != nullptr;
    if (ok && enc.selector == NY_JWE_A128CBC_HS256) {
        unsigned char pad[kBlock];
        auto p = static_cast<unsigned char>(kBlock - text.size() % kBlock);
        std::memset(pad, p, sizeof pad);
        ok = EVP_EncryptUpdate(ctx, ct, &n1, in, in_len) == 1 &&
             EVP_EncryptUpdate(ctx, ct + n1, &n2, pad, p) == 1 &&
             EVP_EncryptFinal_ex(ctx, ct + n1 + n2, &n3) == 1 &&
             backend.cbc_tag(key, auth.data(), auth.size(), iv, ct,
                             static_cast<size_t>(n1 + n2 + n3), tag);
    } else if (ok) {
        int aad_out = 0;
        ok = EVP_EncryptUpdate(ctx, nullptr, &aad_out,
                               reinterpret_cast<const unsigned char *>(auth.data()),
                               static_cast<int>(auth.size())) == 1 &&
             EVP_EncryptUpdate(ctx, ct, &n1, in, in_len) == 1 &&
             EVP_EncryptFinal_ex(ctx, ct + n1, &n3) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag) == 1;
    }
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) return 0;

    put("\",\"ciphertext\":\"");
    at += encode(ct, static_cast<size_t>(n1 + n2 + n3), doc + at);
    put("\",\"tag\":\"");
    at += encode(tag, kTagLen, doc + at);
    put("\"}");
    doc[at] = '\0';
    return at;
}

// ---- Reading a document ----------------------------------------------------------

// One member of the written form: where its text starts and how long it is.
struct Member {
    const char *text = nullptr;
    size_t len = 0;
};

struct Members {
    Member protected_, iv, aad, ciphertext, tag;
};

// Reads the members of a document in the library's written form; false for
// anything else. No general JSON: the order and the names are fixed.
bool find_members(const char *doc, Members &m) {
    const char *at = doc;
    auto member = [&](const char *prefix, Member &out) {
        size_t n = std::strlen(prefix);
        if (std::strncmp(at, prefix, n) != 0) return false;
        at += n;
        const char *end = std::strchr(at, '"');
        if (end == nullptr) return false;
        out.text = at;
        out.len = static_cast<size_t>(end - at);
        at = end;
        return true;
    };
    if (!member("{\"protected\":\"", m.protected_) || !member("\",\"iv\":\"", m.iv)) return false;
    if (std::strncmp(at, "\",\"aad\":\"", 9) == 0 && !member("\",\"aad\":\"", m.aad)) return false;
    return member("\",\"ciphertext\":\"", m.ciphertext) && member("\",\"tag\":\"", m.tag) &&
           std::strcmp(at, "\"}") == 0;
}

// The decoded members of one document, in buffers made once.
struct Decoded {
    std::vector<unsigned char> iv, ciphertext, tag, aad;
    size_t iv_len = 0, ciphertext_len = 0, tag_len = 0, aad_len = 0;
};

bool decode_member(const Member &m, std::vector<unsigned char> &out,
                   size_t &out_len) {
    size_t room = (m.len + 3) / 4 * 3;
    if (out.size() < room + 1) out.resize(room + 1);
    long n = decode(m.text, m.len, out.data());
    if (n < 0) return false;
    out_len = static_cast<size_t>(n);
    return true;
}

bool decode_members(const Members &m, Decoded &d) {
    if (!decode_member(m.iv, d.iv, d.iv_len) ||
        !decode_member(m.ciphertext, d.ciphertext, d.ciphertext_len) ||
        !decode_member(m.tag, d.tag, d.tag_len))
        return false;
    if (m.aad.text == nullptr) {
        d.aad_len = 0;
        return true;
    }
    if (!decode_member(m.aad, d.aad, d.aad_len)) return false;
    d.aad[d.aad_len] = 0;
    return true;
}

struct DecryptBuffers {
    Decoded decoded;
    std::vector<unsigned char> plaintext;
    std::string auth;
};

// Decrypts a document in the library's written form; the plaintext's length,
// or -1.
long read_document(Backend &backend, const Enc &enc, const char *doc, DecryptBuffers &b) {
    Members m;
    if (!find_members(doc, m) || !decode_members(m, b.decoded)) return -1;
    Decoded &d = b.decoded;
    b.auth.assign(m.protected_.text, m.protected_.len);
    if (m.aad.text != nullptr) {
        b.auth += '.';
        b.auth.append(m.aad.text, m.aad.len);
    }
    if (d.tag_len != kTagLen || d.iv_len != enc.iv_len) return -1;
    unsigned char key[kKeyLen];
    if (!backend.content_key(key)) return -1;
    if (b.plaintext.size() < d.ciphertext_len + kBlock)
        b.plaintext.resize(d.ciphertext_len + kBlock);
    unsigned char *pt = b.plaintext.data();
    int n1 = 0, n2 = 0;
    long result = -1;
    Ossl<EVP_CIPHER_CTX> fresh;
    const int ct_len = static_cast<int>(d.ciphertext_len);
    if (enc.selector == NY_JWE_A128CBC_HS256) {
        // The tag first; nothing is decrypted under a wrong one.
        unsigned char tag[kTagLen];
        EVP_CIPHER_CTX *ctx = nullptr;
        if (backend.cbc_tag(key, b.auth.data(), b.auth.size(), d.iv.data(),
                            d.ciphertext.data(), d.ciphertext_len, tag) &&
            CRYPTO_memcmp(tag, d.tag.data(), kTagLen) == 0 &&
            (ctx = backend.cipher(fresh, enc, false, key, d.iv.data())) != nullptr &&
            EVP_DecryptUpdate(ctx, pt, &n1, d.ciphertext.data(), ct_len) == 1 &&
            EVP_DecryptFinal_ex(ctx, pt + n1, &n2) == 1) {
            size_t len = static_cast<size_t>(n1 + n2);
            size_t p = len > 0 ? pt[len - 1] : 0;
            bool padded = len > 0 && len % kBlock == 0 && p >= 1 && p <= kBlock;
            for (size_t i = 0; padded && i < p; ++i) padded = pt[len - 1 - i] == p;
            if (padded) result = static_cast<long>(len - p);
        }
    } else {
        int aad_out = 0;
        EVP_CIPHER_CTX *ctx = backend.cipher(fresh, enc, false, key, d.iv.data());
        if (ctx != nullptr &&
            EVP_DecryptUpdate(ctx, nullptr, &aad_out,
                              reinterpret_cast<const unsigned char *>(b.auth.data()),
                              static_cast<int>(b.auth.size())) == 1 &&
            EVP_DecryptUpdate(ctx, pt, &n1, d.ciphertext.data(), ct_len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                                d.tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, pt + n1, &n2) == 1)
            result = n1 + n2;
    }
    OPENSSL_cleanse(key, sizeof key);
    return result;
}

// ---- The library's calls ----------------------------------------------------------

char *library_encrypt(const Enc &enc, const std::string &text) {
    char *doc = nullptr;
    if (ny_jwe_encrypt(enc.selector, kPassword, kAad, text.c_str(), &doc) != 0) return nullptr;
    return doc;
}

bool library_decrypt(const Enc &enc, const char *doc, size_t expected_len,
                     std::string *out = nullptr) {
    char *aad = nullptr, *pt = nullptr;
    bool ok = ny_jwe_decrypt(enc.selector, kPassword, doc, &aad, &pt) == 0 && pt != nullptr &&
              std::strlen(pt) == expected_len;
    if (ok && out != nullptr) *out = pt;
    slab_cbcontext_free(aad, kFileTag, __LINE__);
    slab_cbcontext_free(pt, kFileTag, __LINE__);
    return ok;
}

std::string library_document(const Enc &enc, const std::string &text) {
    char *doc = library_encrypt(enc, text);
    std::string copy = doc != nullptr ? doc : "";
    slab_cbcontext_free(doc, kFileTag, __LINE__);
    return copy;
}

// ---- Benchmarks --------------------------------------------------------------------

std::string case_name(const Enc &enc, const Size &size) {
    return std::string(enc.name) + "-" + size.name;
}

void add_encrypt(const Enc &enc, const Size &size) {
    auto bytes = static_cast<int64_t>(size.len);
    std::string name = case_name(enc, size);
    nybench::add("ny_jwe_encrypt", name, Impl::kLibrary, [enc, size, bytes](benchmark::State &state) {
        std::string text = plaintext(size.len);
        // The backend must read what the library wrote.
        Backend backend(true);
        DecryptBuffers check;
        std::string doc = library_document(enc, text);
        if (!backend.ready() || doc.empty() ||
            read_document(backend, enc, doc.c_str(), check) != static_cast<long>(size.len) ||
            std::memcmp(check.plaintext.data(), text.data(), size.len) != 0)
            return nybench::fail(state, "the backend cannot read the library's document");
        nybench::measure(state, bytes, [&] {
            char *d = library_encrypt(enc, text);
            slab_cbcontext_free(d, kFileTag, __LINE__);
            return d != nullptr;
        });
    });
    for (bool reuse : {true, false}) {
        nybench::add("ny_jwe_encrypt", name, reuse ? Impl::kOpensslReuse : Impl::kOpensslPerCall,
                     [enc, size, bytes, reuse](benchmark::State &state) {
            std::string text = plaintext(size.len);
            Backend backend(reuse);
            if (!backend.ready()) return nybench::fail(state, "no backend objects");
            // The library must read what the baseline wrote.
            EncryptBuffers kept;
            std::string got;
            if (write_document(backend, enc, text, kept) == 0 ||
                !library_decrypt(enc, kept.document.data(), size.len, &got) || got != text)
                return nybench::fail(state, "the library cannot read the backend's document");
            nybench::measure(state, bytes,
                             [&] { return write_document(backend, enc, text, kept) != 0; });
        });
    }
}

void add_decrypt(const Enc &enc, const Size &size) {
    auto bytes = static_cast<int64_t>(size.len);
    std::string name = case_name(enc, size);
    nybench::add("ny_jwe_decrypt", name, Impl::kLibrary, [enc, size, bytes](benchmark::State &state) {
        std::string doc = library_document(enc, plaintext(size.len));
        if (doc.empty()) return nybench::fail(state, "no document");
        nybench::measure(state, bytes,
                         [&] { return library_decrypt(enc, doc.c_str(), size.len); });
    });
    for (bool reuse : {true, false}) {
        nybench::add("ny_jwe_decrypt", name, reuse ? Impl::kOpensslReuse : Impl::kOpensslPerCall,
                     [enc, size, bytes, reuse](benchmark::State &state) {
            std::string doc = library_document(enc, plaintext(size.len));
            Backend backend(reuse);
            if (doc.empty() || !backend.ready()) return nybench::fail(state, "no document");
            DecryptBuffers kept;
            auto expected = static_cast<long>(size.len);
            nybench::measure(state, bytes, [&] {
                return read_document(backend, enc, doc.c_str(), kept) == expected;
            });
        });
    }
}

// The parse of a document alone: its members found and decoded, nothing
// decrypted. The documents are A256GCM ones, whose ciphertext is as long as
// the plaintext.
void add_parse(const Size &size) {
    auto bytes = static_cast<int64_t>(size.len);
    nybench::add("json_to_jwe", size.name, Impl::kLibrary, [size, bytes](benchmark::State &state) {
        std::string doc = library_document(kGcm, plaintext(size.len));
        if (doc.empty()) return nybench::fail(state, "no document");
        nybench::measure(state, bytes, [&] {
            jwe_object *object = nullptr;
            bool ok = json_to_jwe(doc.c_str(), &object) == 0;
            free_jwe_object(&object);
            return ok;
        });
    });
    // No backend objects: one baseline, the members found and decoded into
    // buffers made once.
    nybench::add("json_to_jwe", size.name, Impl::kOpensslReuse,
                 [size, bytes](benchmark::State &state) {
        std::string doc = library_document(kGcm, plaintext(size.len));
        if (doc.empty()) return nybench::fail(state, "no document");
        Decoded kept;
        nybench::measure(state, bytes, [&] {
            Members m;
            return find_members(doc.c_str(), m) && decode_members(m, kept) &&
                   kept.ciphertext_len == size.len;
        });
    });
}

}  // namespace

NYBENCH_AREA(jwe) {
    for (const Enc &enc : {kCbc, kGcm})
        for (const Size &size : kSizes) add_encrypt(enc, size);
    for (const Enc &enc : {kCbc, kGcm})
        for (const Size &size : kSizes) add_decrypt(enc, size);
    for (const Size &size : kSizes) add_parse(size);
}
