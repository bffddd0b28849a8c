#include "output_format.h"

#include "text_sink.h"

#include <cerrno>
#include <cstring>

using std::string_view;

namespace {

// The decimal digits of value, at least min_digits of them, written by
// hand: snprintf would cost more instructions than the rest of a format.
void put_digits(text_sink &sink, unsigned long long value, int min_digits)
{
    char digits[24];
    int count = 0;
    do {
        digits[sizeof digits - 1 - count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || count < min_digits);
    put(sink, digits + sizeof digits - count, static_cast<size_t>(count));
}

void put_number(text_sink &sink, long number)
{
    if (number < 0)
        put(sink, "-", 1);
    // Negated as unsigned, so that LONG_MIN does not overflow.
    unsigned long long magnitude = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                              : static_cast<unsigned long long>(number);
    put_digits(sink, magnitude, 1);
}

// A number of seconds with six decimals, rounded to the microsecond, with
// trailing zeros dropped when trim is set.  The value is held to [0, 1e9]
// so that no clock or threshold can print a minus, an exponent or "nan",
// none of which performance data or a sample may hold.
void put_seconds(text_sink &sink, double seconds, bool trim)
{
    if (!(seconds >= 0))
        seconds = 0;
    if (seconds > 1e9)
        seconds = 1e9;
    // Half up by hand: the value is not negative, and a microsecond either
    // way at an exact half is no matter, where lround would bring in libm.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    auto micros = static_cast<unsigned long long>(seconds * 1e6 + 0.5);
    put_digits(sink, micros / 1000000, 1);
    unsigned long long fraction = micros % 1000000;
    int places = 6;
    while (trim && places > 0 && fraction % 10 == 0) {
        fraction /= 10;
        --places;
    }
    if (places > 0) {
        put(sink, ".", 1);
        put_digits(sink, fraction, places);
    }
}

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char BROKEN_BAR[] = "\xC2\xA6";       // U+00A6

// One character of a text: the bytes it spans, and its code point where it
// is valid UTF-8.
struct text_char {
    size_t length;  // at least 1
    unsigned code;
    bool valid;  // false: a byte that begins no valid character
};

// The character at p, which is before end.  Overlong forms, surrogates and
// code points beyond U+10FFFF are invalid, and so is a character cut short
// by the end of the text; an invalid one spans its first byte alone.
text_char next_char(const unsigned char *p, const unsigned char *end)
{
    const text_char invalid = {1, p[0], false};
    unsigned lead = p[0];
    size_t length;
    unsigned code;
    if (lead < 0x80)
        return {1, lead, true};
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return invalid;
    }
    if (static_cast<size_t>(end - p) < length)
        return invalid;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return invalid;
        code = code << 6 | (p[i] & 0x3F);
    }
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)))
        return invalid;
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF))
        return invalid;
    return {length, code, true};
}

