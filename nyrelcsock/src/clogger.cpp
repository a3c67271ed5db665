// The error logger: one line per call, to stderr or to a test's sink.
#include "nyrelcsock.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<clogger_sink> g_sink{nullptr};
std::atomic<void *> g_sink_ctx{nullptr};
// Counts the closing NUL: vsnprintf cuts a longer message to 1023 bytes.
constexpr size_t kMaxMessage = 1024;
}  // namespace

extern "C" {

void clogger__err(int /*context*/, const char *file, const char *func, int line, const char *format,
                  ...) {
    char message[kMaxMessage];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // After a formatting error the buffer may hold no valid text, so the line goes out with an
    // empty message.
    if (n < 0) message[0] = '\0';
    file = file != nullptr ? file : "?";
    func = func != nullptr ? func : "?";

    // Loaded once, so the pointer tested is the one called even if clogger_set_sink() runs in
    // between.
    clogger_sink sink = g_sink.load();
    if (sink != nullptr) {
        sink(file, func, line, message, g_sink_ctx.load());
        return;
    }
    std::fprintf(stderr, "ERR %s:%s:%d: %s\n", file, func, line, message);
}

void clogger_set_sink(clogger_sink sink, void *ctx) {
    // Stored before the sink, so a thread that sees the new sink does not pair it with the earlier
    // context.
    g_sink_ctx.store(ctx);
    g_sink.store(sink);
}

}  // extern "C"
