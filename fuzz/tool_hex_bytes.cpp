// The tool's readers of hex signature and ciphertext files on any bytes:
// tool_hex_or_raw() decodes exactly one line of an even number of hex
// digits and leaves everything else as it is; tool_unhex() agrees with it,
// and what either decodes encodes back to the same digits.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tool_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;  // libFuzzer passes no buffer for it
    std::vector<unsigned char> buffer(data, data + size);
    size_t len = size;
    tool_hex_or_raw(buffer.data(), &len);

    size_t digits = size;
    if (digits > 0 && data[digits - 1] == '\n') --digits;
    if (digits > 0 && data[digits - 1] == '\r') --digits;
    bool all_hex = digits > 0 && digits % 2 == 0;
    for (size_t i = 0; all_hex && i < digits; ++i) all_hex = std::isxdigit(data[i]) != 0;
    if (!all_hex) {
        NY_FUZZ_CHECK(len == size && std::memcmp(buffer.data(), data, size) == 0);
        return 0;
    }
    NY_FUZZ_CHECK(len == digits / 2);
    std::string hex(2 * len + 1, '\0');
    tool_hex(buffer.data(), len, hex.data());
    std::string lower(reinterpret_cast<const char *>(data), digits);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    NY_FUZZ_CHECK(std::strcmp(hex.c_str(), lower.c_str()) == 0);

    unsigned char *bytes = nullptr;
    size_t bytes_len = 0;
    NY_FUZZ_CHECK(tool_unhex(lower.c_str(), &bytes, &bytes_len) == 0);
    NY_FUZZ_CHECK(bytes_len == len && std::memcmp(bytes, buffer.data(), len) == 0);
    std::free(bytes);
    return 0;
}
