// The tool's reader of `changed` state files on any bytes: it accepts 40
// hex digits with at most one line end, and the digest it hands out is
// written back as the same digits.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tool_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char digest[TOOL_STATE_DIGEST_LEN];
    std::memset(digest, 0xa5, sizeof digest);
    unsigned char before[TOOL_STATE_DIGEST_LEN];
    std::memcpy(before, digest, sizeof digest);
    int rc = tool_parse_state(data, size, digest);

    size_t digits = size > 0 && data[size - 1] == '\n' ? size - 1 : size;
    bool valid = digits == 2 * TOOL_STATE_DIGEST_LEN;
    for (size_t i = 0; valid && i < digits; ++i) valid = std::isxdigit(data[i]) != 0;
    NY_FUZZ_CHECK((rc == 0) == valid);
    if (!valid) {
        NY_FUZZ_CHECK(std::memcmp(digest, before, sizeof digest) == 0);
        return 0;
    }
    char hex[2 * TOOL_STATE_DIGEST_LEN + 1];
    tool_hex(digest, sizeof digest, hex);
    for (size_t i = 0; i < digits; ++i) NY_FUZZ_CHECK(hex[i] == std::tolower(data[i]));
    return 0;
}
