// The output formats as their consumers read them: a monitoring core runs
// checks that print plugin lines, promtool lints the metrics text of every
// outcome, and a node exporter serves it from its textfile collector.  Each
// test first shows its consumer at work on a fixed, hand-written input, so
// that a failure tells a broken consumer set-up from broken output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consumers.h"
#include "output_format.h"
#include "report_fixtures.h"
#include "temp_files.h"

namespace {

const std::string FFFD = "\xEF\xBF\xBD";
const std::string BAR = "\xC2\xA6";

const plugin_limits NO_THRESHOLDS = {-1, -1, 15, 15};

// Names and lines a server may send that mean harm to the formats.
const std::vector<std::string> HOSTILE_WORDS = {
    "main",
    "a|b",
    "quote\"} 1\nprobe_success{target=\"x\"} 1",
    "back\\slash\\",
    "\\n\\\"",
    "bad\xFF\xC0\xAF utf-8 \xED\xA0\x80",
    "ctl\r\t\x1b[2J\x7f",
    "",
};

// The outcome of every cause, with word as the name and the server's line;
// the outcomes borrow word.
std::vector<status_report> every_outcome(const std::string &word)
{
    return {
        up_report(word, 42, 0.0123),
        failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_DOWN),
        failed_report(STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED, {}, 0, 0.001),
        failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_REFUSED, {}, 111, 0.001),
        failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT, {}, 0, 15),
        failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_CLOSED, {}, 0, 0.2),
        failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_NOT_READY, word, 0, 0.2),
        failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_TOO_LONG, {}, 0, 0.3),
        failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_REJECTED, word, 0, 0.3),
        failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_UNEXPECTED, word, 0, 0.3),
    };
}

std::string prometheus_text(const status_report &outcome, const std::string &host,
                            const std::string &port)
{
    const std::string target = host + ":" + port;
    const char *labels[] = {"site=ams\\\"\n"};
    const metrics_context context = {target.c_str(), labels, 1, 0.001, 4};
    std::string text(format_prometheus_text(&outcome, &context, nullptr, 0) + 1, '\0');
    text.resize(format_prometheus_text(&outcome, &context, text.data(), text.size()));
    return text;
}

// A check that prints line and exits with status.
std::vector<std::string> printing_check(const std::string &line, int status)
{
    return {"/bin/sh", "-c", "printf '%s\\n' \"$1\"; exit \"$2\"",
            "sh",      line, std::to_string(status)};
}

TEST(NagiosCore, RecordsStateOutputAndPerfdataOfAFixedResult)
{
    if (std::string why = nagios_missing(); !why.empty())
        GTEST_SKIP() << why;
    NagiosCore core;
    // A program where the core's user cannot reach it, as in a checkout in
    // root's home, runs from the copy installed in the core's directory.
    TempDir closed(0700);
    TempFile script("#!/bin/sh\necho 'STATPROBE WARNING - slow'; exit 1\n");
    std::string installed = core.install_program(closed.copy_in(script.path(), "slow", 0755));
    auto records = core.run_checks({
        {"/bin/sh", "-c", "echo \"STATPROBE OK - x | time=0.1s;;;0;15\"; exit 0"},
        {installed},
        printing_check("STATPROBE CRITICAL - the line is down", 2),
        // An unsanitised bar in the text: the core takes what follows it
        // as performance data.  This is the forgery the plugin line guards.
        printing_check("STATPROBE OK - line a|b=1 is up | time=0.1s;;;0;15", 0),
    });
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].state, 0);
    // The core drops the white space before the bar.
    EXPECT_EQ(records[0].output, "STATPROBE OK - x");
    EXPECT_EQ(records[0].perfdata, "time=0.1s;;;0;15");
    EXPECT_EQ(records[1].state, 1);
    EXPECT_EQ(records[1].output, "STATPROBE WARNING - slow");
    EXPECT_EQ(records[2].state, 2);
    EXPECT_EQ(records[2].output, "STATPROBE CRITICAL - the line is down");
    EXPECT_EQ(records[2].perfdata, "");
    EXPECT_EQ(records[3].output, "STATPROBE OK - line a");
    EXPECT_EQ(records[3].perfdata, "b=1 is up | time=0.1s;;;0;15");
}

