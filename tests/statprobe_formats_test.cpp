// The real statprobe binary saying what happened: -v's message for each
// stage, the plugin line as a monitoring core records it (thresholds
// included), the metrics text as promtool and a node exporter read it, the
// option rules of the formats, and a result that cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "black_hole.h"
#include "child_process.h"
#include "consumers.h"
#include "status_server.h"

namespace {

const std::string USAGE = std::string("usage: ") + STATPROBE_BIN + " HOST PORT\n";
const std::string FFFD = "\xEF\xBF\xBD";
const std::string BAR = "\xC2\xA6";

ProcessResult statprobe(const std::vector<std::string> &args, int timeout_ms = CHILD_DEADLINE_MS)
{
    std::vector<std::string> argv = {STATPROBE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, timeout_ms);
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A server (or none) that makes a probe end one way.
struct Scenario {
    const char *what;
    std::vector<std::string> server;  // options; empty: a refusing port
    std::string host = "127.0.0.1";
    std::vector<std::string> options = {};  // before HOST PORT
};

// What a scenario's probe is run against, for as long as the object lives.
class Target {
public:
    explicit Target(const Scenario &s)
    {
        if (!s.server.empty()) {
            std::vector<std::string> options = s.server;
            options.insert(options.end(), {"--lifetime", "10"});
            server_ = std::make_unique<StatusServer>(options);
            port_ = server_->port_text();
        } else {
            refusing_ = std::make_unique<RefusingPort>();
            port_ = refusing_->port_text();
        }
    }
    const std::string &port() const { return port_; }

private:
    std::unique_ptr<StatusServer> server_;
    std::unique_ptr<RefusingPort> refusing_;
    std::string port_;
};

const std::string LONG_LINE(300, 'x');

// Every way a probe ends, hostile words from the server included.
const std::vector<Scenario> SCENARIOS = {
    {"up", {"--answer", "UP main:42\\r\\n"}},
    {"up, a name with a bar", {"--answer", "UP a|b:1\\n"}},
    {"up, a name that means harm", {"--answer", "UP q\"} 1\\\\n\\x1b[2J\\xff\\xc0|:3\\n"}},
    {"down", {"--answer", "DOWN\\r\\n"}},
    {"unresolved", {}, "no-such-host.invalid"},
    {"refused", {}},
    {"closed before the greeting", {"--close", "connect"}},
    {"closed before the answer", {"--close", "stat"}},
    {"greeting too long", {"--greeting", LONG_LINE + "\\n"}},
    {"answer too long", {"--answer", "UP " + LONG_LINE + ":1\\n"}},
    {"not ready", {"--greeting", "BUSY\\x1b[2J\\r\\n"}},
    {"rejected", {"--answer", "UP ab:-3\\r\\n"}},
    {"unexpected", {"--answer", "HELLO \\xff|x\\r\\n"}},
    {"no greeting in time", {"--greeting-delay", "3000"}, "127.0.0.1", {"-t", "1"}},
};

// --- -v ----------------------------------------------------------------------

// One line on standard error for every failure, naming its stage and cause,
// with the server's words escaped; none for an accepted UP.  The old
// messages give way to it.
TEST(StatprobeVerbose, OneLineForEachStageAndCause)
{
    const std::vector<std::string> messages = {
        "",
        "",
        "",
        "the line is down",
        "host not found",
        "connection refused",
        "the server closed the connection before the greeting",
        "the server closed the connection before the answer",
        "greeting line longer than 254 characters",
        "answer line longer than 254 characters",
        "greeting is not READY: BUSY\\x1b[2J",
        "answer not understood: UP ab:-3",
        "answer not understood: HELLO \\xff|x",
        "no greeting within 1 s",
    };
    ASSERT_EQ(messages.size(), SCENARIOS.size());
    for (size_t i = 0; i < SCENARIOS.size(); ++i) {
        const Scenario &s = SCENARIOS[i];
        SCOPED_TRACE(s.what);
        Target target(s);
        ProcessResult r = statprobe(with(with({"-v"}, s.options), {s.host, target.port()}));
        if (messages[i].empty()) {
            EXPECT_EQ(describe_end(r), "exit 0");
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(describe_end(r), "exit 1");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "statprobe: " + s.host + " port " + target.port() + ": " + messages[i] + "\n");
    }
}

// A connection that never completes, and the host and port as given,
// escaped like the server's words.
TEST(StatprobeVerbose, ConnectionTimeAndTheOperandsEscaped)
{
    BlackHole hole;
    ProcessResult r = statprobe({"-v", "-t", "1", "127.0.0.1", hole.port_text()});
    EXPECT_EQ(describe_end(r), "exit 1");
    EXPECT_EQ(r.err,
              "statprobe: 127.0.0.1 port " + hole.port_text() + ": no connection within 1 s\n");

    r = statprobe({"-v", "no-such\x1b[2J.invalid", "1\n2"});
    EXPECT_EQ(describe_end(r), "exit 1");
    EXPECT_EQ(r.err, "statprobe: no-such\\x1b[2J.invalid port 1\\n2: host not found\n");
}

// --- The plugin format -------------------------------------------------------

// The plugin line of every outcome: one line, its state and exit status,
// the server's words made harmless, time in the performance data wherever
// a connection was attempted.
TEST(StatprobePlugin, OneLineForEveryOutcome)
{
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "OK - {target}: line main is up, number 42 | time={t};;;0;45 number=42"},
        {0, "OK - {target}: line a" + BAR + "b is up, number 1 | time={t};;;0;45 number=1"},
        {0, "OK - {target}: line q\"} 1\\n" + FFFD + "[2J" + FFFD + FFFD + BAR +
                " is up, number 3 | time={t};;;0;45 number=3"},
        {2, "CRITICAL - {target}: the line is down | time={t};;;0;45"},
        {2, "CRITICAL - {target}: host not found"},
        {2, "CRITICAL - {target}: connection refused | time={t};;;0;45"},
        {2, "CRITICAL - {target}: the server closed the connection before the greeting | "
            "time={t};;;0;45"},
        {2, "CRITICAL - {target}: the server closed the connection before the answer | "
            "time={t};;;0;45"},
        {2, "CRITICAL - {target}: greeting line longer than 254 characters | time={t};;;0;45"},
        {2, "CRITICAL - {target}: answer line longer than 254 characters | time={t};;;0;45"},
        {2, "CRITICAL - {target}: greeting is not READY: BUSY" + FFFD + "[2J | time={t};;;0;45"},
        {2, "CRITICAL - {target}: answer not understood: UP ab:-3 | time={t};;;0;45"},
        {2,
         "CRITICAL - {target}: answer not understood: HELLO " + FFFD + BAR + "x | time={t};;;0;45"},
        {2, "CRITICAL - {target}: no greeting within 1 s | time={t};;;0;1"},
    };
    ASSERT_EQ(expected.size(), SCENARIOS.size());
    const std::regex seconds("time=[0-9]+\\.[0-9]{6}s;");
    for (size_t i = 0; i < SCENARIOS.size(); ++i) {
        const Scenario &s = SCENARIOS[i];
        SCOPED_TRACE(s.what);
        Target target(s);
        ProcessResult r =
            statprobe(with(with({"--format=plugin"}, s.options), {s.host, target.port()}));
        EXPECT_EQ(r.exit_status, expected[i].first);
        std::string line = std::regex_replace(r.out, seconds, "time={t};");
        std::string want = "STATPROBE " + expected[i].second + "\n";
        want.replace(want.find("{target}"), 8, s.host + " port " + target.port());
        EXPECT_EQ(line, want) << r.out;
        // The old messages on standard error, as without a format.
        EXPECT_EQ(r.err.find("statprobe: "), std::string::npos) << r.err;
    }
}

