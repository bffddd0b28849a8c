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

TEST(ProbeRequest, SecondsAreDecimalNumbersOnly)
{
    EXPECT_DOUBLE_EQ(parse_decimal_seconds("10", 2), 10);
    EXPECT_DOUBLE_EQ(parse_decimal_seconds("9.5", 3), 9.5);
    EXPECT_DOUBLE_EQ(parse_decimal_seconds(".25", 3), 0.25);
    for (const char *bad : {"", ".", "1e3", "-1", "+1", "1.2.3", " 1", "86401"})
        EXPECT_LT(parse_decimal_seconds(bad, strlen(bad)), 0) << bad;
}

TEST(ProbeRequest, TheLimitComesFromTheScrapeTheParameterAndTheMaximum)
{
    struct Row {
        const char *what;
        const char *header;
        double timeout;
        int limit_ms;
    };
    const limit_settings settings = {0.5, 30};
    const Row rows[] = {
        {"neither: the default", nullptr, 0, 10000},
        {"the header less the offset", "10", 0, 9500},
        {"an offset that would leave nothing", "0.4", 0, 400},
        {"timeout= below the header's", "10", 2, 2000},
        {"timeout= above the header's", "3", 20, 2500},
        {"timeout= alone", nullptr, 20, 20000},
        {"the maximum", "120", 0, 30000},
        {"timeout= beyond the maximum", nullptr, 45, 30000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        int limit_ms = -1;
        EXPECT_EQ(probe_limit_ms(row.header, row.timeout, &settings, &limit_ms), nullptr);
        EXPECT_EQ(limit_ms, row.limit_ms);
    }
    int limit_ms = -1;
    EXPECT_NE(probe_limit_ms("soon", 0, &settings, &limit_ms), nullptr);
    EXPECT_NE(probe_limit_ms("0", 0, &settings, &limit_ms), nullptr);
}

}  // namespace
