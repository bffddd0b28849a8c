// statprobe-exporter's processes seen from outside, where a fault in the
// worker pool or the loop shows: the workers under /proc (what they hold
// open, whether they are kept, reaped, and gone with a killed exporter),
// signals sent to the whole process group, the drain after SIGTERM; and the
// exporter's own series read back by value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "black_hole.h"
#include "child_process.h"
#include "exporter_process.h"
#include "process_tree.h"
#include "status_server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string probe_path(const std::string &target, const std::string &more = "")
{
    return "/probe?target=" + target + more;
}

std::string metrics_of(const ExporterProcess &exporter)
{
    return http_get(exporter.port(), "/metrics").body;
}

double metric(const std::string &text, const std::string &name, const std::string &labels = "")
{
    std::string value = sample_value(text, name, labels);
    EXPECT_NE(value, "") << name << "{" << labels << "} missing from:\n" << text;
    return strtod(value.c_str(), nullptr);
}

// A request sent on a connection of its own, its answer read later: no
// thread needed, so that a forked copy of the test can send some too.
int send_request(int port, const std::string &path, const std::string &connection = "close")
{
    int fd = connect_loopback(port);
    if (fd >= 0 && !send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " +
                                     connection + "\r\n\r\n")) {
        close(fd);
        fd = -1;
    }
    return fd;
}

HttpAnswer answer_and_close(int fd)
{
    HttpAnswer answer = read_answer(fd);
    close(fd);
    return answer;
}

// A probe that the exporter stops at its limit, as it stops one whose
// lookup hangs: the worker, the exporter's only one, is frozen (SIGSTOP)
// while it waits for a slow answer, so its result never comes.  The limit
// leaves a busy machine time to show the worker before the probe ends.
HttpAnswer probe_stopped_at_its_limit(const ExporterProcess &exporter, const StatusServer &slow)
{
    int fd =
        send_request(exporter.port(), probe_path("127.0.0.1:" + slow.port_text(), "&timeout=2"));
    EXPECT_TRUE(await_probes_in_flight(exporter.port(), 1));
    std::vector<pid_t> workers = live_children_of(exporter.pid());
    EXPECT_EQ(workers.size(), 1u);
    for (pid_t worker : workers)
        kill(worker, SIGSTOP);
    return answer_and_close(fd);
}

// ---- The workers -------------------------------------------------------------

// A worker holds its channel (3) and the standard descriptors, nothing of
// the exporter's: not the listening socket, its clients, the epoll and
// signal descriptors, or another worker's channel.
TEST(ExporterWorkers, HoldOnlyTheirChannelAndTheStandardDescriptors)
{
    ExporterProcess exporter;
    StatusServer server({"--answer-delay", "500", "--connections", "3", "--lifetime", "60"});
    std::vector<int> probes;
    probes.reserve(3);
    for (int i = 0; i < 3; ++i)
        probes.push_back(
            send_request(exporter.port(), probe_path("127.0.0.1:" + server.port_text())));
    for (int fd : probes) {
        HttpAnswer answer = answer_and_close(fd);
        EXPECT_EQ(sample_value(answer.body, "statprobe_line_up"), "1") << answer.body;
    }
    // Three probes at once made three workers, idle now.
    std::vector<pid_t> workers = live_children_of(exporter.pid());
    ASSERT_EQ(workers.size(), 3u);
    std::vector<std::string> channels;
    for (pid_t worker : workers) {
        SCOPED_TRACE("worker " + std::to_string(worker));
        EXPECT_EQ(descriptors_of(worker), (std::vector<int>{0, 1, 2, 3}));
        std::string channel = descriptor_target(worker, 3);
        EXPECT_EQ(channel.rfind("socket:", 0), 0u) << channel;
        channels.push_back(channel);
    }
    std::sort(channels.begin(), channels.end());
    EXPECT_EQ(std::unique(channels.begin(), channels.end()), channels.end())
        << "two workers share a channel";
}

// The pool keeps its workers: probes one after another are all made by the
// one worker, which stays after each (counted, not timed).
TEST(ExporterWorkers, OneWorkerMakesProbesOneAfterAnother)
{
    ExporterProcess exporter;
    StatusServer server({"--connections", "20", "--lifetime", "30"});
    std::vector<pid_t> first;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("probe " + std::to_string(i + 1));
        HttpAnswer answer =
            http_get(exporter.port(), probe_path("127.0.0.1:" + server.port_text()));
        ASSERT_EQ(sample_value(answer.body, "statprobe_line_up"), "1") << answer.body;
        std::vector<ChildProcess> children = children_of(exporter.pid());
        ASSERT_EQ(children.size(), 1u) << "a worker was retired, or another made";
        if (first.empty())
            first.push_back(children[0].pid);
        EXPECT_EQ(children[0].pid, first[0]);
        EXPECT_NE(children[0].state, 'Z');
    }
    // Idle a while, it is still there.
    poll(nullptr, 0, 500);
    EXPECT_EQ(live_children_of(exporter.pid()), first);
    EXPECT_EQ(metric(metrics_of(exporter), "statprobe_exporter_workers"), 1);
}

