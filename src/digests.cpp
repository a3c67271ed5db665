// SHA-256, PBKDF2-HMAC-SHA-256 and the SHA-1 file change detector; the
// HMAC-SHA-256 contexts of digests.h.
#include "digests.h"

#include <cstdio>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "backend_holders.h"
#include "holders.h"
#include "nyrelcrypto.h"
#include "result_codes.h"

namespace {

// Hashes, key derivation and HMAC setup on top of OpenSSL's EVP calls. Backend contexts and the
// open file sit in ny::Ptr holders, so every early return releases them. The exported functions
// turn failures into their own result codes, while hmac256_context_new() reports one as null. The
// file check hashes into a local buffer first and touches the caller's digest only after the whole
// file was read.
constexpr unsigned kSha256Len = 32;
constexpr unsigned kSha1Len = 20;
constexpr int kPbkdf2KeyLen = 32;
constexpr size_t kFileChunk = 1024;

enum class FileHash { kOk, kNoContext, kFailed };

// Hashes the open file with SHA-1 into |out|.
FileHash hash_file_sha1(FILE *file, unsigned char (&out)[kSha1Len]) {
    ny::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx) return FileHash::kNoContext;
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return FileHash::kFailed;

    unsigned char chunk[kFileChunk];
    for (;;) {
        // A file of 2048 bytes takes three reads: two full chunks, then one of 0 bytes that sets
        // the end-of-file flag, hence the test of got below. An empty file skips the update and
        // gets the SHA-1 of no data.
        size_t got = std::fread(chunk, 1, sizeof chunk, file);
        // An error counts even when this read delivered bytes.
        if (std::ferror(file)) return FileHash::kFailed;
        if (got > 0 && EVP_DigestUpdate(ctx.get(), chunk, got) != 1) return FileHash::kFailed;
        if (std::feof(file)) break;
    }

    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != kSha1Len) return FileHash::kFailed;
    return FileHash::kOk;
}

}  // namespace

extern "C" {

// |digest| must have room for 32 bytes. Empty data is refused, not hashed.
NY_EXPORT int ny_hash_sha256(const void *data, size_t data_len, unsigned char *digest) {
    if (data == nullptr || data_len == 0 || digest == nullptr) return NY_HASH_SHA256_NO_DATA;
    ny::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx) return NY_HASH_SHA256_NO_CONTEXT;
    unsigned int len = 0;
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, data_len) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != kSha256Len)
        return NY_HASH_SHA256_BACKEND;
    return 0;
}

// Writes 32 bytes to |key|; apart from a null |key|, the arguments are left to the backend to
// judge.
NY_EXPORT int ny_hash_pbkdf2_sha256(const void *password, int password_len, const void *salt,
                                    int salt_len, int iterations, unsigned char *key) {
    if (key == nullptr) return NY_HASH_PBKDF2_FAILED;
    int ok = PKCS5_PBKDF2_HMAC(static_cast<const char *>(password), password_len,
                               static_cast<const unsigned char *>(salt), salt_len, iterations,
                               EVP_sha256(), kPbkdf2KeyLen, key);
    return ok > 0 ? 0 : NY_HASH_PBKDF2_FAILED;
}

// |digest| goes in as the last known hash and comes out as the current one: 0 means unchanged, 1
// means changed and stored. On an error it keeps its old value.
NY_EXPORT int ny_check_file_hash_sha1(const char *path, unsigned char *digest, size_t digest_len) {
    if (path == nullptr || path[0] == '\0' || digest == nullptr) return NY_CHECK_FILE_HASH_NO_PATH;
    // A regular file only: a FIFO or a device would never end or block.
    ny::Ptr<FILE> file = ny::open_regular_file(path);
    if (!file) return NY_CHECK_FILE_HASH_OPEN;

    unsigned char fresh[kSha1Len];
    switch (hash_file_sha1(file.get(), fresh)) {
        case FileHash::kOk:
            break;
        case FileHash::kNoContext:
            return NY_CHECK_FILE_HASH_NO_CONTEXT;
        case FileHash::kFailed:
            return NY_CHECK_FILE_HASH_READ;
    }
    file.reset();

    // A shorter digest is compared and stored as a prefix: with 8, the first 8 bytes count; with
    // 64, only 20 are read or written.
    size_t compare_len = digest_len < kSha1Len ? digest_len : kSha1Len;
    if (std::memcmp(digest, fresh, compare_len) == 0) return 0;
    std::memcpy(digest, fresh, compare_len);
    return 1;
}

}  // extern "C"

ny::Ptr<EVP_MAC_CTX> hmac256_context_new(const unsigned char *key, size_t key_len) {
    ny::Ptr<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return nullptr;
    // The context takes its own reference to the algorithm, so |mac| may be released on return.
    ny::Ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return nullptr;
    // A writable array because the parameter takes a non-const pointer; it is only pointed at, so
    // it must outlive EVP_MAC_init(). The size 0 makes the backend measure the string.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx.get(), key, key_len, params) != 1) return nullptr;
    return ctx;
}
