// The A128CBC-HS256 and A256GCM content encryptions against the RFC 7518,
// RFC 7516 and Wycheproof vectors, and their refusals of altered documents.
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "backend_holders.h"
#include "crypt_jwe.h"
#include "digests.h"
#include "jwe_buffer.h"
#include "test_support.h"

using namespace nytest;
using ny::Ptr;

namespace {

constexpr char kTag[] = "test";

// A jwe_object whose parts are blocks of the support allocator, as the
// parser makes them, released with free_jwe_object().
struct Doc {
    // Doc owns the block it builds: only auth_data, iv, ciphertext and tag are set here, and the
    // destructor releases them together. auth_data is copied as a C string, so a text with a NUL
    // in it would be cut short there; the Wycheproof test skips such vectors for that reason.
    Doc(const std::string &auth_data, const Bytes &iv, const Bytes &ct, const Bytes &tag) {
        jwe = static_cast<jwe_object *>(slab_dcalloc(1, sizeof(jwe_object), kTag, __LINE__));
        jwe->auth_data = slab_dstrdup(auth_data.c_str(), kTag, __LINE__);
        jwe->iv = copy(iv, &jwe->iv_len);
        jwe->ciphertext = copy(ct, &jwe->ciphertext_len);
        jwe->tag = copy(tag, &jwe->tag_len);
    }
    ~Doc() { free_jwe_object(&jwe); }
    static unsigned char *copy(const Bytes &b, int32_t *len) {
        // Never a request for 0 bytes, which may be answered with NULL.
        auto *p =
            static_cast<unsigned char *>(slab_dmalloc(b.empty() ? 1 : b.size(), kTag, __LINE__));
        // An empty vector may give a null data(), and memcpy must not be handed a null pointer
        // even for a length of 0.
        if (!b.empty()) std::memcpy(p, b.data(), b.size());
        *len = static_cast<int32_t>(b.size());
        return p;
    }
    jwe_object *jwe = nullptr;
};

using Decrypt = int (*)(const jwe_object *, const unsigned char *, unsigned char **, size_t *);
using Encrypt = JweEncrypt;

// Runs a decryption; on 0 |out| holds the plaintext. Nothing may stay
// allocated on failure.
int decrypt(Decrypt fn, const Doc &doc, const Bytes &key, Bytes *out = nullptr) {
    // The count is taken when the Doc already exists, so its blocks are part of the baseline and a
    // difference can only come from the decryption itself.
    size_t live = slab_live_blocks();
    unsigned char *plain = nullptr;
    size_t plain_len = 0;
    int rc = fn(doc.jwe, key.data(), &plain, &plain_len);
    if (rc != 0) {
        EXPECT_EQ(plain, nullptr);
        EXPECT_EQ(slab_live_blocks(), live);
        return rc;
    }
    // The plaintext is copied before its block goes back to the allocator. A caller that passes no
    // |out| still has the block released, so decrypt() leaves nothing for its callers to free.
    if (out != nullptr) *out = Bytes(plain, plain + plain_len);
    slab_cbcontext_free(plain, kTag, __LINE__);
    return rc;
}

struct Sealed {
    Bytes ct, tag;
};

// Neither the key nor the IV is passed with a length, so both vectors must hold as many bytes as
// |fn| reads; the tests hand in 32 and 16. The plaintext and the authenticated data go in as C
// strings and end at their first NUL.
Sealed encrypt(Encrypt fn, const Bytes &key, const Bytes &iv, const std::string &auth_data,
               const std::string &plaintext) {
    unsigned char *ct = nullptr;
    size_t ct_len = 0;
    unsigned char tag[16];
    // An EXPECT is used because the ASSERT macros return without a value and so can't stand in a
    // function that returns a Sealed. A run that gives no ciphertext yields an empty Sealed, and
    // the caller's comparisons then fail as well.
    EXPECT_EQ(ny_test::encrypt_into_buffer(fn, key.data(), iv.data(), auth_data.c_str(),
                                           plaintext.c_str(), &ct, &ct_len, tag),
              0);
    if (ct == nullptr) return {};
    Sealed out{Bytes(ct, ct + ct_len), Bytes(tag, tag + 16)};
    slab_cbcontext_free(ct, kTag, __LINE__);
    return out;
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The value returned is a node inside the file's parsed tree, so the Json must outlive its use. An
// unknown id is reported as a test failure and gives a null value.
yajl_val jose_vector(const Json &file, const std::string &id) {
    for (yajl_val v : get_array(file.root(), "vectors"))
        if (get_string(v, "id") == id) return v;
    ADD_FAILURE() << "no vector " << id;
    return nullptr;
}

// These 32 bytes serve both algorithms. A256GCM takes them as one AES-256 key, while A128CBC-HS256
// splits them: bytes 0 to 15 key the HMAC and bytes 16 to 31 key AES-128, which is why the helpers
// below pass key.data() and key.data() + 16.
const Bytes kKey = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kIv16 = from_hex("1af38c2dc2b96ffdd86694092341bc04");
const std::string kAuthData = "eyJlbmMiOiJBMjU2R0NNIiwiYWxnIjoiZGlyIn0";

TEST(Aes128CbcHs256, MatchesRfc7518AppendixB1) {
    NoLeakScope no_leak;
    Json file = Json::load(vector_path("rfc/jose.json"));
    yajl_val v = jose_vector(file, "rfc7518-appendix-B.1");
    Bytes key = from_hex(get_string(v, "K")), iv = from_hex(get_string(v, "IV"));
    std::string aad = get_string(v, "A_ascii"), plain = get_string(v, "P_ascii");

    Sealed s = encrypt(encrypt_aes128cbc_sha256_jwe, key, iv, aad, plain);
    EXPECT_EQ(to_hex(s.ct), get_string(v, "E"));
    EXPECT_EQ(to_hex(s.tag), get_string(v, "T"));

    Bytes out;
    // The document is built from the published E and T, not from the result of encrypt() above, so
    // an error shared by both directions can't hide here.
    Doc doc(aad, iv, from_hex(get_string(v, "E")), from_hex(get_string(v, "T")));
    ASSERT_EQ(decrypt(decrypt_aes128cbc_sha256_jwe, doc, key, &out), 0);
    EXPECT_EQ(text(out), plain);
}

TEST(Aes128CbcHs256, PadsToWholeBlocks) {
    NoLeakScope no_leak;
    // The lengths lie on both sides of the block boundaries at 16 and 32, where padding changes
    // from one byte to a whole extra block.
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 100}) {
        std::string plain(len, 'p');
        Sealed s = encrypt(encrypt_aes128cbc_sha256_jwe, kKey, kIv16, kAuthData, plain);
        // Padding adds between 1 and 16 bytes, so a plaintext of whole blocks still grows by one:
        // 15 bytes give 16, 16 give 32 and 100 give 112.
        EXPECT_EQ(s.ct.size(), (len / 16 + 1) * 16) << len;

        // The padding is PKCS#7: the backend's own unpadding accepts it.
        Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
        // The longest ciphertext here is 112 bytes, and EVP_DecryptUpdate may need room for one
        // block more than its input, so 160 bytes are enough. A longer plaintext in the list above
        // needs a larger array.
        unsigned char raw[160];
        int n1 = 0, n2 = 0;
        ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, kKey.data() + 16,
                                     kIv16.data()),
                  1);
        ASSERT_EQ(
            EVP_DecryptUpdate(ctx.get(), raw, &n1, s.ct.data(), static_cast<int>(s.ct.size())), 1);
        // With the backend's padding left on, the final call gives 1 only if the last block ends
        // in well-formed PKCS#7 padding, and n1 + n2 is then the length of the plaintext without
        // it.
        ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), raw + n1, &n2), 1) << len;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), static_cast<size_t>(n1 + n2)), plain);

        Bytes out;
        Doc doc(kAuthData, kIv16, s.ct, s.tag);
        ASSERT_EQ(decrypt(decrypt_aes128cbc_sha256_jwe, doc, kKey, &out), 0) << len;
        EXPECT_EQ(text(out), plain);
    }
}

