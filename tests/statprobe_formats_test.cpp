// The real statprobe binary saying what happened: -v's message for each
// stage, the plugin line as a monitoring core records it (thresholds
// included), the metrics text as promtool and a node exporter read it, the
// option rules of the formats, and a result that cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "black_hole.h"
#include "child_process.h"
#include "consumers.h"
#include "status_server.h"
#include "temp_files.h"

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
                                        "line slow is up, number 9(, in [0-9.]+ s: over the "
                                        "[a-z]+ threshold of [0-9.]+ s)? \\| time=([0-9.]+)s(" +
                                        std::regex_replace(c.thresholds, std::regex("\\."), "\\.") +
                                        ") number=9\n")))
            << r.out;
        EXPECT_EQ(m[1], c.state);
        EXPECT_GE(std::stod(m[3]), 1.5);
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
// line that is down from a probe that could not ask; the exit status says
// that the text was written.
TEST(StatprobePrometheus, PromtoolAcceptsEveryOutcome)
{
    if (std::string why = promtool_missing(); !why.empty())
        GTEST_SKIP() << why;
    for (const Scenario &s : SCENARIOS) {
        SCOPED_TRACE(s.what);
        Target target(s);
        ProcessResult r =
            statprobe(with(with({"-f", "prometheus"}, s.options), {s.host, target.port()}));
        const std::string host =
            s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
        const std::string label = "{target=\"" + host + ":" + target.port() + "\"}";
        bool up = std::string(s.what).rfind("up", 0) == 0;
        bool understood = up || std::string(s.what) == "down";
        EXPECT_EQ(r.exit_status, 0) << "the whole text was written";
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
        {{"-x", "-f", "plugin", "127.0.0.1", port}, 3},  // wrong before plugin is chosen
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
        {{"-f", "plugin", "127.0.0.1"}, 3},                   // one operand
        {{"-f", "plugin", "-f", "name", "127.0.0.1"}, 3},     // plugin asked for at all
        {{"-f", "name", "-l", "a=1", "127.0.0.1", port}, 1},  // labels need prometheus
        {{"-f", "prometheus", "-l", "target=x", "127.0.0.1", port}, 1},
        {{"-f", "prometheus", "-l", "__x=1", "127.0.0.1", port}, 1},
        {{"-f", "prometheus", "-l", "1a=1", "127.0.0.1", port}, 1},
        {{"-f", "prometheus", "-l", "a", "127.0.0.1", port}, 1},  // no value
        {{"-f", "prometheus", "-l", "a=1", "-l", "a=2", "127.0.0.1", port}, 1},
        {{"-f", "plugin", "-w", "0.5", "-o"}, 3},  // -o without FILE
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
                             ": system error 28 in the output: No space left on device\n");
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    }
}

std::string file_contents(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return "(none)";
    char chunk[4096];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, count);
    fclose(file);
    return text;
}

// The names in a directory, sorted.
std::vector<std::string> directory_names(const std::string &path)
{
    std::vector<std::string> names;
    ProcessResult ls = run_process({"/bin/ls", "-A", path});
    for (size_t start = 0, end; (end = ls.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        names.push_back(ls.out.substr(start, end - start));
    return names;
}

// Each format, as its options ask for it, and the exit status of a result
// that could not be written.
struct WriteFailure {
    std::vector<std::string> options;
    int status;
};
const WriteFailure WRITE_FAILURES[] = {{{"-f", "prometheus"}, 1}, {{"-f", "plugin"}, 3}, {{}, 1}};

// -o FILE: the result replaces FILE whole, readable by all (a textfile
// collector runs as another user), with no temporary file left beside it;
// the metrics text exits 0 for a line that is down too, since it was
// written.  What cannot be written leaves the old FILE as it was and says
// why.
TEST(StatprobeOutput, FileReplacedWholeOrNotAtAll)
{
    TempDir dir;
    const std::string file = dir.path() + "/line.prom";
    {
        FILE *old = fopen(file.c_str(), "w");
        ASSERT_NE(old, nullptr);
        fputs("old\n", old);
        fclose(old);
    }
    StatusServer up({"--answer", "UP main:7\\n"});
    ProcessResult r = statprobe({"-f", "prometheus", "-o", file, "127.0.0.1", up.port_text()});
    EXPECT_EQ(describe_end(r), "exit 0");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(file_contents(file).find("statprobe_line_up{target=\"127.0.0.1:" + up.port_text() +
                                       "\"} 1\n"),
              std::string::npos)
        << file_contents(file);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"line.prom"});

    StatusServer down({"--answer", "DOWN\\n"});
    r = statprobe({"--format=prometheus", "--output=" + file, "127.0.0.1", down.port_text()});
    EXPECT_EQ(describe_end(r), "exit 0") << "a line that is down, written whole";
    EXPECT_NE(file_contents(file).find("statprobe_line_up{target=\"127.0.0.1:" + down.port_text() +
                                       "\"} 0\n"),
              std::string::npos);

    // The name format too: the name and its newline, exit 0.
    StatusServer named({"--answer", "UP main:7\\n"});
    r = statprobe({"-o", file, "127.0.0.1", named.port_text()});
    EXPECT_EQ(describe_end(r), "exit 0");
    EXPECT_EQ(file_contents(file), "main\n");

    // A directory stands where the file would go: the rename fails, it
    // stays as it was, and no temporary file is left.
    const std::string blocked = dir.path() + "/blocked.prom";
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    StatusServer again({"--answer", "UP main:7\\n", "--connections", "3"});
    for (const WriteFailure &c : WRITE_FAILURES) {
        SCOPED_TRACE(c.options.empty() ? "name" : c.options[1]);
        r = statprobe(with(with(c.options, {"-o", blocked}), {"127.0.0.1", again.port_text()}));
        EXPECT_EQ(describe_end(r), "exit " + std::to_string(c.status));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "statprobe: cannot write " + blocked + ": Is a directory\n");
    }
    EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{"blocked.prom", "line.prom"}));
    rmdir(blocked.c_str());

    // No such directory: nothing made anywhere.
    r = statprobe(
        {"-f", "prometheus", "-o", dir.path() + "/none/x.prom", "127.0.0.1", again.port_text()});
    EXPECT_EQ(describe_end(r), "exit 1");
    EXPECT_EQ(r.err, "statprobe: cannot write " + dir.path() +
                         "/none/x.prom: No such file or directory\n");
}

