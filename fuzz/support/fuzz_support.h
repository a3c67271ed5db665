// Checks for fuzz targets: a failed check aborts, which libFuzzer reports
// as a crash and keeps the input that caused it.
#ifndef NY_FUZZ_SUPPORT_H
#define NY_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>

#include "nyrelcsock.h"

#define NY_FUZZ_CHECK(cond)                                                               \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace nyfuzz {

// The support allocator keeps its live blocks in a list, so LeakSanitizer
// never sees them as lost: every input must leave the count where it was.
class SlabBalance {
  public:
    SlabBalance() : live_(slab_live_blocks()) {}
    ~SlabBalance() {
        if (slab_live_blocks() == live_) return;
        slab_dump_live();
        NY_FUZZ_CHECK(slab_live_blocks() == live_);
    }
    SlabBalance(const SlabBalance &) = delete;
    SlabBalance &operator=(const SlabBalance &) = delete;

  private:
    size_t live_;
};

// Drops the log lines of refused inputs while alive: the JWE entry points
// log every failure, and printing them would slow the fuzzer down.
class QuietLog {
  public:
    QuietLog() {
        clogger_set_sink([](const char *, const char *, int, const char *, void *) {}, nullptr);
    }
    ~QuietLog() { clogger_set_sink(nullptr, nullptr); }
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;
};

}  // namespace nyfuzz

#endif  // NY_FUZZ_SUPPORT_H
