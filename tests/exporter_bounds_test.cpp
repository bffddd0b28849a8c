// statprobe-exporter's bounds from both sides: each limit of a /probe
// request and of the command line taken at its value and refused one past
// it, family= choosing the address, HEAD, exactly --max-concurrent probes
// at once, and --web.header-timeout counted in seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "black_hole.h"
#include "child_process.h"
#include "exporter_process.h"
#include "process_tree.h"
#include "scheduling_delay.h"
#include "status_server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string probe_path(const std::string &target, const std::string &more = "")
{
    return "/probe?target=" + target + more;
}

// A host name of length characters: labels of 63 and less, dot-separated.
std::string long_name(size_t length)
{
    std::string name;
    while (name.size() < length) {
        if (!name.empty())
            name += '.';
        name += std::string(std::min<size_t>(63, length - name.size()), 'a');
    }
    return name;
}

// ---- /probe ------------------------------------------------------------------

// Each limit of the request at its value, probed; one past it, refused.
// The name of 253 characters, the longest a name may be, is one of the
// exporter's own hosts file, so that the probe shows the whole name used.
TEST(ExporterRequests, EachLimitIsTakenAndOnePastItRefused)
{
    if (std::string why = private_files_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string longest = long_name(253);
    ASSERT_EQ(longest.size(), 253u);
    ExporterProcess exporter({}, {"", "127.0.0.1 " + longest + "\n127.0.0.1 localhost\n"});
    StatusServer server({"--connections", "3", "--lifetime", "60"});
    const std::string port = ":" + server.port_text();
    const struct {
        const char *what;
        std::string path;
        int status;
    } rows[] = {
        {"a name of 253 characters", probe_path(longest + port), 200},
        {"a name of 254 characters", probe_path(long_name(254) + port), 400},
        {"timeout=86400", probe_path("127.0.0.1" + port, "&timeout=86400"), 200},
        {"timeout=86401", probe_path("127.0.0.1" + port, "&timeout=86401"), 400},
        {"an escape with one hex digit", probe_path("127.0.0.1" + port, "&x=%0z"), 400},
        {"an escape with one hex digit first", probe_path("127.0.0.1" + port, "&x=%z0"), 400},
        {"an escape cut short", probe_path("127.0.0.1" + port, "&x=%0"), 400},
        {"a '%' at the end", probe_path("127.0.0.1" + port, "&x=%"), 400},
    };
    int probes = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        HttpAnswer answer = http_get(exporter.port(), row.path);
        EXPECT_EQ(answer.status, row.status) << answer.body;
        if (row.status == 200) {
            EXPECT_EQ(sample_value(answer.body, "statprobe_line_up"), "1") << answer.body;
            ++probes;
        }
    }
    for (int i = 0; i < probes; ++i)
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
}

