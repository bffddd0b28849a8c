/*
 * Turns the raw texts of a probe request into a target, a family, a debug flag and a time limit.
 * The parsers work on a pointer and a length and keep no state between calls. Those that answer
 * with a reason write their output only once the whole text has passed. The number parse_timeout
 * gives goes on to probe_limit_ms, which weighs it against the scrape's header and the settings.
 */
#include "probe_request.h"

#include <arpa/inet.h>
#include <cstring>
#include <statprobe/status_report.h>

namespace {

constexpr long long SECONDS_MAX_MS = 86400 * 1000LL;

bool is_name_byte(char c)
{
    // Plain ranges give the same answer in every locale and take a negative char, which isalnum
    // may not.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// A host name or an IPv4 address: the bytes a name may hold, never a first
// byte that a resolver or a command line could read as something else.
bool is_plain_host(const char *host, size_t length)
{
    if (length == 0 || host[0] == '-' || host[0] == '.')
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!is_name_byte(host[i]))
            return false;
    return true;
}

// The inside of "[...]": an IPv6 address, then optionally '%' and a zone
// (an interface name or number).
bool is_ipv6_literal(const char *text, size_t length)
{
    char address[64];
    size_t zone = 0;
    while (zone < length && text[zone] != '%')
        ++zone;
    // One byte of address stays free for the NUL, so at most 63 bytes come before the '%'.
    if (zone == 0 || zone >= sizeof address)
        return false;
    if (zone < length) {
        if (zone + 1 == length)
            return false;
        for (size_t i = zone + 1; i < length; ++i)
            if (!is_name_byte(text[i]))
                return false;
    }
    // inet_pton takes a terminated string and no zone, so only the part before '%' is copied for
    // it.
    memcpy(address, text, zone);
    address[zone] = '\0';
    unsigned char bytes[16];
    return inet_pton(AF_INET6, address, bytes) == 1;
}

// PORT: digits alone, five at most, 1 to 65535.
int read_target_port(const char *text, size_t length)
{
    // The length cap refuses "000080", which read_count alone would take as 80.
    return length <= 5 ? read_count(text, length, 65535) : 0;
}

}  // namespace

int read_count(const char *text, size_t length, int max)
{
    if (length == 0)
        return 0;
    long long value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, this keeps value within max before the next multiplication, so
        // a long run of digits cannot overflow it.
        if (value > max)
            return 0;
    }
    return static_cast<int>(value);
}

const char *parse_target(const char *text, size_t length, probe_target *out)
{
    if (text == nullptr || length == 0)
        return "target is empty: HOST:PORT expected";
    // The last colon splits host from port: "[::1]:80" splits at offset 5, leaving "[::1]". A bare
    // "::1:80" leaves "::1", which is_plain_host refuses for its colons.
    const char *colon = static_cast<const char *>(memrchr(text, ':', length));
    if (colon == nullptr)
        return "target has no port: HOST:PORT expected";
    const char *host = text;
    size_t host_length = static_cast<size_t>(colon - text);
    if (host_length > 0 && host[0] == '[') {
        if (host_length < 2 || host[host_length - 1] != ']' ||
            !is_ipv6_literal(host + 1, host_length - 2))
            return "target's host is not an IPv6 address in brackets";
        ++host;
        host_length -= 2;
    } else if (!is_plain_host(host, host_length)) {
        return "target's host is not a host name, an IPv4 address or a bracketed IPv6 address";
    }
    // Measured without the brackets, as stored; the copy below relies on it for room for the NUL.
    if (host_length > TARGET_HOST_MAX)
        return "target's host is too long";
    int port = read_target_port(colon + 1, static_cast<size_t>(text + length - (colon + 1)));
    if (port == 0)
        return "target's port is not a number from 1 to 65535";
    memcpy(out->host, host, host_length);
    out->host[host_length] = '\0';
    out->port = port;
    return nullptr;
}

const char *parse_family(const char *text, size_t length, int *family)
{
    if (text != nullptr && length == 1 && (text[0] == '4' || text[0] == '6')) {
        *family = text[0] == '4' ? STATUS_FAMILY_IPV4 : STATUS_FAMILY_IPV6;
        return nullptr;
    }
    return "family must be 4 or 6";
}

const char *parse_debug(const char *text, size_t length, bool *debug)
{
    if (text != nullptr && length == 4 && memcmp(text, "true", 4) == 0)
        *debug = true;
    else if (text != nullptr && length == 5 && memcmp(text, "false", 5) == 0)
        *debug = false;
    else
        return "debug must be true or false";
    return nullptr;
}

bool parse_seconds_ms(const char *text, size_t length, statprobe::decimal_seconds *out)
{
    return statprobe::read_decimal_seconds(text, length, statprobe::SECONDS_PLACES_MS,
                                           SECONDS_MAX_MS, out);
}

const char *parse_timeout(const char *text, size_t length, long long *timeout_ms)
{
    statprobe::decimal_seconds timeout;
    // "0.0004" has 0 units but is above 0, so it passes as 0 ms, which probe_limit_ms raises to 1.
    if (!parse_seconds_ms(text, length, &timeout) || (timeout.units == 0 && !timeout.beyond))
        return "timeout must be a decimal number of seconds above 0";
    *timeout_ms = timeout.units;  // below a millisecond: the limit's least, below
    return nullptr;
}

const char *probe_limit_ms(const char *scrape_timeout, long long request_timeout_ms,
                           bool request_timeout_given, const limit_settings *settings,
                           int *limit_ms)
{
    long long limit = DEFAULT_PROBE_MS;
    if (scrape_timeout != nullptr) {
        statprobe::decimal_seconds scrape;
        if (!parse_seconds_ms(scrape_timeout, strlen(scrape_timeout), &scrape) ||
            (scrape.units == 0 && !scrape.beyond))
            return "X-Prometheus-Scrape-Timeout-Seconds is not a number of seconds above 0";
        // With an offset of 500, a header of "10" gives 9500, while "0.3" keeps its whole 300.
        limit = scrape.units - settings->offset_ms > 0 ? scrape.units - settings->offset_ms
                                                       : scrape.units;
    }
    // Without a header, timeout= replaces the default even when longer: 20000 stands against
    // 10000. With one, it can only shorten the limit.
    if (request_timeout_given && (scrape_timeout == nullptr || request_timeout_ms < limit))
        limit = request_timeout_ms;
    // Applied last, so that the default is capped too.
    if (limit > settings->max_timeout_ms)
        limit = settings->max_timeout_ms;
    // Whole milliseconds, at least one.
    *limit_ms = limit > 0 ? static_cast<int>(limit) : 1;
    return nullptr;
}
