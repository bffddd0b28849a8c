// The real statprobe binary saying what happened: -v's message for each
// stage, the plugin line as a monitoring core records it (thresholds
// included), the metrics text as promtool and a node exporter read it, the
// option rules of the formats, a result that cannot be written, and texts
// around the size of the buffer they are written from.  The wording is the
// formats' own, pinned by their unit test: here each probe must end with
// the report its row expects, shown by the formats on the right stream
// with the right exit status.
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
#include "output_format.h"
#include "report_fixtures.h"
#include "status_server.h"
#include "temp_files.h"

namespace {

const std::string USAGE = std::string("usage: ") + STATPROBE_BIN + " HOST PORT\n";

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

// The limits statprobe gives a probe, as its help says: -t SECONDS for a
// stage and for the whole probe, else 15 s for a stage and 45 s for the
// three stages that wait; -w and -c as given (-1: not given).
plugin_limits probe_limits(int timeout = 0, double warning = -1, double critical = -1)
{
    if (timeout > 0)
        return {warning, critical, static_cast<double>(timeout), static_cast<double>(timeout)};
    return {warning, critical, 15, 45};
}

// The time a probe took, as its output gives it: the first number that
// pattern captures; 0 where there is none (no connection was attempted).
double reported_seconds(const std::string &out, const std::regex &pattern)
{
    std::smatch m;
    return std::regex_search(out, m, pattern) ? std::stod(m[1]) : 0;
}

const std::regex PERFDATA_TIME("time=([0-9]+\\.[0-9]{6})s;");
// The sample's value follows the last space of its line.
const std::regex DURATION_SAMPLE("\nprobe_duration_seconds.* ([0-9]+\\.[0-9]{6})\n");

// What the formats make of a report, as statprobe writes it: with its line
// feed.
std::string verbose_line(const status_report &report, const plugin_limits &limits,
                         const std::string &host, const std::string &port)
{
    size_t length = format_verbose_line(&report, &limits, host.c_str(), port.c_str(), nullptr, 0);
    std::string line(length + 1, '\0');
    format_verbose_line(&report, &limits, host.c_str(), port.c_str(), line.data(), line.size());
    line.back() = '\n';
    return line;
}

std::string plugin_line(const status_report &report, const plugin_limits &limits,
                        const std::string &host, const std::string &port)
{
    char out[PLUGIN_LINE_MAX];
    size_t length = format_plugin_line(&report, &limits, host.c_str(), port.c_str(), out);
    return std::string(out, length) + "\n";
}

std::string metrics_text(const status_report &report, const std::string &host,
                         const std::string &port)
{
    const int dialled = static_cast<int>(strtol(port.c_str(), nullptr, 10));
    std::string target(format_target(host.c_str(), dialled, nullptr, 0) + 1, '\0');
    format_target(host.c_str(), dialled, target.data(), target.size());
    // The family of the address that answered, where one did.
    int ip_protocol = report.stage < STATUS_STAGE_GREETING  ? 0
                      : host.find(':') != std::string::npos ? 6
                                                            : 4;
    const metrics_context context = {target.c_str(), nullptr, 0, -1, ip_protocol};
    size_t length = format_prometheus_text(&report, &context, nullptr, 0);
    std::string text(length + 1, '\0');
    format_prometheus_text(&report, &context, text.data(), text.size());
    text.pop_back();
    return text;
}

// report with the time that a probe's output gave.
status_report taking(status_report report, double seconds)
{
    report.elapsed = seconds;
    return report;
}

// A server (or none) that makes a probe end one way, and the report that
// the probe must make of it (its time aside).
struct Scenario {
    const char *what;
    std::vector<std::string> server;  // options; empty: a refusing port
    status_report report;
    std::string host = "127.0.0.1";
    int timeout = 0;  // -t, unless 0
};

// statprobe with options, -t where the scenario has it, and HOST PORT.
std::vector<std::string> probe_args(const Scenario &s, const std::vector<std::string> &options,
                                    const std::string &port)
{
    std::vector<std::string> args = options;
    if (s.timeout > 0)
        args = with(args, {"-t", std::to_string(s.timeout)});
    return with(args, {s.host, port});
}

// What a scenario's probe is run against, for as long as the object lives.
class Target {
public:
    explicit Target(const Scenario &s)
    {
        if (!s.server.empty()) {
            std::vector<std::string> options = s.server;
            // Long enough for a monitoring core to get round to it; the
            // server ends with its one client anyway.
            options.insert(options.end(), {"--lifetime", "40"});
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
    {"up", {"--answer", "UP main:42\\r\\n"}, up_report("main", 42)},
    {"up, a name with a bar", {"--answer", "UP a|b=1:7\\n"}, up_report("a|b=1", 7)},
    {"up, a name that means harm",
     {"--answer", "UP q\"} 1\\\\n\\x1b[2J\\xff\\xc0|:3\\n"},
     up_report("q\"} 1\\n\x1b[2J\xff\xc0|", 3)},
    {"down", {"--answer", "DOWN\\r\\n"}, failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_DOWN)},
    {"unresolved",
     {},
     failed_report(STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED),
     "no-such-host.invalid"},
    {"refused", {}, failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_REFUSED, {}, ECONNREFUSED)},
    {"closed before the greeting",
     {"--close", "connect"},
     failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_CLOSED)},
    {"closed before the answer",
     {"--close", "stat"},
     failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_CLOSED)},
    {"greeting too long",
     {"--greeting", LONG_LINE + "\\n"},
     failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_TOO_LONG)},
    {"answer too long",
     {"--answer", "UP " + LONG_LINE + ":1\\n"},
     failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_TOO_LONG)},
    {"not ready",
     {"--greeting", "BUSY\\x1b[2J\\r\\n"},
     failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_NOT_READY, "BUSY\x1b[2J\r\n")},
    {"rejected",
     {"--answer", "UP ab:-3\\r\\n"},
     failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_REJECTED, "UP ab:-3\r\n")},
    {"unexpected",
     {"--answer", "HELLO \\xff|x\\r\\n"},
     failed_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_UNEXPECTED, "HELLO \xff|x\r\n")},
    {"no greeting in time",
     {"--greeting-delay", "3000"},
     failed_report(STATUS_STAGE_GREETING, STATUS_CAUSE_TIMED_OUT),
     "127.0.0.1",
     1},
};

