// The output formats without I/O: plugin text sanitising, label escaping,
// performance data, the plugin line and the Prometheus text, as tables of
// outcomes and the bytes they must give.  Validity of UTF-8 is judged by
// GLib, not by the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <glib.h>
#include <string>
#include <vector>

#include "output_format.h"
#include "report_fixtures.h"

namespace {

// Builds outcomes with up_report and failed_report, formats them under fixed limits or contexts,
// and compares the resulting bytes with tables. The helpers sanitized, plugin_line and
// prometheus_text handle the buffers and check the length or the terminator, so that most rows
// hold just an input and its expected text. Two length conventions are exercised:
// sanitize_plugin_text reports what it wrote after a cut, while the label, verbose and Prometheus
// formatters report the full length as snprintf does, which lets callers measure first and fill
// second. The tests share constants alone, so they can run in any order.
const std::string FFFD = "\xEF\xBF\xBD";
// U+00A6, the broken bar, takes two bytes where '|' took one, and the replacement character above
// takes three. Cut positions depend on these written sizes, not on the size of the input.
const std::string BAR = "\xC2\xA6";

// A negative threshold is unset and leaves its performance data field empty, whereas 0 is a real
// threshold. The fourth value is the maximum in the performance data, hence the 15 that ends
// time=0.012300s;;;0;15.
const plugin_limits NO_THRESHOLDS = {-1, -1, 15, 15};

// The input goes in through c_str(), so it ends at its first NUL. The size counts the terminator,
// which is why the default is one more than PLUGIN_WORDS_MAX.
std::string sanitized(const std::string &text, size_t size = PLUGIN_WORDS_MAX + 1)
{
    // The filler is not zero, so the terminator checked below must have been written by
    // sanitize_plugin_text and cannot be left over from the buffer.
    std::vector<char> out(size, '\x55');
    size_t length = sanitize_plugin_text(text.c_str(), out.data(), size);
    EXPECT_EQ(out[length], '\0');
    return std::string(out.data(), length);
}

// One row of the sanitising, label and verbose tables. The comment is printed when the row fails,
// which is how a failing case is found inside a loop.
struct TextCase {
    const char *comment;
    std::string text;
    std::string expected;
};

// Invalid input is replaced byte by byte: E0 80 AF gives three marks, and in E2 followed by "(x"
// the lead byte alone is lost and scanning resumes at the parenthesis. A well-formed but unwanted
// character gets a single mark however many bytes it has, so C2 80 gives one.
TEST(SanitizePluginText, ReplacesWhatCouldBreakTheLine)
{
    // Some literals are split because a hex escape takes in every hex digit after it: "\xFFb"
    // would be read as one escape, not as FF and then b. The format control rows cover U+200B to
    // U+200F, U+202A to U+202E, U+2060 to U+2064, U+2066 to U+2069 and U+FEFF; U+2065 lies between
    // two ranges and stays.
    const TextCase cases[] = {
        {"plain ASCII stays", "main line-1", "main line-1"},
        {"a bar would start performance data", "a|b", "a" + BAR + "b"},
        {"C0 controls, DEL", std::string("a\nb\rc\td\x7f\x1b"),
         "a" + FFFD + "b" + FFFD + "c" + FFFD + "d" + FFFD + FFFD},
        {"C1 controls, the first and the last", "x\xC2\x80y\xC2\x9Fz",
         "x" + FFFD + "y" + FFFD + "z"},
        {"valid 2, 3 and 4 byte characters stay", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"U+00A0 is no control", "\xC2\xA0", "\xC2\xA0"},
        {"a stray byte",
         "a\xFF"
         "b",
         "a" + FFFD + "b"},
        {"overlong slash", "\xC0\xAF", FFFD + FFFD},
        {"overlong 3-byte", "\xE0\x80\xAF", FFFD + FFFD + FFFD},
        {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"sequence cut by the end", "a\xE2\x82", "a" + FFFD + FFFD},
        {"lead byte then ASCII", "\xE2(x", FFFD + "(x"},
        {"the invisible and bidirectional format controls, each range's ends",
         "\xE2\x80\x8B\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA0\xE2\x81\xA4\xE2\x81\xA6"
         "\xE2\x81\xA9\xEF\xBB\xBF",
         FFFD + FFFD + FFFD + FFFD + FFFD + FFFD + FFFD + FFFD + FFFD},
        {"the characters beside them stay",
         "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE2\x81\xA5\xE2\x81\xAA"
         "\xEF\xBB\xBE",
         "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE2\x81\xA5\xE2\x81\xAA"
         "\xEF\xBB\xBE"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sanitized(c.text), c.expected) << c.comment;
}

// A cut drops whole characters until the text and the three dots fit together with the NUL. Where
// the dots themselves have no room, the text is cut without a mark.
TEST(SanitizePluginText, CutsAtACharacterBoundaryAndSaysSo)
{
    // A size of 8 leaves 7 bytes, or 4 beside the dots. So "abcdefgh" keeps "abcd"; of three
    // 3-byte characters just one fits, giving 6 bytes in all; and of five bars, two fit at two
    // bytes each. Size 4 holds the dots alone, and size 3 is below what the mark needs, so it
    // holds "ab".
    const struct {
        const char *comment;
        std::string text;
        size_t size;
        std::string expected;
    } cases[] = {
        {"fits exactly: no mark", "abcdefg", 8, "abcdefg"},
        {"one byte too many", "abcdefgh", 8, "abcd..."},
        {"never half a character", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 8, "\xE2\x82\xAC..."},
        {"replacements count as they are written", "|||||", 8, BAR + BAR + "..."},
        {"room for the mark alone", "abcdef", 4, "..."},
        {"too small for the mark", "abcdef", 3, "ab"},
        {"room for the NUL only", "abc", 1, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sanitized(c.text, c.size), c.expected) << c.comment;
    // One-byte characters let the cut fill the limit exactly. With wider characters the result
    // could end a byte or more short of PLUGIN_WORDS_MAX.
    std::string longest(1000, 'x');
    EXPECT_EQ(sanitized(longest).size(), static_cast<size_t>(PLUGIN_WORDS_MAX));
}

// Just the quote, the backslash and the line feed get a backslash here. Carriage return, tab and
// DEL pass through, unlike in the plugin text, while malformed UTF-8 is replaced byte by byte in
// the same way.
TEST(EscapeLabelValue, EscapesAsTheTextFormatRequires)
{
    const TextCase cases[] = {
        {"plain", "main", "main"},
        {"quote", "a\"b", "a\\\"b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"line feed", "a\nb", "a\\nb"},
        {"an escape lookalike stays two characters", "\\n", "\\\\n"},
        {"other controls are allowed as they are", "a\rb\tc", "a\rb\tc"},
        {"valid UTF-8 stays", "\xC3\xA9", "\xC3\xA9"},
        {"invalid bytes", "a\xFF\xC0\xAF", "a" + FFFD + FFFD + FFFD},
        {"overlong 3-byte", "\xE0\x80\xAF", FFFD + FFFD + FFFD},
        {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"the last character of each length stays", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
         "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    };
    for (const auto &c : cases) {
        // The returned length is the full one even after a cut, so the string built from it holds
        // real output as long as each expected value is shorter than this buffer. A longer case
        // needs a larger array.
        char out[64];
        size_t length = escape_label_value(c.text.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out, length), c.expected) << c.comment;
    }
}

TEST(EscapeLabelValue, WritesLikeSnprintf)
{
    // The escaped value a\"b has 4 bytes, and this array holds 3 and the NUL. The call must
    // therefore return 4 yet store the first three, and the null buffer of size 0 must measure the
    // same 4. The initial z's would show up if nothing were written.
    char out[4] = "zzz";
    EXPECT_EQ(escape_label_value("a\"b", out, sizeof out), 4u);
    EXPECT_STREQ(out, "a\\\"");
    EXPECT_EQ(escape_label_value("a\"b", nullptr, 0), 4u);
}

// The -v message: the plugin line's words, with the server's words (and the
// operands) escaped so that a terminal shows them and obeys none.
TEST(VerboseLine, EscapesTheServersWordsAsCWritesThem)
{
    // Escaping works on bytes, in lower-case hex: the C1 control C2 9B is a valid character but
    // comes out as \xc2\x9b, and the three-byte override as three escapes. The bar stays, since
    // this line carries no performance data to separate.
    const TextCase cases[] = {
        {"plain", "BUSY", "BUSY"},
        {"a bar is harmless here", "a|b", "a|b"},
        {"backslash doubled, so that escapes read one way", "a\\x1b", "a\\\\x1b"},
        {"line ends and tab", "a\r\n\tb", "a\\r\\n\\tb"},
        {"terminal controls", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"a C1 control, valid UTF-8 though it is",
         "a\xC2\x9B"
         "b",
         "a\\xc2\\x9bb"},
        {"the last C1 control; the first character past them stays", "\xC2\x9F\xC2\xA0",
         "\\xc2\\x9f\xC2\xA0"},
        {"valid UTF-8 stays", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
        {"invalid bytes one by one", "\xFF\xC0\xAF\xED\xA0\x80", "\\xff\\xc0\\xaf\\xed\\xa0\\x80"},
        {"a bidirectional override and a byte order mark",
         "a\xE2\x80\xAE"
         "b\xEF\xBB\xBF",
         "a\\xe2\\x80\\xaeb\\xef\\xbb\\xbf"},
        {"a hyphen beside them stays", "\xE2\x80\x90", "\xE2\x80\x90"},
    };
    for (const auto &c : cases) {
        // The message for this cause ends with the server's words, so each expectation is a fixed
        // prefix followed by the escaped text.
        status_report outcome =
            failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_NOT_READY, c.text.c_str());
        // The first call has no buffer and just measures; the extra byte is for the NUL. Resizing
        // to the length returned by the second call drops that NUL again, so the comparison sees
        // the text alone.
        std::string line(format_verbose_line(&outcome, &NO_THRESHOLDS, "h", "1", nullptr, 0) + 1,
                         '\0');
        line.resize(
            format_verbose_line(&outcome, &NO_THRESHOLDS, "h", "1", line.data(), line.size()));
        EXPECT_EQ(line, "statprobe: h port 1: greeting is not READY: " + c.expected) << c.comment;
    }
    // The operands too, and nothing cut.
    const std::string long_host(2000, 'h');
    status_report down = failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_DOWN);
    char small[8];
    // The full length is reported although 7 characters fit. The line feed counts as 2 once
    // escaped and the escape byte as 4, so the sum is 11 + 2 + 2000 + 6 + 4 + 18 = 2041, and no
    // limit such as PLUGIN_WORDS_MAX shortens the host.
    EXPECT_EQ(format_verbose_line(&down, &NO_THRESHOLDS, ("\n" + long_host).c_str(), "\x1b", small,
                                  sizeof small),
              std::string("statprobe: \\n" + long_host + " port \\x1b: the line is down").size());
    EXPECT_STREQ(small, "statpro");
}

// Both comparisons are strictly greater-than, and the critical threshold wins when both are
// passed. A threshold of 0 is active, so 0.001 s already exceeds it; a negative one is off.
TEST(PluginState, ThresholdsApplyToAnAcceptedUpOnly)
{
    // The third argument of up_report is the time in seconds, and the limits start with the
    // warning and critical thresholds. In the row at -c exactly, 2 s is over 0.5 but not over 2,
    // so the state is a warning and not critical.
    const struct {
        const char *comment;
        status_report outcome;
        plugin_limits limits;
        int state;
    } cases[] = {
        {"up, no thresholds", up_report("a", 1, 9), NO_THRESHOLDS, PLUGIN_OK},
        {"up within -w", up_report("a", 1, 0.4), {0.5, 2, 15, 15}, PLUGIN_OK},
        {"up at -w exactly is not longer", up_report("a", 1, 0.5), {0.5, 2, 15, 15}, PLUGIN_OK},
        {"up at -c exactly is not longer", up_report("a", 1, 2), {0.5, 2, 15, 15}, PLUGIN_WARNING},
        {"up beyond -w", up_report("a", 1, 0.6), {0.5, 2, 15, 15}, PLUGIN_WARNING},
        {"up beyond -c", up_report("a", 1, 2.5), {0.5, 2, 15, 15}, PLUGIN_CRITICAL},
        {"-c alone", up_report("a", 1, 2.5), {-1, 2, 15, 15}, PLUGIN_CRITICAL},
        {"-w 0: any time at all is longer",
         up_report("a", 1, 0.001),
         {0, -1, 15, 15},
         PLUGIN_WARNING},
        {"-c 0", up_report("a", 1, 0.001), {0.5, 0, 15, 15}, PLUGIN_CRITICAL},
        {"down", failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_DOWN), NO_THRESHOLDS,
         PLUGIN_CRITICAL},
        {"refused", failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_REFUSED), NO_THRESHOLDS,
         PLUGIN_CRITICAL},
        {"lookup", failed_report(STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED), NO_THRESHOLDS,
         PLUGIN_CRITICAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plugin_state(&c.outcome, &c.limits), c.state) << c.comment;
}

// The fields after the time are warning, critical, minimum and maximum. The lookup stage gives an
// empty string whatever its cause, and the number appears just for an UP.
TEST(PluginPerfdata, TimeWhereAConnectionWasAttemptedNumberAfterUp)
{
    // Odd values are clamped so that a reader of the line meets plain decimals: a negative or NaN
    // time becomes 0, and anything huge becomes 1000000000. A NaN threshold counts as unset and
    // prints nothing, while a NaN maximum prints 0. Times keep six decimals but thresholds lose
    // trailing zeros, so 0.9999996 prints as 1.000000, 9.9999996 as 10 and 0.0000004 as 0.
    const struct {
        const char *comment;
        status_report outcome;
        plugin_limits limits;
        std::string expected;
    } cases[] = {
        {"up", up_report("a"), NO_THRESHOLDS, "time=0.012300s;;;0;15 number=42"},
        {"thresholds as given",
         up_report("a"),
         {0.25, 2, 30, 30},
         "time=0.012300s;0.25;2;0;30 number=42"},
        {"down", failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_DOWN), NO_THRESHOLDS,
         "time=0.500000s;;;0;15"},
        {"refused", failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_REFUSED), NO_THRESHOLDS,
         "time=0.500000s;;;0;15"},
        {"no connection attempted", failed_report(STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED),
         NO_THRESHOLDS, ""},
        {"nor after a lookup that failed locally",
         failed_report(STATUS_STAGE_LOOKUP, STATUS_CAUSE_SYSTEM_ERROR, {}, 12), NO_THRESHOLDS, ""},
        {"a clock gone wrong prints no minus", up_report("a", 7, -1), NO_THRESHOLDS,
         "time=0.000000s;;;0;15 number=7"},
        {"nor an exponent", up_report("a", 7, 1e300), NO_THRESHOLDS,
         "time=1000000000.000000s;;;0;15 number=7"},
        {"nor nan",
         up_report("a", 7, std::nan("")),
         {std::nan(""), 2, 15, std::nan("")},
         "time=0.000000s;;2;0;0 number=7"},
        {"nor inf",
         up_report("a", 7, HUGE_VAL),
         {0.5, HUGE_VAL, 15, 15},
         "time=1000000000.000000s;0.5;1000000000;0;15 number=7"},
        {"rounding carries into the seconds",
         up_report("a", 7, 0.9999996),
         {0.0000004, 9.9999996, 15, 15},
         "time=1.000000s;0;10;0;15 number=7"},
        {"the widest number", up_report("a", LONG_MAX), NO_THRESHOLDS,
         "time=0.012300s;;;0;15 number=" + std::to_string(LONG_MAX)},
    };
    for (const auto &c : cases) {
        // The expected strings are all well below 128 bytes, the widest number included, so the
        // string built from the returned length lies inside the array. An empty result has length
        // 0.
        char out[128];
        size_t length = format_plugin_perfdata(&c.outcome, &c.limits, out, sizeof out);
        EXPECT_EQ(std::string(out, length), c.expected) << c.comment;
    }
}

// Formats one plugin line with the usual limits and operands unless a test overrides them, and
// returns it without the NUL.
std::string plugin_line(const status_report &outcome, const plugin_limits &limits = NO_THRESHOLDS,
                        const char *host = "127.0.0.1", const char *port = "7150")
{
    // format_plugin_line is given no buffer size, so the array must have PLUGIN_LINE_MAX bytes.
    // The returned length has to stay below that to leave space for the NUL.
    char out[PLUGIN_LINE_MAX];
    size_t length = format_plugin_line(&outcome, &limits, host, port, out);
    EXPECT_LT(length, sizeof out);
    return std::string(out, length);
}

// The stage chooses the noun and the cause chooses the sentence, so one cause reads differently
// per stage: a timeout says no connection, no greeting or no answer. The lookup row ends after its
// text, with neither a bar nor performance data.
TEST(PluginLine, EveryOutcome)
{
    // Times not given come from the fixtures: 0.0123 s for an UP and 0.5 s for a failure. The
    // words after a system error number are the C library's text for it, so the rows for 24 and 12
    // depend on the platform's error numbers and messages.
    const struct {
        status_report outcome;
        std::string expected;
    } cases[] = {
        {up_report("main"), "STATPROBE OK - 127.0.0.1 port 7150: line main is up, number 42 | "
                            "time=0.012300s;;;0;15 number=42"},
        {failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_DOWN),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: the line is down | time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: host not found"},
        {failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_REFUSED),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: connection refused | time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_UNREACHABLE),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: host unreachable | time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: no connection within 15 s | "
         "time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_TIMED_OUT),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: no greeting within 15 s | "
         "time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_TIMED_OUT),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: no answer within 15 s | time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_CLOSED),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: the server closed the connection before the "
         "greeting | time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_CLOSED),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: the server closed the connection before the "
         "answer | time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_TOO_LONG),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: answer line longer than 254 characters | "
         "time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_NOT_READY,
                       "HELLO\r\n"),  // the line end is no word
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: greeting is not READY: HELLO | "
         "time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_REJECTED, "UP a:-1"),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: answer not understood: UP a:-1 | "
         "time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_UNEXPECTED, "MAYBE\n"),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: answer not understood: MAYBE | "
         "time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_SYSTEM_ERROR, {}, 24),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: system error 24 in the connection: Too many "
         "open files | "
         "time=0.500000s;;;0;15"},
        {failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_SYSTEM_ERROR, {}, 12),
         "STATPROBE CRITICAL - 127.0.0.1 port 7150: system error 12 in the greeting: Cannot "
         "allocate memory | "
         "time=0.500000s;;;0;15"},
        {up_report("a|b 0;1"), "STATPROBE OK - 127.0.0.1 port 7150: line a" + BAR +
                                   "b 0;1 is up, number 42 | time=0.012300s;;;0;15 number=42"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plugin_line(c.outcome), c.expected);
}

