#include "output_format.h"

#include <cstring>

namespace {

// Text written the way snprintf writes it: as much as fits in size - 1
// bytes, always NUL-terminated when size > 0, while length counts the whole.
struct Sink {
    char *out;
    size_t size;
    size_t length;
};

void put(Sink &sink, const char *bytes, size_t count)
{
    size_t room = sink.size > sink.length + 1 ? sink.size - 1 - sink.length : 0;
    if (room > 0)
        memcpy(sink.out + sink.length, bytes, count < room ? count : room);
    sink.length += count;
}

void put_text(Sink &sink, const char *text)
{
    put(sink, text, strlen(text));
}

// A literal's length is known without strlen.
template <size_t N> void put(Sink &sink, const char (&text)[N])
{
    put(sink, text, N - 1);
}

size_t finish(Sink &sink)
{
    if (sink.size > 0)
        sink.out[sink.length < sink.size ? sink.length : sink.size - 1] = '\0';
    return sink.length;
}

// The decimal digits of value, at least min_digits of them, written by
// hand: snprintf would cost more instructions than the rest of a format.
void put_digits(Sink &sink, unsigned long long value, int min_digits)
{
    char digits[24];
    int count = 0;
    do {
        digits[sizeof digits - 1 - count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || count < min_digits);
    put(sink, digits + sizeof digits - count, static_cast<size_t>(count));
}

void put_number(Sink &sink, long number)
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
void put_seconds(Sink &sink, double seconds, bool trim)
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

// The length of the valid UTF-8 character at p (1 to 4), or 0 when the
// byte at p begins none: overlong forms, surrogates and code points beyond
// U+10FFFF are invalid.  A NUL never continues a character, so no byte past
// the text's end is read.
size_t utf8_length(const unsigned char *p)
{
    unsigned lead = p[0];
    size_t length;
    unsigned code;
    if (lead < 0x80)
        return 1;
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
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (p[i] & 0x3F);
    }
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)))
        return 0;
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF))
        return 0;
    return length;
}

// One character of text as it may stand in a plugin line: *piece and
// *piece_length say what to write; returns the bytes of text it stands for.
size_t plugin_piece(const unsigned char *p, const char **piece, size_t *piece_length)
{
    size_t length = utf8_length(p);
    bool control = p[0] < 0x20 || p[0] == 0x7F || (p[0] == 0xC2 && length == 2 && p[1] <= 0x9F);
    if (length == 0 || control) {
        *piece = REPLACEMENT;
        *piece_length = 3;
        return length == 0 ? 1 : length;
    }
    if (p[0] == '|') {
        *piece = BROKEN_BAR;
        *piece_length = 2;
        return 1;
    }
    *piece = reinterpret_cast<const char *>(p);
    *piece_length = length;
    return length;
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
    return stage == PROBE_STAGE_GREETING ? "greeting" : "answer";
}

const char *stage_word(int stage)
{
    switch (stage) {
    case PROBE_STAGE_LOOKUP:
        return "lookup";
    case PROBE_STAGE_CONNECTION:
        return "connection";
    case PROBE_STAGE_GREETING:
        return "greeting";
    case PROBE_STAGE_ANSWER:
        return "answer";
    default:
        return "output";
    }
}

// Words from the server (or the command line) as they may stand in a line
// of output: the plugin line's replacements, or the message's escapes.
using words_writer = void (*)(Sink &sink, const char *text);

void put_plugin_words(Sink &sink, const char *text)
{
    char words[PLUGIN_WORDS_MAX + 1];
    put(sink, words, sanitize_plugin_text(text, words, sizeof words));
}

