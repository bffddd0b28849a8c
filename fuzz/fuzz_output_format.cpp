// The output formats on arbitrary reports, host and port texts: whatever
// the server and the command line say, and whatever the clock and the
// thresholds hold (nan, infinities, negatives), the plugin line is one line
// of valid UTF-8 with no control character and at most one '|'; the -v
// message is one line of printable text; every label value of the metrics
// text reads back, through a strict parser of the text format of the
// test's own, as the text it came from with each byte that begins no valid
// UTF-8 character as U+FFFD; and the snprintf-like writers cut a text to a
// prefix of the whole.  Validity of UTF-8 is judged by the well-formed byte
// sequences of the Unicode standard, not by the code under test.
//
// Input: a flag byte (bit 0: metrics without a host; bits 1-7: the size
// of the short buffers), the stage and cause bytes, the errno value, the
// number, the time and the four limits in their native bytes, then the
// name, the server's line, the host and the port, each ended by NUL.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "output_format.h"

namespace {

// Native bytes of the input as a value; zeros once it runs out.
template <typename T> T take(fuzz_input *in)
{
    T value{};
    size_t count = sizeof value < in->size ? sizeof value : in->size;
    memcpy(&value, in->data, count);
    in->data += count;
    in->size -= count;
    return value;
}

// The next text of the input, up to its NUL or its end.
std::string take_text(fuzz_input *in)
{
    std::string text;
    while (in->size > 0) {
        uint8_t c = static_cast<uint8_t>(take_byte(in));
        if (c == '\0')
            break;
        text += static_cast<char>(c);
    }
    return text;
}

// A report field holds at most its size less one, as a line never exceeds.
template <size_t N> void set_field(char (&field)[N], const std::string &text)
{
    size_t length = text.size() < N - 1 ? text.size() : N - 1;
    memcpy(field, text.data(), length);
    field[length] = '\0';
}

// The length of the well-formed UTF-8 sequence at p (Unicode, table 3-7),
// or 0 where none begins.
size_t well_formed_length(const uint8_t *p, size_t n)
{
    struct sequence {
        uint8_t lead_low, lead_high, second_low, second_high;
        size_t length;
    };
    static const sequence sequences[] = {
        {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    for (const sequence &s : sequences) {
        if (p[0] < s.lead_low || p[0] > s.lead_high)
            continue;
        if (n < s.length)
            return 0;
        if (s.length > 1 && (p[1] < s.second_low || p[1] > s.second_high))
            return 0;
        for (size_t i = 2; i < s.length; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF)
                return 0;
        return s.length;
    }
    return 0;
}

const std::string REPLACEMENT = "\xEF\xBF\xBD";

// text with each byte that begins no well-formed sequence as U+FFFD.
std::string with_replacements(const std::string &text)
{
    auto p = reinterpret_cast<const uint8_t *>(text.data());
    size_t n = text.size();
    std::string out;
    for (size_t i = 0; i < n;) {
        size_t length = well_formed_length(p + i, n - i);
        if (length == 0) {
            out += REPLACEMENT;
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// Valid UTF-8 without a C0 or C1 control or DEL: one line of text that a
// terminal shows and obeys none of.
bool is_printable_line(const std::string &text)
{
    auto p = reinterpret_cast<const uint8_t *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        size_t length = well_formed_length(p + i, n - i);
        if (length == 0 || p[i] < 0x20 || p[i] == 0x7F || (p[i] == 0xC2 && p[i + 1] < 0xA0))
            return false;
        i += length;
    }
    return true;
}

bool is_utf8(const std::string &text)
{
    auto p = reinterpret_cast<const uint8_t *>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t length = well_formed_length(p + i, text.size() - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// --- A strict reader of the text exposition format ---------------------------

// One label of a sample, its value unescaped.
struct label {
    std::string name;
    std::string value;
};

struct sample {
    std::string metric;
    std::vector<label> labels;
    double value;
};

bool is_name_char(char c, bool first)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           (!first && c >= '0' && c <= '9');
}

// A name at text[*at], advancing past it; false if there is none.
bool read_name(const std::string &text, size_t *at, std::string *name)
{
    size_t start = *at;
    while (*at < text.size() && is_name_char(text[*at], *at == start))
        ++*at;
    *name = text.substr(start, *at - start);
    return *at > start;
}

// A quoted label value at text[*at], unescaped: only \\, \" and \n are
// escapes, and the value must be valid UTF-8.
bool read_label_value(const std::string &text, size_t *at, std::string *value)
{
    if (*at >= text.size() || text[*at] != '"')
        return false;
    value->clear();
    for (++*at; *at < text.size(); ++*at) {
        char c = text[*at];
        if (c == '"') {
            ++*at;
            return is_utf8(*value);
        }
        if (c != '\\') {
            *value += c;
            continue;
        }
        if (++*at == text.size())
            return false;
        switch (text[*at]) {
        case '\\':
            *value += '\\';
            break;
        case '"':
            *value += '"';
            break;
        case 'n':
            *value += '\n';
            break;
        default:
            return false;
        }
    }
    return false;
}

// A sample line: name, labels in braces where there are any, a space and a
// decimal value.
bool read_sample(const std::string &line, sample *s)
{
    size_t at = 0;
    if (!read_name(line, &at, &s->metric))
        return false;
    if (at < line.size() && line[at] == '{') {
        ++at;
        for (;;) {
            label l;
            if (!read_name(line, &at, &l.name) || at >= line.size() || line[at++] != '=' ||
                !read_label_value(line, &at, &l.value))
                return false;
            s->labels.push_back(l);
            if (at < line.size() && line[at] == ',') {
                ++at;
                continue;
            }
            if (at >= line.size() || line[at++] != '}')
                return false;
            break;
        }
    }
    if (at >= line.size() || line[at++] != ' ')
        return false;
    s->value = strtod(line.c_str() + at, nullptr);
    if (at < line.size() && line[at] == '-')
        ++at;
    size_t digits = 0;
    bool point = false;
    for (; at < line.size(); ++at) {
        if (line[at] == '.' && !point && digits > 0) {
            point = true;
            continue;
        }
        if (line[at] < '0' || line[at] > '9')
            return false;
        ++digits;
    }
    return digits > 0 && line.back() != '.';
}

// Reads the whole text: lines ended by LF, each a HELP or TYPE comment or a
// sample.  Returns the samples, in order.
std::vector<sample> read_exposition(const std::string &text)
{
    FUZZ_CHECK(!text.empty() && text.back() == '\n');
    std::vector<sample> samples;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            FUZZ_CHECK(is_printable_line(line));
            continue;
        }
        samples.emplace_back();
        FUZZ_CHECK(read_sample(line, &samples.back()));
    }
    return samples;
}

// --- The formats' outputs ----------------------------------------------------

// A whole text of a snprintf-like writer, and the same cut to small_size
// bytes: the length it reports is the whole one, and the cut text is a
// prefix of the whole, NUL-terminated.
template <typename Writer> std::string check_writer(Writer write, size_t small_size)
{
    size_t length = write(nullptr, 0);
    std::vector<char> whole(length + 1, '\x55');
    FUZZ_CHECK(write(whole.data(), whole.size()) == length);
    FUZZ_CHECK(whole[length] == '\0');
    FUZZ_CHECK(strlen(whole.data()) == length);

    std::vector<char> cut(small_size + 1, '\x55');
    FUZZ_CHECK(write(cut.data(), small_size) == length);
    FUZZ_CHECK(cut[small_size] == '\x55');  // nothing written past the size
    if (small_size > 0) {
        size_t kept = length < small_size - 1 ? length : small_size - 1;
        FUZZ_CHECK(cut[kept] == '\0');
        FUZZ_CHECK(memcmp(cut.data(), whole.data(), kept) == 0);
    }
    return std::string(whole.data(), length);
}

void check_plugin_line(const status_report &report, const plugin_limits &limits,
                       const std::string &host, const std::string &port)
{
    char out[PLUGIN_LINE_MAX + 1];
    out[PLUGIN_LINE_MAX] = '\x55';
    size_t length = format_plugin_line(&report, &limits, host.c_str(), port.c_str(), out);
    FUZZ_CHECK(length < PLUGIN_LINE_MAX);
    FUZZ_CHECK(out[PLUGIN_LINE_MAX] == '\x55');
    std::string line(out, length);
    FUZZ_CHECK(strlen(out) == length);
    FUZZ_CHECK(line.rfind("STATPROBE ", 0) == 0);
    FUZZ_CHECK(is_printable_line(line));
    size_t bar = line.find('|');
    FUZZ_CHECK(bar == std::string::npos || line.find('|', bar + 1) == std::string::npos);
}

// The server's words as a plugin line shows them, in room for small_size
// bytes: printable, with no '|', and where they do not fit, cut short and
// saying so with "..." wherever there is room for it.
void check_words(const std::string &text, size_t small_size)
{
    std::vector<char> whole(4 * text.size() + 1);
    std::string all(whole.data(), sanitize_plugin_text(text, whole.data(), whole.size()));
    FUZZ_CHECK(is_printable_line(all));
    FUZZ_CHECK(all.find('|') == std::string::npos);

    std::vector<char> out(small_size + 1, '\x55');
    size_t length = sanitize_plugin_text(text, out.data(), small_size + 1);
    FUZZ_CHECK(length <= small_size);
    FUZZ_CHECK(out[length] == '\0');
    std::string words(out.data(), length);
    FUZZ_CHECK(is_printable_line(words));
    if (all.size() <= small_size) {
        FUZZ_CHECK(words == all);
    } else if (small_size >= 3) {
        FUZZ_CHECK(words.size() >= 3 && words.compare(words.size() - 3, 3, "...") == 0);
        FUZZ_CHECK(all.compare(0, words.size() - 3, words, 0, words.size() - 3) == 0);
    } else {
        FUZZ_CHECK(all.compare(0, words.size(), words) == 0);
    }
}

void check_verbose_line(const status_report &report, const plugin_limits &limits,
                        const std::string &host, const std::string &port, size_t small_size)
{
    std::string line = check_writer(
        [&](char *out, size_t size) {
            return format_verbose_line(&report, &limits, host.c_str(), port.c_str(), out, size);
        },
        small_size);
    FUZZ_CHECK(line.rfind("statprobe: ", 0) == 0);
    FUZZ_CHECK(is_printable_line(line));
}

// Every label value reads back as the text it came from, with the
// replacements; the target label where there is a host, the name label
// after an accepted UP, and no other.  The duration is a number of seconds
// from 0 to 1e9, whatever the clock said.
void check_metrics(const status_report &report, const char *host, const std::string &port,
                   size_t small_size)
{
    // The target label's value as given, host and port with a colon.
    const std::string given = host != nullptr ? std::string(host) + ":" + port : "";
    const metrics_context context = {host != nullptr ? given.c_str() : nullptr, nullptr, 0, -1, 4};
    std::string text = check_writer(
        [&](char *out, size_t size) {
            return format_prometheus_text(&report, &context, out, size);
        },
        small_size);
    const std::string target = host != nullptr ? with_replacements(given) : "";
    const std::string name = with_replacements(report.name);
    size_t names = 0;
    size_t targets = 0;
    for (const sample &s : read_exposition(text)) {
        if (s.metric == "probe_duration_seconds")
            FUZZ_CHECK(s.value >= 0 && s.value <= 1e9);
        for (const label &l : s.labels) {
            if (l.name == "target") {
                FUZZ_CHECK(host != nullptr && l.value == target);
                ++targets;
            } else {
                FUZZ_CHECK(l.name == "name" && report.cause == STATUS_CAUSE_UP);
                FUZZ_CHECK(l.value == name);
                ++names;
            }
        }
    }
    bool up = report.cause == STATUS_CAUSE_UP;
    FUZZ_CHECK(names == (up ? 1u : 0u));
    FUZZ_CHECK(targets == (host == nullptr ? 0u : up ? 6u : 4u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in = {data, size};
    unsigned flags = take_byte(&in);
    status_report report = {};
    report.stage = static_cast<int>(take_byte(&in) % 7);   // the stages, and two that are none
    report.cause = static_cast<int>(take_byte(&in) % 15);  // the causes, and two that are none
    report.error = take<int>(&in);
    report.number = take<long>(&in);
    report.elapsed = take<double>(&in);
    plugin_limits limits;
    limits.warning = take<double>(&in);
    limits.critical = take<double>(&in);
    limits.stage_seconds = take<double>(&in);
    limits.probe_seconds = take<double>(&in);
    set_field(report.name, take_text(&in));
    set_field(report.line, take_text(&in));
    const std::string host = take_text(&in);
    const std::string port = take_text(&in);
    const size_t small_size = flags >> 1;

    check_plugin_line(report, limits, host, port);
    check_words(report.line, small_size);
    check_verbose_line(report, limits, host, port, small_size);
    check_metrics(report, (flags & 1) != 0 ? nullptr : host.c_str(), port, small_size);
    return 0;
}
