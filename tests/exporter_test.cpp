// statprobe-exporter, the real binary, against the scripted status server
// on loopback: the probe's series beside statprobe's own for every outcome,
// the bytes on the wire, the time limit from the scrape, probes at once, a
// lookup that hangs, requests it must refuse, a slow client, SIGTERM with
// probes in flight, --allow, and its series read by promtool.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "black_hole.h"
#include "child_process.h"
#include "consumers.h"
#include "exporter_process.h"
#include "name_server.h"
#include "process_tree.h"
#include "scheduling_delay.h"
#include "status_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// A probe's end at its limit, as the exporter reports it, waits for the
// worker's wake-up or the exporter's; as the client sees it, for several
// one after another (the request's reading, the exporter's loop, the
// worker, the answer's send, the client's read), each late on a busy
// machine.  A limit that is not applied overruns it by half a second at
// least (the default offset): the reported time's margin stays below
// that; the client's, below a second late.
constexpr int REPORTED_WAKEUPS = 2;
constexpr double REPORTED_MARGIN_CAP = 0.4;
constexpr int ANSWER_WAKEUPS = 6;
constexpr double ANSWER_MARGIN_CAP = 0.9;

double reported_seconds(const HttpAnswer &answer)
{
    std::string value = sample_value(answer.body, "probe_duration_seconds");
    EXPECT_NE(value, "") << answer.body;
    return strtod(value.c_str(), nullptr);
}

std::string probe_path(const std::string &target, const std::string &more = "")
{
    return "/probe?target=" + target + more;
}

// The text without label target="..." (statprobe's) and without HELP
// lines, whose wording may differ between the two: what the series say.
std::string series_of(const std::string &text)
{
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.rfind("# HELP", 0) == 0)
            continue;
        size_t target = line.find("target=\"");
        if (target != std::string::npos) {
            size_t close = line.find('"', target + 8);
            size_t cut_end = close + 1;
            if (cut_end < line.size() && line[cut_end] == ',')
                ++cut_end;
            line.erase(target, cut_end - target);
            if (line.find("{}") != std::string::npos)
                line.erase(line.find("{}"), 2);
        }
        // Durations differ from run to run.
        if (line.rfind("probe_duration_seconds ", 0) == 0)
            line = "probe_duration_seconds <time>";
        out += line + "\n";
    }
    return out;
}

std::string exporter_series_of(const std::string &body)
{
    // The one series statprobe does not write.
    std::string kept;
    std::string text = series_of(body);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start + 1);
        start = end + 1;
        if (line.find("probe_dns_lookup_time_seconds") == std::string::npos)
            kept += line;
    }
    return kept;
}

// A server (or a refusing port) that makes a probe end one way.
struct Outcome {
    const char *what;
    std::vector<std::string> server;  // empty: a refusing port
    std::string sent;                 // what the server receives
};

// ---- The probe is statprobe's --------------------------------------------

// Each row probes the same scripted server twice, with statprobe -f
// prometheus and through the exporter: the same series (target label
// aside), and the same bytes on the wire.
TEST(ExporterProbe, EveryOutcomeGivesStatprobesSeriesAndBytes)
{
    const std::vector<Outcome> outcomes = {
        {"up", {"--answer", "UP my line:7\\r\\n"}, "STAT\\nQUIT"},
        {"down", {"--answer", "DOWN\\r\\n"}, "STAT\\nQUIT"},
        {"a name with quotes and a backslash", {"--answer", "UP a\"b\\\\c:1\\n"}, "STAT\\nQUIT"},
        {"negative number", {"--answer", "UP ab:-3\\n"}, "STAT\\nQUIT"},
        {"unexpected answer", {"--answer", "HELLO\\n"}, "STAT\\nQUIT"},
        {"not ready", {"--greeting", "ready\\n"}, "QUIT"},
        {"closed before the greeting", {"--close", "connect"}, ""},
        {"closed before the answer", {"--close", "stat"}, "STAT\\n"},
        {"greeting too long", {"--greeting", std::string(300, 'R') + "\\n"}, ""},
        {"refused", {}, ""},
    };
    ExporterProcess exporter;
    for (const Outcome &o : outcomes) {
        SCOPED_TRACE(o.what);
        std::string port;
        std::unique_ptr<StatusServer> server;
        std::unique_ptr<RefusingPort> refusing;
        if (o.server.empty()) {
            refusing = std::make_unique<RefusingPort>();
            port = refusing->port_text();
        } else {
            std::vector<std::string> options = o.server;
            options.insert(options.end(), {"--connections", "2", "--lifetime", "20"});
            server = std::make_unique<StatusServer>(options);
            port = server->port_text();
        }
        ProcessResult program = run_process({STATPROBE_BIN, "-f", "prometheus", "127.0.0.1", port});
        if (server) {
            EXPECT_EQ(server->next_received(), o.sent) << "statprobe";
        }
        HttpAnswer answer = http_get(exporter.port(), probe_path("127.0.0.1:" + port));
        if (server) {
            EXPECT_EQ(server->next_received(), o.sent) << "exporter";
        }
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_EQ(exporter_series_of(answer.body), series_of(program.out));
        EXPECT_EQ(sample_value(answer.body, "probe_ip_protocol"), o.server.empty() ? "0" : "4")
            << answer.body;
    }
}

