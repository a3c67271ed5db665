// The plain-code side of the JWE benchmarks: the base64url codec, the
// backend objects and the same-work baseline (see bench_jwe.h).
#include <sys/random.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <yajl/yajl_parse.h>

#include <cstdio>
#include <string>

#include "bench_jwe.h"

namespace nybench {
namespace jwe {
namespace {

// Builds and opens JWE documents in JSON form, with OpenSSL for the cryptography and yajl for the
// reading. Encryption derives the key, draws an IV, sizes the whole document, then encodes each
// member straight into one block, authenticating the encoded header and aad where they already lie
// in it. Decryption runs the other way: yajl events fill a Document, the decoded "protected"
// member is parsed as a Header, and only then are key, tag and plaintext worked out.
// encrypt_content and decrypt_content take a Backend that either keeps its OpenSSL objects or
// makes them per call; the same-work functions use the per-call kind.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each character's 6 bits already shifted to their place in a group of
// four, with a mark above the 24 bits for a character outside the alphabet:
// one look-up a character decodes and checks it.
constexpr uint32_t kBad = 0xFF000000u;
// at[k][c] is the value of character c as the k-th of its group. 'B' has the value 1, so its four
// entries are 0x40000, 0x1000, 0x40 and 0x1, and OR-ing one entry from each place gives the 24-bit
// group.
struct DecodeTable {
    uint32_t at[4][256];
    constexpr DecodeTable() : at() {
        // Every entry starts as bad, so a character the next loop does not visit, '=' and NUL
        // included, keeps the mark.
        for (auto &place : at)
            for (auto &v : place) v = kBad;
        for (uint32_t i = 0; i < 64; ++i)
            for (int k = 0; k < 4; ++k)
                at[k][static_cast<unsigned char>(kAlphabet[i])] = i << (18 - 6 * k);
    }
};
constexpr DecodeTable kDecode;

// The two characters of every 12-bit value: one look-up writes two.
struct PairTable {
    // Indexed by 12 bits: the high six choose the first character, the low six the second. There
    // is no terminator; the two bytes are copied as they are.
    char pair[4096][2];
    constexpr PairTable() : pair() {
        for (int v = 0; v < 4096; ++v) {
            pair[v][0] = kAlphabet[v >> 6];
            pair[v][1] = kAlphabet[v & 0x3F];
        }
    }
};
constexpr PairTable kPairs;

}  // namespace

// The result is the same on every run for a given length, and holds no NUL, so strlen of it gives
// |len| back.
std::string plaintext(size_t len) {
    // test_bytes(len, 3) mapped to printable characters, made in place: a
    // large temporary block released here would change where the C library
    // takes the next large blocks from (see the whole-process cases).
    std::string text(len, ' ');
    // The product wraps modulo 2^32 by design. The seed must not be zero, since the xorshift steps
    // below would then yield zero for ever.
    uint32_t x = 3 * 2654435761u + 1;
    for (auto &c : text) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The low byte modulo 95 added to a space stays within ' ' to '~', the printable ASCII
        // range.
        c = static_cast<char>(' ' + static_cast<unsigned char>(x) % 95);
    }
    return text;
}

// |out| needs encoded_len(len) bytes; no NUL is written. Each path cuts the input into 12-bit
// values and copies their pairs from kPairs; the tail of one or two bytes is filled up with zero
// bits, which is what decode insists on.
size_t encode(const unsigned char *data, size_t len, char *out) {
    char *at = out;
    size_t i = 0;
#if SIZE_MAX > 0xFFFFFFFFu
    // Where registers hold 64 bits, six bytes to eight characters a step,
    // with one load and one store: the three-byte loop alone runs at up to
    // 1.57 times its best time on x86-64, depending on where the linker
    // places it, which plain code need not put up with (the support
    // library's encoder does the same).
    for (; i + 8 <= len; i += 6, at += 8) {
        uint64_t w;
        // Eight bytes are loaded but six used, hence the i + 8 <= len bound: it keeps the load
        // inside the input, and the last two bytes are read again by the next step or the loop
        // below.
        std::memcpy(&w, data + i, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // With data[i] in the top byte, the shifts 52, 40, 28 and 16 pick the first 48 bits in
        // text order.
        w = __builtin_bswap64(w);
#endif
        auto pair = [&](int shift) {
            uint16_t two;
            std::memcpy(&two, kPairs.pair[(w >> shift) & 0xFFF], 2);
            return uint64_t{two};
        };
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // A pair is loaded in memory order, so only the order of the four pairs depends on the
        // machine: the first one has to land at the lowest address, which is the low end here.
        uint64_t chars = pair(52) | pair(40) << 16 | pair(28) << 32 | pair(16) << 48;
#else
        uint64_t chars = pair(52) << 48 | pair(40) << 32 | pair(28) << 16 | pair(16);
#endif
        std::memcpy(at, &chars, 8);
    }
#endif
    for (; i + 3 <= len; i += 3, at += 4) {
        // "Man" is 0x4D616E: the high 12 bits 0x4D6 give "TW", the low 12 bits 0x16E give "Fu".
        uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        std::memcpy(at, kPairs.pair[v >> 12], 2);
        std::memcpy(at + 2, kPairs.pair[v & 0xFFF], 2);
    }
    if (len - i == 1) {
        // Eight bits and four zero bits make one pair: 0x41 becomes 0x410, which is "QQ".
        std::memcpy(at, kPairs.pair[uint32_t{data[i]} << 4], 2);
        at += 2;
    } else if (len - i == 2) {
        // Sixteen bits and two zero bits make three characters: "Ma" is 0x4D61, shifted 0x13584,
        // giving "TW" from 0x4D6 and "E" from 4.
        uint32_t v = (uint32_t{data[i]} << 8 | data[i + 1]) << 2;
        std::memcpy(at, kPairs.pair[v >> 6], 2);
        at[2] = kAlphabet[v & 0x3F];
        at += 3;
    }
    return static_cast<size_t>(at - out);
}

// Bad characters do not stop the loops: their marks are gathered in |marks| and looked at once at
// the end. So |out| may already hold bytes when -1 comes back, and the caller has to disregard
// them.
long decode(const char *text, size_t len, unsigned char *out) {
    // One character left over carries six bits, less than a byte, so no encoding has such a
    // length. After this check the tail below is two or three characters, or none.
    if (len % 4 == 1) return -1;
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    unsigned char *at = out;
    uint32_t marks = 0;
    size_t i = 0;
#if SIZE_MAX > 0xFFFFFFFFu
    // Two groups a step, written with two stores, as the support library
    // does on these machines: the one-group loop alone runs at up to 1.18
    // times its best time on x86-64, depending on where it is placed.
    for (; i + 8 <= len; i += 8, at += 6) {
        uint32_t v1 = kDecode.at[0][in[i]] | kDecode.at[1][in[i + 1]] | kDecode.at[2][in[i + 2]] |
                      kDecode.at[3][in[i + 3]];
        uint32_t v2 = kDecode.at[0][in[i + 4]] | kDecode.at[1][in[i + 5]] |
                      kDecode.at[2][in[i + 6]] | kDecode.at[3][in[i + 7]];
        marks |= v1 | v2;
        // The first store takes the three bytes of v1 and the top byte of v2, the second the other
        // two bytes of v2: exactly six bytes, none past the output. Shifting v1 pushes its mark
        // out, which is why |marks| is updated beforehand.
        uint32_t first = v1 << 8 | (v2 >> 16 & 0xFFu);
        auto last = static_cast<uint16_t>(v2);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        first = __builtin_bswap32(first);
        last = __builtin_bswap16(last);
#endif
        std::memcpy(at, &first, 4);
        std::memcpy(at + 4, &last, 2);
    }
#endif
    for (; i + 4 <= len; i += 4, at += 3) {
        uint32_t v = kDecode.at[0][in[i]] | kDecode.at[1][in[i + 1]] | kDecode.at[2][in[i + 2]] |
                     kDecode.at[3][in[i + 3]];
        marks |= v;
        at[0] = static_cast<unsigned char>(v >> 16);
        at[1] = static_cast<unsigned char>(v >> 8);
        at[2] = static_cast<unsigned char>(v);
    }
    size_t rest = len - i;
    if (rest > 0) {
        uint32_t v = 0;
        for (size_t k = 0; k < rest; ++k) v |= kDecode.at[k][in[i + k]];
        marks |= v;
        // Two characters carry 12 bits for one byte, three carry 18 for two, and the surplus must
        // be zero so that each byte string has a single text. "QQ" gives 0x410000 and decodes to
        // 0x41; "QR" gives 0x411000, whose 0x1000 is surplus, and is refused.
        if ((v & (rest == 2 ? 0xFFFFu : 0xFFu)) != 0) marks |= kBad;  // unused bits set
        *at++ = static_cast<unsigned char>(v >> 16);
        if (rest == 3) *at++ = static_cast<unsigned char>(v >> 8);
    }
    return (marks & kBad) != 0 ? -1 : static_cast<long>(at - out);
}

// ---- Backend objects -----------------------------------------------------------

Backend::Backend(bool reuse_objects) : reuse(reuse_objects) {
    // Per call, the members stay empty and each method makes its own objects.
    if (!reuse) return;
    sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    md_ctx.reset(EVP_MD_CTX_new());
    cbc.reset(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    gcm.reset(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    cipher_ctx.reset(EVP_CIPHER_CTX_new());
    hmac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    // A failed fetch leaves mac_ctx empty, so ready() need not test hmac separately.
    mac_ctx.reset(hmac ? EVP_MAC_CTX_new(hmac.get()) : nullptr);
}

// |key| receives kKeyLen bytes. AES-256-GCM uses all 32; A128CBC-HS256 takes the first 16 for the
// MAC (cbc_tag) and the last 16 for AES (cipher).
bool Backend::content_key(unsigned char *key) {
    Ossl<EVP_MD_CTX> fresh(reuse ? nullptr : EVP_MD_CTX_new());
    EVP_MD_CTX *ctx = reuse ? md_ctx.get() : fresh.get();
    unsigned int len = 0;
    return ctx != nullptr &&
           EVP_DigestInit_ex2(ctx, reuse ? sha256.get() : EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx, kPassword, std::strlen(kPassword)) == 1 &&
           EVP_DigestFinal_ex(ctx, key, &len) == 1 && len == kKeyLen;
}

// The returned context belongs to |fresh| or to the Backend, so the caller must not free it, and
// |fresh| has to outlive its use. A kept context is initialised again here with cipher, key, IV
// and direction, so the next call on the same Backend ends the use of the last one.
EVP_CIPHER_CTX *Backend::cipher(Ossl<EVP_CIPHER_CTX> &fresh, const Enc &enc, bool encrypt,
                                const unsigned char *key, const unsigned char *iv) {
    if (!reuse) fresh.reset(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX *ctx = reuse ? cipher_ctx.get() : fresh.get();
    const EVP_CIPHER *type = reuse ? (enc.cbc() ? cbc.get() : gcm.get())
                                   : (enc.cbc() ? EVP_aes_128_cbc() : EVP_aes_256_gcm());
    if (ctx == nullptr || EVP_CipherInit_ex2(ctx, type, enc.cbc() ? key + 16 : key, iv,
                                             encrypt ? 1 : 0, nullptr) != 1)
        return nullptr;
    // encrypt_content appends the padding and decrypt_content checks it, so OpenSSL must neither
    // add nor strip any. It is set after the initialisation, once the context has its cipher.
    if (enc.cbc() && EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) return nullptr;
    return ctx;
}

// |tag| is written only on success. The pieces are hashed one after another, so how the data is
// split does not affect the result.
bool Backend::cbc_tag(const unsigned char *key, const Piece *aad, size_t count,
                      const unsigned char *iv, const unsigned char *ct, size_t ct_len,
                      unsigned char *tag) {
    // Declared before the context so that it is released after it.
    Ossl<EVP_MAC> fetched;
    Ossl<EVP_MAC_CTX> fresh;
    if (!reuse) {
        fetched.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        fresh.reset(fetched ? EVP_MAC_CTX_new(fetched.get()) : nullptr);
    }
    EVP_MAC_CTX *ctx = reuse ? mac_ctx.get() : fresh.get();
    char digest[] = "SHA256";
    // A size of 0 makes OpenSSL take the string's length with strlen.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_init(ctx, key, 16, params) != 1) return false;
    uint64_t aad_len = 0;
    for (size_t i = 0; i < count; ++i) {
        if (EVP_MAC_update(ctx, static_cast<const unsigned char *>(aad[i].data), aad[i].len) != 1)
            return false;
        aad_len += aad[i].len;
    }
    // AL is the length of the authenticated data in bits, as eight big-endian bytes. The 35-byte
    // header of A128CBC-HS256 encodes to 47 characters; without an aad that is 376 bits, 0x178, so
    // |al| ends in 01 78.
    uint64_t bits = aad_len * 8;
    unsigned char al[8];
    for (int i = 0; i < 8; ++i) al[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    unsigned char mac[32];
    size_t mac_len = 0;
    bool ok = EVP_MAC_update(ctx, iv, kIvLen) == 1 && EVP_MAC_update(ctx, ct, ct_len) == 1 &&
              EVP_MAC_update(ctx, al, sizeof al) == 1 &&
              EVP_MAC_final(ctx, mac, &mac_len, sizeof mac) == 1 && mac_len == sizeof mac;
    // HMAC-SHA-256 yields 32 bytes, of which the first 16 are the tag.
    if (ok) std::memcpy(tag, mac, kTagLen);
    OPENSSL_cleanse(mac, sizeof mac);
    return ok;
}

// Call it after the context has its key and IV and before any text is passed. The null output
// pointer is what tells OpenSSL that the input is authenticated data.
bool Backend::gcm_aad(EVP_CIPHER_CTX *ctx, const Piece *aad, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        int out = 0;
        if (EVP_CipherUpdate(ctx, nullptr, &out, static_cast<const unsigned char *>(aad[i].data),
                             static_cast<int>(aad[i].len)) != 1)
            return false;
    }
    return true;
}

long encrypt_content(Backend &backend, const Enc &enc, const unsigned char *key,
                     const unsigned char *iv, const Piece *aad, size_t count,
                     const unsigned char *text, size_t len, unsigned char *ct, unsigned char *tag) {
    Ossl<EVP_CIPHER_CTX> fresh;
    EVP_CIPHER_CTX *ctx = backend.cipher(fresh, enc, true, key, iv);
    int n1 = 0, n2 = 0, n3 = 0;
    const int in_len = static_cast<int>(len);
    bool ok = ctx != nullptr;
    if (ok && enc.cbc()) {
        unsigned char pad[kBlock];
        // Always 1 to 16 bytes, each holding the count: 20 bytes of text get twelve bytes of 12,
        // and 32 bytes get a whole block of 16.
        auto p = static_cast<unsigned char>(kBlock - len % kBlock);
        std::memset(pad, p, sizeof pad);
        // With 20 bytes of text the first update writes 16 and holds back 4, and the padding
        // completes the second block. The final call then adds nothing, but would fail on an
        // incomplete block. The tag comes last because it covers the finished ciphertext.
        ok = EVP_EncryptUpdate(ctx, ct, &n1, text, in_len) == 1 &&
             EVP_EncryptUpdate(ctx, ct + n1, &n2, pad, p) == 1 &&
             EVP_EncryptFinal_ex(ctx, ct + n1 + n2, &n3) == 1 &&
             backend.cbc_tag(key, aad, count, iv, ct, static_cast<size_t>(n1 + n2 + n3), tag);
    } else if (ok) {
        // The order is fixed by GCM: authenticated data, text, final, and only then can the tag be
        // fetched.
        ok = Backend::gcm_aad(ctx, aad, count) &&
             EVP_EncryptUpdate(ctx, ct, &n1, text, in_len) == 1 &&
             EVP_EncryptFinal_ex(ctx, ct + n1, &n3) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag) == 1;
    }
    return ok ? n1 + n2 + n3 : -1;
}

long decrypt_content(Backend &backend, const Enc &enc, const unsigned char *key,
                     const unsigned char *iv, const Piece *aad, size_t count,
                     const unsigned char *ct, size_t ct_len, const unsigned char *tag,
                     unsigned char *pt) {
    Ossl<EVP_CIPHER_CTX> fresh;
    EVP_CIPHER_CTX *ctx = nullptr;
    int n1 = 0, n2 = 0;
    const int in_len = static_cast<int>(ct_len);
    if (!enc.cbc()) {
        ctx = backend.cipher(fresh, enc, false, key, iv);
        // The plaintext reaches |pt| before the final call compares the tag, so after -1 its
        // contents must not be used. The tag has to be set before that call.
        bool ok = ctx != nullptr && Backend::gcm_aad(ctx, aad, count) &&
                  EVP_DecryptUpdate(ctx, pt, &n1, ct, in_len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                                      const_cast<unsigned char *>(tag)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, pt + n1, &n2) == 1;
        return ok ? n1 + n2 : -1;
    }
    unsigned char expected[kTagLen];
    // The order of the conditions matters: the cipher is not even set up unless the tag matches.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (!backend.cbc_tag(key, aad, count, iv, ct, ct_len, expected) ||
        CRYPTO_memcmp(expected, tag, kTagLen) != 0 ||
        (ctx = backend.cipher(fresh, enc, false, key, iv)) == nullptr ||
        EVP_DecryptUpdate(ctx, pt, &n1, ct, in_len) != 1 ||
        EVP_DecryptFinal_ex(ctx, pt + n1, &n2) != 1)
        return -1;
    auto n = static_cast<size_t>(n1 + n2);
    size_t p = n > 0 ? pt[n - 1] : 0;
    // An empty result has no padding byte and is refused. For n = 32 with a last byte of 12, the
    // loop checks pt[20] to pt[31] and the text is 20 bytes long.
    bool padded = n > 0 && n % kBlock == 0 && p >= 1 && p <= kBlock;
    for (size_t i = 0; padded && i < p; ++i) padded = pt[n - 1 - i] == p;
    return padded ? static_cast<long>(n - p) : -1;
}

// ---- Same-work encryption --------------------------------------------------------

namespace {

// A malloc'd block released at the end of its scope.
struct Heap {
    void *block = nullptr;
    // malloc(0) may return NULL, which the callers would take for a failure; an empty text under
    // GCM asks for a ciphertext block of size 0.
    explicit Heap(size_t size) : block(std::malloc(size == 0 ? 1 : size)) {}
    ~Heap() { std::free(block); }
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;
    unsigned char *bytes() const { return static_cast<unsigned char *>(block); }
    // Passes the block to the caller, who frees it; the destructor then has nothing to free.
    void *release() {
        void *b = block;
        block = nullptr;
        return b;
    }
};

// Keeps no bound: the block behind |at| must have been sized for everything that is put. No NUL is
// written either.
struct Writer {
    char *at;
    void put(const char *literal) {
        size_t n = std::strlen(literal);
        std::memcpy(at, literal, n);
        at += n;
    }
    // Writes the text of |data| and returns where it starts.
    Piece put_encoded(const void *data, size_t len) {
        char *start = at;
        at += encode(static_cast<const unsigned char *>(data), len, at);
        return {start, static_cast<size_t>(at - start)};
    }
};

}  // namespace

char *samework_encrypt(const Enc &enc, const char *password, const char *aad, const char *text) {
    (void)password;  // the content key of Backend is that of kPassword
    Backend backend(false);
    unsigned char key[kKeyLen], iv[kIvLen], tag[kTagLen];
    // The same random source as the library's IVs (getrandom, no pool).
    if (!backend.content_key(key) || getrandom(iv, sizeof iv, 0) != sizeof iv) return nullptr;

    char header[128];
    int header_len =
        std::snprintf(header, sizeof header, "{\"enc\":\"%s\",\"alg\":\"dir\"}", enc.name);
    size_t text_len = std::strlen(text);
    size_t aad_len = aad != nullptr ? std::strlen(aad) : 0;
    // CBC always adds padding, so 20 bytes become 32 and 32 become 48; GCM keeps the length.
    size_t ct_len = enc.cbc() ? (text_len / kBlock + 1) * kBlock : text_len;

    // The document's size is known before anything is encoded: its members'
    // texts are written straight into it.
    size_t doc_len =
        std::strlen("{\"protected\":\"\",\"iv\":\"\",\"ciphertext\":\"\",\"tag\":\"\"}") +
        encoded_len(static_cast<size_t>(header_len)) + encoded_len(enc.iv_len) +
        encoded_len(ct_len) + encoded_len(kTagLen) +
        (aad != nullptr ? std::strlen(",\"aad\":\"\"") + encoded_len(aad_len) : 0);
    // One byte more for the closing NUL.
    Heap doc(doc_len + 1);
    Heap ct(ct_len);
    if (doc.block == nullptr || ct.block == nullptr) return nullptr;
    Writer w{static_cast<char *>(doc.block)};
    w.put("{\"protected\":\"");
    // The pieces point into the document, which stays in place while the tag is computed. The "."
    // and the aad count only when there is an aad, so piece_count is 1 or 3.
    Piece pieces[3] = {w.put_encoded(header, static_cast<size_t>(header_len)), {".", 1}, {}};
    size_t piece_count = 1;
    // Each literal from here on first closes the string before it.
    w.put("\",\"iv\":\"");
    w.put_encoded(iv, enc.iv_len);
    if (aad != nullptr) {
        w.put("\",\"aad\":\"");
        pieces[2] = w.put_encoded(aad, aad_len);
        piece_count = 3;
    }

    long n =
        encrypt_content(backend, enc, key, iv, pieces, piece_count,
                        reinterpret_cast<const unsigned char *>(text), text_len, ct.bytes(), tag);
    OPENSSL_cleanse(key, sizeof key);
    // ct_len fixed the size of both blocks, so another length would not fit the document.
    if (n < 0 || static_cast<size_t>(n) != ct_len) return nullptr;

    w.put("\",\"ciphertext\":\"");
    w.put_encoded(ct.bytes(), ct_len);
    w.put("\",\"tag\":\"");
    w.put_encoded(tag, kTagLen);
    w.put("\"}");
    *w.at = '\0';
    return static_cast<char *>(doc.release());
}

// ---- Same-work decryption ----------------------------------------------------------

namespace {

// A decoded member: a malloc'd buffer and its length.
struct Bytes {
    unsigned char *data = nullptr;
    size_t len = 0;
    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() { std::free(data); }
    // Decodes |len| characters of |text|, with a NUL after the bytes.
    bool decode_from(const unsigned char *text, size_t text_len) {
        std::free(data);
        // Room for the bytes and the NUL: 43 characters give 10 * 3 + 3 = 33, exactly 32 bytes and
        // the NUL. A buffer from an earlier decoding is freed first.
        data = static_cast<unsigned char *>(std::malloc(text_len / 4 * 3 + 3));
        long n =
            data != nullptr ? decode(reinterpret_cast<const char *>(text), text_len, data) : -1;
        if (n < 0) return false;
        len = static_cast<size_t>(n);
        data[len] = 0;
        return true;
    }
};

enum Slot { kSlotProtected, kSlotIv, kSlotAad, kSlotCiphertext, kSlotTag, kSlots };
constexpr const char *kSlotNames[kSlots] = {"protected", "iv", "aad", "ciphertext", "tag"};

// What the document's handlers collect: the texts of "protected" and "aad"
// (which the authenticated data needs as written) and every decoded member.
struct Document {
    // |depth| counts the maps opened, |awaiting| is the slot of the last key whose string is still
    // to come or -1, and |seen| has one bit for each slot decoded.
    int depth = 0;
    int awaiting = -1;
    unsigned seen = 0;
    std::string protected_text, aad_text;
    Bytes member[kSlots];
};

// A handler that returns 0 makes yajl stop, so a second map, nested in the first, ends the parse.
int on_doc_start(void *ctx) { return ++static_cast<Document *>(ctx)->depth == 1 ? 1 : 0; }
int on_doc_end(void *ctx) {
    auto *d = static_cast<Document *>(ctx);
    // Bits 0, 1, 3 and 4, that is 27; "aad" is bit 2 and may be missing.
    unsigned required =
        1u << kSlotProtected | 1u << kSlotIv | 1u << kSlotCiphertext | 1u << kSlotTag;
    return (d->seen & required) == required ? 1 : 0;
}
int on_doc_key(void *ctx, const unsigned char *key, size_t len) {
    auto *d = static_cast<Document *>(ctx);
    for (int i = 0; i < kSlots; ++i)
        if (std::strlen(kSlotNames[i]) == len && std::memcmp(key, kSlotNames[i], len) == 0) {
            d->awaiting = i;
            return 1;
        }
    // An unknown member refuses the document.
    return 0;
}
int on_doc_string(void *ctx, const unsigned char *value, size_t len) {
    auto *d = static_cast<Document *>(ctx);
    int m = d->awaiting;
    if (m < 0) return 0;
    d->awaiting = -1;
    // yajl's |value| is good only during the call, so the encoded text is copied; the tag is
    // computed over this text, not over the decoded bytes.
    if (m == kSlotProtected) d->protected_text.assign(reinterpret_cast<const char *>(value), len);
    if (m == kSlotAad) d->aad_text.assign(reinterpret_cast<const char *>(value), len);
    if (!d->member[m].decode_from(value, len)) return 0;
    // Set only after the decoding succeeded, so a set bit means a usable buffer.
    d->seen |= 1u << m;
    return 1;
}
// yajl makes no call for a null slot, so only strings, map starts, keys and map ends reach the
// handlers.
constexpr yajl_callbacks kDocumentCallbacks = {nullptr,    nullptr,       nullptr,      nullptr,
                                               nullptr,    on_doc_string, on_doc_start, on_doc_key,
                                               on_doc_end, nullptr,       nullptr};

// The header's handlers: "alg" and "enc" strings, nothing else.
struct Header {
    int depth = 0;
    int awaiting = -1;
    unsigned seen = 0;
};
int on_header_start(void *ctx) { return ++static_cast<Header *>(ctx)->depth == 1 ? 1 : 0; }
// Bit 0 is "alg" and bit 1 "enc": 3 means both were there.
int on_header_end(void *ctx) { return static_cast<Header *>(ctx)->seen == 3 ? 1 : 0; }
int on_header_key(void *ctx, const unsigned char *key, size_t len) {
    auto *h = static_cast<Header *>(ctx);
    h->awaiting = len == 3 && std::memcmp(key, "alg", 3) == 0   ? 0
                  : len == 3 && std::memcmp(key, "enc", 3) == 0 ? 1
                                                                : -1;
    return h->awaiting >= 0 ? 1 : 0;
}
int on_header_string(void *ctx, const unsigned char *, size_t) {
    auto *h = static_cast<Header *>(ctx);
    if (h->awaiting < 0) return 0;
    h->seen |= 1u << h->awaiting;
    h->awaiting = -1;
    return 1;
}
constexpr yajl_callbacks kHeaderCallbacks = {
    nullptr,         nullptr,       nullptr,       nullptr, nullptr, on_header_string,
    on_header_start, on_header_key, on_header_end, nullptr, nullptr};

bool parse(const yajl_callbacks &callbacks, void *ctx, const unsigned char *text, size_t len) {
    yajl_handle handle = yajl_alloc(&callbacks, nullptr, ctx);
    if (handle == nullptr) return false;
    // yajl_parse accepts text that merely stops early; yajl_complete_parse is what reports an
    // unfinished document.
    bool ok = yajl_parse(handle, text, len) == yajl_status_ok &&
              yajl_complete_parse(handle) == yajl_status_ok;
    yajl_free(handle);
    return ok;
}

}  // namespace

int samework_decrypt(const Enc &enc, const char *password, const char *document, char **out_aad,
                     char **out_text) {
    (void)password;  // the content key of Backend is that of kPassword
    Document d;
    Header h;
    // The second parse reads what the first one decoded, so it may run only after the first
    // succeeded.
    if (!parse(kDocumentCallbacks, &d, reinterpret_cast<const unsigned char *>(document),
               std::strlen(document)) ||
        !parse(kHeaderCallbacks, &h, d.member[kSlotProtected].data, d.member[kSlotProtected].len))
        return -1;
    const Bytes &iv = d.member[kSlotIv], &ct = d.member[kSlotCiphertext], &tag = d.member[kSlotTag];
    // Needed before the cryptography, which reads fixed lengths from both buffers without knowing
    // their sizes.
    if (tag.len != kTagLen || iv.len != enc.iv_len) return -1;
    bool has_aad = (d.seen & 1u << kSlotAad) != 0;
    Piece pieces[3] = {{d.protected_text.data(), d.protected_text.size()},
                       {".", 1},
                       {d.aad_text.data(), d.aad_text.size()}};
    // An aad that is present but empty still adds the "." to the authenticated data; an absent one
    // does not.
    size_t piece_count = has_aad ? 3 : 1;

    Backend backend(false);
    unsigned char key[kKeyLen];
    if (!backend.content_key(key)) return -1;
    // The plaintext is decrypted into the block that is handed out.
    Heap text(ct.len + 1);
    if (text.block == nullptr) return -1;
    unsigned char *pt = text.bytes();
    long len = decrypt_content(backend, enc, key, iv.data, pieces, piece_count, ct.data, ct.len,
                               tag.data, pt);
    OPENSSL_cleanse(key, sizeof key);
    // A text with a NUL inside would come back cut short: refused.
    if (len < 0 || std::memchr(pt, 0, static_cast<size_t>(len)) != nullptr) return -1;
    // The block has ct.len + 1 bytes and the plaintext is never longer than the ciphertext, so the
    // NUL fits.
    pt[len] = 0;
    // The decoded "aad" is already a text of its own: it is handed out.
    Bytes &aad = d.member[kSlotAad];
    // Checked before either output is set, so a failure hands out nothing.
    if (has_aad && std::memchr(aad.data, 0, aad.len) != nullptr) return -1;
    *out_aad = has_aad ? reinterpret_cast<char *>(aad.data) : nullptr;
    // The caller owns the buffer now; without this the destructor of |d| would free it as well.
    if (has_aad) aad.data = nullptr;
    *out_text = static_cast<char *>(text.release());
    return 0;
}

}  // namespace jwe
}  // namespace nybench
