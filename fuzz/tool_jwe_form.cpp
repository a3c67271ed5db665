// The tool's rewriting of JWE serializations on any text: what it rewrites
// is a JSON object without an "encrypted_key" member, what it passes on is
// the text itself, a document in the compact form comes back from the
// flattened form unchanged, and the "enc" it reports is a text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <yajl/yajl_tree.h>

#include "fuzz_support.h"
#include "tool_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::strlen(text.c_str()));
    char *flattened = nullptr;
    char enc[TOOL_JWE_ENC_MAX];
    tool_jwe_form form = tool_jwe_to_flattened(text.c_str(), &flattened, enc);
    NY_FUZZ_CHECK(std::memchr(enc, '\0', sizeof enc) != nullptr);
    NY_FUZZ_CHECK(form != TOOL_JWE_FORM_MEMORY && form != TOOL_JWE_FORM_AAD);
    NY_FUZZ_CHECK((form == TOOL_JWE_FORM_OK) == (flattened != nullptr));
    if (!flattened) return 0;

    std::string trimmed = text.substr(text.find_first_not_of(" \t\r\n") == std::string::npos
                                          ? text.size()
                                          : text.find_first_not_of(" \t\r\n"));
    bool rewritten = trimmed != flattened;
    if (rewritten) {
        yajl_val tree = yajl_tree_parse(flattened, nullptr, 0);
        NY_FUZZ_CHECK(YAJL_IS_OBJECT(tree));
        for (size_t i = 0; i < tree->u.object.len; ++i)
            NY_FUZZ_CHECK(std::strcmp(tree->u.object.keys[i], "encrypted_key") != 0);
        yajl_tree_free(tree);
    }
    // A document the compact form can carry comes back from it unchanged.
    char *compact = nullptr;
    if (tool_jwe_to_compact(flattened, &compact) == TOOL_JWE_FORM_OK) {
        char *again = nullptr;
        char enc_again[TOOL_JWE_ENC_MAX];
        NY_FUZZ_CHECK(tool_jwe_to_flattened(compact, &again, enc_again) == TOOL_JWE_FORM_OK);
        char *compact_again = nullptr;
        NY_FUZZ_CHECK(tool_jwe_to_compact(again, &compact_again) == TOOL_JWE_FORM_OK);
        NY_FUZZ_CHECK(std::strcmp(compact, compact_again) == 0);
        std::free(compact_again);
        std::free(again);
    }
    std::free(compact);
    std::free(flattened);
    return 0;
}
