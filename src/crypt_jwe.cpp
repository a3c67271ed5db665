// Password-based JWE: the A128CBC-HS256 and A256GCM content encryptions and
// the entry points ny_jwe_encrypt() and ny_jwe_decrypt().
#include "crypt_jwe.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "backend_holders.h"
#include "constant_time.h"
#include "digests.h"
#include "holders.h"

namespace {

constexpr char kFileTag[] = "crypt_jwe";
constexpr int kBase64Url = CBASE64_URL_NOPAD;
constexpr size_t kMacLen = 32;
constexpr size_t kBlockLen = 16;
constexpr size_t kCbcSlack = 32;  // ciphertext buffer beyond the plaintext
constexpr size_t kGcmSlack = 64;
constexpr size_t kHeaderCapacity = 128;
// The ciphertext that an encryption makes between two hand-overs to its
// sink: a multiple of the block and of 3 bytes, so that every piece but the
// last becomes whole base64 groups.
constexpr size_t kPieceLen = 3072;
static_assert(kPieceLen % 16 == 0 && kPieceLen % 3 == 0, "a piece of whole blocks and groups");

// AL of RFC 7518: the bit length of the additional authenticated data as a
// 64-bit big-endian number.
void make_al(size_t auth_data_len, unsigned char (&al)[8]) {
    uint64_t bits = static_cast<uint64_t>(auth_data_len) * 8;
    for (int i = 7; i >= 0; --i) {
        al[i] = static_cast<unsigned char>(bits & 0xFF);
        bits >>= 8;
    }
}

// HMAC-SHA-256 over the four parts of the A128CBC-HS256 MAC input, keyed
// with the first half of the content key. False when any step fails.
[[nodiscard]] bool cbc_hmac(const unsigned char *key, size_t key_len, const char *auth_data,
                            size_t auth_data_len, const unsigned char *iv, size_t iv_len,
                            const unsigned char *ciphertext, size_t ciphertext_len,
                            ny::SecretBytes<kMacLen> &mac, size_t &mac_len) {
    ny::Ptr<EVP_MAC_CTX> ctx = hmac256_context_new(key, key_len);
    if (!ctx) return false;
    unsigned char al[8];
    make_al(auth_data_len, al);
    return EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(auth_data),
                          auth_data_len) == 1 &&
           EVP_MAC_update(ctx.get(), iv, iv_len) == 1 &&
           EVP_MAC_update(ctx.get(), ciphertext, ciphertext_len) == 1 &&
           EVP_MAC_update(ctx.get(), al, sizeof al) == 1 &&
           EVP_MAC_final(ctx.get(), mac.data(), &mac_len, mac.size()) == 1;
}

// The length of each of the two keys of an AES-CBC-HMAC encryption with
// |cipher| (the MAC key, then the cipher's, of the same length), or 0 when
// both do not fit the content key.
size_t cbc_key_len(const EVP_CIPHER *cipher) {
    int len = cipher != nullptr ? EVP_CIPHER_get_key_length(cipher) : 0;
    return len > 0 && 2 * static_cast<size_t>(len) <= kJweKeyLen ? static_cast<size_t>(len) : 0;
}

// True when the key of an AES-GCM |cipher| fits the content key.
bool gcm_key_fits(const EVP_CIPHER *cipher) {
    int len = cipher != nullptr ? EVP_CIPHER_get_key_length(cipher) : 0;
    return len > 0 && static_cast<size_t>(len) <= kJweKeyLen;
}

// True when the object carries every part that a decryption reads.
bool has_parts(const jwe_object &jwe) {
    return jwe.auth_data != nullptr && jwe.iv != nullptr && jwe.ciphertext != nullptr &&
           jwe.tag != nullptr && jwe.iv_len >= 0 && jwe.ciphertext_len >= 0 && jwe.tag_len >= 0;
}

// A support-allocator text released with this file's tags.
using Text = ny::SlabPtr<char>;