// Whatever the server and the command line say, the line is one line of
// valid UTF-8 whose only bar is the one before the performance data.
TEST(PluginLine, HostileWordsCannotForgeALine)
{
    // Packs into one string a false performance data section, a second status line, terminal
    // control bytes and malformed UTF-8, with a bar at both ends.
    std::string hostile = "x|time=99s\nSTATPROBE OK\r\x1b[2J\xFF\xC0|";
    hostile += std::string(200, '|');  // beyond what a plugin line shows
    // These causes put the server's name or line into the text. A new cause that quotes the server
    // belongs in this list.
    const int causes[] = {STATUS_CAUSE_UP, STATUS_CAUSE_NOT_READY, STATUS_CAUSE_REJECTED,
                          STATUS_CAUSE_UNEXPECTED};
    for (int cause : causes) {
        // Starting from an UP fills the name, and the line is set as well, so the hostile words
        // are present in whichever field the cause under test prints.
        status_report outcome = up_report(hostile);
        outcome.cause = cause;
        set_report_text(outcome.line, hostile);
        std::string line = plugin_line(outcome, NO_THRESHOLDS, hostile.c_str(), hostile.c_str());
        // With an explicit length, g_utf8_validate also rejects a NUL inside the range, so a
        // length that counts the terminator would fail here too.
        EXPECT_TRUE(g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
            << line;
        // The substitute for a bar is the byte pair C2 A6, which holds no 7C byte, so this counts
        // nothing but the real separator.
        EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 1) << line;
        // The unsigned type matters: where char is signed, the bytes of multi-byte characters
        // would be negative and fail the test against 0x20.
        for (unsigned char c : line)
            EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "control byte " << int(c) << " in " << line;
        // Overlong words in host, port and server text must be cut on their own, before they push
        // the performance data off the end of the line.
        EXPECT_NE(line.find(" | time="), std::string::npos);
    }
}

