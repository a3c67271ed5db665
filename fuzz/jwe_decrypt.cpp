// ny_jwe_decrypt on any document with a fixed password and every selector:
// a refusal is one of the documented codes with both out pointers NULL; a
// document that decrypts re-encrypts and decrypts to the same texts.
#include <cstdint>
#include <cstring>
#include <string>

#include "crypt_jwe.h"
#include "fuzz_support.h"
#include "nyrelcrypto.h"

namespace {

constexpr char kFileTag[] = "fuzz_jwe_decrypt";
// The seed documents are encrypted under this password.
constexpr char kPassword[] = "fuzzing password";

void release(char *text) {
    if (text != nullptr) std::memset(text, 0, std::strlen(text));
    slab_cbcontext_free(text, kFileTag, __LINE__);
}

void check(const JweEncryption &encryption, const char *document) {
    const int selector = encryption.selector;
    char *aad = nullptr, *plaintext = nullptr;
    int rc = ny_jwe_decrypt(selector, kPassword, document, &aad, &plaintext);
    NY_FUZZ_CHECK(rc == 0 || rc == NY_JWE_DECRYPT_DOCUMENT || rc == encryption.decrypt_failure);
    NY_FUZZ_CHECK((rc == 0) == (plaintext != nullptr));
    if (rc != 0) {
        NY_FUZZ_CHECK(aad == nullptr);
        return;
    }

    char *again = nullptr;
    NY_FUZZ_CHECK(ny_jwe_encrypt(selector, kPassword, aad, plaintext, &again) == 0);
    char *aad2 = nullptr, *plaintext2 = nullptr;
    NY_FUZZ_CHECK(ny_jwe_decrypt(selector, kPassword, again, &aad2, &plaintext2) == 0);
    NY_FUZZ_CHECK(std::strcmp(plaintext, plaintext2) == 0);
    NY_FUZZ_CHECK((aad == nullptr) == (aad2 == nullptr));
    NY_FUZZ_CHECK(aad == nullptr || std::strcmp(aad, aad2) == 0);
    release(again);
    release(aad2);
    release(plaintext2);
    release(aad);
    release(plaintext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    nyfuzz::QuietLog quiet;
    std::string document(reinterpret_cast<const char *>(data), size);
    for (const JweEncryption &encryption : kJweEncryptions) check(encryption, document.c_str());
    return 0;
}