// The base64url text of |len| bytes. No bytes make the empty text, made
// here: an encoder may answer them as it answers a request for 0 bytes, with
// NULL. The length that the encoder writes is not needed.
Text encode(const void *data, size_t len, int line) {
    if (len == 0) return ny::hold_slab(slab_dstrdup("", kFileTag, line), kFileTag, line);
    size_t text_len = 0;
    return ny::hold_slab(cbase64_encode_alloc(kBase64Url, &text_len, data, len, 0, 0), kFileTag,
                         line);
}

// A text and its length, measured once.
struct Part {
    const char *text;
    size_t len;
};
Part part_of(const char *text) { return {text, text != nullptr ? std::strlen(text) : 0}; }
template <size_t N>
constexpr Part literal(const char (&text)[N]) {
    return {text, N - 1};
}

// The concatenation of |parts| as a new text of the support allocator, or
// null, written in one pass.
Text join_texts(std::initializer_list<Part> parts, int line) {
    size_t total = 1;
    for (const Part &part : parts) {
        if (part.len > SIZE_MAX - total) return nullptr;
        total += part.len;
    }
    Text text =
        ny::hold_slab(static_cast<char *>(slab_dmalloc(total, kFileTag, line)), kFileTag, line);
    if (!text) return nullptr;
    char *at = text.get();
    for (const Part &part : parts) {
        std::memcpy(at, part.text, part.len);
        at += part.len;
    }
    *at = '\0';
    return text;
}

// The length of the base64url text of |len| bytes, without padding.
constexpr size_t base64_len(size_t len) { return len / 3 * 4 + (len % 3 != 0 ? len % 3 + 1 : 0); }

// The document of ny_jwe_encrypt() as a sink of the ciphertext: |start|
// makes the one block of the whole document and writes the texts before the
// ciphertext's (|head|), |put| writes the text of the ciphertext a piece of
// kPieceLen bytes at a time, and finish() writes what is left; the tag's
// text follows. Its texts are the support library's encoder's, one for each
// whole piece and one for the rest, so that no block ever holds the
// ciphertext's whole text but the document: a piece that the encryption
// hands over whole is encoded where it is, and smaller ones (the tail of a
// CBC ciphertext, a short ciphertext's pieces) are gathered first, so that
// a ciphertext of one piece or less is one text.
// |failure| is the entry point's code of the step that failed.
struct DocumentWriter {
    static constexpr size_t kHeadParts = 7;
    Part head[kHeadParts] = {};
    size_t tail_len = 0;
    Text document;
    char *at = nullptr;
    char *end = nullptr;
    unsigned char staged[kPieceLen];
    size_t staged_len = 0;
    int failure = 0;

    // Appends |parts| if they fit.
    bool append(std::initializer_list<Part> parts) {
        for (const Part &part : parts) {
            if (part.len > static_cast<size_t>(end - at)) return false;
            std::memcpy(at, part.text, part.len);
            at += part.len;
        }
        return true;
    }
    // Appends the text of |len| bytes (whole groups, or the last bytes).
    // Not inlined: with the length of a whole piece known, the compiler
    // would copy the text with its own unaligned word loop, which on mips
    // takes a third more instructions than the C library's memcpy.
    __attribute__((noinline)) bool append_encoded(const unsigned char *bytes, size_t len) {
        size_t n = base64_len(len);
        if (n > static_cast<size_t>(end - at)) return fail(NY_JWE_ENCRYPT_FORMAT);
        Text text = encode(bytes, len, __LINE__);
        if (!text) return fail(NY_JWE_ENCRYPT_CIPHERTEXT);
        std::memcpy(at, text.get(), n);
        at += n;
        return true;
    }
    bool fail(int code) {
        failure = code;
        return false;
    }
    static bool start(void *ctx, size_t ciphertext_len) {
        auto &self = *static_cast<DocumentWriter *>(ctx);
        size_t total = self.tail_len + 1;
        for (const Part &part : self.head) total += part.len;
        if (ciphertext_len > (SIZE_MAX - total) / 4 * 3) return self.fail(NY_JWE_ENCRYPT_FORMAT);
        total += base64_len(ciphertext_len);
        self.document = ny::hold_slab(static_cast<char *>(slab_dmalloc(total, NY_TAGS)), NY_TAGS);
        if (!self.document) return self.fail(NY_JWE_ENCRYPT_FORMAT);
        self.at = self.document.get();
        self.end = self.at + total - 1;
        for (const Part &part : self.head)
            if (!self.append({part})) return self.fail(NY_JWE_ENCRYPT_FORMAT);
        return true;
    }
    static bool put(void *ctx, const unsigned char *bytes, size_t len) {
        auto &self = *static_cast<DocumentWriter *>(ctx);
        while (len != 0) {
            if (self.staged_len == 0 && len >= kPieceLen) {
                if (!self.append_encoded(bytes, kPieceLen)) return false;
                bytes += kPieceLen;
                len -= kPieceLen;
                continue;
            }
            size_t take = kPieceLen - self.staged_len < len ? kPieceLen - self.staged_len : len;
            std::memcpy(self.staged + self.staged_len, bytes, take);
            self.staged_len += take;
            bytes += take;
            len -= take;
            if (self.staged_len == kPieceLen) {
                self.staged_len = 0;
                if (!self.append_encoded(self.staged, kPieceLen)) return false;
            }
        }
        return true;
    }
    bool finish() {
        if (staged_len == 0) return true;
        size_t n = staged_len;
        staged_len = 0;
        return append_encoded(staged, n);
    }
};

