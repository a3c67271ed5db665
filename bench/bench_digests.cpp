// Digests and key derivation: ny_hash_sha256, ny_hash_pbkdf2_sha256 and
// ny_check_file_hash_sha1 beside the same digest and KDF calls in plain
// OpenSSL.
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "bench.h"
#include "nyrelcrypto.h"

namespace {

using nybench::Impl;

constexpr size_t kSha256Len = 32;
constexpr size_t kSha1Len = 20;
// As long as one SHA-256 output, so PBKDF2 computes a single block and its cost is set by the
// iteration count alone. A 33-byte key would need a second block and about twice the work.
constexpr size_t kPbkdf2Len = 32;
constexpr size_t kFileChunk = 1024;  // the library's read size

// Stateless deleters like this one let the unique_ptr aliases below free OpenSSL objects on every
// return path, including the early ones taken when a call fails.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
    void operator()(EVP_MD *m) const { EVP_MD_free(m); }
};
struct KdfFree {
    void operator()(EVP_KDF *k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX *c) const { EVP_KDF_CTX_free(c); }
};
// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose, which
// must not be given NULL.
struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Md = std::unique_ptr<EVP_MD, MdFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using File = std::unique_ptr<FILE, FileClose>;

// ---- SHA-256 of a buffer ---------------------------------------------------

bool sha256_percall(const std::vector<unsigned char> &data, unsigned char *out) {
    // A new context for each message, and EVP_sha256() makes the init step look up the
    // implementation again. Those are the two costs that Sha256Reuse avoids.
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    // The chain stops at the first failure, so |out| holds a digest only when the result is true.
    return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == kSha256Len;
}

// Keeps one fetched digest and one context for many messages: the init call at the start of each
// run resets the context, so nothing carries over from the previous message. Both members can be
// null after construction, and the caller must check them before the first call.
struct Sha256Reuse {
    Md md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    MdCtx ctx{EVP_MD_CTX_new()};
    bool operator()(const std::vector<unsigned char> &data, unsigned char *out) {
        unsigned int len = 0;
        return EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) == 1 &&
               EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
               EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == kSha256Len;
    }
};

void add_sha256(const char *size, size_t len) {
    auto bytes = static_cast<int64_t>(len);
    // Captures by value, so that the lambda does not depend on this function's parameters after it
    // returns.
    nybench::add("ny_hash_sha256", size, Impl::kLibrary, [len, bytes](benchmark::State &state) {
        auto data = nybench::test_bytes(len);
        unsigned char out[kSha256Len];
        unsigned char expected[kSha256Len];
        // One comparison ahead of the measured callable. The order matters: memcmp reads both
        // arrays, which are filled only once the two calls before it have succeeded.
        if (!sha256_percall(data, expected) || ny_hash_sha256(data.data(), len, out) != 0 ||
            std::memcmp(out, expected, sizeof out) != 0)
            return nybench::fail(state, "digest differs from the backend's");
        nybench::measure(state, bytes,
                         [&] { return ny_hash_sha256(data.data(), data.size(), out) == 0; });
    });
    nybench::add("ny_hash_sha256", size, Impl::kOpensslReuse,
                 [len, bytes](benchmark::State &state) {
                     auto data = nybench::test_bytes(len);
                     unsigned char out[kSha256Len];
                     // Built outside the measured callable, which keeps the fetch and the
                     // allocation out of each call.
                     Sha256Reuse sha256;
                     if (!sha256.md || !sha256.ctx) return nybench::fail(state, "no SHA-256");
                     nybench::measure(state, bytes, [&] { return sha256(data, out); });
                 });
    nybench::add("ny_hash_sha256", size, Impl::kOpensslPerCall,
                 [len, bytes](benchmark::State &state) {
                     auto data = nybench::test_bytes(len);
                     unsigned char out[kSha256Len];
                     nybench::measure(state, bytes, [&] { return sha256_percall(data, out); });
                 });
}

// ---- PBKDF2-HMAC-SHA-256 ---------------------------------------------------

