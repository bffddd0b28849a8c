#include "probe_request.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr double SECONDS_MAX = 86400;

bool is_name_byte(char c)
{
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
    if (zone == 0 || zone >= sizeof address)
        return false;
    if (zone < length) {
        if (zone + 1 == length)
            return false;
        for (size_t i = zone + 1; i < length; ++i)
            if (!is_name_byte(text[i]))
                return false;
    }
    memcpy(address, text, zone);
    address[zone] = '\0';
    unsigned char bytes[16];
    return inet_pton(AF_INET6, address, bytes) == 1;
}

// PORT: digits alone, 1 to 65535.
int read_port(const char *text, size_t length)
{
    if (length == 0 || length > 5)
        return 0;
    int port = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        port = port * 10 + (text[i] - '0');
    }
    return port <= 65535 ? port : 0;
}

}  // namespace

const char *parse_target(const char *text, size_t length, probe_target *out)
{
    if (text == nullptr || length == 0)
        return "target is empty: HOST:PORT expected";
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
    if (host_length > TARGET_HOST_MAX)
        return "target's host is too long";
    int port = read_port(colon + 1, static_cast<size_t>(text + length - (colon + 1)));
    if (port == 0)
        return "target's port is not a number from 1 to 65535";
    memcpy(out->host, host, host_length);
    out->host[host_length] = '\0';
    out->port = port;
    return nullptr;
}

const char *parse_family(const char *text, size_t length, statprobe::address_families *out)
{
    if (text != nullptr && length == 1 && (text[0] == '4' || text[0] == '6')) {
        *out = text[0] == '4' ? statprobe::ADDRESSES_IPV4 : statprobe::ADDRESSES_IPV6;
        return nullptr;
    }
    return "family must be 4 or 6";
}

double parse_decimal_seconds(const char *text, size_t length)
{
    if (text == nullptr)
        return -1;
    double value = 0;
    double scale = 0;  // 0 before the point, then the place of the next digit
    bool digits = false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '.' && scale == 0) {
            scale = 0.1;
            continue;
        }
        if (c < '0' || c > '9')
            return -1;
        digits = true;
        if (scale == 0) {
            value = value * 10 + (c - '0');
            if (value > SECONDS_MAX)
                return -1;
        } else {
            value += (c - '0') * scale;
            scale /= 10;
        }
    }
    return digits ? value : -1;
}

const char *probe_limit_ms(const char *scrape_timeout, double request_timeout,
                           const limit_settings *settings, int *limit_ms)
{
    double limit = DEFAULT_PROBE_SECONDS;
    if (scrape_timeout != nullptr) {
        double scrape = parse_decimal_seconds(scrape_timeout, strlen(scrape_timeout));
        if (scrape <= 0)
            return "X-Prometheus-Scrape-Timeout-Seconds is not a number of seconds above 0";
        limit = scrape - settings->offset > 0 ? scrape - settings->offset : scrape;
    }
    if (request_timeout > 0 && (scrape_timeout == nullptr || request_timeout < limit))
        limit = request_timeout;
    if (limit > settings->max_timeout)
        limit = settings->max_timeout;
    // Whole milliseconds, at least one.
    int ms = static_cast<int>(limit * 1000);
    *limit_ms = ms > 0 ? ms : 1;
    return nullptr;
}
