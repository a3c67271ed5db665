// The time of day for certificates, in 64 bits on every target, and its
// text in the form the backend reads (no time_t crosses to the backend,
// whose width of time_t may differ from ours on a 32-bit target).
#ifndef NYRELCRYPTO_UTC_TIME_H
#define NYRELCRYPTO_UTC_TIME_H

#include <cstddef>
#include <cstdint>

namespace ny {

constexpr int64_t kSecondsPerDay = 86400;

// Seconds since 1970-01-01 00:00:00 UTC, past 2038 as well; false when the
// clock cannot be read.
[[nodiscard]] bool utc_now(int64_t &out_seconds);

// "YYYYMMDDHHMMSSZ" of |seconds| since 1970 (UTC), for the years 1900 to
// 9999 that the certificate maker has always taken; false outside them.
constexpr std::size_t kUtcTextLen = 16;  // with its NUL
[[nodiscard]] bool utc_text(int64_t seconds, char (&out_text)[kUtcTextLen]);

}  // namespace ny

#endif  // NYRELCRYPTO_UTC_TIME_H
