// What a /probe request asks for, read from its texts: the target, the
// family, the seconds, and the time limit they make with the scrape's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "probe_request.h"

namespace {

TEST(ProbeRequest, TargetsAreReadOrRefused)
{
    struct Row {
        std::string text;
        const char *host;  // null: refused
        int port;
    };
    const Row rows[] = {
        {"127.0.0.1:7150", "127.0.0.1", 7150},
        {"line-1.example.net:1", "line-1.example.net", 1},
        {"[::1]:65535", "::1", 65535},
        {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
        {"127.1:80", "127.1", 80},  // inet_aton's short form, as statprobe reads it
        {"host:0", nullptr, 0},     // port out of range
        {"host:65536", nullptr, 0},
        {"host:080a", nullptr, 0},  // digits only
        {"host:", nullptr, 0},
        {":80", nullptr, 0},       // no host
        {"-host:80", nullptr, 0},  // would read as an option
        {".host:80", nullptr, 0},
        {"ho st:80", nullptr, 0},
        {std::string("ho\0st:80", 8), nullptr, 0},
        {"::1:80", nullptr, 0},  // IPv6 without brackets
        {"[::1:80", nullptr, 0},
        {"[nothing]:80", nullptr, 0},
        {"[::1%]:80", nullptr, 0},                    // an empty zone
        {std::string(254, 'a') + ":80", nullptr, 0},  // longer than a DNS name
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        probe_target target{};
        const char *why = parse_target(row.text.data(), row.text.size(), &target);
        if (row.host == nullptr) {
            EXPECT_NE(why, nullptr);
            continue;
        }
        ASSERT_EQ(why, nullptr);
        EXPECT_STREQ(target.host, row.host);
        EXPECT_EQ(target.port, row.port);
    }
}

// The command line's counts and the target's port are read by one rule:
// digits alone, from 1 to the maximum; a port has five digits at most.
TEST(ProbeRequest, WholeNumbersAreDigitsAloneWithinTheirRange)
{
    struct Row {
        std::string text;
        int max;
        int value;  // 0: refused
    };
    const Row rows[] = {
        {"1", 3600, 1},
        {"3600", 3600, 3600},
        {"0003600", 3600, 3600},
        {"3601", 3600, 0},
        {"0", 3600, 0},
        {"", 3600, 0},
        {"+5", 3600, 0},
        {"5 ", 3600, 0},
        {"-1", 3600, 0},
        {"1e3", 3600, 0},
        {"18446744073709551621", 3600, 0},  // 2^64 + 5: no overflow into range
        {std::string("1\0", 2), 3600, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(read_count(row.text.data(), row.text.size(), row.max), row.value);
    }
    probe_target target{};
    ASSERT_EQ(parse_target("host:00080", 10, &target), nullptr);
    EXPECT_EQ(target.port, 80);
    EXPECT_NE(parse_target("host:000080", 11, &target), nullptr);
}

TEST(ProbeRequest, TimeoutIsDecimalSecondsAboveZero)
{
    struct Row {
        const char *text;
        long long ms;
    };
    const Row rows[] = {
        {"10", 10000},    {"9.5", 9500}, {".25", 250}, {"0.035", 35},  // a float reading makes 34
        {"1.0019", 1001},  // digits beyond the millisecond dropped
        {"0.0001", 0},     // above 0: the limit's least millisecond, later
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        long long ms = -1;
        EXPECT_EQ(parse_timeout(row.text, strlen(row.text), &ms), nullptr);
        EXPECT_EQ(ms, row.ms);
    }
    for (const char *bad : {"0", "0.000", "", ".", "1e3", "-1", "+1", "1.2.3", " 1", "86401"}) {
        SCOPED_TRACE(bad);
        long long ms = -1;
        const char *why = parse_timeout(bad, strlen(bad), &ms);
        ASSERT_NE(why, nullptr);
        EXPECT_NE(strstr(why, "timeout"), nullptr) << why;
        EXPECT_EQ(ms, -1);
    }
}

TEST(ProbeRequest, TheLimitComesFromTheScrapeTheParameterAndTheMaximum)
{
    struct Row {
        const char *what;
        const char *header;
        long long timeout_ms;  // -1: not given
        int limit_ms;
    };
    const limit_settings settings = {500, 30000};
    const std::string tiny = "0." + std::string(330, '0') + "5";
    const Row rows[] = {
        {"neither: the default", nullptr, -1, 10000},
        {"the header less the offset", "10", -1, 9500},
        {"a header a float reading shortens", "4.35", -1, 3850},
        {"a header beyond the millisecond", "4.3509", -1, 3850},
        {"an offset that would leave nothing", "0.4", -1, 400},
        {"a header of less than a millisecond", "0.0001", -1, 1},
        {"330 zeros, then 5: not 4.5 s", tiny.c_str(), -1, 1},
        {"timeout= below the header's", "10", 2000, 2000},
        {"timeout= above the header's", "3", 20000, 2500},
        {"timeout= alone", nullptr, 20000, 20000},
        {"timeout= of less than a millisecond", nullptr, 0, 1},
        {"the maximum", "120", -1, 30000},
        {"timeout= beyond the maximum", nullptr, 45000, 30000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        int limit_ms = -1;
        EXPECT_EQ(
            probe_limit_ms(row.header, row.timeout_ms, row.timeout_ms >= 0, &settings, &limit_ms),
            nullptr);
        EXPECT_EQ(limit_ms, row.limit_ms);
    }
    for (const char *bad : {"soon", "0", "", "1.5.1", "-3", "86401"}) {
        SCOPED_TRACE(bad);
        int limit_ms = -1;
        EXPECT_NE(probe_limit_ms(bad, 0, false, &settings, &limit_ms), nullptr);
    }
}

}  // namespace