const Scenario &scenario(const std::string &what)
{
    return *std::find_if(SCENARIOS.begin(), SCENARIOS.end(),
                         [&what](const Scenario &s) { return s.what == what; });
}

bool is_up(const Scenario &s)
{
    return s.report.cause == STATUS_CAUSE_UP;
}

// --- -v ----------------------------------------------------------------------

// One line on standard error for every failure, naming its stage and
// cause; none for an accepted UP.  The old messages give way to it.
TEST(StatprobeVerbose, OneLineForEachStageAndCause)
{
    for (const Scenario &s : SCENARIOS) {
        SCOPED_TRACE(s.what);
        Target target(s);
        ProcessResult r = statprobe(probe_args(s, {"-v"}, target.port()));
        EXPECT_EQ(describe_end(r), is_up(s) ? "exit 0" : "exit 1");
        if (is_up(s)) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, verbose_line(s.report, probe_limits(s.timeout), s.host, target.port()));
    }
}

// A connection that never completes, and the host and port as given, which
// the message escapes like the server's words.
TEST(StatprobeVerbose, ConnectionTimeAndTheOperands)
{
    BlackHole hole;
    ProcessResult r = statprobe({"-v", "-t", "1", "127.0.0.1", hole.port_text()});
    EXPECT_EQ(describe_end(r), "exit 1");
    EXPECT_EQ(r.err, verbose_line(failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT),
                                  probe_limits(1), "127.0.0.1", hole.port_text()));

    r = statprobe({"-v", "no-such\x1b[2J.invalid", "1\n2"});
    EXPECT_EQ(describe_end(r), "exit 1");
    EXPECT_EQ(r.err, verbose_line(failed_report(STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED),
                                  probe_limits(), "no-such\x1b[2J.invalid", "1\n2"));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// --- The plugin format -------------------------------------------------------

// The plugin line of every outcome on standard output, its state as the
// exit status, time in the performance data wherever a connection was
// attempted; the old messages, not -v's, on standard error.
TEST(StatprobePlugin, OneLineForEveryOutcome)
{
    for (const Scenario &s : SCENARIOS) {
        SCOPED_TRACE(s.what);
        Target target(s);
        ProcessResult r = statprobe(probe_args(s, {"--format=plugin"}, target.port()));
        const plugin_limits limits = probe_limits(s.timeout);
        const status_report report = taking(s.report, reported_seconds(r.out, PERFDATA_TIME));
        EXPECT_EQ(r.exit_status, is_up(s) ? PLUGIN_OK : PLUGIN_CRITICAL);
        EXPECT_EQ(r.out, plugin_line(report, limits, s.host, target.port()));
        EXPECT_EQ(r.err.find("statprobe: "), std::string::npos) << r.err;
    }
}