// The plugin line of a name with a bar and control characters: the core
// records the whole text as output, the performance data as written, and
// the state from the exit status.
TEST(NagiosCore, ReadsThePluginLineOfAHostileName)
{
    if (std::string why = nagios_missing(); !why.empty())
        GTEST_SKIP() << why;
    const std::string name = "a|b=1\nSTATPROBE CRITICAL\r\x1b[2J|";
    status_report up = up_report(name);
    status_report down = failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_DOWN);
    char up_line[PLUGIN_LINE_MAX];
    char down_line[PLUGIN_LINE_MAX];
    format_plugin_line(&up, &NO_THRESHOLDS, "127.0.0.1", "7150", up_line);
    format_plugin_line(&down, &NO_THRESHOLDS, "127.0.0.1", "7150", down_line);

    NagiosCore core;
    auto records = core.run_checks({
        printing_check(up_line, plugin_state(&up, &NO_THRESHOLDS)),
        printing_check(down_line, plugin_state(&down, &NO_THRESHOLDS)),
    });
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].state, 0);
    EXPECT_EQ(records[0].output, "STATPROBE OK - 127.0.0.1 port 7150: line a" + BAR + "b=1" + FFFD +
                                     "STATPROBE CRITICAL" + FFFD + FFFD + "[2J" + BAR +
                                     " is up, number 42");
    EXPECT_EQ(records[0].perfdata, "time=0.012300s;;;0;15 number=42");
    EXPECT_EQ(records[0].long_output, "");
    EXPECT_EQ(records[1].state, 2);
    EXPECT_EQ(records[1].output, "STATPROBE CRITICAL - 127.0.0.1 port 7150: the line is down");
    EXPECT_EQ(records[1].perfdata, "time=0.500000s;;;0;15");
}

TEST(Promtool, JudgesFixedTexts)
{
    if (std::string why = promtool_missing(); !why.empty())
        GTEST_SKIP() << why;
    ProcessResult good = check_metrics("# HELP probe_success Whether.\n"
                                       "# TYPE probe_success gauge\n"
                                       "probe_success{target=\"h:1\"} 1\n");
    EXPECT_EQ(good.exit_status, 0) << good.out << good.err;
    EXPECT_EQ(good.out + good.err, "");
    // A quote left unescaped ends the value early.
    ProcessResult broken = check_metrics("# HELP x Whether.\n# TYPE x gauge\nx{a=\"\"\"} 1\n");
    EXPECT_EQ(broken.exit_status, 1) << broken.out << broken.err;
    // A raw line feed in a value.
    broken = check_metrics("# HELP x Whether.\n# TYPE x gauge\nx{a=\"a\nb\"} 1\n");
    EXPECT_EQ(broken.exit_status, 1) << broken.out << broken.err;
}

// Every outcome once with a hostile target, and the hostile words as the
// name of an "UP", the one outcome whose text holds the server's words.
TEST(Promtool, AcceptsTheTextOfEveryOutcome)
{
    if (std::string why = promtool_missing(); !why.empty())
        GTEST_SKIP() << why;
    std::vector<std::string> texts;
    for (const auto &outcome : every_outcome(HOSTILE_WORDS[0]))
        texts.push_back(prometheus_text(outcome, HOSTILE_WORDS[2], "71\"50"));
    for (const auto &word : HOSTILE_WORDS)
        texts.push_back(prometheus_text(every_outcome(word)[0], word, "7150"));
    for (const auto &text : texts) {
        ProcessResult result = check_metrics(text);
        EXPECT_EQ(result.exit_status, 0) << text << result.out << result.err;
        EXPECT_EQ(result.out + result.err, "") << text;
    }
}