// ny_jwe_encrypt() draws kJweIvLen random bytes, of which an encryption
// reads and writes its |iv_len|.
constexpr bool ivs_fit() {
    for (const JweEncryption &e : kJweEncryptions)
        if (e.iv_len > kJweIvLen) return false;
    return true;
}
static_assert(ivs_fit(), "an IV longer than ny_jwe_encrypt() draws");

}  // namespace

const JweEncryption *find_jwe_encryption(int selector) {
    for (const JweEncryption &e : kJweEncryptions)
        if (e.selector == selector) return &e;
    return nullptr;
}

int CbcHmac::encrypt(const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv,
                     const char *auth_data, const char *plaintext, size_t plaintext_len,
                     const CiphertextSink &sink, unsigned char *out_tag) {
    size_t auth_data_len = std::strlen(auth_data);
    if (plaintext_len > static_cast<size_t>(INT_MAX) - kCbcSlack) return kCbcEncryptBuffer;
    if (!sink.start(sink.ctx, (plaintext_len / kBlockLen + 1) * kBlockLen))
        return kCbcEncryptBuffer;

    ny::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return kCbcEncryptContext;
    size_t half = cbc_key_len(cipher);
    if (half == 0 || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1)
        return kCbcEncryptCipher;
    // PKCS#7 padding is added here, so that the MAC covers exactly what the
    // cipher produced.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key + half, iv) != 1) return kCbcEncryptKey;
    // The MAC input: the authenticated data, the IV, the ciphertext as it
    // comes, then AL.
    ny::Ptr<EVP_MAC_CTX> mac_ctx = hmac256_context_new(key, half);
    if (!mac_ctx ||
        EVP_MAC_update(mac_ctx.get(), reinterpret_cast<const unsigned char *>(auth_data),
                       auth_data_len) != 1 ||
        EVP_MAC_update(mac_ctx.get(), iv, kJweIvLen) != 1)
        return kCbcEncryptMac;

    unsigned char piece[kPieceLen + kBlockLen];
    const auto *in = reinterpret_cast<const unsigned char *>(plaintext);
    size_t left = plaintext_len;
    int out_len = 0;
    // Whole blocks a piece at a time; the last block, with its padding,
    // after them.
    while (left >= kBlockLen) {
        size_t n = left / kBlockLen * kBlockLen;
        if (n > kPieceLen) n = kPieceLen;
        if (EVP_EncryptUpdate(ctx.get(), piece, &out_len, in, static_cast<int>(n)) != 1)
            return kCbcEncryptBody;
        if (EVP_MAC_update(mac_ctx.get(), piece, static_cast<size_t>(out_len)) != 1)
            return kCbcEncryptMac;
        if (!sink.put(sink.ctx, piece, static_cast<size_t>(out_len))) return kCbcEncryptBody;
        in += n;
        left -= n;
    }
    ny::SecretBytes<kBlockLen> last;
    std::memcpy(last.data(), in, left);
    std::memset(last.data() + left, static_cast<int>(kBlockLen - left), kBlockLen - left);
    if (EVP_EncryptUpdate(ctx.get(), piece, &out_len, last.data(), static_cast<int>(kBlockLen)) !=
        1)
        return kCbcEncryptPadding;
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), piece + out_len, &final_len) != 1) return kCbcEncryptFinal;
    size_t tail_len = static_cast<size_t>(out_len) + static_cast<size_t>(final_len);
    if (EVP_MAC_update(mac_ctx.get(), piece, tail_len) != 1) return kCbcEncryptMac;
    if (!sink.put(sink.ctx, piece, tail_len)) return kCbcEncryptBody;

    unsigned char al[8];
    make_al(auth_data_len, al);
    ny::SecretBytes<kMacLen> mac;
    size_t mac_len = 0;
    if (EVP_MAC_update(mac_ctx.get(), al, sizeof al) != 1 ||
        EVP_MAC_final(mac_ctx.get(), mac.data(), &mac_len, mac.size()) != 1)
        return kCbcEncryptMac;
    if (mac_len != kMacLen) return kCbcEncryptMacLen;
    std::memcpy(out_tag, mac.data(), kJweTagLen);
    return 0;
}