// The target comes first, then the operator's labels and their count. The negative fourth value
// leaves out probe_dns_lookup_time_seconds, and the 4 is printed as probe_ip_protocol.
const metrics_context TARGET_ONLY = {"127.0.0.1:7150", nullptr, 0, -1, 4};

// Measures, fills and requires both calls to agree on the length, so each test that uses this
// helper also checks that measuring without a buffer gives the true size.
std::string prometheus_text(const status_report &outcome,
                            const metrics_context &context = TARGET_ONLY)
{
    size_t length = format_prometheus_text(&outcome, &context, nullptr, 0);
    // One byte more than the measured length, for the NUL. The non-zero filler proves that the
    // formatter writes the terminator itself.
    std::string text(length + 1, '\x55');
    EXPECT_EQ(format_prometheus_text(&outcome, &context, text.data(), text.size()), length);
    EXPECT_EQ(text[length], '\0');
    text.resize(length);
    return text;
}

// Compares the whole text, so the order of the series and the wording of the HELP lines are fixed
// here, while later tests look at samples or single lines. No lookup time appears because the
// context has -1 for it.
TEST(PrometheusText, UpGivesEverySeries)
{
    EXPECT_EQ(
        prometheus_text(up_report("main")),
        "# HELP probe_success Whether the server gave an answer the probe understood, UP or DOWN.\n"
        "# TYPE probe_success gauge\n"
        "probe_success{target=\"127.0.0.1:7150\"} 1\n"
        "# HELP probe_duration_seconds Seconds from the start of the probe, name lookup included, "
        "to its end.\n"
        "# TYPE probe_duration_seconds gauge\n"
        "probe_duration_seconds{target=\"127.0.0.1:7150\"} 0.012300\n"
        "# HELP probe_ip_protocol The IP version of the address that answered, 4 or 6; 0 when "
        "none did.\n"
        "# TYPE probe_ip_protocol gauge\n"
        "probe_ip_protocol{target=\"127.0.0.1:7150\"} 4\n"
        "# HELP statprobe_line_up Whether the server reported the line up.\n"
        "# TYPE statprobe_line_up gauge\n"
        "statprobe_line_up{target=\"127.0.0.1:7150\"} 1\n"
        "# HELP statprobe_line_info The line's name as the server gave it.\n"
        "# TYPE statprobe_line_info gauge\n"
        "statprobe_line_info{target=\"127.0.0.1:7150\",name=\"main\"} 1\n"
        "# HELP statprobe_line_number The line's number as the server gave it.\n"
        "# TYPE statprobe_line_number gauge\n"
        "statprobe_line_number{target=\"127.0.0.1:7150\"} 42\n");
}

