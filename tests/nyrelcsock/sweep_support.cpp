// The support library's allocating calls that the library relies on fail
// cleanly at each of their allocations.
#include <cstring>
#include <string>

#include "alloc_checks.h"

using namespace nytest;

namespace {

constexpr char kFileTag[] = "sweep_support";

// Splits a response-like text, appends a number and joins it again.
int split_append_join() {
    stringlist *parts = stringlist_split("c2Fs$dA$$60000", "$");
    if (parts == nullptr) return -1;
    int rc = stringlist_append_sprintf(&parts, "%u", 6000u);
    char *joined = rc == 0 ? stringlist_join(parts, "$") : nullptr;
    stringlist_free(&parts);
    if (joined == nullptr) return -1;
    rc = std::strcmp(joined, "c2Fs$dA$$60000$6000") == 0 ? 0 : kWrongOutput;
    slab_cbcontext_free(joined, kFileTag, __LINE__);
    return rc;
}

// Encodes bytes and formats the text into a line.
int encode_and_format() {
    size_t text_len = 0;
    char *text = cbase64_encode_alloc(CBASE64_URL_NOPAD, &text_len, "abcd", 4, 0, 0);
    if (text == nullptr) return -1;
    char *line = nullptr;
    int n = cstr_asprintf(&line, "%s.%d", text, 7);
    slab_cbcontext_free(text, kFileTag, __LINE__);
    if (n < 0) return line == nullptr ? -1 : kWrongOutput;
    int rc = std::string(line) == "YWJjZA.7" ? 0 : kWrongOutput;
    slab_cbcontext_free(line, kFileTag, __LINE__);
    return rc;
}

TEST(Sweep, SupportTextsAndLists) {
    SweepRuns lists = sweep_allocators({"string lists", split_append_join, {-1}});
    EXPECT_EQ(lists.support, 11u);  // 4 + 1 parts of 2 blocks each, and the joined text
    SweepRuns texts = sweep_allocators({"base64 and formatting", encode_and_format, {-1}});
    EXPECT_EQ(texts.support, 2u);
}

}  // namespace
