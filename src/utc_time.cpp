// The library is built with 64-bit time_t on every target (_TIME_BITS=64,
// see CMakeLists.txt), so that the clock reads past 2038 on 32-bit ones.
#include "utc_time.h"

#include <cstdio>
#include <ctime>

static_assert(sizeof(std::time_t) == 8, "utc_time.cpp needs 64-bit time_t");

namespace ny {

namespace {

constexpr int32_t kFirstYear = 1900;
constexpr int32_t kLastYear = 9999;

int32_t floor_div(int32_t a, int32_t b) {
    int32_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// |seconds| (below 2^40 either way) in whole days, rounded down, and the
// second of the day, by 32-bit divisions alone: a 64-bit one is a libgcc_s
// call on 32-bit targets. 86400 = 2^7 * 675: the first factor is a shift
// (towards minus infinity), the second a long division in base 2^16.
void split_days(int64_t seconds, int32_t &days, int32_t &second_of_day) {
    int64_t units = seconds >> 7;  // |units| below 2^33
    int32_t high = static_cast<int32_t>(units >> 16);
    int32_t low = static_cast<int32_t>(units & 0xffff);
    int32_t high_days = floor_div(high, 675);
    int32_t rest = (high - high_days * 675) * 65536 + low;  // below 675 * 2^16
    days = high_days * 65536 + rest / 675;
    second_of_day = static_cast<int32_t>(seconds - int64_t{days} * kSecondsPerDay);
}

}  // namespace

// time() as the callers read it: a finer clock can be a second ahead of it
// for some milliseconds (time() reads the coarse one).
bool utc_now(int64_t &out_seconds) {
    std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) return false;
    out_seconds = static_cast<int64_t>(now);
    return true;
}

// The proleptic Gregorian calendar by eras of 400 years (146097 days),
// counted from 0000-03-01 so that the leap day ends each year.
bool utc_text(int64_t seconds, char (&out_text)[kUtcTextLen]) {
    // Far outside the years taken, and small enough for split_days().
    if (seconds < -(int64_t{1} << 40) || seconds > (int64_t{1} << 40)) return false;
    int32_t days = 0, second_of_day = 0;
    split_days(seconds, days, second_of_day);
    days += 719468;  // 1970-01-01 counted from 0000-03-01
    int32_t era = floor_div(days, 146097);
    int32_t day_of_era = days - era * 146097;
    int32_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int32_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int32_t month_from_march = (5 * day_of_year + 2) / 153;
    int32_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    int32_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    int32_t year = era * 400 + year_of_era + (month <= 2 ? 1 : 0);
    if (year < kFirstYear || year > kLastYear) return false;
    int written = std::snprintf(
        out_text, kUtcTextLen, "%04d%02d%02d%02d%02d%02dZ", static_cast<int>(year),
        static_cast<int>(month), static_cast<int>(day), static_cast<int>(second_of_day / 3600),
        static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
    return written == static_cast<int>(kUtcTextLen) - 1;
}

}  // namespace ny
