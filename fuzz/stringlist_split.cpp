// The stand-in's string lists on any text, split at "$" as a response text
// is: the parts joined again give the text back, one part more than there
// are separators.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

constexpr char kFileTag[] = "fuzz_stringlist";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    // The functions read texts: everything up to the first NUL.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::strlen(text.c_str()));

    stringlist *parts = stringlist_split(text.c_str(), "$");
    NY_FUZZ_CHECK(parts != nullptr);
    size_t separators = 0;
    for (char c : text) separators += c == '$';
    NY_FUZZ_CHECK(stringlist_len(parts) == separators + 1);
    for (const stringlist *p = parts; p != nullptr; p = p->next)
        NY_FUZZ_CHECK(std::strchr(p->str, '$') == nullptr);

    char *joined = stringlist_join(parts, "$");
    NY_FUZZ_CHECK(joined != nullptr && text == joined);
    slab_cbcontext_free(joined, kFileTag, __LINE__);

    NY_FUZZ_CHECK(stringlist_append_string(&parts, text.c_str()) == 0);
    NY_FUZZ_CHECK(stringlist_len(parts) == separators + 2);
    stringlist_free(&parts);
    NY_FUZZ_CHECK(parts == nullptr);
    return 0;
}