TEST(ExporterProbe, SeriesPassPromtoolAndNameTheLookupAndFamily)
{
    if (std::string why = promtool_missing(); !why.empty())
        GTEST_SKIP() << why;
    ExporterProcess exporter;
    StatusServer server({"--address", "::1", "--answer", "UP line \"six\":6\\n"});
    HttpAnswer probe = http_get(exporter.port(), probe_path("[::1]:" + server.port_text()));
    ASSERT_EQ(probe.status, 200);
    EXPECT_EQ(sample_value(probe.body, "statprobe_line_info", "name=\"line \\\"six\\\"\""), "1");
    EXPECT_EQ(sample_value(probe.body, "probe_ip_protocol"), "6");
    EXPECT_NE(sample_value(probe.body, "probe_dns_lookup_time_seconds"), "");
    ProcessResult lint = check_metrics(probe.body);
    EXPECT_EQ(lint.exit_status, 0) << lint.out << lint.err << probe.body;

    HttpAnswer metrics = http_get(exporter.port(), "/metrics");
    ASSERT_EQ(metrics.status, 200);
    lint = check_metrics(metrics.body);
    EXPECT_EQ(lint.exit_status, 0) << lint.out << lint.err << metrics.body;
    EXPECT_EQ(sample_value(metrics.body, "statprobe_exporter_probes_total", "result=\"up\""), "1");
    for (const char *series : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                               "process_open_fds", "process_max_fds", "process_start_time_seconds"})
        EXPECT_NE(sample_value(metrics.body, series), "") << series;

    HttpAnswer home = http_get(exporter.port(), "/");
    EXPECT_EQ(home.status, 200);
    EXPECT_NE(home.body.find("href=\"metrics\""), std::string::npos) << home.body;
}

// ---- Time ------------------------------------------------------------------

// Each row: the request's header and parameter, the exporter's options,
// and the limit they make for a black-holed target.  Run at once.
TEST(ExporterLimit, ABlackHoledTargetEndsWithinTheLimit)
{
    struct Row {
        const char *what;
        std::vector<std::string> options;
        std::vector<std::string> headers;
        std::string parameters;
        double limit;
    };
    const std::vector<Row> rows = {
        {"scrape timeout less the default offset",
         {},
         {"X-Prometheus-Scrape-Timeout-Seconds: 2"},
         "",
         1.5},
        {"timeout= below the scrape's",
         {},
         {"X-Prometheus-Scrape-Timeout-Seconds: 5"},
         "&timeout=1",
         1},
        {"a larger offset",
         {"--timeout-offset=1.2"},
         {"X-Prometheus-Scrape-Timeout-Seconds: 3"},
         "",
         1.8},
        {"--max-timeout caps them",
         {"--max-timeout=1.3"},
         {"X-Prometheus-Scrape-Timeout-Seconds: 9"},
         "&timeout=8",
         1.3},
    };
    BlackHole hole;
    LoadMargin load;
    // Each row's exporter, then each row's probe, all at once.
    std::vector<std::unique_ptr<ExporterProcess>> exporters;
    exporters.reserve(rows.size());
    for (const Row &row : rows)
        exporters.push_back(std::make_unique<ExporterProcess>(row.options));
    std::vector<std::future<HttpAnswer>> answers;
    answers.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        answers.push_back(std::async(std::launch::async, [&, i] {
            return http_get(exporters[i]->port(),
                            probe_path("127.0.0.1:" + hole.port_text(), rows[i].parameters),
                            rows[i].headers);
        }));
    std::vector<HttpAnswer> ended;
    ended.reserve(rows.size());
    for (auto &answer : answers)
        ended.push_back(answer.get());
    // Within the limit, to the tenth of a second on a quiet machine; and
    // not much before.
    const double reported_margin = load.margin(0.1, REPORTED_WAKEUPS, REPORTED_MARGIN_CAP);
    const double answer_margin = load.margin(0.1, ANSWER_WAKEUPS, ANSWER_MARGIN_CAP);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        const HttpAnswer &answer = ended[i];
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(sample_value(answer.body, "probe_success"), "0");
        EXPECT_GE(answer.seconds, rows[i].limit - 0.05);
        EXPECT_LE(reported_seconds(answer), rows[i].limit + reported_margin);
        EXPECT_LE(answer.seconds, rows[i].limit + answer_margin);
    }
}