TEST(NodeExporter, ServesAFixedTextfileAndFlagsABrokenOne)
{
    if (std::string why = node_exporter_missing(); !why.empty())
        GTEST_SKIP() << why;
    NodeExporter exporter;
    exporter.write_textfile("probe.prom", "# HELP probe_success Whether.\n"
                                          "# TYPE probe_success gauge\n"
                                          "probe_success{target=\"h:1\"} 1\n");
    HttpAnswer reply = exporter.fetch_metrics();
    ASSERT_EQ(reply.status, 200) << exporter.log();
    EXPECT_EQ(metric_samples(reply.body, "probe_success"),
              std::vector<std::string>{"probe_success{target=\"h:1\"} 1"});
    EXPECT_EQ(metric_samples(reply.body, "node_textfile_scrape_error"),
              std::vector<std::string>{"node_textfile_scrape_error 0"});

    // A file the collector cannot parse: none of its series, and the error
    // flag up; the scrape itself still succeeds.
    exporter.write_textfile("probe.prom", "probe_success{target=\"h:1\"\"} 1\n");
    reply = exporter.fetch_metrics();
    ASSERT_EQ(reply.status, 200) << exporter.log();
    EXPECT_EQ(metric_samples(reply.body, "probe_success"), std::vector<std::string>{});
    EXPECT_EQ(metric_samples(reply.body, "node_textfile_scrape_error"),
              std::vector<std::string>{"node_textfile_scrape_error 1"});
}

// Every outcome of the hostile words, one file each, read back through one
// scrape: each file's series served, with the name and target as escaped.
TEST(NodeExporter, ServesTheTextOfEveryOutcome)
{
    if (std::string why = node_exporter_missing(); !why.empty())
        GTEST_SKIP() << why;
    NodeExporter exporter;
    int files = 0;
    for (const auto &word : HOSTILE_WORDS)
        for (const auto &outcome : every_outcome(word)) {
            std::string n = std::to_string(++files);
            exporter.write_textfile("probe" + n + ".prom",
                                    prometheus_text(outcome, "h" + n, "7150"));
        }
    HttpAnswer reply = exporter.fetch_metrics();
    ASSERT_EQ(reply.status, 200) << exporter.log();
    EXPECT_EQ(metric_samples(reply.body, "node_textfile_scrape_error"),
              std::vector<std::string>{"node_textfile_scrape_error 0"})
        << exporter.log();
    EXPECT_EQ(metric_samples(reply.body, "probe_success").size(), static_cast<size_t>(files));
    EXPECT_EQ(metric_samples(reply.body, "statprobe_line_up").size(), static_cast<size_t>(files));
    auto info = metric_samples(reply.body, "statprobe_line_info");
    ASSERT_EQ(info.size(), HOSTILE_WORDS.size()) << reply.body;
    // The exporter orders labels by name and writes the escapes it read.
    const std::string expected[] = {
        "statprobe_line_info{name=\"main\",site=\"ams\\\\\\\"\\n\",target=\"h1:7150\"} 1",
        "name=\"a|b\"",
        "name=\"quote\\\"} 1\\nprobe_success{target=\\\"x\\\"} 1\"",
        "name=\"back\\\\slash\\\\\"",
        "name=\"\\\\n\\\\\\\"\"",
        "name=\"bad" + FFFD + FFFD + FFFD + " utf-8 " + FFFD + FFFD + FFFD + "\"",
        "name=\"ctl\r\t\x1b[2J\x7f\"",
        "name=\"\"",
    };
    for (const auto &name : expected) {
        bool served = false;
        for (const auto &sample : info)
            served = served || sample.find(name) != std::string::npos;
        EXPECT_TRUE(served) << name << " not in:\n" << reply.body;
    }
}

}  // namespace