int CbcHmac::decrypt(const EVP_CIPHER *cipher, const jwe_object *jwe, const unsigned char *key,
                     unsigned char **out_plaintext, size_t *out_plaintext_len) {
    if (jwe == nullptr || key == nullptr || out_plaintext == nullptr ||
        out_plaintext_len == nullptr)
        return kCbcDecryptArgument;
    if (!has_parts(*jwe)) return kCbcDecryptParts;
    // The cipher reads exactly 16 IV bytes.
    if (jwe->iv_len != static_cast<int32_t>(kJweIvLen)) return kCbcDecryptIvLen;

    ny::SecretBytes<kMacLen> mac;
    size_t mac_len = 0;
    size_t half = cbc_key_len(cipher);
    if (half == 0) return kCbcDecryptCipher;
    if (!cbc_hmac(key, half, jwe->auth_data, std::strlen(jwe->auth_data), jwe->iv, kJweIvLen,
                  jwe->ciphertext, static_cast<size_t>(jwe->ciphertext_len), mac, mac_len))
        return kCbcDecryptMac;
    if (mac_len != kMacLen || jwe->tag_len != static_cast<int32_t>(kJweTagLen))
        return kCbcDecryptLengths;
    if (ny::declassify(CRYPTO_memcmp(mac.data(), jwe->tag, kJweTagLen)) != 0) return kCbcDecryptTag;

    ny::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return kCbcDecryptContext;
    if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1)
        return kCbcDecryptCipher;
    size_t size = static_cast<size_t>(jwe->ciphertext_len) +
                  static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(ctx.get()));
    // The decryption writes over the ciphertext's length; the block beyond
    // is zeroed.
    auto buffer = ny::hold_secret_slab(static_cast<unsigned char *>(slab_dmalloc(size, NY_TAGS)),
                                       size, NY_TAGS);
    if (!buffer) return kCbcDecryptBuffer;
    std::memset(buffer.get() + jwe->ciphertext_len, 0,
                size - static_cast<size_t>(jwe->ciphertext_len));
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key + half, jwe->iv) != 1)
        return kCbcDecryptKey;

    int body_len = 0;
    if (EVP_DecryptUpdate(ctx.get(), buffer.get(), &body_len, jwe->ciphertext,
                          jwe->ciphertext_len) != 1)
        return kCbcDecryptBody;
    int final_len = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), buffer.get() + body_len, &final_len) != 1)
        return kCbcDecryptFinal;
    ctx.reset();
    size_t decrypted_len = static_cast<size_t>(body_len) + static_cast<size_t>(final_len);

    if (decrypted_len == 0 || decrypted_len % kBlockLen != 0) return kCbcDecryptLength;
    unsigned char pad = buffer.get()[decrypted_len - 1];
    if (pad == 0 || pad > kBlockLen) return kCbcDecryptPadByte;
    if (decrypted_len < pad) return kCbcDecryptPadLen;
    for (size_t i = decrypted_len - pad; i < decrypted_len; ++i)
        if (buffer.get()[i] != pad) return kCbcDecryptPadding;

    *out_plaintext = buffer.release();
    *out_plaintext_len = decrypted_len - pad;
    return 0;
}

