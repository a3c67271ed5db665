// The tool's reader of challenge strings (challenge respond) on any text:
// what it accepts has five fields, the form "2$<count>$<salt>$<count>$<salt>",
// and gives the same fields when written out again.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tool_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::strlen(text.c_str()));
    tool_challenge fields;
    if (tool_parse_challenge(text.c_str(), &fields) != 0) return 0;

    NY_FUZZ_CHECK(std::strchr(fields.long_term_salt, '$') == nullptr);
    NY_FUZZ_CHECK(std::strchr(fields.salt, '$') == nullptr);
    char again[256];
    std::snprintf(again, sizeof again, "2$%u$%s$%u$%s", fields.long_term_iterations,
                  fields.long_term_salt, fields.iterations, fields.salt);
    tool_challenge reread;
    NY_FUZZ_CHECK(tool_parse_challenge(again, &reread) == 0);
    NY_FUZZ_CHECK(reread.long_term_iterations == fields.long_term_iterations);
    NY_FUZZ_CHECK(reread.iterations == fields.iterations);
    NY_FUZZ_CHECK(std::strcmp(reread.long_term_salt, fields.long_term_salt) == 0);
    NY_FUZZ_CHECK(std::strcmp(reread.salt, fields.salt) == 0);
    return 0;
}