// -w and -c judge the time of an accepted UP: a server that answers after
// 1.5 s is OK within 5, WARNING beyond 1 and CRITICAL beyond 1.
TEST(StatprobePlugin, ThresholdsJudgeTheTimeOfAnUp)
{
    const struct {
        std::vector<std::string> options;
        int status;
        std::string state;
        std::string thresholds;
    } cases[] = {
        {{"-w", "5", "-c", "10"}, 0, "OK", ";5;10;0;45"},
        {{"-w", "1"}, 1, "WARNING", ";1;;0;45"},
        {{"-w", "0.5", "-c", "1.25"}, 2, "CRITICAL", ";0.5;1.25;0;45"},
        {{"--critical=.75", "-t", "5"}, 2, "CRITICAL", ";;0.75;0;5"},
    };
    StatusServer server({"--answer-delay", "1500", "--connections",
                         std::to_string(std::size(cases)), "--answer", "UP slow:9\\n"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state + " " + c.thresholds);
        ProcessResult r =
            statprobe(with(with({"-f", "plugin"}, c.options), {"127.0.0.1", server.port_text()}));
        EXPECT_EQ(r.exit_status, c.status);
        std::smatch m;
        ASSERT_TRUE(
            std::regex_match(r.out, m,
                             std::regex("STATPROBE ([A-Z]+) - 127\\.0\\.0\\.1 port [0-9]+: "
                                        "line slow is up, number 9 \\| time=([0-9.]+)s(" +
                                        std::regex_replace(c.thresholds, std::regex("\\."), "\\.") +
                                        ") number=9\n")))
            << r.out;
        EXPECT_EQ(m[1], c.state);
        EXPECT_GE(std::stod(m[2]), 1.5);
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    }
}

