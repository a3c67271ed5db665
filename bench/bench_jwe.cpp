// Password-based JWE: ny_jwe_encrypt and ny_jwe_decrypt with both content
// encryptions, and json_to_jwe alone, beside plain code that writes and
// reads the same documents: SHA-256 of the password as the content key, a
// random IV, AES-128-CBC with HMAC-SHA-256 or AES-256-GCM, and a
// table-driven base64url codec. The openssl-* baselines read only the
// written form that the library produces (members in their fixed order) into
// buffers made once, so they pay for no general JSON parsing and no blocks;
// the same-work baseline (bench_jwe_plain.cpp) does everything the library
// does. Also here: the whole-process cases, one 1 MiB call in a new process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "bench.h"
#include "bench_jwe.h"
#include "bench_openssl.h"
#include "nyrelcrypto.h"

namespace {

using nybench::Impl;
using nybench::Ossl;
using namespace nybench::jwe;

constexpr char kFileTag[] = "bench_jwe";

struct Size {
    const char *name;
    size_t len;
};
// The table's sizes; the plots add the ones between and beyond.
constexpr Size kTableSizes[] = {
    {"100B", 100}, {"4KiB", 4 << 10}, {"64KiB", 64 << 10}, {"1MiB", 1 << 20}};
constexpr Size kSizes[] = {{"100B", 100},       {"1KiB", 1 << 10},   {"4KiB", 4 << 10},
                           {"16KiB", 16 << 10}, {"64KiB", 64 << 10}, {"256KiB", 256 << 10},
                           {"1MiB", 1 << 20},   {"4MiB", 4 << 20},   {"16MiB", 16 << 20}};
constexpr Size kFreshSize{"1MiB", 1 << 20};

// ---- Writing a document (openssl-* baselines) ------------------------------------

// The baselines' buffers, made once per benchmark and reused: a baseline
// differs from the library only in the backend objects it makes per call.
struct EncryptBuffers {
    std::vector<unsigned char> ciphertext;
    std::vector<char> document;
};

// The document for |text| (with kAad) in the library's written form, into
// |buffers|. Returns its length, or 0 on failure.
size_t write_document(Backend &backend, const Enc &enc, const std::string &text,
                      EncryptBuffers &buffers) {
    unsigned char key[kKeyLen], iv[kIvLen], tag[kTagLen];
    if (!backend.content_key(key) || RAND_bytes(iv, sizeof iv) != 1) return 0;

    char header[64];
    int header_len =
        std::snprintf(header, sizeof header, "{\"enc\":\"%s\",\"alg\":\"dir\"}", enc.name);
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
    Piece pieces[3] = {{doc + at, 0}, {".", 1}, {}};
    at += encode(reinterpret_cast<unsigned char *>(header), static_cast<size_t>(header_len),
                 doc + at);
    pieces[0].len = at - static_cast<size_t>(static_cast<const char *>(pieces[0].data) - doc);
    put("\",\"iv\":\"");
    at += encode(iv, enc.iv_len, doc + at);
    put("\",\"aad\":\"");
    pieces[2].data = doc + at;
    pieces[2].len = encode(reinterpret_cast<const unsigned char *>(kAad), aad_len, doc + at);
    at += pieces[2].len;

    long ct_len =
        encrypt_content(backend, enc, key, iv, pieces, 3,
                        reinterpret_cast<const unsigned char *>(text.data()), text.size(), ct, tag);
    OPENSSL_cleanse(key, sizeof key);
    if (ct_len < 0) return 0;

    put("\",\"ciphertext\":\"");
    at += encode(ct, static_cast<size_t>(ct_len), doc + at);
    put("\",\"tag\":\"");
    at += encode(tag, kTagLen, doc + at);
    put("\"}");
    doc[at] = '\0';
    return at;
}

// ---- Reading a document (openssl-* baselines) -------------------------------------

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

bool decode_member(const Member &m, std::vector<unsigned char> &out, size_t &out_len) {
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
};

// Decrypts a document in the library's written form; the plaintext's length,
// or -1.
long read_document(Backend &backend, const Enc &enc, const char *doc, DecryptBuffers &b) {
    Members m;
    if (!find_members(doc, m) || !decode_members(m, b.decoded)) return -1;
    Decoded &d = b.decoded;
    Piece pieces[3] = {{m.protected_.text, m.protected_.len}, {".", 1}, {m.aad.text, m.aad.len}};
    size_t piece_count = m.aad.text != nullptr ? 3 : 1;
    if (d.tag_len != kTagLen || d.iv_len != enc.iv_len) return -1;
    unsigned char key[kKeyLen];
    if (!backend.content_key(key)) return -1;
    if (b.plaintext.size() < d.ciphertext_len + kBlock)
        b.plaintext.resize(d.ciphertext_len + kBlock);
    long result =
        decrypt_content(backend, enc, key, d.iv.data(), pieces, piece_count, d.ciphertext.data(),
                        d.ciphertext_len, d.tag.data(), b.plaintext.data());
    OPENSSL_cleanse(key, sizeof key);
    return result;
}

// ---- The library's calls and the same-work baseline's ----------------------------

char *library_encrypt(const Enc &enc, const char *aad, const std::string &text) {
    char *doc = nullptr;
    if (ny_jwe_encrypt(enc.selector, kPassword, aad, text.c_str(), &doc) != 0) return nullptr;
    return doc;
}

std::string library_document(const Enc &enc, const char *aad, const std::string &text) {
    char *doc = library_encrypt(enc, aad, text);
    std::string copy = doc != nullptr ? doc : "";
    slab_cbcontext_free(doc, kFileTag, __LINE__);
    return copy;
}

// ---- Benchmarks --------------------------------------------------------------------

std::string case_name(const Enc &enc, const Size &size, bool with_aad = true) {
    return std::string(enc.name) + "-" + size.name + (with_aad ? "" : "-noaad");
}

void add_encrypt(const Enc &enc, const Size &size, bool all_baselines) {
    auto bytes = static_cast<int64_t>(size.len);
    std::string name = case_name(enc, size);
    nybench::add(
        "ny_jwe_encrypt", name, Impl::kLibrary, [enc, size, bytes](benchmark::State &state) {
            std::string text = plaintext(size.len);
            // The backend must read what the library wrote.
            Backend backend(true);
            DecryptBuffers check;
            std::string doc = library_document(enc, kAad, text);
            if (!backend.ready() || doc.empty() ||
                read_document(backend, enc, doc.c_str(), check) != static_cast<long>(size.len) ||
                std::memcmp(check.plaintext.data(), text.data(), size.len) != 0)
                return nybench::fail(state, "the backend cannot read the library's document");
            nybench::measure(state, bytes, [&] {
                char *d = library_encrypt(enc, kAad, text);
                slab_cbcontext_free(d, kFileTag, __LINE__);
                return d != nullptr;
            });
        });
    nybench::add(
        "ny_jwe_encrypt", name, Impl::kSameWork, [enc, size, bytes](benchmark::State &state) {
            std::string text = plaintext(size.len);
            char *doc = samework_encrypt(enc, kPassword, kAad, text.c_str());
            std::string got;
            bool read =
                doc != nullptr && decrypt_with(true, enc, doc, size.len, true, &got) && got == text;
            std::free(doc);
            if (!read)
                return nybench::fail(state, "the library cannot read the same-work document");
            nybench::measure(state, bytes, [&] {
                char *d = samework_encrypt(enc, kPassword, kAad, text.c_str());
                std::free(d);
                return d != nullptr;
            });
        });
    if (!all_baselines) return;
    for (bool reuse : {true, false}) {
        nybench::add(
            "ny_jwe_encrypt", name, reuse ? Impl::kOpensslReuse : Impl::kOpensslPerCall,
            [enc, size, bytes, reuse](benchmark::State &state) {
                std::string text = plaintext(size.len);
                Backend backend(reuse);
                if (!backend.ready()) return nybench::fail(state, "no backend objects");
                // The library must read what the baseline wrote.
                EncryptBuffers kept;
                std::string got;
                if (write_document(backend, enc, text, kept) == 0 ||
                    !decrypt_with(true, enc, kept.document.data(), size.len, true, &got) ||
                    got != text)
                    return nybench::fail(state, "the library cannot read the backend's document");
                nybench::measure(state, bytes,
                                 [&] { return write_document(backend, enc, text, kept) != 0; });
            });
    }
}

void add_decrypt(const Enc &enc, const Size &size, bool with_aad, bool all_baselines) {
    auto bytes = static_cast<int64_t>(size.len);
    std::string name = case_name(enc, size, with_aad);
    const char *aad = with_aad ? kAad : nullptr;
    for (bool library : {true, false}) {
        nybench::add("ny_jwe_decrypt", name, library ? Impl::kLibrary : Impl::kSameWork,
                     [enc, size, bytes, aad, library](benchmark::State &state) {
                         std::string doc = library_document(enc, aad, plaintext(size.len));
                         if (doc.empty()) return nybench::fail(state, "no document");
                         nybench::measure(state, bytes, [&] {
                             return decrypt_with(library, enc, doc.c_str(), size.len,
                                                 aad != nullptr);
                         });
                     });
    }
    if (!all_baselines) return;
    for (bool reuse : {true, false}) {
        nybench::add("ny_jwe_decrypt", name, reuse ? Impl::kOpensslReuse : Impl::kOpensslPerCall,
                     [enc, size, bytes, reuse, aad](benchmark::State &state) {
                         std::string doc = library_document(enc, aad, plaintext(size.len));
                         Backend backend(reuse);
                         if (doc.empty() || !backend.ready())
                             return nybench::fail(state, "no document");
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
        std::string doc = library_document(kGcm, kAad, plaintext(size.len));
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
                     std::string doc = library_document(kGcm, kAad, plaintext(size.len));
                     if (doc.empty()) return nybench::fail(state, "no document");
                     Decoded kept;
                     nybench::measure(state, bytes, [&] {
                         Members m;
                         return find_members(doc.c_str(), m) && decode_members(m, kept) &&
                                kept.ciphertext_len == size.len;
                     });
                 });
}

// ---- Whole-process cases ------------------------------------------------------------

double elapsed_ns(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - since)
        .count();
}

// One 1 MiB call as the first large one of a new process: its blocks come
// from fresh pages. The input is made without releasing any large block (a
// release would move the C library's threshold for fresh pages), and a
// 100-byte call of the same kind first sets up the backend.
void add_fresh(const Enc &enc, bool library) {
    std::string impl = library ? "library" : "same-work";
    std::string name = case_name(enc, kFreshSize);
    nybench::add_fresh("ny_jwe_encrypt/" + name + "/" + impl, [enc, library] {
        auto encrypt = [&](const std::string &text) {
            char *doc = library ? library_encrypt(enc, kAad, text)
                                : samework_encrypt(enc, kPassword, kAad, text.c_str());
            bool ok = doc != nullptr;
            if (library)
                slab_cbcontext_free(doc, kFileTag, __LINE__);
            else
                std::free(doc);
            return ok;
        };
        std::string small = plaintext(100), text = plaintext(kFreshSize.len);
        if (!encrypt(small)) return -1.0;
        auto start = std::chrono::steady_clock::now();
        bool ok = encrypt(text);
        double ns = elapsed_ns(start);
        return ok ? ns : -1.0;
    });
    nybench::add_fresh("ny_jwe_decrypt/" + name + "/" + impl, [enc, library] {
        Backend writer(true);
        EncryptBuffers small, large;
        std::string text = plaintext(kFreshSize.len);
        if (!writer.ready() || write_document(writer, enc, plaintext(100), small) == 0 ||
            write_document(writer, enc, text, large) == 0 ||
            !decrypt_with(library, enc, small.document.data(), 100, true))
            return -1.0;
        auto start = std::chrono::steady_clock::now();
        bool ok = decrypt_with(library, enc, large.document.data(), kFreshSize.len, true);
        double ns = elapsed_ns(start);
        return ok ? ns : -1.0;
    });
}

}  // namespace

NYBENCH_AREA(jwe) {
    auto in_table = [](const Size &size) {
        for (const Size &t : kTableSizes)
            if (t.len == size.len) return true;
        return false;
    };
    for (const Enc &enc : {kCbc, kGcm})
        for (const Size &size : kSizes) add_encrypt(enc, size, true);
    for (const Enc &enc : {kCbc, kGcm})
        for (const Size &size : kSizes) add_decrypt(enc, size, true, true);
    for (const Enc &enc : {kCbc, kGcm})
        for (const Size &size : kSizes)
            if (in_table(size)) add_decrypt(enc, size, false, false);
    for (const Size &size : kTableSizes) add_parse(size);
    for (const Enc &enc : {kCbc, kGcm})
        for (bool library : {true, false}) add_fresh(enc, library);
}
