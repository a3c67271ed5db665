// The JWE document parser on any text: it accepts or refuses with one of
// its codes, an accepted document has every part a decryption reads, and
// nothing stays allocated either way.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "json_jwe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    // The parser reads a text: everything up to the first NUL.
    std::string text(reinterpret_cast<const char *>(data), size);

    jwe_object *jwe = nullptr;
    int rc = json_to_jwe(text.c_str(), &jwe);
    NY_FUZZ_CHECK(rc == 0 || rc == -2 || rc == -3);
    NY_FUZZ_CHECK((rc == 0) == (jwe != nullptr));
    if (jwe != nullptr) {
        NY_FUZZ_CHECK(jwe->header != nullptr && jwe->header->alg != nullptr &&
                      jwe->header->enc != nullptr);
        NY_FUZZ_CHECK(jwe->auth_data != nullptr && jwe->iv != nullptr &&
                      jwe->ciphertext != nullptr && jwe->tag != nullptr);
        NY_FUZZ_CHECK(jwe->iv_len >= 0 && jwe->ciphertext_len >= 0 && jwe->tag_len >= 0);
        // The additional data is the protected text, with "." and the aad
        // text when the document has one.
        NY_FUZZ_CHECK((std::strchr(jwe->auth_data, '.') != nullptr) == (jwe->aad != nullptr));
        // A second parse into a filled place is refused and changes nothing.
        jwe_object *kept = jwe;
        NY_FUZZ_CHECK(json_to_jwe(text.c_str(), &jwe) == -1 && jwe == kept);
    }
    free_jwe_object(&jwe);
    NY_FUZZ_CHECK(jwe == nullptr);
    return 0;
}