// The samples alone, for the outcomes without a name.
std::string samples(const std::string &text)
{
    // Relies on the text ending in a line feed. Without one, find would return npos, end + 1 would
    // wrap to 0 and the loop would start over.
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        if (line[0] != '#')
            out += line + "\n";
        start = end + 1;
    }
    return out;
}

// statprobe_line_up is 0 in both outcomes, so probe_success alone separates a server that said
// DOWN from one that never answered. The info and number series are absent, as neither outcome has
// a name or number to show.
TEST(PrometheusText, SuccessTellsADownLineFromAProbeThatCouldNotAsk)
{
    EXPECT_EQ(samples(prometheus_text(failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_DOWN))),
              "probe_success{target=\"127.0.0.1:7150\"} 1\n"
              "probe_duration_seconds{target=\"127.0.0.1:7150\"} 0.500000\n"
              "probe_ip_protocol{target=\"127.0.0.1:7150\"} 4\n"
              "statprobe_line_up{target=\"127.0.0.1:7150\"} 0\n");
    EXPECT_EQ(
        samples(prometheus_text(failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_TIMED_OUT))),
        "probe_success{target=\"127.0.0.1:7150\"} 0\n"
        "probe_duration_seconds{target=\"127.0.0.1:7150\"} 0.500000\n"
        "probe_ip_protocol{target=\"127.0.0.1:7150\"} 4\n"
        "statprobe_line_up{target=\"127.0.0.1:7150\"} 0\n");
}

