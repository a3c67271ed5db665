// The JWE calls one at a time, for counting the guest instructions of one
// call under qemu (scripts/bench --count, bench/insn_plugin.c): the library,
// the same-work plain code, or the floor (plain code that also makes the
// calls and copies the library's contract forces on it), after one warm-up
// call.
// usage: count_jwe encrypt|decrypt library|plain|floor A128CBC-HS256|A256GCM BYTES CALLS MAPS
// The program makes its input, runs the warm-up call and then CALLS calls,
// and writes its own /proc/self/maps to MAPS, so that the counts of two
// runs (CALLS 0 and 1) differ by exactly one call and their addresses can
// be named.
#include <sys/random.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <yajl/yajl_parse.h>

#include "bench_jwe.h"
#include "nyrelcrypto.h"
#include "nyrelcsock.h"

namespace {

using namespace nybench::jwe;

constexpr char kFileTag[] = "count_jwe";

// ---- The floor -----------------------------------------------------------------
// The same-work plain code with what the support library's contract adds
// and nothing more: every block that is handed out or that the parsed
// record owns comes from the support allocator; every text is made by its
// encoder, a new block per call whose length is measured and which is
// copied into the document (in pieces of 3072 bytes, as a text of the whole
// ciphertext would raise the peak heap); every member is decoded by its
// decoder, which is handed NUL-terminated texts, so the member is copied out
// of the document, and checked as it is copied, as the decoder is not
// promised to refuse a character outside the alphabet; the authenticated
// data is joined into one text. The copy-and-check is the leanest known:
// a word copied and each byte looked up once.
namespace floor_code {

constexpr int kVariant = CBASE64_URL_NOPAD;
constexpr size_t kPieceLen = 3072;
constexpr size_t kPieceChars = 2048;

struct Alphabet {
    unsigned char bad[256];
    constexpr Alphabet() : bad() {
        constexpr char kChars[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (unsigned char &b : bad) b = 1;
        for (unsigned i = 0; i < 64; ++i) bad[static_cast<unsigned char>(kChars[i])] = 0;
    }
};
constexpr Alphabet kAlphabet;

// Copies |len| characters to |out| (at the same offset from a word
// boundary) and checks them: 16 at a step, the copy a word at a time, each
// byte looked up once.
__attribute__((optimize("no-tree-loop-distribute-patterns", "no-tree-reassoc"))) bool copy_checked(
    const unsigned char *in, size_t len, unsigned char *out) {
    const unsigned char *bad = kAlphabet.bad;
    uint32_t seen = 0;
    size_t i = 0;
    for (; i < len && (reinterpret_cast<uintptr_t>(in + i) & 3) != 0; ++i) {
        seen |= bad[in[i]];
        out[i] = in[i];
    }
    typedef uint32_t Word __attribute__((may_alias));
    auto word = [&](size_t at) {
        const unsigned char *f = in + at;
        *reinterpret_cast<Word *>(out + at) = *reinterpret_cast<const Word *>(f);
        seen |= bad[f[0]];
        seen |= bad[f[1]];
        seen |= bad[f[2]];
        seen |= bad[f[3]];
    };
    auto words = [&](size_t at, size_t count) {
#pragma GCC unroll 4
        for (size_t k = 0; k < count; k += 4) word(at + k);
    };
    for (; len - i >= 16; i += 16) words(i, 16);
    if (len - i >= 8) {
        words(i, 8);
        i += 8;
    }
    if (len - i >= 4) {
        words(i, 4);
        i += 4;
    }
    for (; i < len; ++i) {
        seen |= bad[in[i]];
        out[i] = in[i];
    }
    return seen == 0;
}

// Decodes a member into a new block of the support allocator (with a NUL
// after the bytes); NULL when it is not valid.
unsigned char *decode_member(const char *text, size_t len, size_t *out_len) {
    if (len % 4 == 1) return nullptr;
    size_t bytes = len / 4 * 3 + (len % 4 != 0 ? len % 4 - 1 : 0);
    auto *out = static_cast<unsigned char *>(slab_dmalloc(bytes + 1, kFileTag, __LINE__));
    if (out == nullptr) return nullptr;
    alignas(16) char buffer[kPieceChars + 4];
    char *piece = buffer + (reinterpret_cast<uintptr_t>(text) & 3);
    size_t done = 0;
    for (size_t at = 0; at < len; at += kPieceChars) {
        size_t n = len - at < kPieceChars ? len - at : kPieceChars;
        if (!copy_checked(reinterpret_cast<const unsigned char *>(text) + at, n,
                          reinterpret_cast<unsigned char *>(piece))) {
            slab_cbcontext_free(out, kFileTag, __LINE__);
            return nullptr;
        }
        piece[n] = '\0';
        ssize_t size = cbase64_decode_size(kVariant, piece, n);
        if (size < 0) {
            slab_cbcontext_free(out, kFileTag, __LINE__);
            return nullptr;
        }
        (void)cbase64_decode(kVariant, out + done, static_cast<size_t>(size), piece, n);
        done += static_cast<size_t>(size);
    }
    out[done] = 0;
    *out_len = done;
    return out;
}

void release(void *block) { slab_cbcontext_free(block, kFileTag, __LINE__); }

// The member texts in the document, read in place.
enum Slot { kProtected, kIv, kAad, kCiphertext, kTag, kSlots };
constexpr const char *kNames[kSlots] = {"protected", "iv", "aad", "ciphertext", "tag"};
struct Members {
    int depth = 0;
    int awaiting = -1;
    const char *text[kSlots] = {};
    size_t len[kSlots] = {};
};
int on_start(void *ctx) { return ++static_cast<Members *>(ctx)->depth == 1 ? 1 : 0; }
int on_end(void *ctx) {
    auto *m = static_cast<Members *>(ctx);
    return m->text[kProtected] && m->text[kIv] && m->text[kCiphertext] && m->text[kTag] ? 1 : 0;
}
int on_key(void *ctx, const unsigned char *key, size_t len) {
    auto *m = static_cast<Members *>(ctx);
    for (int i = 0; i < kSlots; ++i)
        if (std::strlen(kNames[i]) == len && std::memcmp(key, kNames[i], len) == 0) {
            m->awaiting = i;
            return 1;
        }
    return 0;
}
int on_string(void *ctx, const unsigned char *value, size_t len) {
    auto *m = static_cast<Members *>(ctx);
    if (m->awaiting < 0) return 0;
    m->text[m->awaiting] = reinterpret_cast<const char *>(value);
    m->len[m->awaiting] = len;
    m->awaiting = -1;
    return 1;
}
constexpr yajl_callbacks kMemberCallbacks = {nullptr, nullptr,   nullptr,  nullptr,
                                             nullptr, on_string, on_start, on_key,
                                             on_end,  nullptr,   nullptr};

// The header's two texts, copied as the record owns them.
struct Header {
    int depth = 0;
    int awaiting = -1;
    char *value[2] = {};
};
int on_header_start(void *ctx) { return ++static_cast<Header *>(ctx)->depth == 1 ? 1 : 0; }
int on_header_end(void *ctx) {
    auto *h = static_cast<Header *>(ctx);
    return h->value[0] != nullptr && h->value[1] != nullptr ? 1 : 0;
}
int on_header_key(void *ctx, const unsigned char *key, size_t len) {
    auto *h = static_cast<Header *>(ctx);
    h->awaiting = len == 3 && std::memcmp(key, "alg", 3) == 0   ? 0
                  : len == 3 && std::memcmp(key, "enc", 3) == 0 ? 1
                                                                : -1;
    return h->awaiting >= 0 ? 1 : 0;
}
int on_header_string(void *ctx, const unsigned char *value, size_t len) {
    auto *h = static_cast<Header *>(ctx);
    if (h->awaiting < 0 || h->value[h->awaiting] != nullptr) return 0;
    h->value[h->awaiting] =
        slab_dstrndup(reinterpret_cast<const char *>(value), len, kFileTag, __LINE__);
    h->awaiting = -1;
    return h->value[0] != nullptr || h->value[1] != nullptr ? 1 : 0;
}
constexpr yajl_callbacks kHeaderCallbacks = {
    nullptr,         nullptr,       nullptr,       nullptr, nullptr, on_header_string,
    on_header_start, on_header_key, on_header_end, nullptr, nullptr};

bool parse(const yajl_callbacks &callbacks, void *ctx, const void *text, size_t len) {
    yajl_handle handle = yajl_alloc(&callbacks, nullptr, ctx);
    if (handle == nullptr) return false;
    bool ok = yajl_parse(handle, static_cast<const unsigned char *>(text), len) == yajl_status_ok &&
              yajl_complete_parse(handle) == yajl_status_ok;
    yajl_free(handle);
    return ok;
}

// The blocks that a parsed document's record owns, released together.
struct Parsed {
    void *record = nullptr, *object = nullptr, *header = nullptr;
    Header texts;
    unsigned char *member[kSlots] = {};
    size_t len[kSlots] = {};
    char *auth_data = nullptr;
    ~Parsed() {
        for (unsigned char *m : member) release(m);
        release(texts.value[0]);
        release(texts.value[1]);
        release(auth_data);
        release(header);
        release(object);
        release(record);
    }
};

bool decrypt(const Enc &enc, const char *document, char **out_aad, char **out_text) {
    Parsed p;
    Members m;
    p.record = slab_dcalloc(1, 48, kFileTag, __LINE__);  // the members' record
    if (p.record == nullptr || !parse(kMemberCallbacks, &m, document, std::strlen(document)))
        return false;
    p.object = slab_dcalloc(1, 40, kFileTag, __LINE__);
    if (p.object == nullptr) return false;
    for (int i : {kAad, kIv, kCiphertext, kTag, kProtected}) {
        if (m.text[i] == nullptr) continue;
        p.member[i] = decode_member(m.text[i], m.len[i], &p.len[i]);
        if (p.member[i] == nullptr) return false;
    }
    size_t protected_len = m.len[kProtected];
    size_t auth_len = protected_len + (m.text[kAad] != nullptr ? 1 + m.len[kAad] : 0);
    p.auth_data = static_cast<char *>(slab_dmalloc(auth_len + 1, kFileTag, __LINE__));
    if (p.auth_data == nullptr) return false;
    std::memcpy(p.auth_data, m.text[kProtected], protected_len);
    if (m.text[kAad] != nullptr) {
        p.auth_data[protected_len] = '.';
        std::memcpy(p.auth_data + protected_len + 1, m.text[kAad], m.len[kAad]);
    }
    p.auth_data[auth_len] = '\0';
    p.header = slab_dcalloc(1, 8, kFileTag, __LINE__);
    if (p.header == nullptr ||
        !parse(kHeaderCallbacks, &p.texts, p.member[kProtected], p.len[kProtected]))
        return false;
    if (p.len[kTag] != kTagLen || p.len[kIv] != enc.iv_len) return false;

    Backend backend(false);
    unsigned char key[kKeyLen];
    if (!backend.content_key(key)) return false;
    size_t ct_len = p.len[kCiphertext];
    auto *pt = static_cast<unsigned char *>(slab_dmalloc(ct_len + 1, kFileTag, __LINE__));
    if (pt == nullptr) return false;
    Piece auth{p.auth_data, auth_len};
    long len = decrypt_content(backend, enc, key, p.member[kIv], &auth, 1, p.member[kCiphertext],
                               ct_len, p.member[kTag], pt);
    OPENSSL_cleanse(key, sizeof key);
    if (len < 0 || std::memchr(pt, 0, static_cast<size_t>(len)) != nullptr) {
        release(pt);
        return false;
    }
    pt[len] = 0;
    *out_text = reinterpret_cast<char *>(pt);
    *out_aad = reinterpret_cast<char *>(p.member[kAad]);
    p.member[kAad] = nullptr;
    return true;
}

// Writes the encoder's text of |len| bytes at |at|: a new block, copied
// and released. The encoder's length is not read back: a text that the
// code before it takes (a head text) is measured, a ciphertext's piece is
// copied at the length that the document was sized for, as the library
// does. The count of characters written, or -1.
long put_encoded(const void *data, size_t len, char *at, bool measure) {
    size_t unused = 0;
    char *text = cbase64_encode_alloc(kVariant, &unused, data, len, 0, 0);
    if (text == nullptr) return -1;
    size_t n = measure ? std::strlen(text) : encoded_len(len);
    std::memcpy(at, text, n);
    release(text);
    return static_cast<long>(n);
}

struct Writer {
    char *at;
    bool ok = true;
    void put(const char *literal, size_t n) {
        std::memcpy(at, literal, n);
        at += n;
    }
    Piece put_encoded(const void *data, size_t len, bool measure = true) {
        char *start = at;
        long n = floor_code::put_encoded(data, len, at, measure);
        ok = ok && n >= 0;
        if (n > 0) at += n;
        return {start, static_cast<size_t>(at - start)};
    }
};

char *encrypt(const Enc &enc, const char *aad, const char *text) {
    Backend backend(false);
    unsigned char key[kKeyLen], iv[kIvLen], tag[kTagLen];
    if (!backend.content_key(key) || getrandom(iv, sizeof iv, 0) != sizeof iv) return nullptr;
    char header[64];
    int header_len =
        std::snprintf(header, sizeof header, "{\"enc\":\"%s\",\"alg\":\"dir\"}", enc.name);
    size_t text_len = std::strlen(text);
    size_t aad_len = aad != nullptr ? std::strlen(aad) : 0;
    size_t ct_len = enc.cbc() ? (text_len / kBlock + 1) * kBlock : text_len;
    constexpr char kOpen[] = "{\"protected\":\"", kIvKey[] = "\",\"iv\":\"",
                   kAadKey[] = "\",\"aad\":\"", kCtKey[] = "\",\"ciphertext\":\"",
                   kTagKey[] = "\",\"tag\":\"", kClose[] = "\"}";
    size_t doc_len = sizeof kOpen + sizeof kIvKey + sizeof kCtKey + sizeof kTagKey + sizeof kClose -
                     5 + encoded_len(static_cast<size_t>(header_len)) + encoded_len(enc.iv_len) +
                     encoded_len(ct_len) + encoded_len(kTagLen) +
                     (aad != nullptr ? sizeof kAadKey - 1 + encoded_len(aad_len) : 0);
    auto *doc = static_cast<char *>(slab_dmalloc(doc_len + 1, kFileTag, __LINE__));
    auto *ct = static_cast<unsigned char *>(std::malloc(ct_len));
    char *auth = nullptr;
    Writer w{doc};
    bool ok = doc != nullptr && ct != nullptr;
    if (ok) {
        w.put(kOpen, sizeof kOpen - 1);
        Piece head = w.put_encoded(header, static_cast<size_t>(header_len));
        w.put(kIvKey, sizeof kIvKey - 1);
        w.put_encoded(iv, enc.iv_len);
        Piece aad_text{};
        if (aad != nullptr) {
            w.put(kAadKey, sizeof kAadKey - 1);
            aad_text = w.put_encoded(aad, aad_len);
        }
        size_t auth_len = head.len + (aad != nullptr ? 1 + aad_text.len : 0);
        auth = static_cast<char *>(slab_dmalloc(auth_len + 1, kFileTag, __LINE__));
        ok = w.ok && auth != nullptr;
        if (ok) {
            std::memcpy(auth, head.data, head.len);
            if (aad != nullptr) {
                auth[head.len] = '.';
                std::memcpy(auth + head.len + 1, aad_text.data, aad_text.len);
            }
            auth[auth_len] = '\0';
            Piece piece{auth, auth_len};
            ok = encrypt_content(backend, enc, key, iv, &piece, 1,
                                 reinterpret_cast<const unsigned char *>(text), text_len, ct,
                                 tag) == static_cast<long>(ct_len);
        }
    }
    OPENSSL_cleanse(key, sizeof key);
    if (ok) {
        w.put(kCtKey, sizeof kCtKey - 1);
        for (size_t at = 0; at < ct_len; at += kPieceLen)
            w.put_encoded(ct + at, ct_len - at < kPieceLen ? ct_len - at : kPieceLen, false);
        w.put(kTagKey, sizeof kTagKey - 1);
        w.put_encoded(tag, kTagLen);
        w.put(kClose, sizeof kClose - 1);
        *w.at = '\0';
        ok = w.ok;
    }
    std::free(ct);
    release(auth);
    if (!ok) {
        release(doc);
        return nullptr;
    }
    return doc;
}

}  // namespace floor_code

enum class Impl { kLibrary, kPlain, kFloor };

bool encrypt_once(Impl impl, const Enc &enc, const std::string &text) {
    if (impl == Impl::kFloor) {
        char *doc = floor_code::encrypt(enc, kAad, text.c_str());
        slab_cbcontext_free(doc, kFileTag, __LINE__);
        return doc != nullptr;
    }
    if (impl == Impl::kLibrary) {
        char *doc = nullptr;
        int rc = ny_jwe_encrypt(enc.selector, kPassword, kAad, text.c_str(), &doc);
        slab_cbcontext_free(doc, kFileTag, __LINE__);
        return rc == 0;
    }
    char *doc = samework_encrypt(enc, kPassword, kAad, text.c_str());
    std::free(doc);
    return doc != nullptr;
}

bool decrypt_once(Impl impl, const Enc &enc, const std::string &doc, size_t len) {
    if (impl != Impl::kFloor)
        return decrypt_with(impl == Impl::kLibrary, enc, doc.c_str(), len, true);
    char *aad = nullptr, *pt = nullptr;
    bool ok = floor_code::decrypt(enc, doc.c_str(), &aad, &pt) && std::strlen(pt) == len &&
              aad != nullptr;
    slab_cbcontext_free(aad, kFileTag, __LINE__);
    slab_cbcontext_free(pt, kFileTag, __LINE__);
    return ok;
}

bool copy_maps(const char *path) {
    FILE *in = std::fopen("/proc/self/maps", "r");
    FILE *out = std::fopen(path, "w");
    bool ok = in != nullptr && out != nullptr;
    char line[4096];
    while (ok && std::fgets(line, sizeof line, in) != nullptr) std::fputs(line, out);
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) ok = std::fclose(out) == 0 && ok;
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s encrypt|decrypt library|plain|floor ENC BYTES CALLS MAPS\n",
                     argv[0]);
        return 2;
    }
    bool encrypt = std::strcmp(argv[1], "encrypt") == 0;
    Impl impl = std::strcmp(argv[2], "library") == 0 ? Impl::kLibrary
                : std::strcmp(argv[2], "floor") == 0 ? Impl::kFloor
                                                     : Impl::kPlain;
    const Enc &enc = std::strcmp(argv[3], kGcm.name) == 0 ? kGcm : kCbc;
    size_t len = std::strtoul(argv[4], nullptr, 10);
    long calls = std::strtol(argv[5], nullptr, 10);
    std::string text = plaintext(len);
    std::string doc;
    if (!encrypt) {
        char *made = nullptr;
        if (ny_jwe_encrypt(enc.selector, kPassword, kAad, text.c_str(), &made) != 0) return 1;
        doc = made;
        slab_cbcontext_free(made, kFileTag, __LINE__);
    }
    for (long i = 0; i <= calls; ++i) {  // the first is the warm-up
        bool ok = encrypt ? encrypt_once(impl, enc, text) : decrypt_once(impl, enc, doc, len);
        if (!ok) {
            std::fprintf(stderr, "%s: the call failed\n", argv[0]);
            return 1;
        }
    }
    return copy_maps(argv[6]) ? 0 : 1;
}