// A killed exporter takes its workers with it, busy ones included (an idle
// one would see its channel close anyway).  The test process adopts the
// orphans (a subreaper), so it sees how each ended.
TEST(ExporterWorkers, AKilledExportersWorkersEndWithIt)
{
    BlackHole hole;
    ProcessResult child = run_in_child([&hole] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
            ADD_FAILURE() << "PR_SET_CHILD_SUBREAPER: " << strerror(errno);
            return 1;
        }
        ExporterProcess exporter;
        int probe = send_request(exporter.port(),
                                 probe_path("127.0.0.1:" + hole.port_text(), "&timeout=20"));
        std::vector<pid_t> workers;
        wait_until([&] { return !(workers = live_children_of(exporter.pid())).empty(); });
        EXPECT_EQ(workers.size(), 1u);
        EXPECT_EQ(describe_end(exporter.stop(SIGKILL)), "signal 9");
        for (pid_t worker : workers) {
            // Ours now; SIGKILL at once, not at the end of its 20 s.
            ProcessResult end = wait_for_process(worker, 3000);
            EXPECT_EQ(describe_end(end), "signal 9") << "the worker outlived the exporter";
        }
        close(probe);
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

// A probe stopped at its limit ends its worker: the worker is reaped (no
// process left ended but unreaped), and the pool counts it gone, so that
// with --max-concurrent=1 the next probe still gets a worker.
TEST(ExporterWorkers, AStoppedWorkerIsReapedAndItsPlaceFreed)
{
    ExporterProcess exporter({"--max-concurrent=1"});
    StatusServer slow({"--answer-delay", "5000", "--connections", "2", "--lifetime", "60"});
    StatusServer server({"--connections", "2", "--lifetime", "60"});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        HttpAnswer stopped = probe_stopped_at_its_limit(exporter, slow);
        EXPECT_EQ(sample_value(stopped.body, "probe_success"), "0") << stopped.body;
        std::vector<ChildProcess> left;
        EXPECT_TRUE(wait_until([&] { return (left = children_of(exporter.pid())).empty(); }))
            << "the stopped worker was left, in state " << left[0].state;
        HttpAnswer next = http_get(exporter.port(), probe_path("127.0.0.1:" + server.port_text()));
        EXPECT_EQ(next.status, 200) << next.body;
        EXPECT_EQ(sample_value(next.body, "statprobe_line_up"), "1") << next.body;
    }
    EXPECT_EQ(sample_value(metrics_of(exporter), "statprobe_exporter_workers"), "1");
}

// ---- Signals and the drain -------------------------------------------------