TEST(PrometheusText, LabelValuesEscaped)
{
    // One name holds a quote, a backslash, a line feed and an invalid byte, so the escapes must
    // also work side by side. The match runs through the value 1 and the line end to show that the
    // sample stays on one line.
    std::string text = prometheus_text(up_report("a\"b\\c\nd\xFF"));
    EXPECT_NE(text.find("statprobe_line_info{target=\"127.0.0.1:7150\",name=\"a\\\"b\\\\c\\nd" +
                        FFFD + "\"} 1\n"),
              std::string::npos)
        << text;
    // Left raw, the quote and brace would close the label set and the line feed would begin a
    // sample of the target's own making. Escaped, the whole target stays inside one value.
    const metrics_context hostile = {"h\"}x 1\n:7", nullptr, 0, -1, 0};
    text = prometheus_text(failed_report(STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED), hostile);
    EXPECT_NE(text.find("probe_success{target=\"h\\\"}x 1\\n:7\"} 0\n"), std::string::npos) << text;
}

// The operator's labels on every series, after the target; without a
// target (a scraper labels the series itself) the labels stand alone, and
// with nothing at all a series has no braces.
TEST(PrometheusText, LabelsOfTheOperatorAndNoTarget)
{
    // Each entry is a name and a value joined by '='. Their order is kept in the output, and
    // "empty=" still gives a label, with an empty value.
    const char *labels[] = {"site=ams", "family=6", "empty="};
    const metrics_context with_labels = {"[::1]:7150", labels, 3, -1, 6};
    EXPECT_EQ(
        samples(prometheus_text(up_report("m"), with_labels)),
        "probe_success{target=\"[::1]:7150\",site=\"ams\",family=\"6\",empty=\"\"} 1\n"
        "probe_duration_seconds{target=\"[::1]:7150\",site=\"ams\",family=\"6\",empty=\"\"} "
        "0.012300\n"
        "probe_ip_protocol{target=\"[::1]:7150\",site=\"ams\",family=\"6\",empty=\"\"} 6\n"
        "statprobe_line_up{target=\"[::1]:7150\",site=\"ams\",family=\"6\",empty=\"\"} 1\n"
        "statprobe_line_info{target=\"[::1]:7150\",site=\"ams\",family=\"6\",empty=\"\","
        "name=\"m\"} 1\n"
        "statprobe_line_number{target=\"[::1]:7150\",site=\"ams\",family=\"6\",empty=\"\"} 42\n");
    // With no target and no labels the braces vanish, except on the info series, which still needs
    // them for the name. The lookup time of 0.25 is not negative, so its series appears between
    // the duration and the protocol.
    const metrics_context bare = {nullptr, nullptr, 0, 0.25, 4};
    EXPECT_EQ(samples(prometheus_text(up_report("m"), bare)),
              "probe_success 1\n"
              "probe_duration_seconds 0.012300\n"
              "probe_dns_lookup_time_seconds 0.250000\n"
              "probe_ip_protocol 4\n"
              "statprobe_line_up 1\n"
              "statprobe_line_info{name=\"m\"} 1\n"
              "statprobe_line_number 42\n");
    // The count is 1, so just site is taken from the array of three. It stands first in the braces
    // with no comma before it, as there is no target.
    const metrics_context labels_alone = {nullptr, labels, 1, -1, 0};
    EXPECT_NE(prometheus_text(up_report("m"), labels_alone)
                  .find("statprobe_line_info{site=\"ams\",name=\"m\"} 1\n"),
              std::string::npos);
}

