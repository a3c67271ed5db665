// The tool's reader of password lines on any bytes, with a small limit so
// that long lines are reached: a line it accepts is the input up to the
// first line end, without a "\r" before it, holds no NUL, and nothing after
// the line end is consumed.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tool_parse.h"

namespace {

constexpr size_t kMax = 64;

struct Source {
    const uint8_t *data;
    size_t size, used;
};

int next(void *ctx, char *c) {
    auto *source = static_cast<Source *>(ctx);
    if (source->used == source->size) return 0;
    *c = static_cast<char>(source->data[source->used++]);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Source source{data, size, 0};
    char text[kMax + 1];
    size_t len = 0;
    tool_line_result result = tool_read_line(next, &source, text, kMax, &len);

    if (size == 0) {
        NY_FUZZ_CHECK(result == TOOL_LINE_EMPTY);
        return 0;
    }
    const void *newline = std::memchr(data, '\n', size);
    size_t line =
        newline ? static_cast<size_t>(static_cast<const uint8_t *>(newline) - data) : size;
    if (line > kMax) {
        NY_FUZZ_CHECK(result == TOOL_LINE_TOO_LONG);
        return 0;
    }
    NY_FUZZ_CHECK(source.used == (newline ? line + 1 : size));
    size_t want = line > 0 && data[line - 1] == '\r' ? line - 1 : line;
    if (std::memchr(data, '\0', want)) {
        NY_FUZZ_CHECK(result == TOOL_LINE_NUL);
        return 0;
    }
    NY_FUZZ_CHECK(result == TOOL_LINE_OK);
    NY_FUZZ_CHECK(len == want && text[len] == '\0' && std::memcmp(text, data, len) == 0);
    return 0;
}