// -w and -c judge the time of an accepted UP: a server that answers after
// 1.5 s is OK within 5, WARNING beyond 1 and CRITICAL beyond 1, and beyond
// a threshold of 0 whatever it takes.  The probes run side by side.
TEST(StatprobePlugin, ThresholdsJudgeTheTimeOfAnUp)
{
    const struct {
        std::vector<std::string> options;
        plugin_limits limits;
        int state;
    } cases[] = {
        {{"-w", "5", "-c", "10"}, probe_limits(0, 5, 10), PLUGIN_OK},
        {{"-w", "1"}, probe_limits(0, 1), PLUGIN_WARNING},
        {{"-w", "0.5", "-c", "1.25"}, probe_limits(0, 0.5, 1.25), PLUGIN_CRITICAL},
        {{"--critical=.75", "-t", "5"}, probe_limits(5, -1, 0.75), PLUGIN_CRITICAL},
        {{"-w", "0"}, probe_limits(0, 0), PLUGIN_WARNING},
        {{"-w", "0", "-c", "0"}, probe_limits(0, 0, 0), PLUGIN_CRITICAL},
    };
    StatusServer server({"--answer-delay", "1500", "--connections",
                         std::to_string(std::size(cases)), "--answer", "UP slow:9\\n"});
    std::vector<RunningProcess> running;
    for (const auto &c : cases)
        running.push_back(start_process(with(with({STATPROBE_BIN, "-f", "plugin"}, c.options),
                                             {"127.0.0.1", server.port_text()})));
    std::vector<ProcessResult> results = finish_processes(running);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ProcessResult &r = results[i];
        SCOPED_TRACE(r.out);
        double seconds = reported_seconds(r.out, PERFDATA_TIME);
        EXPECT_GE(seconds, 1.5);
        EXPECT_EQ(r.exit_status, cases[i].state);
        EXPECT_EQ(r.out, plugin_line(taking(up_report("slow", 9), seconds), cases[i].limits,
                                     "127.0.0.1", server.port_text()));
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    }
}

// A monitoring core runs statprobe as the check of five services and
// records the plugin line's state, its text and its performance data; the
// old message that an answer not understood still writes to standard error
// stays out of the record.
TEST(StatprobePlugin, NagiosRecordsStateOutputAndPerfdata)
{
    if (std::string why = nagios_missing(); !why.empty())
        GTEST_SKIP() << why;
    const std::vector<Scenario> services = {
        scenario("up"),
        scenario("up, a name with a bar"),  // which must forge no performance data
        scenario("down"),
        scenario("refused"),
        scenario("unexpected"),  // with its old message on standard error
    };
    std::vector<std::unique_ptr<Target>> targets;
    NagiosCore core;
    const std::string check = core.install_program(STATPROBE_BIN);
    std::vector<std::vector<std::string>> commands;
    for (const Scenario &s : services) {
        targets.push_back(std::make_unique<Target>(s));
        commands.push_back({check, "--format=plugin", s.host, targets.back()->port()});
    }
    auto records = core.run_checks(commands);
    ASSERT_EQ(records.size(), services.size());
    for (size_t i = 0; i < services.size(); ++i) {
        const Scenario &s = services[i];
        SCOPED_TRACE(s.what);
        const CheckRecord &record = records[i];
        const status_report report =
            taking(s.report, reported_seconds(record.perfdata, PERFDATA_TIME));
        std::string line = plugin_line(report, probe_limits(), s.host, targets[i]->port());
        line.pop_back();
        const size_t bar = line.find(" | ");
        ASSERT_NE(bar, std::string::npos) << line;
        EXPECT_EQ(record.state, is_up(s) ? PLUGIN_OK : PLUGIN_CRITICAL);
        EXPECT_EQ(record.output, line.substr(0, bar));
        EXPECT_EQ(record.perfdata, line.substr(bar + 3));
        EXPECT_EQ(record.long_output, "");
    }
}

// --- The prometheus format ---------------------------------------------------

// The metrics of every outcome on standard output, probe_success telling a
// line that is down from a probe that could not ask; the exit status says
// that the text was written.
TEST(StatprobePrometheus, MetricsOfEveryOutcome)
{
    for (const Scenario &s : SCENARIOS) {
        SCOPED_TRACE(s.what);
        Target target(s);
        ProcessResult r = statprobe(probe_args(s, {"-f", "prometheus"}, target.port()));
        const status_report report = taking(s.report, reported_seconds(r.out, DURATION_SAMPLE));
        EXPECT_EQ(r.exit_status, 0) << "the whole text was written";
        EXPECT_EQ(r.out, metrics_text(report, s.host, target.port()));
        EXPECT_EQ(r.err.find("statprobe: "), std::string::npos) << r.err;
    }
}

