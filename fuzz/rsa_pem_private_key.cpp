// Decryption with the private key of any PEM text, and encryption with the
// certificate in it; the first byte picks the padding (PKCS#1 v1.5 or
// OAEP). A refusal is a documented code with nothing handed out; when the
// text holds a certificate and its own private key (as some seeds do), what
// one encrypts the other decrypts. Texts that hold no unencrypted RSA key go
// through the backend's general PEM reader, which costs milliseconds; the
// certificate side alone is the quicker target rsa_pem.
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "fuzz_rsa_pem.h"
#include "fuzz_support.h"
#include "nyrelcrypto.h"

namespace {

constexpr char kFileTag[] = "fuzz_rsa_pem_private_key";
// No plaintext is longer than the largest modulus the backend takes. (A
// backend with implicit rejection answers bad PKCS#1 v1.5 padding with a
// random message that may be longer than the ciphertext given.)
constexpr size_t kLargestKeyBytes = 16384 / 8;

int no_passphrase(char *, int, int, void *) { return -1; }

// Whether the text holds a certificate and an unencrypted private key that
// belong together, read here independently of the library. The key's
// private numbers must agree too: a key whose public half matches decrypts
// to garbage when the rest was altered.
bool matching_pair(const std::string &text) {
    BIO *bio = BIO_new_mem_buf(text.c_str(), -1);
    X509 *cert = PEM_read_bio_X509(bio, nullptr, no_passphrase, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(text.c_str(), -1);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
    BIO_free(bio);
    bool match = cert != nullptr && key != nullptr && X509_check_private_key(cert, key) == 1 &&
                 ny_check_private_key(key) == 0;
    X509_free(cert);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return match;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    nyfuzz::PemInput input;
    if (!nyfuzz::read_pem_input(data, size, &input)) return 0;
    const std::string &text = input.text;
    unsigned char *sealed = input.sealed;
    size_t sealed_len = input.sealed_len;

    // Without a ciphertext of its own the key decrypts a block of input bytes.
    std::string block = text.substr(0, 128);
    const unsigned char *in =
        sealed != nullptr ? sealed : reinterpret_cast<const unsigned char *>(block.data());
    size_t in_len = sealed != nullptr ? sealed_len : block.size();
    unsigned char *opened = nullptr;
    size_t opened_len = 0;
    int rc2 = in_len > 0
                  ? ny_rsa_decrypt(text.c_str(), input.padding, in, in_len, &opened, &opened_len)
                  : -1;
    NY_FUZZ_CHECK(rc2 == 0 || rc2 == -1 || rc2 == -2);
    NY_FUZZ_CHECK((rc2 == 0) == (opened != nullptr));
    if (rc2 == 0) NY_FUZZ_CHECK(opened_len < kLargestKeyBytes);
    // The costly independent reading is needed only when the message did
    // not come back.
    if (input.sealed_rc == 0 && !nyfuzz::is_message(opened, opened_len))
        NY_FUZZ_CHECK(!matching_pair(text));
    slab_cbcontext_free(sealed, kFileTag, __LINE__);
    slab_cbcontext_free(opened, kFileTag, __LINE__);
    ERR_clear_error();
    return 0;
}