TEST(PrometheusText, TargetAsDialled)
{
    // A host with colons is bracketed so that the port's colon stays distinct. The port is reduced
    // to 16 bits: -1 becomes 65535, and 70000 - 65536 leaves 4464.
    const struct {
        const char *host;
        int port;
        std::string target;
    } cases[] = {
        {"127.0.0.1", 7150, "127.0.0.1:7150"},
        {"::1", 46499, "[::1]:46499"},              // an IPv6 literal, bracketed
        {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},  // scope id and all
        {"localhost", -1, "localhost:65535"},       // the port's low 16 bits
        {"localhost", 70000, "localhost:4464"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(format_target(c.host, c.port, out, sizeof out), c.target.size());
        EXPECT_EQ(std::string(out), c.target) << c.host;
    }
}

// A name starts with a letter or underscore and goes on with letters, digits and underscores. Two
// leading underscores are refused, as Prometheus reserves them, and so are target and name, which
// the formatter writes itself and which would then occur twice in one series.
TEST(LabelName, WhatTheOperatorMayName)
{
    for (const char *good : {"site", "_x", "a1", "Family_6"})
        EXPECT_TRUE(is_label_name(good)) << good;
    for (const char *bad : {"", "1a", "__meta", "target", "name", "a-b", "a b", "a.b", "\xC3\xA9"})
        EXPECT_FALSE(is_label_name(bad)) << bad;
}

TEST(PrometheusText, WritesLikeSnprintf)
{
    status_report outcome = up_report("main");
    std::string whole = prometheus_text(outcome);
    // Far shorter than the text, so the result must be its first 39 bytes and a NUL, while the
    // return value is still the full length.
    char small[40];
    EXPECT_EQ(format_prometheus_text(&outcome, &TARGET_ONLY, small, sizeof small), whole.size());
    EXPECT_EQ(std::string(small), whole.substr(0, sizeof small - 1));
}

// What ended a probe, said truly in the plugin line and the message alike:
// a connection that the system gave up before the limit, with when and the
// system's cause in words; one that the limit ended, at its full length;
// and the threshold an UP passed, the critical one before the warning one.
TEST(PluginLine, SaysWhatEndedTheProbe)
{
    const plugin_limits ten = {-1, -1, 10, 10};
    // Both thresholds are below 1.5 s, so the last row shows which one is named when both are
    // passed, and 0.0123 s passes just the first.
    const plugin_limits judged = {0.01, 1, 15, 15};
    // The timeout rows carry the same ETIMEDOUT, so the elapsed time alone decides the wording: at
    // or past the limit it is "within", before it "after" with the system's message. A fifth limit
    // value, where given, replaces the connection's own time: 8.5 s with 10.0002 reads as the 10 s
    // limit, and 3.0125 s with 4.5 is reported as 4.5 s.
    const struct {
        const char *comment;
        status_report outcome;
        plugin_limits limits;
        std::string text;
    } cases[] = {
        {"the system gave up first",
         failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT, {}, ETIMEDOUT, 3.0125), ten,
         "no connection after 3.0125 s: Connection timed out"},
        {"the limit ended it",
         failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT, {}, ETIMEDOUT, 10), ten,
         "no connection within 10 s"},
        {"the limit ended it, a little late",
         failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT, {}, ETIMEDOUT, 10.0004),
         ten, "no connection within 10 s"},
        // A limit of the whole probe counts the lookup: the connection had
        // what the lookup left, and the whole probe is what is compared.
        {"the limit ended it after a lookup",
         failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT, {}, ETIMEDOUT, 8.5),
         {-1, -1, 10, 10, 10.0002},
         "no connection within 10 s"},
        {"the system gave up first after a lookup",
         failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT, {}, ETIMEDOUT, 3.0125),
         {-1, -1, 10, 10, 4.5},
         "no connection after 4.5 s: Connection timed out"},
        {"outside --allow: no system error",
         failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_NOT_ALLOWED), ten,
         "every address is outside the allowed networks"},
        {"the system's own EACCES",
         failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_SYSTEM_ERROR, {}, EACCES), ten,
         "system error 13 in the connection: Permission denied"},
        {"up within the thresholds", up_report("a", 42, 0.005), judged, "line a is up, number 42"},
        {"up beyond -w", up_report("a", 42, 0.0123), judged,
         "line a is up, number 42, in 0.0123 s: over the warning threshold of 0.01 s"},
        {"up beyond -c", up_report("a", 42, 1.5), judged,
         "line a is up, number 42, in 1.5 s: over the critical threshold of 1 s"},
    };
    for (const auto &c : cases) {
        // Two outputs are checked per row, and the trace names the row for a failure in either.
        SCOPED_TRACE(c.comment);
        std::string line = plugin_line(c.outcome, c.limits);
        // Anchoring the text between the port and the performance data makes this match the
        // complete message, so extra words on either side would fail.
        EXPECT_NE(line.find(" port 7150: " + c.text + " | time="), std::string::npos) << line;
        std::string message(format_verbose_line(&c.outcome, &c.limits, "h", "1", nullptr, 0) + 1,
                            '\0');
        message.resize(
            format_verbose_line(&c.outcome, &c.limits, "h", "1", message.data(), message.size()));
        EXPECT_EQ(message, "statprobe: h port 1: " + c.text);
    }
}