// The HMAC-SHA-256 tag over a ciphertext the test made itself, so that a
// document can carry a right tag over malformed content.
Bytes cbc_tag(const Bytes &key, const std::string &aad, const Bytes &iv, const Bytes &ct) {
    // The order of the MAC input is fixed: authenticated data, IV, ciphertext, then the length of
    // the authenticated data. A change of order gives another tag, and the padding cases would
    // then stop at the tag check.
    Bytes input(aad.begin(), aad.end());
    input.insert(input.end(), iv.begin(), iv.end());
    input.insert(input.end(), ct.begin(), ct.end());
    // The length counts bits of the authenticated data alone and is appended as eight bytes,
    // highest first. The 39 characters of kAuthData make 312 bits, or 0x138, so the last two bytes
    // are 01 and 38.
    uint64_t bits = aad.size() * 8;
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    unsigned char mac[32];
    unsigned int mac_len = 0;
    // Only the first 16 key bytes go into the HMAC, and only the first 16 of its 32 output bytes
    // form the tag.
    HMAC(EVP_sha256(), key.data(), 16, input.data(), input.size(), mac, &mac_len);
    return Bytes(mac, mac + 16);
}

// AES-128-CBC of whole blocks without padding.
Bytes raw_cbc(const Bytes &key, const Bytes &iv, const Bytes &blocks) {
    Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    Bytes out(blocks.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data() + 16, iv.data());
    // Padding is switched off after the cipher is set, as the backend requires. Left on, the final
    // call would append a well-formed padding block and the malformed one would no longer be the
    // last.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n1, blocks.data(), static_cast<int>(blocks.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

TEST(Aes128CbcHs256, RefusesMalformedPaddingBehindARightTag) {
    // Fills a block with 'x' and overwrites the listed positions, so that a case names just the
    // bytes that matter at the end of the block.
    auto block = [](std::initializer_list<std::pair<size_t, unsigned char>> tail) {
        Bytes b(16, 'x');
        for (auto [i, v] : tail) b[i] = v;
        return b;
    };
    // The tag is right in these cases, so the expected code comes from the checks on the content.
    // A last byte of 0 or 17 lies outside the valid range of 1 to 16. With 2, 3, 3 at the end, the
    // last byte asks for three bytes of 3 and the first of them differs.
    struct Case {
        const char *what;
        Bytes ct;  // already encrypted
        int code;
    } cases[] = {
        {"no ciphertext", {}, kCbcDecryptLength},
        {"not whole blocks", Bytes(17, 1), kCbcDecryptFinal},
        {"padding length 0", raw_cbc(kKey, kIv16, block({{15, 0}})), kCbcDecryptPadByte},
        {"padding length 17", raw_cbc(kKey, kIv16, block({{15, 17}})), kCbcDecryptPadByte},
        {"a padding byte differs", raw_cbc(kKey, kIv16, block({{13, 2}, {14, 3}, {15, 3}})),
         kCbcDecryptPadding},
        {"full block of padding with one wrong byte",
         raw_cbc(kKey, kIv16,
                 [] {
                     Bytes b(16, 16);
                     // The wrong byte is the one farthest from the end, so a check that compares
                     // fewer than the 16 bytes claimed by the last one would miss it.
                     b[0] = 15;
                     return b;
                 }()),
         kCbcDecryptPadding},
    };
    NoLeakScope no_leak;
    for (const Case &c : cases) {
        Doc doc(kAuthData, kIv16, c.ct, cbc_tag(kKey, kAuthData, kIv16, c.ct));
        EXPECT_EQ(decrypt(decrypt_aes128cbc_sha256_jwe, doc, kKey), c.code) << c.what;
    }
}

// Runs |fn| over a good document and over copies with one byte changed in
// each part, and with a tag of each given wrong length.
void expect_refusals(Decrypt fn, Encrypt enc, const Bytes &iv, int tampered, int bad_tag_len,
                     std::initializer_list<size_t> tag_lens) {
    NoLeakScope no_leak;
    std::string plain = "attack at dawn, bring snacks";
    Sealed s = encrypt(enc, kKey, iv, kAuthData, plain);
    // encrypt() is given 16 bytes, of which GCM uses 12. The GCM document must hold exactly those
    // 12, because decryption uses a document's IV at its own length and 16 bytes would give
    // another tag.
    Bytes doc_iv(iv.begin(), iv.begin() + (fn == decrypt_aes256gcm_jwe ? 12 : 16));
    {
        // The unaltered document has to decrypt first; otherwise the refusals below could have a
        // cause other than the change made.
        Doc good(kAuthData, doc_iv, s.ct, s.tag);
        Bytes out;
        ASSERT_EQ(decrypt(fn, good, kKey, &out), 0);
        EXPECT_EQ(text(out), plain);
    }
    for (size_t i = 0; i < kAuthData.size(); i += 7) {
        std::string aad = kAuthData;
        // Flipping the lowest bit never makes a NUL out of a character of this text, so the
        // altered data keeps its full length when Doc copies it as a C string.
        aad[i] ^= 1;
        EXPECT_EQ(decrypt(fn, Doc(aad, doc_iv, s.ct, s.tag), kKey), tampered) << "aad " << i;
    }
    for (size_t i = 0; i < doc_iv.size(); ++i) {
        Bytes b = doc_iv;
        b[i] ^= 0x80;
        EXPECT_EQ(decrypt(fn, Doc(kAuthData, b, s.ct, s.tag), kKey), tampered) << "iv " << i;
    }
    // The 28 plaintext bytes give 32 of ciphertext under CBC and 28 under GCM. For CBC a change in
    // the last blocks also disturbs the padding, yet the tag code is expected, which pins the
    // order: tag first, padding after.
    for (size_t i = 0; i < s.ct.size(); ++i) {
        Bytes b = s.ct;
        b[i] ^= 0x01;
        EXPECT_EQ(decrypt(fn, Doc(kAuthData, doc_iv, b, s.tag), kKey), tampered) << "ct " << i;
    }
    for (size_t i = 0; i < s.tag.size(); ++i) {
        Bytes b = s.tag;
        b[i] ^= 0x40;
        EXPECT_EQ(decrypt(fn, Doc(kAuthData, doc_iv, s.ct, b), kKey), tampered) << "tag " << i;
    }
    // Another password: another content key throughout.
    Bytes other_key(32);
    for (size_t i = 0; i < 32; ++i) other_key[i] = static_cast<unsigned char>(kKey[i] ^ 0x5c);
    EXPECT_EQ(decrypt(fn, Doc(kAuthData, doc_iv, s.ct, s.tag), other_key), tampered);

    for (size_t len : tag_lens) {
        Bytes b = s.tag;
        // Shorter lengths keep a prefix of the right tag and longer ones add zeros behind it.
        // Comparing only the bytes present, or only the first 16, would therefore accept them, so
        // the length itself must be refused.
        b.resize(len, 0);
        EXPECT_EQ(decrypt(fn, Doc(kAuthData, doc_iv, s.ct, b), kKey), bad_tag_len) << len;
    }
}

TEST(Aes128CbcHs256, RefusesAnyChangeBeforeDecrypting) {
    expect_refusals(decrypt_aes128cbc_sha256_jwe, encrypt_aes128cbc_sha256_jwe, kIv16,
                    kCbcDecryptTag, kCbcDecryptLengths, {0, 15, 17, 32});
}

TEST(Aes256Gcm, RefusesAnyChange) {
    // GCM as such allows tags of 12 and 15 bytes, so these two lengths show that the 16 bytes JWE
    // demands are enforced apart from the cipher.
    expect_refusals(decrypt_aes256gcm_jwe, encrypt_aes256gcm_jwe, kIv16, kGcmDecryptTag,
                    kGcmDecryptTagLen, {0, 12, 15, 17});
}

TEST(Aes128CbcHs256, RefusesAnIvThatIsNot16Bytes) {
    NoLeakScope no_leak;
    Sealed s = encrypt(encrypt_aes128cbc_sha256_jwe, kKey, kIv16, kAuthData, "text");
    for (size_t len : {0, 1, 12, 15, 17, 32}) {
        Bytes iv(kIv16);
        // Cutting or extending the IV leaves the tag wrong too. Expecting the IV length code shows
        // that this check is reported ahead of the tag mismatch.
        iv.resize(len, 0);
        EXPECT_EQ(decrypt(decrypt_aes128cbc_sha256_jwe, Doc(kAuthData, iv, s.ct, s.tag), kKey),
                  kCbcDecryptIvLen)
            << len;
    }
}

TEST(ContentDecryption, RefusesMissingParts) {
    NoLeakScope no_leak;
    for (Decrypt fn : {decrypt_aes128cbc_sha256_jwe, decrypt_aes256gcm_jwe}) {
        unsigned char *out = nullptr;
        size_t len = 0;
        EXPECT_EQ(fn(nullptr, kKey.data(), &out, &len), -1);
        for (int part = 0; part < 4; ++part) {
            Doc doc(kAuthData, kIv16, Bytes(16), Bytes(16));
            char **text = part == 0 ? &doc.jwe->auth_data : nullptr;
            unsigned char **bytes = part == 1   ? &doc.jwe->iv
                                    : part == 2 ? &doc.jwe->ciphertext
                                    : part == 3 ? &doc.jwe->tag
                                                : nullptr;
            // The part is taken out of the document while its length field stays as it was, so the
            // null pointer alone must lead to -2. free_jwe_object() can no longer reach the block,
            // which is why it is released by hand below.
            void *saved = text != nullptr ? static_cast<void *>(*text) : *bytes;
            if (text != nullptr)
                *text = nullptr;
            else
                *bytes = nullptr;
            EXPECT_EQ(fn(doc.jwe, kKey.data(), &out, &len), -2) << part;
            slab_cbcontext_free(saved, kTag, __LINE__);
        }
    }
}

TEST(Aes256Gcm, MatchesRfc7516AppendixA1) {
    NoLeakScope no_leak;
    Json file = Json::load(vector_path("rfc/jose.json"));
    yajl_val v = jose_vector(file, "rfc7516-appendix-A.1");
    Bytes key = from_hex(get_string(v, "cek")), iv12 = from_hex(get_string(v, "iv"));
    std::string aad = text(from_hex(get_string(v, "aad")));
    std::string plain = get_string(v, "plaintext_ascii");

    // Only the first 12 of the 16 IV bytes are used.
    for (const Bytes &tail : {Bytes{0, 0, 0, 0}, Bytes{0xde, 0xad, 0xbe, 0xef}}) {
        Bytes iv16 = iv12;
        iv16.insert(iv16.end(), tail.begin(), tail.end());
        Sealed s = encrypt(encrypt_aes256gcm_jwe, key, iv16, aad, plain);
        EXPECT_EQ(to_hex(s.ct), get_string(v, "ciphertext"));
        EXPECT_EQ(to_hex(s.tag), get_string(v, "tag"));
    }

    Bytes out;
    // The document carries the 12-byte IV of the vector without a tail, since decryption, unlike
    // encryption, goes by the length given in the document.
    Doc doc(aad, iv12, from_hex(get_string(v, "ciphertext")), from_hex(get_string(v, "tag")));
    ASSERT_EQ(decrypt(decrypt_aes256gcm_jwe, doc, key, &out), 0);
    EXPECT_EQ(text(out), plain);
}

TEST(Aes256Gcm, CiphertextIsAsLongAsThePlaintext) {
    NoLeakScope no_leak;
    // GCM runs AES as a stream, so nothing is padded: 17 bytes stay 17, and an empty plaintext
    // gives an empty ciphertext that still has a tag to verify.
    for (size_t len : {0, 1, 16, 17, 1000}) {
        std::string plain(len, 'g');
        Sealed s = encrypt(encrypt_aes256gcm_jwe, kKey, kIv16, kAuthData, plain);
        EXPECT_EQ(s.ct.size(), len);
        Bytes out;
        Doc doc(kAuthData, Bytes(kIv16.begin(), kIv16.begin() + 12), s.ct, s.tag);
        ASSERT_EQ(decrypt(decrypt_aes256gcm_jwe, doc, kKey, &out), 0) << len;
        EXPECT_EQ(text(out), plain);
    }
}

// Every IV length: a document's IV is used at its own length (the default
// of 12 bytes without setting it); the backend refuses an empty one and one
// longer than its 128 bytes.
TEST(Aes256Gcm, MatchesWycheproofVectors) {
    NoLeakScope no_leak;
    Json file = Json::load(vector_path("wycheproof/aes_gcm_test.json"));
    int valid = 0, invalid = 0, other_iv = 0;
    for (yajl_val group : get_array(file.root(), "testGroups")) {
        if (get_int(group, "keySize") != 256 || get_int(group, "tagSize") != 128) continue;
        // The file gives sizes in bits: 1024 is the backend's limit of 128 bytes, and 96 is the
        // default of 12 bytes.
        bool refused = get_int(group, "ivSize") == 0 || get_int(group, "ivSize") > 1024;
        bool default_iv = get_int(group, "ivSize") == 96;
        for (yajl_val t : get_array(group, "tests")) {
            std::string aad = text(from_hex(get_string(t, "aad")));
            // The additional authenticated data is a text here.
            if (aad.find('\0') != std::string::npos) continue;
            std::string id = "tcId " + std::to_string(get_int(t, "tcId"));
            Doc doc(aad, from_hex(get_string(t, "iv")), from_hex(get_string(t, "ct")),
                    from_hex(get_string(t, "tag")));
            Bytes out;
            int rc = decrypt(decrypt_aes256gcm_jwe, doc, from_hex(get_string(t, "key")), &out);
            // This comes before the vector's own result, because the IV length decides the outcome
            // here even where the file calls a vector valid.
            if (refused) {
                EXPECT_EQ(rc, kGcmDecryptIvLen) << id;
                ++invalid;
            } else if (get_string(t, "result") == "valid") {
                EXPECT_EQ(rc, 0) << id;
                EXPECT_EQ(to_hex(out), get_string(t, "msg")) << id;
                ++valid;
                if (!default_iv) ++other_iv;
            } else {
                EXPECT_EQ(rc, kGcmDecryptTag) << id;
                ++invalid;
            }
        }
    }
    // Exact counts keep the filters above honest: a vector skipped by mistake changes them. Of the
    // 66 valid vectors, 36 have an IV of another length and 30 one of 12 bytes. A new vector file
    // needs new counts.
    EXPECT_EQ(valid, 66);
    EXPECT_EQ(other_iv, 36);
    EXPECT_EQ(invalid, 30);
}

TEST(Hmac256ContextNew, MatchesWycheproofVectors) {
    Json file = Json::load(vector_path("wycheproof/hmac_sha256_test.json"));
    int checked = 0;
    for (yajl_val group : get_array(file.root(), "testGroups"))
        for (yajl_val t : get_array(group, "tests")) {
            Bytes key = from_hex(get_string(t, "key")), msg = from_hex(get_string(t, "msg"));
            Bytes tag = from_hex(get_string(t, "tag"));
            Ptr<EVP_MAC_CTX> ctx(hmac256_context_new(key.data(), key.size()));
            ASSERT_TRUE(ctx);
            unsigned char mac[32];
            size_t mac_len = 0;
            ASSERT_EQ(EVP_MAC_update(ctx.get(), msg.data(), msg.size()), 1);
            ASSERT_EQ(EVP_MAC_final(ctx.get(), mac, &mac_len, sizeof mac), 1);
            ASSERT_EQ(mac_len, 32u);
            // Only as many bytes are compared as the vector's tag has, so truncated tags are
            // matched against the start of the 32-byte MAC. Invalid vectors must differ within
            // that length.
            bool same = std::memcmp(mac, tag.data(), tag.size()) == 0;
            EXPECT_EQ(same, get_string(t, "result") == "valid") << get_int(t, "tcId");
            ++checked;
        }
    // A lower bound, so that an empty or misread file can't pass without a comparison.
    EXPECT_GT(checked, 100);
}

}  // namespace