// A server that greets but never answers: the probe ends at its limit,
// the answer's read bounded by what is left of it.
TEST(ExporterLimit, AnAnswerThatNeverComesEndsAtTheLimit)
{
    ExporterProcess exporter;
    StatusServer server({"--hang", "stat", "--lifetime", "10"});
    LoadMargin load;
    HttpAnswer answer =
        http_get(exporter.port(), probe_path("127.0.0.1:" + server.port_text(), "&timeout=1.2"));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(sample_value(answer.body, "probe_success"), "0");
    EXPECT_GE(answer.seconds, 1.15);
    EXPECT_LE(reported_seconds(answer),
              1.2 + load.margin(0.1, REPORTED_WAKEUPS, REPORTED_MARGIN_CAP));
    EXPECT_LE(answer.seconds, 1.2 + load.margin(0.1, ANSWER_WAKEUPS, ANSWER_MARGIN_CAP));
}

// The limit read exactly from timeout= and the scrape's header, against a
// server that never greets: the answer comes no sooner than the limit (a
// float reading made 0.035 34 ms, and 1.035 less 0.5 534 ms), and a limit
// of 330 zeros and a 5 is less than a millisecond, not seconds.
TEST(ExporterLimit, DecimalSecondsAreReadExactly)
{
    struct Row {
        const char *what;
        std::string parameters;
        std::vector<std::string> headers;
        double limit;
    };
    const std::vector<Row> rows = {
        {"timeout=", "&timeout=0.035", {}, 0.035},
        {"the header less the offset", "", {"X-Prometheus-Scrape-Timeout-Seconds: 1.035"}, 0.535},
        {"330 zeros", "&timeout=0." + std::string(330, '0') + "5", {}, 0.001},
    };
    ExporterProcess exporter;
    StatusServer server({"--hang", "connect", "--connections", "3", "--lifetime", "20"});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        HttpAnswer answer =
            http_get(exporter.port(), probe_path("127.0.0.1:" + server.port_text(), row.parameters),
                     row.headers);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(sample_value(answer.body, "probe_success"), "0");
        EXPECT_GE(answer.seconds, row.limit);
        // Generous: a loaded machine answers late, a misread limit by seconds.
        EXPECT_LE(answer.seconds, row.limit + 1.0);
    }
}