// A monitoring core runs statprobe as the check of five services and
// records what the plugin line says; the old message that an answer not
// understood still writes to standard error stays out of the record.
TEST(StatprobePlugin, NagiosRecordsStateOutputAndPerfdata)
{
    if (std::string why = nagios_missing(); !why.empty())
        GTEST_SKIP() << why;
    StatusServer up({"--answer", "UP main:42\\r\\n", "--lifetime", "40"});
    StatusServer down({"--answer", "DOWN\\r\\n", "--lifetime", "40"});
    StatusServer barred({"--answer", "UP a|b=1:7\\n", "--lifetime", "40"});
    StatusServer unexpected({"--answer", "HELLO\\n", "--lifetime", "40"});
    RefusingPort refusing;
    NagiosCore core;
    const std::string check = core.install_program(STATPROBE_BIN);
    auto records = core.run_checks({
        {check, "--format=plugin", "127.0.0.1", up.port_text()},
        {check, "--format=plugin", "127.0.0.1", down.port_text()},
        {check, "--format=plugin", "127.0.0.1", refusing.port_text()},
        {check, "--format=plugin", "127.0.0.1", barred.port_text()},
        {check, "--format=plugin", "127.0.0.1", unexpected.port_text()},
    });
    ASSERT_EQ(records.size(), 5u);
    const std::regex time("time=[0-9]+\\.[0-9]{6}s;;;0;45");
    const std::string at = "127.0.0.1 port ";
    EXPECT_EQ(records[0].state, 0);
    EXPECT_EQ(records[0].output,
              "STATPROBE OK - " + at + up.port_text() + ": line main is up, number 42");
    EXPECT_EQ(std::regex_replace(records[0].perfdata, time, "T"), "T number=42");
    EXPECT_EQ(records[1].state, 2);
    EXPECT_EQ(records[1].output,
              "STATPROBE CRITICAL - " + at + down.port_text() + ": the line is down");
    EXPECT_EQ(std::regex_replace(records[1].perfdata, time, "T"), "T");
    EXPECT_EQ(records[2].state, 2);
    EXPECT_EQ(records[2].output,
              "STATPROBE CRITICAL - " + at + refusing.port_text() + ": connection refused");
    EXPECT_EQ(std::regex_replace(records[2].perfdata, time, "T"), "T");
    // The bar in the name forges no performance data.
    EXPECT_EQ(records[3].state, 0);
    EXPECT_EQ(records[3].output, "STATPROBE OK - " + at + barred.port_text() + ": line a" + BAR +
                                     "b=1 is up, number 7");
    EXPECT_EQ(std::regex_replace(records[3].perfdata, time, "T"), "T number=7");
    EXPECT_EQ(records[4].state, 2);
    EXPECT_EQ(records[4].output, "STATPROBE CRITICAL - " + at + unexpected.port_text() +
                                     ": answer not understood: HELLO");
    EXPECT_EQ(std::regex_replace(records[4].perfdata, time, "T"), "T");
    for (const CheckRecord &r : records)
        EXPECT_EQ(r.long_output, "");
}

