// What a request to /probe asks for: the target, the address family, and
// the time the probe may take.  Pure functions over the request's texts;
// each returns null when the text is good, or the one-line reason the
// client is told when it is not.
#ifndef STATPROBE_EXPORTER_PROBE_REQUEST_H
#define STATPROBE_EXPORTER_PROBE_REQUEST_H

#include <cstddef>

#include "host_addresses.h"

// The longest host a target may name: a DNS name's 253 characters (a
// bracketed IPv6 literal, with a zone, fits in that too).
constexpr size_t TARGET_HOST_MAX = 253;

struct probe_target {
    char host[TARGET_HOST_MAX + 1];  // without the brackets of an IPv6 literal
    int port;                        // 1 to 65535
};

// target=HOST:PORT, length bytes of text (which may hold NULs): HOST a
// name (letters, digits, '-', '_' and '.', not beginning with '-' or '.'),
// an IPv4 address, or an IPv6 literal in brackets ("[::1]", a zone after
// '%' allowed); PORT decimal digits alone, 1 to 65535.
const char *parse_target(const char *text, size_t length, probe_target *out);

// family=4 or family=6.
const char *parse_family(const char *text, size_t length, statprobe::address_families *out);

// A number of seconds as the requests and the command line write it:
// decimal digits with at most one point ("10", "9.5", ".25").  Returns the
// value, or -1 for anything else (signs, exponents, more than a day).
double parse_decimal_seconds(const char *text, size_t length);

// How the exporter bounds a probe: its --timeout-offset and --max-timeout.
struct limit_settings {
    double offset;
    double max_timeout;
};

// Without a scrape timeout or a timeout= parameter, a probe gets this long
// (within --max-timeout).
constexpr double DEFAULT_PROBE_SECONDS = 10;

// The probe's time limit in milliseconds: the scrape's timeout header (null
// when absent) less the offset, or the header's whole value where the
// offset would leave nothing; no more than timeout= (request_timeout, 0
// when not given) and no more than --max-timeout; DEFAULT_PROBE_SECONDS
// when neither the header nor the parameter says otherwise.
const char *probe_limit_ms(const char *scrape_timeout, double request_timeout,
                           const limit_settings *settings, int *limit_ms);

#endif
