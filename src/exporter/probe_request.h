// What a request to /probe asks for: the target, the address family, and
// the time the probe may take.  Pure functions over the request's texts
// (the command line's numbers are read by the same rules); each parse_
// returns null when the text is good, or the one-line reason the client is
// told when it is not.
#ifndef STATPROBE_EXPORTER_PROBE_REQUEST_H
#define STATPROBE_EXPORTER_PROBE_REQUEST_H

#include <cstddef>

#include "decimal_seconds.h"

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

// family=4 or family=6, into *family as STATUS_FAMILY_IPV4 or _IPV6.
const char *parse_family(const char *text, size_t length, int *family);

// debug=true or debug=false, into *debug.
const char *parse_debug(const char *text, size_t length, bool *debug);

// A whole number as the requests and the options write it: length bytes
// of decimal digits alone, from 1 to max.  0 for anything else.
int read_count(const char *text, size_t length, int max);

// A number of seconds as the requests, the scrape's header and the
// options write them: decimal digits with at most one point ("10", "9.5",
// ".25"), read exactly to the millisecond, digits beyond it dropped.
// False for anything else (signs, exponents, more than a day).
bool parse_seconds_ms(const char *text, size_t length, statprobe::decimal_seconds *out);

// timeout=SECONDS, above 0, into *timeout_ms (0 for less than a
// millisecond).
const char *parse_timeout(const char *text, size_t length, long long *timeout_ms);

// How the exporter bounds a probe: its --timeout-offset (digits beyond
// the millisecond counted as a whole one more, so that what it leaves is
// never longer than asked) and --max-timeout.
struct limit_settings {
    long long offset_ms;
    long long max_timeout_ms;
};

// Without a scrape timeout or a timeout= parameter, a probe gets this long
// (within --max-timeout).
constexpr long long DEFAULT_PROBE_MS = 10000;

// The probe's time limit in milliseconds, at least 1: the scrape's timeout
// header (null when absent) less the offset, or the header's whole value
// where the offset would leave nothing; no more than timeout= (when
// request_timeout_given) and no more than --max-timeout; DEFAULT_PROBE_MS
// when neither the header nor the parameter says otherwise.
const char *probe_limit_ms(const char *scrape_timeout, long long request_timeout_ms,
                           bool request_timeout_given, const limit_settings *settings,
                           int *limit_ms);

#endif
