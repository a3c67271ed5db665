// The PEM key-file readers on any file with any passphrase: the library's
// (ny_read_private_key_from_file) and the certificate makers'. The first
// byte picks the passphrase: odd, none; even, the text up to the first line
// break after it; the rest is the file. Each reader takes a key exactly when
// the backend's PEM reader, called here on the same file, gives one (the
// library's also wants a key with a size), and it is that key; a refusal leaves the caller's pointer as it was.
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "backend_holders.h"
#include "crypt_private_key.h"
#include "file_writer.h"
#include "fuzz_files.h"
#include "fuzz_support.h"
#include "nyrelcrypto.h"
#include "x509_common.h"

namespace {

// The callback both readers promise: the passphrase's bytes, cut to the
// buffer, nothing for none.
int copy_passphrase(char *buf, int size, int, void *user) {
    if (user == nullptr || size <= 0) return 0;
    size_t len = std::strlen(static_cast<const char *>(user));
    if (len > static_cast<size_t>(size)) len = static_cast<size_t>(size);
    std::memcpy(buf, user, len);
    return static_cast<int>(len);
}

// The key the backend's PEM reader takes from the file at |path|. Read
// through a file stream as the readers do: a memory stream reads lines that
// hold a NUL differently.
ny::Ptr<EVP_PKEY> reference_key(const std::string &path, const char *passphrase) {
    ny::Ptr<BIO> bio(BIO_new_file(path.c_str(), "rb"));
    NY_FUZZ_CHECK(bio != nullptr);
    return ny::Ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, copy_passphrase,
                                                     const_cast<char *>(passphrase)));
}

// The library refuses a key of no size, by which callers size buffers.
bool has_size(const EVP_PKEY *key) {
    return key != nullptr && EVP_PKEY_get_bits(key) > 0 && EVP_PKEY_get_size(key) > 0;
}

bool same_key(const EVP_PKEY *a, const EVP_PKEY *b) {
    return a != nullptr && b != nullptr && EVP_PKEY_eq(a, b) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    if (size == 0) return 0;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string passphrase_text, file = rest;
    bool has_passphrase = (data[0] & 1) == 0;
    if (has_passphrase) {
        size_t line = rest.find('\n');
        passphrase_text = rest.substr(0, line);
        passphrase_text.resize(std::strlen(passphrase_text.c_str()));
        file = line == std::string::npos ? "" : rest.substr(line + 1);
    }
    const char *passphrase = has_passphrase ? passphrase_text.c_str() : nullptr;
    std::string path = nyfuzz::scratch().write("key.pem", file.data(), file.size());

    static char sentinel;
    EVP_PKEY *const kUntouched = reinterpret_cast<EVP_PKEY *>(&sentinel);
    EVP_PKEY *key = kUntouched;
    int rc = ny_read_private_key_from_file(path.c_str(), passphrase, &key);
    NY_FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc != 0) NY_FUZZ_CHECK(key == kUntouched);
    ny::Ptr<EVP_PKEY> library(rc == 0 ? key : nullptr);
    NY_FUZZ_CHECK(rc != 0 || library != nullptr);
    ny::FileId key_file;
    ny::Ptr<EVP_PKEY> maker = ny::read_key_file(path.c_str(), passphrase, &key_file);
    ERR_clear_error();

    // A passphrase longer than the backend's buffer is refused, not cut.
    if (passphrase_text.size() > kMaxPassphraseLen) {
        NY_FUZZ_CHECK(library == nullptr && maker == nullptr);
    } else {
        ny::Ptr<EVP_PKEY> want = reference_key(path, passphrase);
        NY_FUZZ_CHECK((library != nullptr) == has_size(want.get()));
        NY_FUZZ_CHECK(library == nullptr || same_key(library.get(), want.get()));
        // Without a passphrase the makers' reader refuses an encrypted key
        // that the library's tries with the empty one.
        if (passphrase != nullptr)
            NY_FUZZ_CHECK((maker != nullptr) == (want != nullptr));
        else
            NY_FUZZ_CHECK(maker == nullptr || want != nullptr);
        NY_FUZZ_CHECK(maker == nullptr || same_key(maker.get(), want.get()));
    }
    ERR_clear_error();
    return 0;
}