// --- The prometheus format ---------------------------------------------------

// The metrics of every outcome pass promtool, with probe_success telling a
// line that is down from a probe that could not ask; the exit status is the
// name format's.
TEST(StatprobePrometheus, PromtoolAcceptsEveryOutcome)
{
    if (std::string why = promtool_missing(); !why.empty())
        GTEST_SKIP() << why;
    for (const Scenario &s : SCENARIOS) {
        SCOPED_TRACE(s.what);
        Target target(s);
        ProcessResult r =
            statprobe(with(with({"-f", "prometheus"}, s.options), {s.host, target.port()}));
        const std::string label = "{target=\"" + s.host + ":" + target.port() + "\"}";
        bool up = std::string(s.what).rfind("up", 0) == 0;
        bool understood = up || std::string(s.what) == "down";
        EXPECT_EQ(r.exit_status, up ? 0 : 1);
        EXPECT_EQ(metric_samples(r.out, "probe_success"),
                  std::vector<std::string>{"probe_success" + label + (understood ? " 1" : " 0")});
        EXPECT_EQ(metric_samples(r.out, "statprobe_line_up"),
                  std::vector<std::string>{"statprobe_line_up" + label + (up ? " 1" : " 0")});
        EXPECT_EQ(metric_samples(r.out, "probe_duration_seconds").size(), 1u);
        EXPECT_EQ(metric_samples(r.out, "statprobe_line_info").size(), up ? 1u : 0u);
        ProcessResult lint = check_metrics(r.out);
        EXPECT_EQ(lint.exit_status, 0) << r.out << lint.out << lint.err;
        EXPECT_EQ(lint.out + lint.err, "") << r.out;
    }
}