int GcmFamily::encrypt(const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv,
                       const char *auth_data, const char *plaintext, size_t plaintext_len,
                       const CiphertextSink &sink, unsigned char *out_tag) {
    size_t auth_data_len = std::strlen(auth_data);
    if (plaintext_len > static_cast<size_t>(INT_MAX) - kGcmSlack) return kGcmEncryptBuffer;
    if (!sink.start(sink.ctx, plaintext_len)) return kGcmEncryptBuffer;

    ny::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return kGcmEncryptContext;
    if (!gcm_key_fits(cipher) ||
        EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1)
        return kGcmEncryptCipher;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kJweGcmIvLen),
                            nullptr) != 1)
        return kGcmEncryptIvLen;
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return kGcmEncryptKey;

    int ignored = 0;
    if (auth_data_len > static_cast<size_t>(INT_MAX) ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &ignored,
                          reinterpret_cast<const unsigned char *>(auth_data),
                          static_cast<int>(auth_data_len)) != 1)
        return kGcmEncryptAad;
    unsigned char piece[kPieceLen + kBlockLen];
    const auto *in = reinterpret_cast<const unsigned char *>(plaintext);
    for (size_t left = plaintext_len; left != 0;) {
        size_t n = left < kPieceLen ? left : kPieceLen;
        int out_len = 0;
        if (EVP_EncryptUpdate(ctx.get(), piece, &out_len, in, static_cast<int>(n)) != 1)
            return kGcmEncryptBody;
        if (out_len != 0 && !sink.put(sink.ctx, piece, static_cast<size_t>(out_len)))
            return kGcmEncryptBody;
        in += n;
        left -= n;
    }
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), piece, &final_len) != 1) return kGcmEncryptFinal;
    if (final_len != 0 && !sink.put(sink.ctx, piece, static_cast<size_t>(final_len)))
        return kGcmEncryptBody;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kJweTagLen),
                            out_tag) != 1)
        return kGcmEncryptTag;
    return 0;
}

int GcmFamily::decrypt(const EVP_CIPHER *cipher, const jwe_object *jwe, const unsigned char *key,
                       unsigned char **out_plaintext, size_t *out_plaintext_len) {
    if (jwe == nullptr || key == nullptr || out_plaintext == nullptr ||
        out_plaintext_len == nullptr)
        return kGcmDecryptArgument;
    if (!has_parts(*jwe)) return kGcmDecryptParts;

    ny::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return kGcmDecryptContext;
    if (!gcm_key_fits(cipher) ||
        EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1)
        return kGcmDecryptCipher;
    size_t size = static_cast<size_t>(jwe->ciphertext_len) +
                  static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(ctx.get()));
    auto buffer = ny::hold_secret_slab(static_cast<unsigned char *>(slab_dmalloc(size, NY_TAGS)),
                                       size, NY_TAGS);
    if (!buffer) return kGcmDecryptBuffer;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, jwe->iv_len, nullptr) != 1)
        return kGcmDecryptIvLen;
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, jwe->iv) != 1) return kGcmDecryptKey;

    size_t auth_data_len = std::strlen(jwe->auth_data);
    int ignored = 0;
    if (auth_data_len > static_cast<size_t>(INT_MAX) ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &ignored,
                          reinterpret_cast<const unsigned char *>(jwe->auth_data),
                          static_cast<int>(auth_data_len)) != 1)
        return kGcmDecryptAad;
    int body_len = 0;
    if (EVP_DecryptUpdate(ctx.get(), buffer.get(), &body_len, jwe->ciphertext,
                          jwe->ciphertext_len) != 1)
        return kGcmDecryptBody;
    if (jwe->tag_len != static_cast<int32_t>(kJweTagLen) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, jwe->tag_len, jwe->tag) != 1)
        return kGcmDecryptTagLen;
    int final_len = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), buffer.get() + body_len, &final_len) != 1)
        return kGcmDecryptTag;

    *out_plaintext = buffer.release();
    *out_plaintext_len = static_cast<size_t>(body_len) + static_cast<size_t>(final_len);
    return 0;
}