// promtool passes the metrics of every outcome, hostile names included.
TEST(StatprobePrometheus, PromtoolAcceptsEveryOutcome)
{
    if (std::string why = promtool_missing(); !why.empty())
        GTEST_SKIP() << why;
    for (const Scenario &s : SCENARIOS) {
        SCOPED_TRACE(s.what);
        Target target(s);
        ProcessResult r = statprobe(probe_args(s, {"-f", "prometheus"}, target.port()));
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

    HttpAnswer reply = exporter.fetch_metrics();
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

// --- Writing the result ----------------------------------------------------

// Standard output full: no format reports success, -v names the output
// stage, and the plugin format says UNKNOWN, since the core got no line.
TEST(StatprobeFormats, UnwritableOutputIsAFailureOfTheOutputStage)
{
    const struct {
        const char *format;
        int status;
    } cases[] = {{"name", 1}, {"plugin", PLUGIN_UNKNOWN}, {"prometheus", 1}};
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
        EXPECT_EQ(r.err, verbose_line(failed_report(STATUS_STAGE_OUTPUT, STATUS_CAUSE_SYSTEM_ERROR,
                                                    {}, ENOSPC),
                                      probe_limits(), "127.0.0.1", server.port_text()));
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    }
}

// The sizes around the 4 KiB that a text is written from on the stack
// before the heap takes over: each is written whole.
const size_t SIZES_AROUND_THE_STACK_BUFFER[] = {4095, 4096, 4097};

// An operand that inet_aton reads as 127.0.0.1 whatever pad follows it.
std::string loopback_host(size_t pad)
{
    return "127.0.0.1 " + std::string(pad, 'h');
}

// -v's message, made as long as each size by the host's length.
TEST(StatprobeFormats, MessagesAroundTheStackBufferWrittenWhole)
{
    RefusingPort refusing;
    const status_report refused =
        failed_report(STATUS_STAGE_CONNECTION, STATUS_CAUSE_REFUSED, {}, ECONNREFUSED);
    const size_t unpadded =
        verbose_line(refused, probe_limits(), loopback_host(0), refusing.port_text()).size();
    for (size_t size : SIZES_AROUND_THE_STACK_BUFFER) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::string host = loopback_host(size - unpadded);
        const std::string expected =
            verbose_line(refused, probe_limits(), host, refusing.port_text());
        ASSERT_EQ(expected.size(), size);
        ProcessResult r = statprobe({"-v", host, refusing.port_text()});
        EXPECT_EQ(describe_end(r), "exit 1");
        EXPECT_EQ(r.err, expected);
    }
}

// The metrics text, made as long as each size by the host, which each of
// the five series repeats, and the name, which one shows.
TEST(StatprobeFormats, MetricsAroundTheStackBufferWrittenWhole)
{
    for (size_t size : SIZES_AROUND_THE_STACK_BUFFER) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        // The port is that of a server yet to start, written with five
        // digits, as any port can be.
        const std::string port_shape = "12345";
        size_t pad = 0;
        while (size - metrics_text(up_report("", 1), loopback_host(pad), port_shape).size() > 200)
            ++pad;
        const std::string host = loopback_host(pad);
        const std::string name(size - metrics_text(up_report("", 1), host, port_shape).size(), 'n');
        StatusServer server({"--answer", "UP " + name + ":1\\n"});
        std::string port = server.port_text();
        port.insert(0, port_shape.size() - port.size(), '0');

        ProcessResult r = statprobe({"-f", "prometheus", host, port});
        EXPECT_EQ(describe_end(r), "exit 0") << r.err;
        const status_report report =
            taking(up_report(name, 1), reported_seconds(r.out, DURATION_SAMPLE));
        const std::string expected = metrics_text(report, host, port);
        ASSERT_EQ(expected.size(), size);
        EXPECT_EQ(r.out, expected);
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

// -w and -c are kept to the microsecond: digits past it are dropped and
// never read as anything else, however many zeros come first.  -v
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
        {{"-w", "5", "-c", "0.0000019"}, 2, "CRITICAL", "critical 0.000001", ";5;0.000001"},
        {{"-w", "5", "-c", "86400." + zeros}, 0, "OK", "", ";5;86400"},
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
// Two labels whose names share a beginning are two labels, not one given
// twice.
TEST(StatprobePrometheus, LabelsWhoseNamesShareABeginningAreTwo)
{
    RefusingPort refusing;
    for (const std::vector<std::string> &labels :
         {std::vector<std::string>{"-l", "site_id=1", "-l", "site=2"},
          std::vector<std::string>{"-l", "site=2", "-l", "site_id=1"}}) {
        SCOPED_TRACE(labels[1]);
        ProcessResult r = statprobe(
            with(with({"-f", "prometheus"}, labels), {"127.0.0.1", refusing.port_text()}));
        EXPECT_EQ(describe_end(r), "exit 0") << r.err;
        EXPECT_NE(r.out.find("site_id=\"1\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("site=\"2\""), std::string::npos) << r.out;
    }
}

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
    HttpAnswer reply = exporter.fetch_metrics();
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