void put_hex_escape(Sink &sink, unsigned char byte)
{
    static const char hex[] = "0123456789abcdef";
    const char escape[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
    put(sink, escape, 4);
}

// Text as C writes it in a string: a terminal shows it as it is and
// obeys none of it.  Valid UTF-8 passes, apart from the C1 controls.
void put_c_escaped(Sink &sink, const char *text)
{
    auto p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *run = p;
    while (*p != '\0') {
        size_t length = utf8_length(p);
        bool c1 = p[0] == 0xC2 && length == 2 && p[1] <= 0x9F;
        if (length == 1 && *p >= 0x20 && *p != 0x7F && *p != '\\') {
            ++p;
            continue;
        }
        if (length > 1 && !c1) {
            p += length;
            continue;
        }
        put(sink, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
        if (length == 0) {
            put_hex_escape(sink, *p);
            length = 1;
        } else if (c1) {
            put_hex_escape(sink, p[0]);
            put_hex_escape(sink, p[1]);
        } else if (*p == '\\') {
            put(sink, "\\\\");
        } else if (*p == '\n') {
            put(sink, "\\n");
        } else if (*p == '\r') {
            put(sink, "\\r");
        } else if (*p == '\t') {
            put(sink, "\\t");
        } else {
            put_hex_escape(sink, *p);
        }
        p += length;
        run = p;
    }
    put(sink, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
}

// The words of a plugin line or a message after "<host> port <port>: ",
// taken from the server's line where the cause has one.
void put_outcome_text(Sink &sink, const probe_outcome *outcome, const plugin_limits *limits,
                      words_writer put_words)
{
    switch (outcome->cause) {
    case PROBE_UP:
        put(sink, "line ");
        put_words(sink, outcome->name ? outcome->name : "");
        put(sink, " is up, number ");
        put_number(sink, outcome->number);
        return;
    case PROBE_DOWN:
        put(sink, "the line is down");
        return;
    case PROBE_UNRESOLVED:
        put(sink, "host not found");
        return;
    case PROBE_REFUSED:
        put(sink, "connection refused");
        return;
    case PROBE_UNREACHABLE:
        put(sink, "host unreachable");
        return;
    case PROBE_TIMED_OUT:
        put_text(sink, outcome->stage == PROBE_STAGE_CONNECTION ? "no connection"
                       : outcome->stage == PROBE_STAGE_GREETING ? "no greeting"
                                                                : "no answer");
        put(sink, " within ");
        put_seconds(sink, limits->limit, true);
        put(sink, " s");
        return;
    case PROBE_CLOSED:
        put(sink, "the server closed the connection before the ");
        put_text(sink, line_word(outcome->stage));
        return;
    case PROBE_TOO_LONG:
        put_text(sink, line_word(outcome->stage));
        put(sink, " line longer than 254 characters");
        return;
    case PROBE_NOT_READY:
        put(sink, "greeting is not READY: ");
        break;
    case PROBE_REJECTED:
    case PROBE_UNEXPECTED:
        put(sink, "answer not understood: ");
        break;
    default:
        put(sink, "system error ");
        put_number(sink, outcome->error);
        put(sink, " in the ");
        put_text(sink, stage_word(outcome->stage));
        return;
    }
    put_words(sink, outcome->line ? outcome->line : "");
}

// Text as a label value requires it, without the quotes.  Bytes that need
// nothing go out in runs, one copy each.
void put_escaped(Sink &sink, const char *text)
{
    auto p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *run = p;
    while (*p != '\0') {
        size_t length = utf8_length(p);
        const char *escape = nullptr;
        if (length == 0) {
            escape = REPLACEMENT;
            length = 1;
        } else if (*p == '\\') {
            escape = "\\\\";
        } else if (*p == '"') {
            escape = "\\\"";
        } else if (*p == '\n') {
            escape = "\\n";
        }
        if (escape != nullptr) {
            put(sink, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
            put_text(sink, escape);
            run = p + length;
        }
        p += length;
    }
    put(sink, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
}

// The HELP and TYPE lines of a series and its start, up to the target's
// value, as one literal.
#define SERIES_HEAD(metric, help)                                                                  \
    "# HELP " metric " " help "\n# TYPE " metric " gauge\n" metric "{target=\""

// A series' head with its target label: target="<host>:<port>"
template <size_t N>
void put_series_head(Sink &sink, const char (&head)[N], const char *host, const char *port)
{
    put(sink, head);
    put_escaped(sink, host);
    put(sink, ":");
    put_escaped(sink, port);
    put(sink, "\"");
}

}  // namespace

size_t sanitize_plugin_text(const char *text, char *out, size_t size)
{
    if (size == 0)
        return 0;
    size_t room = size - 1;
    size_t length = 0;
    auto p = reinterpret_cast<const unsigned char *>(text);
    while (*p != '\0') {
        const char *piece;
        size_t piece_length;
        size_t used = plugin_piece(p, &piece, &piece_length);
        if (length + piece_length > room)
            break;
        if (piece_length == 1)
            out[length] = *piece;
        else
            memcpy(out + length, piece, piece_length);
        length += piece_length;
        p += used;
    }
    // Cut short: whole characters give way to the mark.  What was written
    // is valid UTF-8, so a character starts at the first byte that does not
    // continue one.
    if (*p != '\0' && room >= 3) {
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

int plugin_state(const probe_outcome *outcome, const plugin_limits *limits)
{
    if (outcome->cause != PROBE_UP)
        return PLUGIN_CRITICAL;
    if (limits->critical >= 0 && outcome->elapsed > limits->critical)
        return PLUGIN_CRITICAL;
    if (limits->warning >= 0 && outcome->elapsed > limits->warning)
        return PLUGIN_WARNING;
    return PLUGIN_OK;
}

size_t format_plugin_perfdata(const probe_outcome *outcome, const plugin_limits *limits, char *out,
                              size_t size)
{
    Sink sink{out, size, 0};
    if (outcome->stage != PROBE_STAGE_LOOKUP) {
        put(sink, "time=");
        put_seconds(sink, outcome->elapsed, false);
        put(sink, "s;");
        if (limits->warning >= 0)
            put_seconds(sink, limits->warning, true);
        put(sink, ";");
        if (limits->critical >= 0)
            put_seconds(sink, limits->critical, true);
        put(sink, ";0;");
        if (limits->limit >= 0)
            put_seconds(sink, limits->limit, true);
    }
    if (outcome->cause == PROBE_UP) {
        if (sink.length > 0)
            put(sink, " ");
        put(sink, "number=");
        put_number(sink, outcome->number);
    }
    return finish(sink);
}

size_t format_plugin_line(const probe_outcome *outcome, const plugin_limits *limits,
                          const char *host, const char *port, char *out)
{
    Sink sink{out, PLUGIN_LINE_MAX, 0};
    put(sink, "STATPROBE ");
    put_text(sink, state_word(plugin_state(outcome, limits)));
    put(sink, " - ");
    put_plugin_words(sink, host);
    put(sink, " port ");
    put_plugin_words(sink, port);
    put(sink, ": ");
    put_outcome_text(sink, outcome, limits, put_plugin_words);
    char perfdata[128];
    size_t length = format_plugin_perfdata(outcome, limits, perfdata, sizeof perfdata);
    if (length > 0) {
        put(sink, " | ");
        put(sink, perfdata, length);
    }
    return finish(sink);
}

size_t format_verbose_line(const probe_outcome *outcome, const plugin_limits *limits,
                           const char *host, const char *port, char *out, size_t size)
{
    Sink sink{out, size, 0};
    put(sink, "statprobe: ");
    put_c_escaped(sink, host);
    put(sink, " port ");
    put_c_escaped(sink, port);
    put(sink, ": ");
    put_outcome_text(sink, outcome, limits, put_c_escaped);
    return finish(sink);
}

size_t escape_label_value(const char *text, char *out, size_t size)
{
    Sink sink{out, size, 0};
    put_escaped(sink, text);
    return finish(sink);
}

size_t format_prometheus_text(const probe_outcome *outcome, const char *host, const char *port,
                              char *out, size_t size)
{
    Sink sink{out, size, 0};
    bool up = outcome->cause == PROBE_UP;
    put_series_head(sink,
                    SERIES_HEAD("probe_success", "Whether the server gave an answer the probe "
                                                 "understood, UP or DOWN."),
                    host, port);
    put(sink, outcome->understood ? "} 1\n" : "} 0\n");
    put_series_head(sink,
                    SERIES_HEAD("probe_duration_seconds", "Seconds from the first connection "
                                                          "attempt to the end of the exchange."),
                    host, port);
    put(sink, "} ");
    put_seconds(sink, outcome->elapsed, false);
    put(sink, "\n");
    put_series_head(sink,
                    SERIES_HEAD("statprobe_line_up", "Whether the server reported the line up."),
                    host, port);
    put(sink, up ? "} 1\n" : "} 0\n");
    if (up) {
        put_series_head(
            sink, SERIES_HEAD("statprobe_line_info", "The line's name as the server gave it."),
            host, port);
        put(sink, ",name=\"");
        put_escaped(sink, outcome->name ? outcome->name : "");
        put(sink, "\"} 1\n");
        put_series_head(
            sink, SERIES_HEAD("statprobe_line_number", "The line's number as the server gave it."),
            host, port);
        put(sink, "} ");
        put_number(sink, outcome->number);
        put(sink, "\n");
    }
    return finish(sink);
}