#define NY_JWE_ENCRYPTION(selector, enc, family, cipher, name, decrypt_failure)                  \
    int encrypt_##name##_jwe(const unsigned char *key, const unsigned char *iv,                  \
                             const char *auth_data, const char *plaintext, size_t plaintext_len, \
                             const CiphertextSink &sink, unsigned char *out_tag) {               \
        return family::encrypt(cipher(), key, iv, auth_data, plaintext, plaintext_len, sink,     \
                               out_tag);                                                         \
    }                                                                                            \
    int decrypt_##name##_jwe(const jwe_object *jwe, const unsigned char *key,                    \
                             unsigned char **out_plaintext, size_t *out_plaintext_len) {         \
        return family::decrypt(cipher(), jwe, key, out_plaintext, out_plaintext_len);            \
    }
#include "jwe_encryptions.def"
#undef NY_JWE_ENCRYPTION

extern "C" {

NY_EXPORT int ny_jwe_encrypt(int selector, const char *password, const char *aad,
                             const char *plaintext, char **document) {
    if (password == nullptr) return NY_JWE_ENCRYPT_NO_PASSWORD;
    if (plaintext == nullptr) return NY_JWE_ENCRYPT_NO_PLAINTEXT;
    if (document == nullptr || *document != nullptr) return NY_JWE_ENCRYPT_NO_DOCUMENT;

    ny::SecretBytes<kJweKeyLen> key;
    if (ny_hash_sha256(password, std::strlen(password), key.data()) != 0) return NY_JWE_ENCRYPT_KEY;

    // An unknown selector is refused after the header's steps, as it always
    // was, so that every failure keeps its code.
    const JweEncryption *encryption = find_jwe_encryption(selector);
    char header[kHeaderCapacity];
    int header_len = std::snprintf(header, sizeof header, "{\"enc\":\"%s\",\"alg\":\"dir\"}",
                                   encryption != nullptr ? encryption->enc : "");
    if (header_len < 0 || static_cast<size_t>(header_len) >= sizeof header)
        return NY_JWE_ENCRYPT_HEADER;
    Text protected_b64 = encode(header, static_cast<size_t>(header_len), __LINE__);
    if (!protected_b64) return NY_JWE_ENCRYPT_HEADER;
    Part protected_part = part_of(protected_b64.get());

    Text aad_b64;
    Part aad_part = literal("");
    Text joined;
    const char *auth_data = protected_b64.get();
    if (aad != nullptr) {
        aad_b64 = encode(aad, std::strlen(aad), __LINE__);
        if (!aad_b64) return NY_JWE_ENCRYPT_AAD;
        aad_part = part_of(aad_b64.get());
        joined = join_texts({protected_part, literal("."), aad_part}, __LINE__);
        if (!joined) return NY_JWE_ENCRYPT_JOIN;
        auth_data = joined.get();
    }

    unsigned char iv[kJweIvLen];
    get_random_bytes(iv, sizeof iv);
    if (encryption == nullptr) return NY_JWE_ENCRYPT_SELECTOR;
    // The IV's text comes before the ciphertext's in the document, so it is
    // made before the encryption writes into the document.
    Text iv_b64 = encode(iv, encryption->iv_len, __LINE__);
    if (!iv_b64) return NY_JWE_ENCRYPT_IV;

    // The written form: members in the order protected, iv, aad (when
    // given), ciphertext, tag, without whitespace. The document is one
    // block, sized once the ciphertext's length is known; the ciphertext's
    // text is written into it as the encryption produces the bytes.
    DocumentWriter writer;
    const Part head[] = {literal("{\"protected\":\""),
                         protected_part,
                         literal("\",\"iv\":\""),
                         part_of(iv_b64.get()),
                         aad != nullptr ? literal("\",\"aad\":\"") : literal(""),
                         aad_part,
                         literal("\",\"ciphertext\":\"")};
    static_assert(sizeof head / sizeof head[0] == DocumentWriter::kHeadParts,
                  "the document's head");
    std::copy(std::begin(head), std::end(head), writer.head);
    writer.tail_len = literal("\",\"tag\":\"\"}").len + base64_len(kJweTagLen);
    CiphertextSink sink{&DocumentWriter::start, &DocumentWriter::put, &writer};
    unsigned char tag[kJweTagLen];
    int rc = encryption->encrypt(key.data(), iv, auth_data, plaintext, std::strlen(plaintext), sink,
                                 tag);
    if (rc != 0 && writer.failure != 0) return writer.failure;
    if (rc != 0) {
        clogger__err(0, kFileTag, __func__, __LINE__,
                     "%s(): encryption (%d) failed with error code %d", "ny_jwe_encrypt", selector,
                     rc);
        return NY_JWE_ENCRYPT_CIPHER;
    }
    if (!writer.finish()) return writer.failure;
    Text tag_b64 = encode(tag, sizeof tag, __LINE__);
    if (!tag_b64) return NY_JWE_ENCRYPT_TAG;
    if (!writer.append({literal("\",\"tag\":\""), part_of(tag_b64.get()), literal("\"}")}) ||
        writer.at != writer.end)
        return NY_JWE_ENCRYPT_FORMAT;
    *writer.at = '\0';
    *document = writer.document.release();
    return 0;
}

NY_EXPORT int ny_jwe_decrypt(int selector, const char *password, const char *document, char **aad,
                             char **plaintext) {
    if (password == nullptr || document == nullptr || plaintext == nullptr ||
        *plaintext != nullptr || aad == nullptr || *aad != nullptr)
        return NY_JWE_DECRYPT_ARGUMENT;

    jwe_object *parsed = nullptr;
    int rc = json_to_jwe(document, &parsed);
    if (rc != 0) {
        clogger__err(0, kFileTag, __func__, __LINE__,
                     "%s(): json_to_jwe() failed with error code %d", "ny_jwe_decrypt", rc);
        return NY_JWE_DECRYPT_DOCUMENT;
    }
    ny::Ptr<jwe_object> jwe(parsed);

    ny::SecretBytes<kJweKeyLen> key;
    if (ny_hash_sha256(password, std::strlen(password), key.data()) != 0) return NY_JWE_DECRYPT_KEY;

    const JweEncryption *encryption = find_jwe_encryption(selector);
    if (encryption == nullptr) return NY_JWE_DECRYPT_SELECTOR;
    unsigned char *decrypted = nullptr;
    size_t decrypted_len = 0;
    rc = encryption->decrypt(jwe.get(), key.data(), &decrypted, &decrypted_len);
    // The plaintext is handed out as a text, which a NUL byte would cut
    // short; refused once the tag has been verified, and logged like a
    // failure of the routine.
    if (rc == 0 && std::memchr(decrypted, 0, decrypted_len) != nullptr) {
        ny::hold_secret_slab(decrypted, decrypted_len, NY_TAGS).reset();
        rc = encryption->nul_code;
    }
    if (rc != 0) {
        clogger__err(0, kFileTag, __func__, __LINE__, "%s(): %s() failed with error code %d",
                     "ny_jwe_decrypt", encryption->decrypt_name, rc);
        return encryption->decrypt_failure;
    }

    // The routine's buffer holds at least one byte beyond the plaintext, so
    // it becomes the text itself; the decoded "aad" text is handed over from
    // the object. Nothing is copied and nothing can fail from here on.
    decrypted[decrypted_len] = 0;
    *plaintext = reinterpret_cast<char *>(decrypted);
    *aad = jwe->aad;
    jwe->aad = nullptr;
    return 0;
}

}  // extern "C"