// A login's inputs: a long-term hash as password text and a hex salt.
constexpr char kPassword[] = "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7";
// Used as its 32 hex characters, not decoded to 16 bytes; strlen leaves out the terminating NUL.
// The library and both baselines get the same bytes, without which their keys could not match.
constexpr char kSalt[] = "8f0c9a2b6d4e1f3a5c7b9d0e2f4a6c8b";

bool pbkdf2_percall(int iterations, unsigned char *key) {
    return PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(std::strlen(kPassword)),
                             reinterpret_cast<const unsigned char *>(kSalt),
                             static_cast<int>(std::strlen(kSalt)), iterations, EVP_sha256(),
                             static_cast<int>(kPbkdf2Len), key) == 1;
}

// The KDF and its context are made once with the digest set; each call only
// hands in its password, salt and count.
struct Pbkdf2Reuse {
    Kdf kdf{EVP_KDF_fetch(nullptr, "PBKDF2", nullptr)};
    // Depends on the member order: kdf is declared first and so is already initialized here. A
    // failed fetch leaves ctx null too, which is why ready() tests only ctx.
    KdfCtx ctx{kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr};
    // Must return true before operator() is used. The digest and the PKCS5 flag set here stay in
    // the context, so later derivations need not pass them again.
    bool ready() {
        if (!ctx) return false;
        // A writable array because the parameter constructor takes a non-const pointer; the length
        // 0 passed with it means that the string's own length is used.
        char digest[] = "SHA256";
        int pkcs5 = 1;  // as PKCS5_PBKDF2_HMAC: no lower-bound checks
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
                               OSSL_PARAM_construct_end()};
        return EVP_KDF_CTX_set_params(ctx.get(), params) == 1;
    }
    bool operator()(int iterations, unsigned char *key) {
        // The parameter array stores the address of this variable, not its value, so it has to
        // live until the derivation returns.
        auto iter = static_cast<uint64_t>(iterations);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(
                OSSL_KDF_PARAM_PASSWORD, const_cast<char *>(kPassword), std::strlen(kPassword)),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(kSalt),
                                              std::strlen(kSalt)),
            OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter), OSSL_PARAM_construct_end()};
        return EVP_KDF_derive(ctx.get(), key, kPbkdf2Len, params) == 1;
    }
};

void add_pbkdf2(const char *size, int iterations) {
    // Shared by the three cases below, so that their times appear in the same unit.
    nybench::Options slow{0, benchmark::kMillisecond};
    nybench::add(
        "ny_hash_pbkdf2_sha256", size, Impl::kLibrary,
        [iterations](benchmark::State &state) {
            unsigned char key[kPbkdf2Len];
            unsigned char expected[kPbkdf2Len];
            if (!pbkdf2_percall(iterations, expected) ||
                ny_hash_pbkdf2_sha256(kPassword, static_cast<int>(std::strlen(kPassword)), kSalt,
                                      static_cast<int>(std::strlen(kSalt)), iterations, key) != 0 ||
                std::memcmp(key, expected, sizeof key) != 0)
                return nybench::fail(state, "key differs from the backend's");
            // Passes 0 where the digest cases pass a byte count: the work here grows with the
            // iterations, not with the input's length.
            nybench::measure(state, 0, [&] {
                return ny_hash_pbkdf2_sha256(kPassword, static_cast<int>(std::strlen(kPassword)),
                                             kSalt, static_cast<int>(std::strlen(kSalt)),
                                             iterations, key) == 0;
            });
        },
        slow);
    nybench::add(
        "ny_hash_pbkdf2_sha256", size, Impl::kOpensslReuse,
        [iterations](benchmark::State &state) {
            unsigned char key[kPbkdf2Len];
            Pbkdf2Reuse pbkdf2;
            if (!pbkdf2.ready()) return nybench::fail(state, "no PBKDF2");
            nybench::measure(state, 0, [&] { return pbkdf2(iterations, key); });
        },
        slow);
    nybench::add(
        "ny_hash_pbkdf2_sha256", size, Impl::kOpensslPerCall,
        [iterations](benchmark::State &state) {
            unsigned char key[kPbkdf2Len];
            nybench::measure(state, 0, [&] { return pbkdf2_percall(iterations, key); });
        },
        slow);
}