// A probe's metrics written as NAME.prom (write, then rename) are served by
// a node exporter's textfile collector, the hostile name as escaped.
TEST(StatprobePrometheus, NodeExporterServesAProbesSeries)
{
    if (std::string why = node_exporter_missing(); !why.empty())
        GTEST_SKIP() << why;
    StatusServer server({"--answer", "UP q\"\\\\n:12\\n"});
    RefusingPort refusing;
    NodeExporter exporter;
    ProcessResult up = statprobe({"-f", "prometheus", "127.0.0.1", server.port_text()});
    ASSERT_EQ(up.exit_status, 0);
    exporter.write_textfile("line-a.prom", up.out);
    ProcessResult down = statprobe({"-f", "prometheus", "127.0.0.1", refusing.port_text()});
    exporter.write_textfile("line-b.prom", down.out);

    HttpReply reply = exporter.fetch_metrics();
    ASSERT_EQ(reply.status, 200) << exporter.log();
    EXPECT_EQ(metric_samples(reply.body, "node_textfile_scrape_error"),
              std::vector<std::string>{"node_textfile_scrape_error 0"});
    const std::string target = "target=\"127.0.0.1:" + server.port_text() + "\"";
    EXPECT_EQ(
        metric_samples(reply.body, "statprobe_line_info"),
        std::vector<std::string>{"statprobe_line_info{name=\"q\\\"\\\\n\"," + target + "} 1"});
    EXPECT_EQ(metric_samples(reply.body, "statprobe_line_number"),
              std::vector<std::string>{"statprobe_line_number{" + target + "} 12"});
    std::vector<std::string> success = metric_samples(reply.body, "probe_success");
    std::sort(success.begin(), success.end());
    std::vector<std::string> expected = {
        "probe_success{" + target + "} 1",
        "probe_success{target=\"127.0.0.1:" + refusing.port_text() + "\"} 0"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(success, expected);
}

// --- The command line of the formats ------------------------------------------

// A bad format or option: the usage message, exit 1, or 3 once the plugin
// format is chosen (with its UNKNOWN line); never a connection.
TEST(StatprobeFormats, BadOptionsMakeNoConnection)
{
    StatusServer server({"--lifetime", "3"});
    const std::string port = server.port_text();
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"-f", "bogus", "127.0.0.1", port}, 1},
        {{"--format=Plugin", "127.0.0.1", port}, 1},     // names are exact
        {{"-f"}, 1},                                     // no value
        {{"-x", "-f", "plugin", "127.0.0.1", port}, 1},  // wrong before plugin is chosen
        {{"-w", "1", "127.0.0.1", port}, 1},             // thresholds need plugin
        {{"-f", "prometheus", "-c", "1", "127.0.0.1", port}, 1},
        {{"-f", "plugin", "-f", "bogus", "127.0.0.1", port}, 3},
        {{"-f", "plugin", "-x", "127.0.0.1", port}, 3},
        {{"--format=plugin", "-t", "0", "127.0.0.1", port}, 3},
        {{"-f", "plugin", "-w", "1s", "127.0.0.1", port}, 3},
        {{"-f", "plugin", "-w", "-1", "127.0.0.1", port}, 3},
        {{"-f", "plugin", "-c", "1.2.3", "127.0.0.1", port}, 3},
        {{"-f", "plugin", "-c", ".", "127.0.0.1", port}, 3},
        {{"-f", "plugin", "-c", "86401", "127.0.0.1", port}, 3},
        {{"-f", "plugin", "127.0.0.1"}, 3},                // one operand
        {{"-f", "plugin", "-f", "name", "127.0.0.1"}, 1},  // the later format counts
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += " '" + a + "'";
        SCOPED_TRACE("statprobe" + shown);
        ProcessResult r = statprobe(c.args);
        EXPECT_EQ(describe_end(r), "exit " + std::to_string(c.status));
        if (c.status == 3)
            EXPECT_EQ(r.out.rfind("STATPROBE UNKNOWN - bad command line: ", 0), 0u) << r.out;
        else
            EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.status == 3 ? 1 : 0);
        ASSERT_GE(r.err.size(), USAGE.size());
        EXPECT_EQ(r.err.substr(r.err.size() - USAGE.size()), USAGE);
    }
    EXPECT_EQ(server.finish().out, "");
}

// --- A result that cannot be written -----------------------------------------

// Standard output full: no format reports success, -v names the output
// stage, and the plugin format says UNKNOWN, since the core got no line.
TEST(StatprobeFormats, UnwritableOutputIsAFailureOfTheOutputStage)
{
    const struct {
        const char *format;
        int status;
    } cases[] = {{"name", 1}, {"plugin", 3}, {"prometheus", 1}};
    StatusServer server({"--connections", std::to_string(std::size(cases))});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        ProcessBoundary boundary;
        boundary.out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(boundary.out_fd, 0);
        RunningProcess running = start_process(
            {STATPROBE_BIN, "-v", "-f", c.format, "127.0.0.1", server.port_text()}, boundary);
        close(boundary.out_fd);
        ProcessResult r = finish_processes({running}).front();
        EXPECT_EQ(describe_end(r), "exit " + std::to_string(c.status));
        EXPECT_EQ(r.err, "statprobe: 127.0.0.1 port " + server.port_text() +
                             ": system error 28 in the output\n");
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    }
}

}  // namespace