// A file system with no room left: the temporary file cannot be written,
// so FILE keeps its old contents whole, nothing is left beside it, and the
// probe says why, in every format's failure status.  The file system is a
// small tmpfs in a mount namespace of the test's own.
TEST(StatprobeOutput, NoRoomLeavesTheOldFileWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a mount namespace of the test's own needs root";
    constexpr int NO_NAMESPACE = 77;
    TempDir dir;
    StatusServer server({"--answer", "UP main:7\\n", "--connections", "3"});
    const std::string port = server.port_text();
    const std::string &path = dir.path();
    ProcessResult child = run_in_child([&path, &port] {
        // One page, which the old file fills.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4k,mode=0755") != 0) {
            printf("no mount namespace and tmpfs here: %s", strerror(errno));
            return NO_NAMESPACE;
        }
        const std::string file = path + "/line.prom";
        const std::string old_text(4096, 'o');
        FILE *old = fopen(file.c_str(), "w");
        EXPECT_NE(old, nullptr);
        if (old == nullptr)
            return 1;
        fputs(old_text.c_str(), old);
        EXPECT_EQ(fclose(old), 0);
        for (const WriteFailure &c : WRITE_FAILURES) {
            SCOPED_TRACE(c.options.empty() ? "name" : c.options[1]);
            ProcessResult r = statprobe(with(with(c.options, {"-o", file}), {"127.0.0.1", port}));
            EXPECT_EQ(describe_end(r), "exit " + std::to_string(c.status));
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "statprobe: cannot write " + file + ": No space left on device\n");
            EXPECT_TRUE(file_contents(file) == old_text) << "the old file changed";
            EXPECT_EQ(directory_names(path), std::vector<std::string>{"line.prom"});
        }
        return 0;
    });
    if (child.exit_status == NO_NAMESPACE)
        GTEST_SKIP() << child.out;
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

// --- Thresholds to the microsecond ---------------------------------------------

// -w and -c are kept to the microsecond: digits past it round the last one
// and are never read as anything else, however many zeros come first.  -v
// says which threshold an UP passed, and nothing for one within them.  The
// server answers at once, so that only a threshold of 0 or 1 us is passed.
TEST(StatprobePlugin, ThresholdsToTheMicrosecondNamedByVerbose)
{
    const std::string zeros(330, '0');
    const struct {
        std::vector<std::string> thresholds;
        int status;
        std::string state;
        std::string passed;  // "warning 0": that threshold, of that many seconds
        std::string perfdata;
    } cases[] = {
        {{"-w", "0." + zeros + "5"}, 1, "WARNING", "warning 0", ";0;"},
        {{"-w", "0.0000004"}, 1, "WARNING", "warning 0", ";0;"},
        {{"-w", "5", "-c", "0.0000005"}, 2, "CRITICAL", "critical 0.000001", ";5;0.000001"},
        {{"-w", "5", "-c", "86400." + zeros + "9"}, 0, "OK", "", ";5;86400"},
    };
    StatusServer server(
        {"--answer", "UP main:42\\n", "--connections", std::to_string(std::size(cases))});
    const std::string at = "127.0.0.1 port " + server.port_text() + ": ";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state + " " + c.passed);
        ProcessResult r = statprobe(
            with(with({"-v", "-f", "plugin"}, c.thresholds), {"127.0.0.1", server.port_text()}));
        EXPECT_EQ(describe_end(r), "exit " + std::to_string(c.status));
        std::string text = "line main is up, number 42";
        if (!c.passed.empty()) {
            size_t space = c.passed.find(' ');
            text += ", in {t} s: over the " + c.passed.substr(0, space) + " threshold of " +
                    c.passed.substr(space + 1) + " s";
        }
        std::string line = "STATPROBE " + c.state + " - ";
        line.append(at).append(text).append(" | time={t}s").append(c.perfdata);
        line.append(";0;45 number=42\n");
        std::string message;
        if (!c.passed.empty())
            message.append("statprobe: ").append(at).append(text).append("\n");
        // The times the probe took, wherever they stand.
        const std::regex took("(in |time=)[0-9]+\\.[0-9]+");
        EXPECT_EQ(std::regex_replace(r.out, took, "$1{t}"), line);
        EXPECT_EQ(std::regex_replace(r.err, took, "$1{t}"), message);
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    }
}

