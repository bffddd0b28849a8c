// The one reader of decimal seconds: exact, to the unit asked for, digits
// beyond it dropped, and nothing but digits and one point.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decimal_seconds.h"

namespace {

using statprobe::decimal_seconds;
using statprobe::read_decimal_seconds;

constexpr long long DAY_MS = 86400 * 1000LL;

TEST(DecimalSeconds, ReadExactlyToTheMillisecond)
{
    struct Row {
        std::string text;
        bool read;
        long long units;  // milliseconds, when read
        bool beyond;
    };
    const std::string zeros(330, '0');
    const Row rows[] = {
        {"10", true, 10000, false},
        {"9.5", true, 9500, false},
        {".25", true, 250, false},
        {"5.", true, 5000, false},
        {"0", true, 0, false},
        {"1.001", true, 1001, false},  // a float reading makes 1000
        {"0.035", true, 35, false},    // and 34
        {"4.35", true, 4350, false},   // and 4349
        {"0.0355", true, 35, true},    // beyond the millisecond: dropped, never rounded up
        {"0.0009", true, 0, true},
        {"1.000000", true, 1000, false},      // zeros beyond are nothing dropped
        {"0." + zeros + "5", true, 0, true},  // not 4.5: digits stay where they are
        {zeros + "7.5", true, 7500, false},   // leading zeros are only zeros
        {"86400", true, DAY_MS, false},       // the most
        {"86400." + zeros, true, DAY_MS, false},
        {"86400.0001", false, 0, false},  // above the most by a dropped digit
        {"86400." + zeros + "9", false, 0, false},
        {"86400.001", false, 0, false},
        {"86401", false, 0, false},
        {"9223372036854775808", false, 0, false},  // no overflow, however long
        {std::string(400, '9'), false, 0, false},
        {"1.2.3", false, 0, false},  // a second point
        {"0.5.", false, 0, false},
        {"..5", false, 0, false},
        {"", false, 0, false},
        {".", false, 0, false},
        {"-1", false, 0, false},
        {"+1", false, 0, false},
        {"-0", false, 0, false},
        {"1e3", false, 0, false},
        {" 1", false, 0, false},
        {"1 ", false, 0, false},
        {"0x10", false, 0, false},
        {"inf", false, 0, false},
        {"nan", false, 0, false},
        {"1,5", false, 0, false},
        {std::string("1\0"
                     "5",
                     3),
         false, 0, false},  // a NUL is not the end
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text.size() > 40 ? row.text.substr(0, 40) + "..." : row.text);
        decimal_seconds value = {-1, false};
        EXPECT_EQ(read_decimal_seconds(row.text.data(), row.text.size(), 3, DAY_MS, &value),
                  row.read);
        if (!row.read) {
            EXPECT_EQ(value.units, -1);  // untouched
            continue;
        }
        EXPECT_EQ(value.units, row.units);
        EXPECT_EQ(value.beyond, row.beyond);
    }
}

TEST(DecimalSeconds, OtherUnitsAndBounds)
{
    struct Row {
        const char *text;
        int places;
        long long max;
        bool read;
        long long units;
    };
    const Row rows[] = {
        {"0.0000015", 6, 86400000000LL, true, 1},  // microseconds, the seventh digit dropped
        {"86400", 6, 86400000000LL, true, 86400000000LL},
        {"86400.0000001", 6, 86400000000LL, false, 0},
        {"2.999", 0, 10, true, 2},  // whole seconds
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},
        {"7", 0, 5, false, 0},  // a bound below one digit's worth
        {"1.5", 9, 2000000000LL, true, 1500000000LL},
        {"1", 10, 100, false, 0},  // no such unit
        {"1", -1, 100, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        decimal_seconds value = {-1, false};
        EXPECT_EQ(read_decimal_seconds(row.text, strlen(row.text), row.places, row.max, &value),
                  row.read);
        if (row.read) {
            EXPECT_EQ(value.units, row.units);
        }
    }
    decimal_seconds value;
    EXPECT_FALSE(read_decimal_seconds(nullptr, 0, 3, DAY_MS, &value));
}

}  // namespace
