// The library is built with 64-bit time_t on every target (_TIME_BITS=64,
// see CMakeLists.txt), so that the clock reads past 2038 on 32-bit ones.
#include "utc_time.h"

#include <cstdio>
#include <ctime>

static_assert(sizeof(std::time_t) == 8, "utc_time.cpp needs 64-bit time_t");

namespace ny {

namespace {

constexpr int64_t kFirstYear = 1900;
constexpr int64_t kLastYear = 9999;

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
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
    // Far outside the years taken, and small enough for the sums below.
    if (seconds < -(int64_t{1} << 40) || seconds > (int64_t{1} << 40)) return false;
    int64_t days = floor_div(seconds, kSecondsPerDay);
    int64_t second_of_day = seconds - days * kSecondsPerDay;
    days += 719468;  // 1970-01-01 counted from 0000-03-01
    int64_t era = floor_div(days, 146097);
    int64_t day_of_era = days - era * 146097;
    int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t month_from_march = (5 * day_of_year + 2) / 153;
    int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    int64_t year = era * 400 + year_of_era + (month <= 2 ? 1 : 0);
    if (year < kFirstYear || year > kLastYear) return false;
    int written = std::snprintf(
        out_text, kUtcTextLen, "%04d%02d%02d%02d%02d%02dZ", static_cast<int>(year),
        static_cast<int>(month), static_cast<int>(day), static_cast<int>(second_of_day / 3600),
        static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
    return written == static_cast<int>(kUtcTextLen) - 1;
}

}  // namespace ny