TEST(ExporterConcurrency, FiftyProbesOfASlowServerRunAtOnce)
{
    ExporterProcess exporter;
    StatusServer server({"--answer-delay", "1000", "--connections", "50", "--lifetime", "20"});
    auto start = Clock::now();
    std::vector<std::future<HttpAnswer>> answers;
    answers.reserve(50);
    for (int i = 0; i < 50; ++i)
        answers.push_back(std::async(std::launch::async, [&] {
            return http_get(exporter.port(), probe_path("127.0.0.1:" + server.port_text()));
        }));
    int up = 0;
    for (auto &answer : answers) {
        HttpAnswer a = answer.get();
        up += a.status == 200 && sample_value(a.body, "statprobe_line_up") == "1";
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(up, 50);
    // One after another they would take 50 s.
    EXPECT_LT(seconds, 10) << "the probes waited for each other";
}

// A name whose lookup never ends (a name server of the test's own that
// never answers) holds one probe, not the others; and that probe still
// answers at its limit.
TEST(ExporterConcurrency, ALookupThatHangsStallsNoOtherProbe)
{
    if (std::string why = private_files_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // A name server on a loopback address of its own: it takes queries and
    // never reads them.
    int silent = -1;
    std::string address;
    for (int i = 2; i < 250 && silent < 0; ++i) {
        address = "127.83.41." + std::to_string(i);
        silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(53);
        inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
        if (bind(silent, reinterpret_cast<sockaddr *>(&bound), sizeof bound) != 0) {
            close(silent);
            silent = -1;
        }
    }
    ASSERT_GE(silent, 0) << "no loopback address with port 53 free";
    ExporterProcess exporter({},
                             {"nameserver " + address + "\noptions timeout:30 attempts:1\n", ""});
    StatusServer server({"--lifetime", "20"});

    LoadMargin load;
    auto hanging = std::async(std::launch::async, [&] {
        return http_get(exporter.port(), probe_path("hangs.statprobe.invalid:7150", "&timeout=3"));
    });
    // The other probe goes while the lookup hangs.
    HttpAnswer other = http_get(exporter.port(), probe_path("127.0.0.1:" + server.port_text()));
    EXPECT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the lookup did not hang: the test proves nothing";
    EXPECT_EQ(sample_value(other.body, "statprobe_line_up"), "1") << other.body;
    EXPECT_LT(other.seconds, 1.0);

    HttpAnswer hung = hanging.get();
    EXPECT_EQ(sample_value(hung.body, "probe_success"), "0") << hung.body;
    EXPECT_GE(hung.seconds, 2.95);
    EXPECT_LE(hung.seconds, 3 + load.margin(0.1, ANSWER_WAKEUPS, ANSWER_MARGIN_CAP));
    // The worker bounds its own lookup and says why it found no address.
    // Its word has 30 ms past the limit to come before the exporter stops
    // it; on a machine that wakes processes later than that, the stop may
    // come first, and then names the same stage.
    const std::string log = exporter.log();
    const bool own =
        log.find("msg=\"no address for hangs.statprobe.invalid within 3 s: the "
                 "name service did not answer\" "
                 "target=\"hangs.statprobe.invalid:7150\" stage=lookup") != std::string::npos;
    const bool stopped =
        log.find("msg=\"probe stopped at its limit\" "
                 "target=\"hangs.statprobe.invalid:7150\" stage=lookup") != std::string::npos;
    EXPECT_NE(own, stopped) << log;
    if (stopped) {
        EXPECT_GT(load.delay_seconds(), 0.005) << "stopped on a quiet machine:\n" << log;
    }
    close(silent);
}

// The limit covers the lookup: a name that takes a second to resolve, then
// a server that never greets, ends at the limit, in the greeting; the
// lookup's series is the lookup's second, the duration the whole probe.
TEST(ExporterLimit, ALateLookupThenNoGreetingEndsAtTheLimitInTheGreeting)
{
    if (std::string why = private_files_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    NameServer late(NameAnswer::ADDRESS, 1000);
    ExporterProcess exporter({}, {late.resolv_conf(), ""});
    StatusServer server({"--hang", "connect", "--lifetime", "10"});
    LoadMargin load;
    HttpAnswer answer =
        http_get(exporter.port(),
                 probe_path("late.statprobe.test:" + server.port_text(), "&timeout=2.5&family=4"));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(sample_value(answer.body, "probe_success"), "0");
    EXPECT_EQ(sample_value(answer.body, "probe_ip_protocol"), "4") << answer.body;
    const double lookup =
        std::stod("0" + sample_value(answer.body, "probe_dns_lookup_time_seconds"));
    const double duration = std::stod("0" + sample_value(answer.body, "probe_duration_seconds"));
    // The lookup's time is its own, not the whole probe's (2.5 s).
    EXPECT_GE(lookup, 1.0) << answer.body;
    EXPECT_LT(lookup, 1.0 + load.margin(0.4, REPORTED_WAKEUPS, ANSWER_MARGIN_CAP)) << answer.body;
    EXPECT_GE(duration, 2.5) << answer.body;
    EXPECT_LE(duration, 2.5 + load.margin(0.1, REPORTED_WAKEUPS, REPORTED_MARGIN_CAP))
        << answer.body;
    EXPECT_GE(answer.seconds, 2.45);
    EXPECT_LE(answer.seconds, 2.5 + load.margin(0.1, ANSWER_WAKEUPS, ANSWER_MARGIN_CAP));
    // The worker ended the probe itself: nothing was stopped.
    EXPECT_EQ(exporter.log().find("stopped"), std::string::npos) << exporter.log();
}

// The worker of the probe in flight, found as the exporter's one child;
// -1 when there is not exactly one.
pid_t only_worker(pid_t exporter)
{
    std::vector<pid_t> workers = live_children_of(exporter);
    return workers.size() == 1 ? workers[0] : -1;
}

// A worker killed from outside is logged as what it is, with its pid and
// the signal, never as a probe stopped at its limit; the answer comes at
// once, and says the stage the worker had reached.
TEST(ExporterWorkers, AWorkerKilledFromOutsideIsLoggedAsSuch)
{
    ExporterProcess exporter;
    StatusServer server({"--hang", "connect", "--lifetime", "10"});
    auto probing = std::async(std::launch::async, [&] {
        return http_get(exporter.port(),
                        probe_path("127.0.0.1:" + server.port_text(), "&timeout=5"));
    });
    pid_t worker = -1;
    wait_until([&] { return (worker = only_worker(exporter.pid())) > 0; });
    ASSERT_GT(worker, 0);
    // Into its greeting: the server takes the connection and says nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    HttpAnswer answer = probing.get();
    EXPECT_EQ(sample_value(answer.body, "probe_success"), "0");
    EXPECT_LT(answer.seconds, 2.0);
    const std::string log = exporter.log();
    EXPECT_NE(
        log.find("msg=\"worker ended without a result\" target=\"127.0.0.1:" + server.port_text() +
                 "\" stage=greeting pid=" + std::to_string(worker) + " signal=9"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("stopped at its limit"), std::string::npos) << log;
}

// A worker that cannot finish (stopped here with SIGSTOP before it has the
// order) is stopped at the limit; the log and the series say where the
// probe was.  A numeric host in any form the query reads is never a
// lookup, and an IPv6 literal is logged in brackets.
TEST(ExporterWorkers, AStoppedWorkerIsEndedAtTheLimitWhereItWas)
{
    ExporterProcess exporter;
    StatusServer server({"--connections", "10", "--lifetime", "20"});
    for (const std::string host : {"0x7f.1", "127.1", "2130706433", "[::1]"}) {
        SCOPED_TRACE(host);
        // A probe that leaves its worker idle, which the next one takes.
        HttpAnswer first = http_get(exporter.port(), probe_path("127.0.0.1:" + server.port_text()));
        ASSERT_EQ(sample_value(first.body, "statprobe_line_up"), "1") << first.body;
        pid_t worker = only_worker(exporter.pid());
        ASSERT_GT(worker, 0);
        ASSERT_EQ(kill(worker, SIGSTOP), 0);
        HttpAnswer stopped = http_get(exporter.port(), probe_path(host + ":7150", "&timeout=0.5"));
        EXPECT_EQ(sample_value(stopped.body, "probe_success"), "0");
        EXPECT_EQ(sample_value(stopped.body, "probe_dns_lookup_time_seconds"), "0.000000");
        EXPECT_GE(std::stod("0" + sample_value(stopped.body, "probe_duration_seconds")), 0.5);
        EXPECT_NE(exporter.log().find("msg=\"probe stopped at its limit\" target=\"" + host +
                                      ":7150\" stage=connection"),
                  std::string::npos)
            << exporter.log();
        // The stopped worker was killed; its successor is forked anew.
        wait_until([&] { return only_worker(exporter.pid()) == -1; });
    }
}

// A worker stopped in its lookup: killed at the limit, and the series say
// that the lookup took all of it, to the kill.
TEST(ExporterWorkers, AWorkerStoppedInItsLookupCountsTheLookupToTheKill)
{
    if (std::string why = private_files_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    NameServer silent(NameAnswer::SILENCE);
    ExporterProcess exporter({}, {silent.resolv_conf(), ""});
    LoadMargin load;
    auto probing = std::async(std::launch::async, [&] {
        return http_get(exporter.port(), probe_path("silent.statprobe.test:7150", "&timeout=1"));
    });
    pid_t worker = -1;
    wait_until([&] { return (worker = only_worker(exporter.pid())) > 0; });
    ASSERT_GT(worker, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    HttpAnswer answer = probing.get();
    EXPECT_EQ(sample_value(answer.body, "probe_success"), "0");
    const double lookup =
        std::stod("0" + sample_value(answer.body, "probe_dns_lookup_time_seconds"));
    EXPECT_GE(lookup, 0.95) << answer.body;
    EXPECT_LE(lookup, 1 + load.margin(0.1, REPORTED_WAKEUPS, REPORTED_MARGIN_CAP)) << answer.body;
    EXPECT_GE(std::stod("0" + sample_value(answer.body, "probe_duration_seconds")), 1.0);
    EXPECT_NE(exporter.log().find("msg=\"probe stopped at its limit\" "
                                  "target=\"silent.statprobe.test:7150\" stage=lookup"),
              std::string::npos)
        << exporter.log();
}

// ---- Requests refused --------------------------------------------------------

TEST(ExporterRequests, BadRequestsAreRefusedWithAReasonAndProbeNothing)
{
    struct Row {
        const char *what;
        std::string request;  // the request line's target, or a whole request
        int status;
    };
    const std::string big(size_t{100} * 1024, 'a');
    const std::vector<Row> rows = {
        {"unknown path", "/nothing", 404},
        {"no target", "/probe", 400},
        {"empty target", "/probe?target=", 400},
        {"target twice", "/probe?target=127.0.0.1:1&target=127.0.0.1:2", 400},
        {"no port", "/probe?target=127.0.0.1", 400},
        {"port 0", "/probe?target=127.0.0.1:0", 400},
        {"port too large", "/probe?target=127.0.0.1:65536", 400},
        {"port with a sign", "/probe?target=127.0.0.1:+80", 400},
        {"IPv6 without brackets", "/probe?target=::1:80", 400},
        {"brackets around no IPv6", "/probe?target=[localhost]:80", 400},
        {"encoded NUL", "/probe?target=127.0.0.1%00:80", 400},
        {"encoded newline", "/probe?target=a%0Ab:80", 400},
        {"a space", "/probe?target=a%20b:80", 400},
        {"a leading '-'", "/probe?target=-oProxyCommand:80", 400},
        {"bad escape", "/probe?target=127.0.0.1:80&x=%zz", 400},
        {"family 5", "/probe?target=127.0.0.1:80&family=5", 400},
        {"family twice", "/probe?target=127.0.0.1:80&family=4&family=6", 400},
        {"timeout 0", "/probe?target=127.0.0.1:80&timeout=0", 400},
        {"timeout with an exponent", "/probe?target=127.0.0.1:80&timeout=1e3", 400},
        {"a NUL in the name: not target", "/probe?target%00=127.0.0.1:1", 400},
        {"a NUL in the name, then junk", "/probe?target%00junk=127.0.0.1:1", 400},
        {"timeout with two points", "/probe?target=127.0.0.1:80&timeout=0.5.5", 400},
        {"timeout above a day", "/probe?target=127.0.0.1:80&timeout=86400.0001", 400},
        {"debug neither true nor false", "/probe?target=127.0.0.1:80&debug=yes", 400},
        {"debug in capitals", "/probe?target=127.0.0.1:80&debug=TRUE", 400},
        {"debug empty", "/probe?target=127.0.0.1:80&debug=", 400},
        {"debug twice", "/probe?target=127.0.0.1:80&debug=false&debug=true", 400},
        {"100 kB URL", "/probe?target=" + big + ":80", 414},
    };
    ExporterProcess exporter;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        HttpAnswer answer = http_get(exporter.port(), row.request);
        EXPECT_EQ(answer.status, row.status) << answer.head << answer.body;
        if (row.status != 414) {
            // One line that says why.
            EXPECT_EQ(std::count(answer.body.begin(), answer.body.end(), '\n'), 1) << answer.body;
            EXPECT_EQ(answer.body.back(), '\n');
        }
    }
    HttpAnswer header = http_get(exporter.port(), "/probe?target=127.0.0.1:80",
                                 {"X-Prometheus-Scrape-Timeout-Seconds: soon"});
    EXPECT_EQ(header.status, 400) << header.body;
    HttpAnswer post =
        http_exchange(exporter.port(), "POST /probe?target=127.0.0.1:80 HTTP/1.1\r\nHost: x\r\n"
                                       "Content-Length: 3\r\n\r\nabc");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("Allow"), "GET, HEAD");

    HttpAnswer metrics = http_get(exporter.port(), "/metrics");
    for (const char *result : {"up", "down", "failed"})
        EXPECT_EQ(sample_value(metrics.body, "statprobe_exporter_probes_total",
                               std::string("result=\"") + result + "\""),
                  "0")
            << "a refused request was probed";
    // Every 400 of the table, and the header's.
    auto bad =
        std::count_if(rows.begin(), rows.end(), [](const Row &r) { return r.status == 400; });
    EXPECT_EQ(sample_value(metrics.body, "statprobe_exporter_rejected_requests_total",
                           "reason=\"bad_request\""),
              std::to_string(bad + 1));
}

// A parameter whose name holds an escaped NUL is a name of its own, passed
// over as any unknown one: the probe goes to the one target= given.
TEST(ExporterRequests, ANameWithANulIsNotTarget)
{
    StatusServer server({"--connections", "1", "--lifetime", "10"});
    ExporterProcess exporter;
    HttpAnswer answer = http_get(
        exporter.port(), "/probe?target%00junk=127.0.0.1:1&target=127.0.0.1:" + server.port_text());
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(sample_value(answer.body, "statprobe_line_up"), "1") << answer.body;
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
}

TEST(ExporterRequests, ProbesBeyondMaxConcurrentAreTurnedAway)
{
    ExporterProcess exporter({"--max-concurrent=1"});
    StatusServer server({"--answer-delay", "1500", "--lifetime", "20"});
    auto first = std::async(std::launch::async, [&] {
        return http_get(exporter.port(), probe_path("127.0.0.1:" + server.port_text()));
    });
    // Once the first is in flight, the second is turned away.
    await_probes_in_flight(exporter.port(), 1);
    HttpAnswer second = http_get(exporter.port(), probe_path("127.0.0.1:" + server.port_text()));
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.header("Retry-After"), "1");
    EXPECT_EQ(sample_value(first.get().body, "statprobe_line_up"), "1");
}

// A client that sends one byte a second holds a connection, not the
// exporter: other probes go on, and the connection is dropped at the
// header timeout.
TEST(ExporterRequests, ASlowClientIsDroppedWhileProbesGoOn)
{
    ExporterProcess exporter({"--web.header-timeout=2"});
    StatusServer server({"--connections", "3", "--lifetime", "20"});
    int slow = connect_loopback(exporter.port());
    ASSERT_GE(slow, 0);
    LoadMargin load;
    const std::string request =
        "GET /probe?target=127.0.0.1:" + server.port_text() + " HTTP/1.1\r\nHost: x\r\n\r\n";
    auto start = Clock::now();
    bool dropped = false;
    int probes = 0;
    for (size_t i = 0; i < request.size() && !dropped; ++i) {
        if (send(slow, &request[i], 1, MSG_NOSIGNAL) != 1) {
            dropped = true;
            break;
        }
        if (probes < 3) {
            HttpAnswer other =
                http_get(exporter.port(), probe_path("127.0.0.1:" + server.port_text()));
            EXPECT_EQ(sample_value(other.body, "statprobe_line_up"), "1");
            // A probe held up by the slow client would wait for its drop,
            // two seconds.
            EXPECT_LT(other.seconds, load.margin(0.5, ANSWER_WAKEUPS, 1.5));
            ++probes;
        }
        pollfd ended{slow, POLLIN, 0};
        dropped = poll(&ended, 1, 1000) > 0;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char byte;
    EXPECT_TRUE(dropped && recv(slow, &byte, 1, MSG_DONTWAIT) <= 0) << "the slow client was served";
    EXPECT_LT(seconds, 4.5);
    close(slow);
    HttpAnswer metrics = http_get(exporter.port(), "/metrics");
    EXPECT_EQ(sample_value(metrics.body, "statprobe_exporter_rejected_requests_total",
                           "reason=\"header_timeout\""),
              "1");
}

// ---- Signals -----------------------------------------------------------------

// With descriptors so few (a hard limit of 18, the lowest that one probe at a
// time leaves room for, and the rest held open by the shell) that the
// signals' descriptor or the event loop's cannot be made, the exporter says
// which, with errno, and is not "cannot listen".  The dynamic loader needs
// one descriptor free and gives it back: for signalfd it is descriptor 0,
// which the exporter fills with /dev/null before it asks.
TEST(ExporterStart, ASignalOrEventDescriptorThatCannotBeMadeIsSaid)
{
    struct Row {
        const char *call;
        const char *held;  // the shell's redirections before it runs the exporter
    };
    std::vector<Row> rows = {
        {"epoll_create1", "for ((fd = 3; fd < 17; fd++)); do eval \"exec $fd</dev/null\"; done"},
    };
#if defined(__SANITIZE_ADDRESS__)
    std::cout << "signalfd not tried: AddressSanitizer's start-up loops for ever on a closed "
                 "descriptor 0 when no descriptor is free\n";
#else
    rows.push_back(
        {"signalfd",
         "exec 0<&-; for ((fd = 3; fd < 18; fd++)); do eval \"exec $fd</dev/null\"; done"});
#endif
    for (const Row &row : rows) {
        SCOPED_TRACE(row.call);
        ProcessResult r = run_process({"/bin/bash", "-c",
                                       std::string("ulimit -n 18; ") + row.held +
                                           "; exec \"$0\" --max-concurrent=1 "
                                           "--web.listen-address=127.0.0.1:0",
                                       EXPORTER_BIN});
        EXPECT_EQ(describe_end(r), "exit 1") << r.err;
        EXPECT_NE(r.err.find(std::string("(") + row.call + ")\" errno=24 "), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("cannot listen"), std::string::npos) << r.err;
    }
}

TEST(ExporterSignals, SigtermLetsTheProbesInFlightFinish)
{
    ExporterProcess exporter;
    StatusServer server({"--answer-delay", "1500", "--connections", "3", "--lifetime", "20"});
    std::vector<std::future<HttpAnswer>> probes;
    probes.reserve(3);
    for (int i = 0; i < 3; ++i)
        probes.push_back(std::async(std::launch::async, [&] {
            return http_get(exporter.port(), probe_path("127.0.0.1:" + server.port_text()));
        }));
    await_probes_in_flight(exporter.port(), 3);
    int port = exporter.port();
    kill(exporter.pid(), SIGTERM);
    // No new connection is taken.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    int late = connect_loopback(port);
    while (late >= 0 && Clock::now() < deadline) {
        close(late);
        poll(nullptr, 0, 10);
        late = connect_loopback(port);
    }
    EXPECT_LT(late, 0) << "still accepting after SIGTERM";
    for (auto &probe : probes) {
        HttpAnswer a = probe.get();
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(sample_value(a.body, "statprobe_line_up"), "1");
    }
    ProcessResult end = exporter.stop(0, 5000);
    EXPECT_EQ(describe_end(end), "exit 0") << end.err;
}

// ---- --allow -----------------------------------------------------------------

TEST(ExporterAllow, AddressesOutsideTheAllowedNetworksGetNoConnection)
{
    std::string why = private_files_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    StatusServer server({"--connections", "2", "--lifetime", "20"});
    // A name whose every address lies outside is refused as a number is;
    // one whose allowed address refused the connection was not refused by
    // --allow, though its other address lies outside.
    ExporterProcess only_other({"--allow=127.0.0.2/32", "--allow=::2/128"},
                               {"",
                                "127.0.0.1 outside.test\n::1 outside.test\n127.0.0.3 outside.test\n"
                                "127.0.0.2 mixed.test\n127.0.0.3 mixed.test\n"});
    size_t refusals = 0;
    for (const std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]", "outside.test"}) {
        SCOPED_TRACE(host);
        HttpAnswer denied =
            http_get(only_other.port(), probe_path(host + ":" + server.port_text()));
        EXPECT_EQ(sample_value(denied.body, "probe_success"), "0");
        // One line of the exporter's log, said before the answer, per probe.
        const std::string log = only_other.log();
        size_t lines = 0;
        for (size_t at = log.find("outside --allow\""); at != std::string::npos;
             at = log.find("outside --allow\"", at + 1))
            ++lines;
        EXPECT_EQ(lines, ++refusals) << log;
    }
    HttpAnswer refused =
        http_get(only_other.port(), probe_path("mixed.test:" + server.port_text()));
    EXPECT_EQ(sample_value(refused.body, "probe_success"), "0");
    const std::string log = only_other.log();
    EXPECT_EQ(log.find("target=\"mixed.test:"), std::string::npos) << log;
    ExporterProcess loopback({"--allow=127.0.0.0/8"});
    for (const std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]"}) {
        SCOPED_TRACE(host);
        HttpAnswer allowed = http_get(loopback.port(), probe_path(host + ":" + server.port_text()));
        EXPECT_EQ(sample_value(allowed.body, "statprobe_line_up"), "1") << allowed.body;
    }
    // The server saw the two allowed probes and nothing before them.
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    EXPECT_EQ(describe_end(server.finish()), "exit 0");
}

// ---- A real Prometheus ----------------------------------------------------

// Prometheus scrapes the exporter in the multi-target pattern, as the
// README's configuration says: each target becomes the target parameter
// and the instance label, the exporter's address the one scraped.
TEST(ExporterConsumers, PrometheusRecordsEachTargetUnderItsInstance)
{
    if (std::string why = prometheus_missing(); !why.empty())
        GTEST_SKIP() << why;
    StatusServer up(
        {"--answer", "UP main line:3\\r\\n", "--connections", "200", "--lifetime", "60"});
    StatusServer down({"--answer", "DOWN\\r\\n", "--connections", "200", "--lifetime", "60"});
    RefusingPort refused;
    ExporterProcess exporter;
    const std::string up_target = "127.0.0.1:" + up.port_text();
    const std::string down_target = "127.0.0.1:" + down.port_text();
    const std::string refused_target = "127.0.0.1:" + refused.port_text();
    PrometheusServer prometheus("  - job_name: statprobe\n"
                                "    metrics_path: /probe\n"
                                "    static_configs:\n"
                                "      - targets: ['" +
                                up_target + "', '" + down_target + "', '" + refused_target +
                                "']\n"
                                "    relabel_configs:\n"
                                "      - source_labels: [__address__]\n"
                                "        target_label: __param_target\n"
                                "      - source_labels: [__param_target]\n"
                                "        target_label: instance\n"
                                "      - target_label: __address__\n"
                                "        replacement: 127.0.0.1:" +
                                std::to_string(exporter.port()) + "\n");
    auto deadline = Clock::now() + std::chrono::milliseconds(CONSUMER_DEADLINE_MS);
    while (prometheus.query_count("probe_success{job=\"statprobe\"}") < 3 &&
           Clock::now() < deadline)
        poll(nullptr, 0, 200);

    auto value = [&](const std::string &series, const std::string &target) {
        return prometheus.query_value(series + "{instance=\"" + target + "\"}");
    };
    EXPECT_EQ(value("probe_success", up_target), "1") << prometheus.log();
    EXPECT_EQ(value("probe_success", down_target), "1");
    EXPECT_EQ(value("probe_success", refused_target), "0");
    EXPECT_EQ(value("statprobe_line_up", up_target), "1");
    EXPECT_EQ(value("statprobe_line_up", down_target), "0");
    EXPECT_EQ(value("statprobe_line_up", refused_target), "0");
    EXPECT_EQ(prometheus.query_value("statprobe_line_info{name=\"main line\",instance=\"" +
                                     up_target + "\"}"),
              "1");
    // The scrape itself succeeded for every target: up is Prometheus's own.
    EXPECT_EQ(prometheus.query_count("up{job=\"statprobe\"} == 1"), 3);
}

}  // namespace
