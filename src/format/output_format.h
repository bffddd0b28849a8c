// The output formats for monitoring systems: one plugin line with
// performance data, the -v message, and Prometheus text exposition.  Pure
// functions over the library's report of a probe; they do no I/O, allocate
// nothing and modify nothing, writing into buffers the caller owns.
#ifndef STATPROBE_OUTPUT_FORMAT_H
#define STATPROBE_OUTPUT_FORMAT_H

#include <statprobe/status_report.h>

#include <cstddef>
#include <string_view>

// The thresholds of the plugin format and the times a probe was allowed,
// in seconds; a negative threshold is one not given.
struct plugin_limits {
    double warning;
    double critical;
    double stage_seconds;  // what a stage had before it timed out
    double probe_seconds;  // the longest a whole probe may take
    // Where stage_seconds is a limit of the whole probe, which counts the
    // lookup: the whole probe's seconds, lookup included, to tell our limit
    // from the system's own end of a stage.  0: a stage's own time, the
    // report's elapsed time, is compared.
    double probe_elapsed = 0;
};

// Plugin exit statuses, as monitoring cores read them.
enum { PLUGIN_OK = 0, PLUGIN_WARNING = 1, PLUGIN_CRITICAL = 2, PLUGIN_UNKNOWN = 3 };

// The most bytes of the server's words that reach a plugin line, and a
// buffer that holds any line format_plugin_line writes.
constexpr size_t PLUGIN_WORDS_MAX = 120;
constexpr size_t PLUGIN_LINE_MAX = 1024;

// The server's line of a report as the formats show it: without its line
// feed, and without a carriage return before that.
std::string_view report_line(const struct status_report *report);

// Whether the server gave an answer the client understood: UP or DOWN.
bool report_understood(const struct status_report *report);

// Copies text into out (size bytes, size > 0), NUL-terminated, so that it
// can stand in a plugin line: '|' becomes U+00A6, every control character,
// every invisible or bidirectional format control (U+200B-U+200F,
// U+202A-U+202E, U+2060-U+2064, U+2066-U+2069, U+FEFF) and every byte that
// is not part of valid UTF-8 becomes U+FFFD, and a text that does not fit
// is cut at a character boundary and ends in "...".
// Returns the number of bytes written before the NUL.
size_t sanitize_plugin_text(std::string_view text, char *out, size_t size);

// The plugin exit status of a report: PLUGIN_OK for an accepted "UP"
// within the thresholds, PLUGIN_WARNING or PLUGIN_CRITICAL for one that
// took longer than warning or critical, PLUGIN_CRITICAL otherwise.
int plugin_state(const struct status_report *report, const struct plugin_limits *limits);

// The performance data of a report: "time=<s>s;<warn>;<crit>;0;<probe>"
// once a connection was attempted, and " number=<n>" after an "UP".
// Written like snprintf: at most size - 1 bytes and a NUL; returns the
// length the whole text needs.
size_t format_plugin_perfdata(const struct status_report *report,
                              const struct plugin_limits *limits, char *out, size_t size);

// The whole plugin line without its line feed:
// "STATPROBE <STATE> - <host> port <port>: <text>[ | <performance data>]".
// Host, port and the server's words are sanitised; out must hold
// PLUGIN_LINE_MAX bytes, and any line fits.  Returns its length.
size_t format_plugin_line(const struct status_report *report, const struct plugin_limits *limits,
                          const char *host, const char *port, char *out);

// The message of a report that -v writes to stderr, without its line feed:
// "statprobe: <host> port <port>: <text>", the text as in the plugin line,
// but with host, port and the server's words escaped as C writes a string
// ('\\', \n, \r, \t, and \xHH for each byte of every other control
// character, C1 control and format control above, and for every byte that
// is not part of valid UTF-8) and not cut.  Written like snprintf; returns
// the length the whole line needs.
size_t format_verbose_line(const struct status_report *report, const struct plugin_limits *limits,
                           const char *host, const char *port, char *out, size_t size);

// The words of format_verbose_line alone, after its "<host> port <port>: ",
// with host in them where they name it: the words of a log line.  Written
// like snprintf; returns the length the whole text needs.
size_t format_outcome_words(const struct status_report *report, const struct plugin_limits *limits,
                            const char *host, char *out, size_t size);

// A STATUS_STAGE_ value as one word: "lookup", "connection", "greeting",
// "answer" or "output".
const char *stage_name(int stage);

// A STATUS_CAUSE_ value as one word: "up", "down", "refused", "timed_out",
// "name_service_failed" and so on, the enum's name in lower case without
// its prefix; "unknown" for a value that is none of them.
const char *cause_name(int cause);

// Escapes text as format_verbose_line escapes the server's words: as C
// writes a string ('\\', \n, \r, \t, \xHH).  Written like snprintf; returns
// the length the whole text needs.
size_t escape_c_text(std::string_view text, char *out, size_t size);

// Escapes text as a Prometheus label value without its quotes: '\\', '"'
// and line feed as \\, \" and \n, every byte not part of valid UTF-8 as
// U+FFFD.  Written like snprintf; returns the length the whole value needs.
size_t escape_label_value(std::string_view text, char *out, size_t size);

// What a metrics text says beside the report.
struct metrics_context {
    // The target label's value (see format_target), or null for none: a
    // scraper that probes on demand labels the series itself.
    const char *target;
    // Labels of the operator's own on every series, each "NAME=VALUE"
    // with a NAME that is_label_name accepts.
    const char *const *labels;
    size_t label_count;
    // probe_dns_lookup_time_seconds; a negative value leaves it out.
    double lookup_seconds;
    // probe_ip_protocol: 4 or 6, the family of the address that answered;
    // 0 when none did.
    int ip_protocol;
    // probe_duration_seconds: the whole probe, lookup included.  0 or
    // less: the report's elapsed time.
    double duration_seconds = 0;
};

// probe_ip_protocol's value for a STATUS_FAMILY_ value of the address that
// answered: 4, 6, or 0 for none.
inline int ip_protocol_of_family(int family)
{
    return family == STATUS_FAMILY_IPV4 ? 4 : family == STATUS_FAMILY_IPV6 ? 6 : 0;
}

// The Prometheus text exposition (format 0.0.4) of a report:
// probe_success, probe_duration_seconds (the context's, else the report's
// elapsed time), probe_dns_lookup_time_seconds
// (where the context has it), probe_ip_protocol and statprobe_line_up
// always, statprobe_line_info and statprobe_line_number after an "UP";
// every series with the context's labels.  Written like snprintf; returns
// the length the whole text needs, so that a caller can size its buffer.
size_t format_prometheus_text(const struct status_report *report,
                              const struct metrics_context *context, char *out, size_t size);

// The target label's value for host and port as dialled: "HOST:PORT", an
// IPv6 literal in brackets ("[::1]:7150"), the port's low 16 bits.
// Written like snprintf; returns the length the whole value needs.
size_t format_target(const char *host, int port, char *out, size_t size);

// Whether name may name a label of the operator's: [a-zA-Z_][a-zA-Z0-9_]*,
// not beginning "__" (Prometheus keeps those), and neither "target" nor
// "name", which the series have already.
bool is_label_name(std::string_view name);

#endif