// A lookup that gave no address for another reason than the name's own
// absence says so, the name written as each output writes words; it has
// no performance data, as no connection was attempted.
TEST(PluginLine, LookupWithoutAnAddressSaysWhy)
{
    const plugin_limits two = {-1, -1, 2, 2};
    // The tab and the bar tell the two notations apart: the plugin line substitutes both, while
    // the verbose line writes \t and leaves the bar. The host occurs twice in each output, as
    // operand and inside the message, and both must be treated.
    const std::string host = "n\tx|y";
    // For a failed name service the error number picks the wording: EAGAIN means a temporary
    // failure, and 0 a non-recoverable one.
    const struct {
        status_report outcome;
        std::string why;
    } cases[] = {
        {failed_report(STATUS_STAGE_LOOKUP, STATUS_CAUSE_TIMED_OUT, {}, 0, 0),
         " within 2 s: the name service did not answer"},
        {failed_report(STATUS_STAGE_LOOKUP, STATUS_CAUSE_NAME_SERVICE_FAILED, {}, EAGAIN, 0),
         ": the name service failed for now (temporary failure)"},
        {failed_report(STATUS_STAGE_LOOKUP, STATUS_CAUSE_NAME_SERVICE_FAILED, {}, 0, 0),
         ": the name service failed (non-recoverable failure)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The whole line is compared, so a trailing bar or a time would fail the test.
        EXPECT_EQ(plugin_line(c.outcome, two, host.c_str()),
                  "STATPROBE CRITICAL - n\xEF\xBF\xBDx\xC2\xA6y port 7150: no address for "
                  "n\xEF\xBF\xBDx\xC2\xA6y" +
                      c.why);
        // Filled in one call without measuring, since these short messages fit in 256 bytes.
        std::string message(256, '\0');
        message.resize(format_verbose_line(&c.outcome, &two, host.c_str(), "1", message.data(),
                                           message.size()));
        EXPECT_EQ(message, "statprobe: n\\tx|y port 1: no address for n\\tx|y" + c.why);
    }
}

// probe_duration_seconds is the whole probe where the context has it.
TEST(PrometheusText, DurationIsTheWholeProbeWhereGiven)
{
    // Works on a copy because the shared context is constant. It leaves the duration unset, and
    // then the outcome's own time is printed.
    metrics_context whole = TARGET_ONLY;
    whole.duration_seconds = 1.25;
    std::string text(4096, '\0');
    status_report outcome = up_report("a", 1, 0.25);
    text.resize(format_prometheus_text(&outcome, &whole, text.data(), text.size()));
    // The outcome says 0.25 s, so 1.250000 can come from the context alone. The leading line feed
    // ties the match to the start of a sample line.
    EXPECT_NE(text.find("\nprobe_duration_seconds{target=\"127.0.0.1:7150\"} 1.250000\n"),
              std::string::npos)
        << text;
}

}  // namespace