// ---- SHA-1 of a file -------------------------------------------------------

// Reads the file in the library's chunk size, so that both baselines do the
// same I/O and differ from the library only in fetches and contexts.
bool sha1_file(const std::string &path, EVP_MD_CTX *ctx, const EVP_MD *md,
               unsigned char (&digest)[kSha1Len]) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) return false;
    unsigned char chunk[kFileChunk];
    // A full read does not set end-of-file, even when it takes the last byte. A file of 1048576
    // bytes gives 1024 full chunks and then an empty read that ends the loop; one of 2500 bytes
    // gives 1024, 1024 and 452, and ends on the third read.
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        // A read error does not set end-of-file, so without this test the loop might not end, or a
        // digest of partial data could be returned.
        if (std::ferror(file.get())) return false;
        if (got > 0 && EVP_DigestUpdate(ctx, chunk, got) != 1) return false;
        if (std::feof(file.get())) break;
    }
    // The result goes to a local array first, so a failure leaves the caller's |digest| as it was.
    unsigned char fresh[kSha1Len];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, fresh, &len) != 1 || len != kSha1Len) return false;
    // |digest| is both input and output: a differing value is replaced, an equal one left alone,
    // and the result is true either way. Repeated calls on an unchanged file therefore only
    // compare.
    if (std::memcmp(digest, fresh, kSha1Len) != 0) std::memcpy(digest, fresh, kSha1Len);
    return true;
}

void add_file_sha1(const char *size, size_t len) {
    auto bytes = static_cast<int64_t>(len);
    nybench::add("ny_check_file_hash_sha1", size, Impl::kLibrary,
                 [len, bytes](benchmark::State &state) {
                     const std::string &path = nybench::test_file(len);
                     unsigned char digest[kSha1Len] = {};
                     nybench::measure(state, bytes, [&] {
                         int rc = ny_check_file_hash_sha1(path.c_str(), digest, sizeof digest);
                         // Both 0 and 1 count as success, just as sha1_file returns true whether
                         // or not the digest changed. |digest| is declared outside the callable,
                         // so each call starts from what the previous one left.
                         return rc == 0 || rc == 1;
                     });
                 });
    nybench::add("ny_check_file_hash_sha1", size, Impl::kOpensslReuse,
                 [len, bytes](benchmark::State &state) {
                     const std::string &path = nybench::test_file(len);
                     unsigned char digest[kSha1Len] = {};
                     Md md(EVP_MD_fetch(nullptr, "SHA1", nullptr));
                     MdCtx ctx(EVP_MD_CTX_new());
                     if (!md || !ctx) return nybench::fail(state, "no SHA-1");
                     nybench::measure(state, bytes,
                                      [&] { return sha1_file(path, ctx.get(), md.get(), digest); });
                 });
    nybench::add("ny_check_file_hash_sha1", size, Impl::kOpensslPerCall,
                 [len, bytes](benchmark::State &state) {
                     const std::string &path = nybench::test_file(len);
                     unsigned char digest[kSha1Len] = {};
                     nybench::measure(state, bytes, [&] {
                         // Made inside the callable, so each measured call pays for a context, and
                         // for a digest lookup through EVP_sha1().
                         MdCtx ctx(EVP_MD_CTX_new());
                         return ctx && sha1_file(path, ctx.get(), EVP_sha1(), digest);
                     });
                 });
}

}  // namespace

// The labels are written by hand and must agree with the numbers beside them. PBKDF2 is linear in
// its count, so the 60000 case should take about ten times as long as the 6000 one. The 64-byte
// message fills one SHA-256 block exactly, and its padding takes a second.
NYBENCH_AREA(digests) {
    add_sha256("64B", 64);
    add_sha256("1MiB", 1 << 20);
    add_pbkdf2("6000it", 6000);
    add_pbkdf2("60000it", 60000);
    add_file_sha1("1MiB", 1 << 20);
}