// C0 and C1 controls and DEL: what a terminal or a web page may obey.
bool is_control(unsigned code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// The invisible and bidirectional format controls: zero-width characters,
// the embeddings, overrides and isolates, the word joiner and invisible
// operators, and the byte order mark.  Shown as they are, they let a
// server's words reorder or hide what an operator reads beside them.
bool is_format_control(unsigned code)
{
    return (code >= 0x200B && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2060 && code <= 0x2064) || (code >= 0x2066 && code <= 0x2069) ||
           code == 0xFEFF;
}

// What one character becomes in an output, where it is not kept as it is.
struct replacement {
    char bytes[16];  // four escapes of four bytes
    size_t length;
};

// A mapping says what a character becomes: true with *out set, or false to
// keep the character as it is.
using char_mapping = bool (*)(const unsigned char *p, text_char c, replacement *out);

bool replace_with(replacement *out, string_view text)
{
    memcpy(out->bytes, text.data(), text.size());
    out->length = text.size();
    return true;
}

// The plugin line's: a line of its own, with "|" reserved for the start
// of the performance data.
bool map_plugin_char(const unsigned char *p, text_char c, replacement *out)
{
    if (!c.valid || is_control(c.code) || is_format_control(c.code))
        return replace_with(out, REPLACEMENT);
    if (p[0] == '|')
        return replace_with(out, BROKEN_BAR);
    return false;
}

bool hex_escape(replacement *out, const unsigned char *p, size_t count)
{
    static const char hex[] = "0123456789abcdef";
    out->length = 0;
    for (size_t i = 0; i < count; ++i) {
        char *escape = out->bytes + out->length;
        escape[0] = '\\';
        escape[1] = 'x';
        escape[2] = hex[p[i] >> 4];
        escape[3] = hex[p[i] & 0xF];
        out->length += 4;
    }
    return true;
}

// The -v message's: text as C writes it in a string, so that a terminal
// shows it as it is and obeys none of it.
bool map_c_escaped_char(const unsigned char *p, text_char c, replacement *out)
{
    if (!c.valid)
        return hex_escape(out, p, 1);
    switch (c.code) {
    case '\\':
        return replace_with(out, "\\\\");
    case '\n':
        return replace_with(out, "\\n");
    case '\r':
        return replace_with(out, "\\r");
    case '\t':
        return replace_with(out, "\\t");
    default:
        return (is_control(c.code) || is_format_control(c.code)) && hex_escape(out, p, c.length);
    }
}

// A Prometheus label value's, without the quotes.
bool map_label_char(const unsigned char *, text_char c, replacement *out)
{
    if (!c.valid)
        return replace_with(out, REPLACEMENT);
    switch (c.code) {
    case '\\':
        return replace_with(out, "\\\\");
    case '"':
        return replace_with(out, "\\\"");
    case '\n':
        return replace_with(out, "\\n");
    default:
        return false;
    }
}

// Text through a mapping.  Characters that stay as they are go out in
// runs, one copy each.
void put_mapped(text_sink &sink, string_view text, char_mapping map)
{
    auto p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    const unsigned char *run = p;
    while (p < end) {
        text_char c = next_char(p, end);
        replacement r;
        if (map(p, c, &r)) {
            put(sink, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
            put(sink, r.bytes, r.length);
            run = p + c.length;
        }
        p += c.length;
    }
    put(sink, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
}

const char *state_word(int state)
{
    switch (state) {
    case PLUGIN_OK:
        return "OK";
    case PLUGIN_WARNING:
        return "WARNING";
    case PLUGIN_CRITICAL:
        return "CRITICAL";
    default:
        return "UNKNOWN";
    }
}

const char *line_word(int stage)
{
    return stage == STATUS_STAGE_GREETING ? "greeting" : "answer";
}

const char *stage_word(int stage)
{
    switch (stage) {
    case STATUS_STAGE_LOOKUP:
        return "lookup";
    case STATUS_STAGE_CONNECTION:
        return "connection";
    case STATUS_STAGE_GREETING:
        return "greeting";
    case STATUS_STAGE_ANSWER:
        return "answer";
    default:
        return "output";
    }
}

// An errno value's description, in English whatever the locale, as a
// monitoring core's operators read it.
string_view error_text(int error)
{
    const char *text = strerrordesc_np(error);
    return text != nullptr ? text : "unknown error";
}

// ", in T s: over the warning (or critical) threshold of S s" for an "UP"
// that the thresholds turn WARNING or CRITICAL.
void put_threshold_passed(text_sink &sink, const status_report *report, const plugin_limits *limits)
{
    int state = plugin_state(report, limits);
    if (state == PLUGIN_OK)
        return;
    put(sink, ", in ");
    put_seconds(sink, report->elapsed, true);
    put_text(sink, state == PLUGIN_CRITICAL ? " s: over the critical threshold of "
                                            : " s: over the warning threshold of ");
    put_seconds(sink, state == PLUGIN_CRITICAL ? limits->critical : limits->warning, true);
    put(sink, " s");
}

// Words from the server (or the command line) as they may stand in a line
// of output: the plugin line's replacements, or the message's escapes.
using words_writer = void (*)(text_sink &sink, string_view text);

void put_plugin_words(text_sink &sink, string_view text)
{
    char words[PLUGIN_WORDS_MAX + 1];
    put(sink, words, sanitize_plugin_text(text, words, sizeof words));
}

void put_c_escaped(text_sink &sink, string_view text)
{
    put_mapped(sink, text, map_c_escaped_char);
}

// "no address for <host>" and why, for a lookup that ended without one
// for another reason than the name's own absence.
void put_no_address(text_sink &sink, const status_report *report, const plugin_limits *limits,
                    const char *host, words_writer put_words)
{
    put(sink, "no address for ");
    put_words(sink, host);
    if (report->cause == STATUS_CAUSE_TIMED_OUT) {
        put(sink, " within ");
        put_seconds(sink, limits->stage_seconds, true);
        put(sink, " s: the name service did not answer");
    } else if (report->error == EAGAIN) {
        put(sink, ": the name service failed for now (temporary failure)");
    } else {
        put(sink, ": the name service failed (non-recoverable failure)");
    }
}

// The words of a plugin line or a message after "<host> port <port>: ",
// taken from the server's line where the cause has one.
void put_outcome_text(text_sink &sink, const status_report *report, const plugin_limits *limits,
                      const char *host, words_writer put_words)
{
    if (report->stage == STATUS_STAGE_LOOKUP &&
        (report->cause == STATUS_CAUSE_TIMED_OUT ||
         report->cause == STATUS_CAUSE_NAME_SERVICE_FAILED)) {
        put_no_address(sink, report, limits, host, put_words);
        return;
    }
    switch (report->cause) {
    case STATUS_CAUSE_UP:
        put(sink, "line ");
        put_words(sink, report->name);
        put(sink, " is up, number ");
        put_number(sink, report->number);
        put_threshold_passed(sink, report, limits);
        return;
    case STATUS_CAUSE_DOWN:
        put(sink, "the line is down");
        return;
    case STATUS_CAUSE_UNRESOLVED:
        put(sink, "host not found");
        return;
    case STATUS_CAUSE_REFUSED:
        put(sink, "connection refused");
        return;
    case STATUS_CAUSE_UNREACHABLE:
        put(sink, "host unreachable");
        return;
    case STATUS_CAUSE_NOT_ALLOWED:
        put(sink, "every address is outside the allowed networks");
        return;
    case STATUS_CAUSE_TIMED_OUT:
        put_text(sink, report->stage == STATUS_STAGE_CONNECTION ? "no connection"
                       : report->stage == STATUS_STAGE_GREETING ? "no greeting"
                                                                : "no answer");
        if (double spent = limits->probe_elapsed > 0 ? limits->probe_elapsed : report->elapsed;
            report->error != 0 && spent < limits->stage_seconds) {
            // The system gave up first (the kernel's own connection
            // retries), before our limit: say so, and when.
            put(sink, " after ");
            put_seconds(sink, spent, true);
            put(sink, " s: ");
            put_text(sink, error_text(report->error));
            return;
        }
        put(sink, " within ");
        put_seconds(sink, limits->stage_seconds, true);
        put(sink, " s");
        return;
    case STATUS_CAUSE_CLOSED:
        put(sink, "the server closed the connection before the ");
        put_text(sink, line_word(report->stage));
        return;
    case STATUS_CAUSE_TOO_LONG:
        put_text(sink, line_word(report->stage));
        put(sink, " line longer than 254 characters");
        return;
    case STATUS_CAUSE_NOT_READY:
        put(sink, "greeting is not READY: ");
        break;
    case STATUS_CAUSE_REJECTED:
    case STATUS_CAUSE_UNEXPECTED:
        put(sink, "answer not understood: ");
        break;
    default:
        put(sink, "system error ");
        put_number(sink, report->error);
        put(sink, " in the ");
        put_text(sink, stage_word(report->stage));
        put(sink, ": ");
        put_text(sink, error_text(report->error));
        return;
    }
    put_words(sink, report_line(report));
}

void put_label_value(text_sink &sink, string_view text)
{
    put_mapped(sink, text, map_label_char);
}

// The HELP and TYPE lines of a series and its name, as one literal.
#define SERIES_HEAD(metric, help) "# HELP " metric " " help "\n# TYPE " metric " gauge\n" metric

// A series' head: its name, and "{" and the labels of the context where
// there are any, the braces left open for the caller's own label.
// Returns whether they are open.
template <size_t N>
bool put_series_head(text_sink &sink, const char (&head)[N], const metrics_context *context)
{
    put(sink, head);
    const char *separator = "{";
    if (context->target != nullptr) {
        put(sink, "{target=\"");
        put_label_value(sink, context->target);
        put(sink, "\"");
        separator = ",";
    }
    for (size_t i = 0; i < context->label_count; ++i) {
        string_view label = context->labels[i];
        // Cut by hand: substr's range check would bring in the C++
        // runtime's exception for a position that cannot be out of range.
        const size_t equals = label.find('=');
        const size_t name_length = equals == string_view::npos ? label.size() : equals;
        put_text(sink, separator);
        put_text(sink, string_view(label.data(), name_length));
        put(sink, "=\"");
        put_label_value(sink, equals == string_view::npos ? string_view()
                                                          : string_view(label.data() + equals + 1,
                                                                        label.size() - equals - 1));
        put(sink, "\"");
        separator = ",";
    }
    return separator[0] == ',';
}

// A series without labels of its own, up to its value.
template <size_t N>
void put_series(text_sink &sink, const char (&head)[N], const metrics_context *context)
{
    if (put_series_head(sink, head, context))
        put(sink, "} ");
    else
        put(sink, " ");
}

}  // namespace

string_view report_line(const status_report *report)
{
    string_view line = report->line;
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

bool report_understood(const status_report *report)
{
    return report->cause == STATUS_CAUSE_UP || report->cause == STATUS_CAUSE_DOWN;
}

size_t sanitize_plugin_text(string_view text, char *out, size_t size)
{
    if (size == 0)
        return 0;
    size_t room = size - 1;
    size_t length = 0;
    auto p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        text_char c = next_char(p, end);
        replacement r;
        const char *piece = reinterpret_cast<const char *>(p);
        size_t piece_length = c.length;
        if (map_plugin_char(p, c, &r)) {
            piece = r.bytes;
            piece_length = r.length;
        }
        if (length + piece_length > room)
            break;
        memcpy(out + length, piece, piece_length);
        length += piece_length;
        p += c.length;
    }
    // Cut short: whole characters give way to the mark.  What was written
    // is valid UTF-8, so a character starts at the first byte that does not
    // continue one.
    if (p < end && room >= 3) {
        while (length + 3 > room) {
            do
                --length;
            while ((static_cast<unsigned char>(out[length]) & 0xC0) == 0x80);
        }
        memcpy(out + length, "...", 3);
        length += 3;
    }
    out[length] = '\0';
    return length;
}

int plugin_state(const status_report *report, const plugin_limits *limits)
{
    if (report->cause != STATUS_CAUSE_UP)
        return PLUGIN_CRITICAL;
    if (limits->critical >= 0 && report->elapsed > limits->critical)
        return PLUGIN_CRITICAL;
    if (limits->warning >= 0 && report->elapsed > limits->warning)
        return PLUGIN_WARNING;
    return PLUGIN_OK;
}

size_t format_plugin_perfdata(const status_report *report, const plugin_limits *limits, char *out,
                              size_t size)
{
    text_sink sink{out, size, 0};
    if (report->stage != STATUS_STAGE_LOOKUP) {
        put(sink, "time=");
        put_seconds(sink, report->elapsed, false);
        put(sink, "s;");
        if (limits->warning >= 0)
            put_seconds(sink, limits->warning, true);
        put(sink, ";");
        if (limits->critical >= 0)
            put_seconds(sink, limits->critical, true);
        put(sink, ";0;");
        put_seconds(sink, limits->probe_seconds, true);
    }
    if (report->cause == STATUS_CAUSE_UP) {
        if (sink.length > 0)
            put(sink, " ");
        put(sink, "number=");
        put_number(sink, report->number);
    }
    return finish_text(sink);
}

size_t format_plugin_line(const status_report *report, const plugin_limits *limits,
                          const char *host, const char *port, char *out)
{
    text_sink sink{out, PLUGIN_LINE_MAX, 0};
    put(sink, "STATPROBE ");
    put_text(sink, state_word(plugin_state(report, limits)));
    put(sink, " - ");
    put_plugin_words(sink, host);
    put(sink, " port ");
    put_plugin_words(sink, port);
    put(sink, ": ");
    put_outcome_text(sink, report, limits, host, put_plugin_words);
    char perfdata[128];
    size_t length = format_plugin_perfdata(report, limits, perfdata, sizeof perfdata);
    if (length > 0) {
        put(sink, " | ");
        put(sink, perfdata, length);
    }
    return finish_text(sink);
}

size_t format_verbose_line(const status_report *report, const plugin_limits *limits,
                           const char *host, const char *port, char *out, size_t size)
{
    text_sink sink{out, size, 0};
    put(sink, "statprobe: ");
    put_c_escaped(sink, host);
    put(sink, " port ");
    put_c_escaped(sink, port);
    put(sink, ": ");
    put_outcome_text(sink, report, limits, host, put_c_escaped);
    return finish_text(sink);
}

size_t format_outcome_words(const status_report *report, const plugin_limits *limits,
                            const char *host, char *out, size_t size)
{
    text_sink sink{out, size, 0};
    put_outcome_text(sink, report, limits, host, put_c_escaped);
    return finish_text(sink);
}

const char *stage_name(int stage)
{
    return stage_word(stage);
}

const char *cause_name(int cause)
{
    static const char *const names[] = {
        "unknown",     "up",         "down",         "unresolved",  "refused",
        "unreachable", "timed_out",  "closed",       "too_long",    "not_ready",
        "rejected",    "unexpected", "system_error", "not_allowed", "name_service_failed"};
    static_assert(STATUS_CAUSE_NAME_SERVICE_FAILED == 14);
    return cause >= 0 && cause <= STATUS_CAUSE_NAME_SERVICE_FAILED ? names[cause] : "unknown";
}

size_t escape_c_text(string_view text, char *out, size_t size)
{
    text_sink sink{out, size, 0};
    put_c_escaped(sink, text);
    return finish_text(sink);
}

size_t escape_label_value(string_view text, char *out, size_t size)
{
    text_sink sink{out, size, 0};
    put_label_value(sink, text);
    return finish_text(sink);
}

size_t format_prometheus_text(const status_report *report, const metrics_context *context,
                              char *out, size_t size)
{
    text_sink sink{out, size, 0};
    bool up = report->cause == STATUS_CAUSE_UP;
    put_series(sink,
               SERIES_HEAD("probe_success", "Whether the server gave an answer the probe "
                                            "understood, UP or DOWN."),
               context);
    put(sink, report_understood(report) ? "1\n" : "0\n");
    put_series(sink,
               SERIES_HEAD("probe_duration_seconds", "Seconds from the start of the probe, "
                                                     "name lookup included, to its end."),
               context);
    put_seconds(sink, context->duration_seconds > 0 ? context->duration_seconds : report->elapsed,
                false);
    put(sink, "\n");
    if (context->lookup_seconds >= 0) {
        put_series(sink,
                   SERIES_HEAD("probe_dns_lookup_time_seconds",
                               "Seconds taken to find the host's addresses."),
                   context);
        put_seconds(sink, context->lookup_seconds, false);
        put(sink, "\n");
    }
    put_series(sink,
               SERIES_HEAD("probe_ip_protocol", "The IP version of the address that answered, "
                                                "4 or 6; 0 when none did."),
               context);
    put_number(sink, context->ip_protocol);
    put(sink, "\n");
    put_series(sink, SERIES_HEAD("statprobe_line_up", "Whether the server reported the line up."),
               context);
    put(sink, up ? "1\n" : "0\n");
    if (up) {
        bool open = put_series_head(
            sink, SERIES_HEAD("statprobe_line_info", "The line's name as the server gave it."),
            context);
        put(sink, open ? ",name=\"" : "{name=\"");
        put_label_value(sink, report->name);
        put(sink, "\"} 1\n");
        put_series(sink,
                   SERIES_HEAD("statprobe_line_number", "The line's number as the server gave it."),
                   context);
        put_number(sink, report->number);
        put(sink, "\n");
    }
    return finish_text(sink);
}

size_t format_target(const char *host, int port, char *out, size_t size)
{
    text_sink sink{out, size, 0};
    bool ipv6_literal = strchr(host, ':') != nullptr;
    if (ipv6_literal)
        put(sink, "[");
    put_text(sink, host);
    if (ipv6_literal)
        put(sink, "]");
    put(sink, ":");
    put_number(sink, port & 0xFFFF);
    return finish_text(sink);
}

bool is_label_name(string_view name)
{
    if (name.empty() || name.starts_with("__") || name == "target" || name == "name")
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}
