// The certificates' clock and dates: 64 bits on every target, and the
// calendar checked against the backend's own day arithmetic, which takes
// days and seconds and no time_t.
#include <cstdio>
#include <ctime>
#include <string>

#include <openssl/crypto.h>

#include "utc_time.h"
#include "test_support.h"

namespace {

// The date |days| days and |seconds| seconds after 1970-01-01, as the
// backend counts, or "" where it refuses.
std::string backend_text(int days, long seconds) {
    struct tm tm {};
    tm.tm_year = 70;
    tm.tm_mday = 1;
    if (OPENSSL_gmtime_adj(&tm, days, seconds) != 1) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string text_of(int64_t seconds) {
    char text[ny::kUtcTextLen];
    return ny::utc_text(seconds, text) ? text : "";
}

TEST(UtcTime, DatesAtTheBorders) {
    struct Case {
        int64_t seconds;
        const char *text;  // "" for refused
    } cases[] = {
        {0, "19700101000000Z"},
        {-1, "19691231235959Z"},
        {2147483647, "20380119031407Z"},
        {2147483648, "20380119031408Z"},  // past the 32-bit time_t
        {2190499200, "20390601000000Z"},
        {951825600, "20000229120000Z"},
        {4107542400, "21000301000000Z"},  // 2100 is no leap year
        {-2208988800, "19000101000000Z"},
        {-2208988801, ""},
        {253402300799, "99991231235959Z"},
        {253402300800, ""},
        {int64_t{1} << 40, ""},     // the largest reckoned
        {-(int64_t{1} << 40), ""},  // and the smallest
        {INT64_MAX, ""},
        {INT64_MIN, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(text_of(c.seconds), c.text) << c.seconds;
}

TEST(UtcTime, SameCalendarAsTheBackend) {
    // Every 97th day from 1900 to 9999, at a different second of each.
    int compared = 0;
    for (int days = -25567; days <= 2932896; days += 97) {
        int64_t mixed = (int64_t{days} * 7919) % 86400;
        long seconds = static_cast<long>(mixed < 0 ? mixed + 86400 : mixed);
        ASSERT_EQ(text_of(int64_t{days} * 86400 + seconds), backend_text(days, seconds)) << days;
        ++compared;
    }
    EXPECT_GT(compared, 30000);
}

TEST(UtcTime, ClockAgreesWithTime) {
    int64_t now = 0;
    ASSERT_TRUE(ny::utc_now(now));
    int64_t after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_TRUE(now <= after && after - now <= 2) << now << " " << after;
}

}  // namespace