// A service manager or a terminal sends SIGTERM to every process of the
// group: the workers let their probes finish, which the exporter answers,
// and it then exits.  The group is one of the test's own: a forked copy of
// the test leads it, with SIGTERM blocked (the exporter blocks it too, and
// reads it from its signal descriptor); the server is outside it.
TEST(ExporterSignals, ProbesInFlightSurviveSigtermToTheProcessGroup)
{
    StatusServer server({"--answer-delay", "1500", "--connections", "2", "--lifetime", "60"});
    ProcessResult child = run_in_child([&server] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        if (setpgid(0, 0) != 0 || sigprocmask(SIG_BLOCK, &term, nullptr) != 0) {
            ADD_FAILURE() << "a process group of our own: " << strerror(errno);
            return 1;
        }
        ExporterProcess exporter;
        std::vector<int> probes;
        probes.reserve(2);
        for (int i = 0; i < 2; ++i)
            probes.push_back(
                send_request(exporter.port(), probe_path("127.0.0.1:" + server.port_text())));
        EXPECT_TRUE(await_probes_in_flight(exporter.port(), 2));
        EXPECT_EQ(live_children_of(exporter.pid()).size(), 2u);
        EXPECT_EQ(kill(-getpgrp(), SIGTERM), 0);
        for (int fd : probes) {
            HttpAnswer answer = answer_and_close(fd);
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(sample_value(answer.body, "statprobe_line_up"), "1") << answer.body;
        }
        ProcessResult end = exporter.stop(0, 5000);
        EXPECT_EQ(describe_end(end), "exit 0") << end.err;
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

// After SIGTERM the listening socket is closed at once, not when the last
// probe ends: while a probe still runs, a connection is refused; and a
// request on a connection kept alive from before starts no probe.
TEST(ExporterSignals, TheDrainTakesNoConnectionAndStartsNoProbe)
{
    ExporterProcess exporter;
    StatusServer server({"--answer-delay", "4000", "--connections", "2", "--lifetime", "60"});
    const std::string target = probe_path("127.0.0.1:" + server.port_text());
    int kept = send_request(exporter.port(), "/metrics", "keep-alive");
    HttpAnswer first = read_answer(kept);
    ASSERT_EQ(first.status, 200);
    ASSERT_NE(first.header("Connection"), "close") << first.head;

    int probe = send_request(exporter.port(), target);
    ASSERT_TRUE(await_probes_in_flight(exporter.port(), 1));
    const int port = exporter.port();
    kill(exporter.pid(), SIGTERM);
    int late = -1;
    bool refused = wait_until(
        [&] {
            late = connect_loopback(port);
            if (late >= 0)
                close(late);
            return late < 0;
        },
        1000);
    pollfd answered{probe, POLLIN, 0};
    EXPECT_TRUE(refused) << "still accepting connections during the drain";
    EXPECT_EQ(poll(&answered, 1, 0), 0) << "the probe ended before the check: it proves nothing";

    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(kept, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    HttpAnswer after = answer_and_close(kept);
    EXPECT_EQ(after.status, 503) << after.head << after.body;
    EXPECT_EQ(after.body, "the exporter is shutting down\n");

    HttpAnswer in_flight = answer_and_close(probe);
    EXPECT_EQ(sample_value(in_flight.body, "statprobe_line_up"), "1") << in_flight.body;
    ProcessResult end = exporter.stop(0, 5000);
    EXPECT_EQ(describe_end(end), "exit 0") << end.err;
    // The server saw the one probe.
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    EXPECT_EQ(server.next_received(1000), "<none>");
}

// SIGPIPE is ignored: with standard error a pipe whose reader has gone, a
// log line (a probe stopped at its limit, then the stop itself) fails with
// EPIPE, and the exporter serves on and ends as it should.
TEST(ExporterSignals, ALogLineToAPipeWithoutAReaderEndsNothing)
{
    RunningProcess exporter = start_process({EXPORTER_BIN, "--web.listen-address=127.0.0.1:0"});
    std::string log;
    const std::string mark = "address=127.0.0.1:";
    wait_until([&] {
        char block[512];
        pollfd ready{exporter.err_fd, POLLIN, 0};
        ssize_t n = poll(&ready, 1, 0) > 0 ? read(exporter.err_fd, block, sizeof block) : 0;
        if (n > 0)
            log.append(block, static_cast<size_t>(n));
        return log.find('\n', log.find(mark) == std::string::npos ? log.size() : log.find(mark)) !=
               std::string::npos;
    });
    size_t at = log.find(mark);
    ASSERT_NE(at, std::string::npos) << log;
    const int port = static_cast<int>(strtol(log.c_str() + at + mark.size(), nullptr, 10));
    close(exporter.err_fd);
    close(exporter.out_fd);

    StatusServer slow({"--answer-delay", "5000", "--lifetime", "60"});
    int fd = send_request(port, probe_path("127.0.0.1:" + slow.port_text(), "&timeout=2"));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(wait_until([&] { return live_children_of(exporter.pid).size() == 1; }));
    for (pid_t worker : live_children_of(exporter.pid))
        kill(worker, SIGSTOP);
    HttpAnswer stopped = answer_and_close(fd);
    EXPECT_EQ(sample_value(stopped.body, "probe_success"), "0") << stopped.body;
    HttpAnswer metrics = http_get(port, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    kill(exporter.pid, SIGTERM);
    EXPECT_EQ(describe_end(wait_for_process(exporter.pid, 5000)), "exit 0");
}

// ---- The exporter's series, by value ----------------------------------------

// One probe of each outcome: each counted under its own result; the
// duration histogram's buckets rise to the count, +Inf included, and the
// probe stopped at 0.3 s lies above the buckets below it.
TEST(ExporterSeries, ProbesAreCountedByOutcomeAndTheHistogramRises)
{
    ExporterProcess exporter;
    StatusServer up({"--answer", "UP a line:1\\n", "--lifetime", "60"});
    StatusServer down({"--answer", "DOWN\\n", "--lifetime", "60"});
    StatusServer hanging({"--hang", "stat", "--lifetime", "60"});
    RefusingPort refused;
    const struct {
        std::string target;
        std::string more;
        const char *success;
    } probes[] = {
        {"127.0.0.1:" + up.port_text(), "", "1"},
        {"127.0.0.1:" + down.port_text(), "", "1"},
        {"127.0.0.1:" + refused.port_text(), "", "0"},
        {"127.0.0.1:" + hanging.port_text(), "&timeout=0.3", "0"},
    };
    for (const auto &probe : probes) {
        HttpAnswer answer = http_get(exporter.port(), probe_path(probe.target, probe.more));
        EXPECT_EQ(sample_value(answer.body, "probe_success"), probe.success) << probe.target;
    }
    std::string text = metrics_of(exporter);
    EXPECT_EQ(sample_value(text, "statprobe_exporter_probes_total", "result=\"up\""), "1") << text;
    EXPECT_EQ(sample_value(text, "statprobe_exporter_probes_total", "result=\"down\""), "1");
    EXPECT_EQ(sample_value(text, "statprobe_exporter_probes_total", "result=\"failed\""), "2");

    const std::string histogram = "statprobe_exporter_probe_duration_seconds";
    EXPECT_EQ(metric(text, histogram + "_count"), 4);
    EXPECT_EQ(metric(text, histogram + "_bucket", "le=\"+Inf\""), 4);
    EXPECT_GE(metric(text, histogram + "_sum"), 0.3);
    double below = 0;
    int buckets = 0;
    for (size_t at = text.find(histogram + "_bucket{le=\""); at != std::string::npos;
         at = text.find(histogram + "_bucket{le=\"", at + 1)) {
        size_t le = at + histogram.size() + 12;
        std::string bound = text.substr(le, text.find('"', le) - le);
        double count = strtod(text.c_str() + text.find("} ", le) + 2, nullptr);
        SCOPED_TRACE("le=" + bound);
        EXPECT_GE(count, below) << "the buckets are not cumulative";
        if (bound != "+Inf" && strtod(bound.c_str(), nullptr) < 0.3) {
            EXPECT_LE(count, 3) << "the probe of 0.3 s counted below its time";
        }
        below = count;
        ++buckets;
    }
    EXPECT_GT(buckets, 5);
    EXPECT_EQ(metric(text, histogram + "_bucket", "le=\"30\""), 4);
}

// process_cpu_seconds_total is the exporter's own time, its reaped workers'
// and its live workers', in seconds: what /proc says of them, read before
// and after the scrape.  Enough probes that a worker has used a few clock
// ticks, so that a unit off by a thousand shows.
TEST(ExporterSeries, CpuSecondsAreTheExportersAndItsWorkers)
{
    ExporterProcess exporter({"--max-concurrent=1"});
    RefusingPort refused;
    StatusServer slow({"--answer-delay", "5000", "--lifetime", "60"});
    const std::string target = probe_path("127.0.0.1:" + refused.port_text());
    auto cpu_now = [&exporter] {
        double own = 0;
        double reaped = 0;
        EXPECT_TRUE(cpu_seconds_of(exporter.pid(), &own, &reaped));
        double workers = 0;
        for (pid_t worker : live_children_of(exporter.pid())) {
            double worker_own = 0;
            double worker_reaped = 0;
            if (cpu_seconds_of(worker, &worker_own, &worker_reaped))
                workers += worker_own;
        }
        return own + reaped + workers;
    };
    // Clock ticks are 10 ms at most: each of the three sums may read one
    // short of the exact time that the exporter adds up.
    const double tick_slack = 0.035;
    auto expect_series_matches = [&](const char *when) {
        SCOPED_TRACE(when);
        double before = cpu_now();
        double series = metric(metrics_of(exporter), "process_cpu_seconds_total");
        double after = cpu_now();
        EXPECT_GE(series, before - tick_slack);
        EXPECT_LE(series, after + tick_slack);
    };

    double worker_seconds = 0;
    auto deadline = Clock::now() + std::chrono::seconds(40);
    for (int probes = 0; worker_seconds < 0.05 && Clock::now() < deadline; ++probes) {
        http_get(exporter.port(), target);
        if (probes % 50 == 49) {
            double reaped = 0;
            std::vector<pid_t> workers = live_children_of(exporter.pid());
            ASSERT_EQ(workers.size(), 1u);
            cpu_seconds_of(workers[0], &worker_seconds, &reaped);
        }
    }
    ASSERT_GE(worker_seconds, 0.05) << "the worker used too little time to tell the units";
    expect_series_matches("the worker alive");
    EXPECT_EQ(metric(metrics_of(exporter), "statprobe_exporter_workers"), 1);

    // Stopped at its limit, the worker is killed and reaped: its time moves
    // to the exporter's reaped children.
    probe_stopped_at_its_limit(exporter, slow);
    ASSERT_TRUE(wait_until([&] { return children_of(exporter.pid()).empty(); }));
    double own = 0;
    double reaped = 0;
    ASSERT_TRUE(cpu_seconds_of(exporter.pid(), &own, &reaped));
    EXPECT_GE(reaped, worker_seconds - tick_slack);
    expect_series_matches("the worker reaped");
}

}  // namespace