// family=4 and family=6 choose the address of a name that has both; the
// server listens on both families (the IPv6 wildcard, dual-stack).
TEST(ExporterRequests, FamilyChoosesTheAddressOfANameWithBoth)
{
    if (std::string why = private_files_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (std::string why = ipv6_loopback_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    ExporterProcess exporter({}, {"", "127.0.0.1 both.test\n::1 both.test\n"});
    StatusServer server({"--address", "::", "--connections", "3", "--lifetime", "60"});
    const struct {
        std::string more;
        std::string protocol;
    } rows[] = {{"&family=4", "4"}, {"&family=6", "6"}, {"", "4"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.more);
        HttpAnswer answer =
            http_get(exporter.port(), probe_path("both.test:" + server.port_text(), row.more));
        EXPECT_EQ(sample_value(answer.body, "statprobe_line_up"), "1") << answer.body;
        EXPECT_EQ(sample_value(answer.body, "probe_ip_protocol"), row.protocol) << answer.body;
    }
}

// HEAD is GET without the body.
TEST(ExporterRequests, HeadIsAnsweredWithoutABody)
{
    ExporterProcess exporter;
    for (const char *path : {"/", "/metrics"}) {
        SCOPED_TRACE(path);
        HttpAnswer head = http_exchange(exporter.port(), std::string("HEAD ") + path +
                                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                             "Connection: close\r\n\r\n");
        EXPECT_EQ(head.status, 200) << head.head;
        EXPECT_EQ(head.body, "");
        EXPECT_NE(head.header("Content-Type"), "");
    }
}

// With --max-concurrent=3, three probes run at once and a fourth is turned
// away for that reason, before any worker is sought for it.
TEST(ExporterRequests, ExactlyMaxConcurrentProbesRunAtOnce)
{
    ExporterProcess exporter({"--max-concurrent=3"});
    StatusServer server({"--answer-delay", "1500", "--connections", "4", "--lifetime", "60"});
    const std::string target = probe_path("127.0.0.1:" + server.port_text());
    std::vector<std::future<HttpAnswer>> probes;
    probes.reserve(3);
    for (int i = 0; i < 3; ++i)
        probes.push_back(
            std::async(std::launch::async, [&] { return http_get(exporter.port(), target); }));
    await_probes_in_flight(exporter.port(), 3);
    HttpAnswer fourth = http_get(exporter.port(), target);
    EXPECT_EQ(fourth.status, 503);
    EXPECT_EQ(fourth.body, "too many probes in flight; try again\n");
    EXPECT_EQ(fourth.header("Retry-After"), "1");
    EXPECT_LE(live_children_of(exporter.pid()).size(), 3u);
    for (auto &probe : probes) {
        HttpAnswer answer = probe.get();
        EXPECT_EQ(sample_value(answer.body, "statprobe_line_up"), "1") << answer.body;
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    EXPECT_EQ(server.next_received(500), "<none>") << "a fourth probe was made";
    EXPECT_EQ(sample_value(http_get(exporter.port(), "/metrics").body,
                           "statprobe_exporter_rejected_requests_total", "reason=\"overload\""),
              "1");
    EXPECT_EQ(exporter.log().find("no worker process"), std::string::npos) << exporter.log();
}

// --web.header-timeout=2 counts seconds: a request that takes a second to
// come whole is still answered, and an idle connection is dropped after
// two seconds, not before, and within the loop's check (a quarter of a
// second) and the machine's delay.
TEST(ExporterRequests, TheHeaderTimeoutCountsSeconds)
{
    ExporterProcess exporter({"--web.header-timeout=2"});
    LoadMargin load;
    auto opened = Clock::now();
    int slow = connect_loopback(exporter.port());
    int idle = connect_loopback(exporter.port());
    ASSERT_GE(slow, 0);
    ASSERT_GE(idle, 0);
    const std::string line = "GET /metrics HTTP/1.1\r\n";
    ASSERT_EQ(send(slow, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    pollfd quiet{slow, POLLIN, 0};
    EXPECT_EQ(poll(&quiet, 1, 1000), 0) << "the connection was dropped within a second";
    const std::string rest = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(slow, rest.data(), rest.size(), MSG_NOSIGNAL);
    std::string answer;
    char block[4096];
    ssize_t n;
    while (poll(&quiet, 1, 5000) > 0 && (n = recv(slow, block, sizeof block, 0)) > 0)
        answer.append(block, static_cast<size_t>(n));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    close(slow);

    pollfd dropped{idle, POLLIN, 0};
    EXPECT_EQ(poll(&dropped, 1, 15000), 1) << "the idle connection was never dropped";
    double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
    EXPECT_EQ(recv(idle, block, sizeof block, 0), 0) << "the idle connection got an answer";
    close(idle);
    EXPECT_GE(seconds, 2.0);
    EXPECT_LE(seconds, 2 + 0.25 + load.margin(0.25, 2, 1.5));
}

// ---- The command line ----------------------------------------------------------

std::vector<std::string> allows(int count)
{
    std::vector<std::string> options;
    options.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        options.push_back("--allow=10." + std::to_string(i) + ".0.0/16");
    return options;
}

// Each bound of an option taken; one past it refused, with exit status 2
// and the reason.
TEST(ExporterOptions, EachBoundIsTakenAndOnePastItRefused)
{
    const std::vector<std::vector<std::string>> taken = {
        {"--web.max-connections=1000000"},
        {"--web.max-connections-per-client=1000000"},
        {"--web.header-timeout=3600"},
        {"--web.header-timeout=1"},
        {"--max-concurrent=1"},
        {"--max-timeout=0.001"},
        {"--max-timeout=86400"},
        {"--timeout-offset=0"},
        allows(64),
        {"--allow=0.0.0.0/0", "--allow=::/0"},
        {"--allow=192.0.2.1/32", "--allow=2001:db8::1/128"},
    };
    for (const auto &options : taken) {
        SCOPED_TRACE(options.front() + (options.size() > 1 ? " ..." : ""));
        ExporterProcess exporter(options);
        EXPECT_EQ(http_get(exporter.port(), "/metrics").status, 200);
    }

    struct Refused {
        std::vector<std::string> options;
        std::string reason;
    };
    const std::vector<Refused> refused = {
        {{"--web.max-connections=1000001"}, "--web.max-connections"},
        {{"--web.max-connections=0"}, "--web.max-connections"},
        {{"--web.max-connections-per-client=1000001"}, "--web.max-connections-per-client"},
        {{"--web.header-timeout=3601"}, "--web.header-timeout"},
        {{"--web.header-timeout=0"}, "--web.header-timeout"},
        {{"--max-concurrent=65537"}, "--max-concurrent"},
        {{"--max-concurrent=0"}, "--max-concurrent"},
        {{"--max-timeout=0"}, "--max-timeout"},
        {{"--max-timeout="}, "--max-timeout"},
        {allows(65), "too many --allow networks"},
        {{"--allow=10.0.0.0/33"}, "--allow"},
        {{"--allow=::/129"}, "--allow"},
        {{"--allow=10.0.0.0/"}, "--allow"},
        {{"--allow=localhost"}, "--allow"},
    };
    for (const Refused &row : refused) {
        SCOPED_TRACE(row.options.back());
        std::vector<std::string> argv = {EXPORTER_BIN, "--web.listen-address=127.0.0.1:0"};
        argv.insert(argv.end(), row.options.begin(), row.options.end());
        ProcessResult end = run_process(argv, 10000);
        EXPECT_EQ(describe_end(end), "exit 2") << end.err;
        EXPECT_NE(end.err.find(": " + row.reason), std::string::npos) << end.err;
        EXPECT_NE(end.err.find("Try '"), std::string::npos) << end.err;
        EXPECT_EQ(end.out, "");
    }
}

// --max-concurrent=65536, the most it takes, needs a descriptor for each
// worker's channel: where the hard limit has room the exporter starts,
// and otherwise it says so and exits 1, but never calls the number wrong.
TEST(ExporterOptions, TheMostConcurrentProbesAreTaken)
{
    try {
        ExporterProcess exporter({"--max-concurrent=65536"});
        EXPECT_EQ(http_get(exporter.port(), "/metrics").status, 200);
    } catch (const std::exception &e) {
        std::string why = e.what();
        EXPECT_NE(why.find("(exit 1)"), std::string::npos) << why;
        EXPECT_NE(why.find("too few descriptors for --max-concurrent"), std::string::npos) << why;
    }
}

}  // namespace