// --- The target and the operator's labels ---------------------------------------

// The target label as dialled, an IPv6 literal in brackets and the port
// after its low 16 bits, and probe_ip_protocol naming the family of the
// address that answered (0 where none did); promtool reads each text.
TEST(StatprobePrometheus, TargetAsDialledAndTheFamilyThatAnswered)
{
    if (std::string why = promtool_missing(); !why.empty())
        GTEST_SKIP() << why;
    StatusServer four({});
    RefusingPort refusing;
    struct Case {
        std::string host;
        std::string port;  // as typed
        std::string target;
        const char *protocol;
    };
    std::vector<Case> cases = {
        {"127.0.0.1", std::to_string(four.port() + 65536), "127.0.0.1:" + four.port_text(), "4"},
        {"127.0.0.1", std::to_string(refusing.port() - 65536), "127.0.0.1:" + refusing.port_text(),
         "0"},
    };
    std::unique_ptr<StatusServer> six;
    if (ipv6_loopback_unavailable().empty()) {
        six = std::make_unique<StatusServer>(std::vector<std::string>{"--address", "::1"});
        cases.push_back({"::1", std::to_string(six->port() + 3 * 65536) + "x",
                         "[::1]:" + six->port_text(), "6"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host + " " + c.port);
        ProcessResult r = statprobe({"-f", "prometheus", c.host, c.port});
        EXPECT_EQ(describe_end(r), "exit 0");
        EXPECT_EQ(metric_samples(r.out, "probe_ip_protocol"),
                  std::vector<std::string>{"probe_ip_protocol{target=\"" + c.target + "\"} " +
                                           c.protocol});
        EXPECT_EQ(metric_samples(r.out, "probe_success"),
                  std::vector<std::string>{"probe_success{target=\"" + c.target + "\"} " +
                                           (*c.protocol == '0' ? "0" : "1")});
        ProcessResult lint = check_metrics(r.out);
        EXPECT_EQ(lint.exit_status, 0) << r.out << lint.out << lint.err;
    }
}

// Two probes of one target, each written by -o into a node exporter's
// textfile directory, told apart by a label of the operator's own on
// every series; without it the exporter would take the second for a
// duplicate of the first.
TEST(StatprobePrometheus, LabelsTellTwoProbesOfOneTargetApart)
{
    if (std::string why = node_exporter_missing(); !why.empty())
        GTEST_SKIP() << why;
    StatusServer server({"--answer", "UP main:7\\n", "--connections", "2"});
    NodeExporter exporter;
    const std::vector<std::string> sites = {"ams", "fra"};
    for (const std::string &site : sites) {
        ProcessResult r = statprobe({"-f", "prometheus", "-l", "site=" + site, "-l", "tier=1", "-o",
                                     exporter.textfile_dir() + "/line-" + site + ".prom",
                                     "127.0.0.1", server.port_text()});
        EXPECT_EQ(describe_end(r), "exit 0") << r.err;
        EXPECT_EQ(r.out + r.err, "");
    }
    HttpReply reply = exporter.fetch_metrics();
    ASSERT_EQ(reply.status, 200) << exporter.log();
    EXPECT_EQ(metric_samples(reply.body, "node_textfile_scrape_error"),
              std::vector<std::string>{"node_textfile_scrape_error 0"})
        << exporter.log();
    const std::string target = "target=\"127.0.0.1:" + server.port_text() + "\"";
    const struct {
        const char *metric;
        std::string labels_before;  // the exporter orders labels by name
        const char *value;
    } series[] = {
        {"probe_success", "", "1"},         {"probe_ip_protocol", "", "4"},
        {"statprobe_line_up", "", "1"},     {"statprobe_line_info", "name=\"main\",", "1"},
        {"statprobe_line_number", "", "7"},
    };
    for (const auto &s : series) {
        std::vector<std::string> expected;
        expected.reserve(sites.size());
        for (const std::string &site : sites) {
            std::string sample = s.metric;
            sample.append("{").append(s.labels_before).append("site=\"").append(site);
            sample.append("\",").append(target).append(",tier=\"1\"} ").append(s.value);
            expected.push_back(sample);
        }
        EXPECT_EQ(metric_samples(reply.body, s.metric), expected);
    }
    EXPECT_EQ(metric_samples(reply.body, "probe_duration_seconds").size(), sites.size());
}

}  // namespace
