// statprobe-exporter, the real binary, against hostile HTTP clients on
// loopback: its connection limit reached and released, bodies where none
// belongs or sent a byte a second, requests that its HTTP library aborts
// (under the leak checker in the sanitizer build), URL and header sizes at
// the limits, signals with probes in flight, and its memory and
// descriptors over many hostile requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "exporter_process.h"
#include "status_server.h"

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether the peer has closed fd (or reset it) within timeout_ms, what it
// sent before read and dropped.
bool closed_within(int fd, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, ms_left(deadline)) <= 0)
            return false;
        char block[4096];
        ssize_t n = read(fd, block, sizeof block);
        if (n <= 0)
            return true;
    }
}

std::string rejected(const std::string &metrics, const std::string &reason)
{
    return sample_value(metrics, "statprobe_exporter_rejected_requests_total",
                        "reason=\"" + reason + "\"");
}

std::string probe_path(const StatusServer &server, const std::string &more = "")
{
    return "/probe?target=127.0.0.1:" + server.port_text() + more;
}

// ---- The connection limit ----------------------------------------------------

// At its limit the HTTP library stops accepting; once the connections go,
// the next one waiting is answered at once.  The connections are released
// while the exporter is stopped (SIGSTOP), so that one turn of its loop
// sees them all end, as a busy exporter does.
TEST(ExporterConnections, AcceptsAgainAsSoonAsUnderTheLimit)
{
    for (int limit : {5, 100}) {
        SCOPED_TRACE("--web.max-connections=" + std::to_string(limit));
        ExporterProcess exporter({"--web.max-connections=" + std::to_string(limit)});
        const std::string keep = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        std::vector<int> held;
        for (int i = 0; i < limit; ++i) {
            int fd = connect_loopback(exporter.port());
            ASSERT_GE(fd, 0);
            held.push_back(fd);
            ASSERT_TRUE(send_all(fd, keep));
            ASSERT_EQ(read_answer(fd, 5000).status, 200) << "connection " << i;
        }
        int waiting = connect_loopback(exporter.port());  // the kernel's backlog takes it
        ASSERT_GE(waiting, 0);
        ASSERT_TRUE(
            send_all(waiting, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        pollfd early{waiting, POLLIN, 0};
        EXPECT_EQ(poll(&early, 1, 300), 0) << "taken beyond the limit: the test proves nothing";

        kill(exporter.pid(), SIGSTOP);
        for (int fd : held)
            close(fd);
        kill(exporter.pid(), SIGCONT);
        auto start = Clock::now();
        HttpAnswer answer = read_answer(waiting, 5000);
        EXPECT_EQ(answer.status, 200) << "never accepted again";
        EXPECT_LT(seconds_since(start), 2.0);
        close(waiting);
        HttpAnswer fresh = http_get(exporter.port(), "/metrics", {}, 5000);
        EXPECT_EQ(fresh.status, 200);
    }
}

// Requests cut off by their clients (the end of the connection coming
// with the last bytes) free their places at once, not at the header
// timeout: at a limit of 5, twenty of them hold nothing up.
TEST(ExporterConnections, AnAbandonedRequestFreesItsPlace)
{
    ExporterProcess exporter({"--web.max-connections=5", "--web.header-timeout=10"});
    for (int i = 0; i < 20; ++i) {
        int fd = connect_loopback(exporter.port());
        ASSERT_GE(fd, 0);
        send_all(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Unfinished: ab");
        close(fd);
    }
    HttpAnswer after = http_get(exporter.port(), "/metrics", {}, 5000);
    EXPECT_EQ(after.status, 200);
    EXPECT_LT(after.seconds, 2.5);
    // Nor is a client that ends its side after a whole request refused.
    int half = connect_loopback(exporter.port());
    ASSERT_GE(half, 0);
    send_all(half, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    shutdown(half, SHUT_WR);
    EXPECT_EQ(read_answer(half, 5000).status, 200);
    close(half);
}

// ---- Bodies --------------------------------------------------------------------

// A body on GET or HEAD is refused at once, and any other method at once
// too, however slowly the body comes (a byte a second): the connection is
// answered and closed well within the header timeout, and a probe beside
// it goes on undelayed.
TEST(ExporterRequests, ABodyIsNeverWaitedFor)
{
    StatusServer server({"--connections", "10", "--lifetime", "30"});
    ExporterProcess exporter({"--web.header-timeout=2"});
    struct Row {
        const char *what;
        std::string head;
        int status;
    };
    const std::string target = probe_path(server);
    const std::vector<Row> rows = {
        {"GET, Content-Length",
         "GET " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 400},
        {"GET, chunked",
         "GET " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"HEAD, Content-Length", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 400},
        {"POST, Content-Length",
         "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 405},
        {"PUT, chunked", "PUT /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         405},
    };
    std::vector<int> slow;
    auto start = Clock::now();
    for (const Row &row : rows) {
        int fd = connect_loopback(exporter.port());
        ASSERT_GE(fd, 0);
        send_all(fd, row.head + "1");
        slow.push_back(fd);
    }
    HttpAnswer beside = http_get(exporter.port(), target);
    EXPECT_EQ(sample_value(beside.body, "statprobe_line_up"), "1") << beside.body;
    EXPECT_LT(beside.seconds, 0.5);
    // A byte a second to each, until the header timeout and a margin.
    std::vector<HttpAnswer> answers(rows.size());
    std::vector<bool> ended(rows.size(), false);
    auto all_ended = [&] {
        return std::count(ended.begin(), ended.end(), true) == std::ssize(ended);
    };
    while (seconds_since(start) < 3.5 && !all_ended()) {
        for (size_t i = 0; i < rows.size(); ++i)
            if (!ended[i])
                send_all(slow[i], "1");
        std::vector<pollfd> ready;
        for (size_t i = 0; i < rows.size(); ++i)
            ready.push_back({ended[i] ? -1 : slow[i], POLLIN, 0});
        poll(ready.data(), ready.size(), 1000);
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!ended[i] && (ready[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                answers[i] = read_answer(slow[i], 1000);
                ended[i] = closed_within(slow[i], 1000);
            }
        }
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(answers[i].status, rows[i].status) << answers[i].head << answers[i].body;
        EXPECT_TRUE(ended[i]) << "the connection is still held";
        close(slow[i]);
    }
    // No body at all is no body.
    HttpAnswer empty = http_exchange(
        exporter.port(),
        "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(empty.status, 200);
    std::string metrics = http_get(exporter.port(), "/metrics").body;
    EXPECT_EQ(rejected(metrics, "bad_request"), "3");
    EXPECT_EQ(rejected(metrics, "method"), "2");
}

// ---- Sizes ---------------------------------------------------------------------

std::string request_with(const std::string &target, const std::string &fields = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n";
}

// A target of exactly length bytes with count parameters.
std::string target_of(size_t length, size_t count = 1)
{
    std::string target = "/metrics?";
    for (size_t i = 1; i < count; ++i)
        target += "p=1&";
    target += "pad=";
    return target + std::string(length - target.size(), 'a');
}

// A query of count parameters.
std::string parameters(size_t count)
{
    std::string target = "/metrics?p=1";
    for (size_t i = 1; i < count; ++i)
        target += "&p" + std::to_string(i) + "=1";
    return target;
}

// count parameters of 4 bytes each ("p=1" and its '&').
std::string short_parameters(size_t count)
{
    std::string target = "/metrics?p=1";
    for (size_t i = 1; i < count; ++i)
        target += "&p=1";
    return target;
}

// A Cookie field of count cookies.
std::string cookies(size_t count)
{
    std::string field = "Cookie: c=1";
    for (size_t i = 1; i < count; ++i)
        field += "; c=1";
    return field + "\r\n";
}

// count header fields of 4 bytes each, as sent ("a:" and its line end).
std::string tiny_fields(size_t count)
{
    std::string fields;
    for (size_t i = 0; i < count; ++i)
        fields += "a:\r\n";
    return fields;
}

// count header fields of 9 bytes each ("X001: 1" and its line end).
std::string small_fields(size_t count)
{
    std::string fields;
    for (size_t i = 0; i < count; ++i) {
        char line[16];
        snprintf(line, sizeof line, "X%03zu: 1\r\n", i % 1000);
        fields += line;
    }
    return fields;
}

// Header fields that make count fields and length bytes with Host and
// Connection, each counted as "Name: value" and its line end.
std::string fields_of(size_t length, size_t count = 3)
{
    const size_t fixed = 9 + 19 + 9 * (count - 3);  // "Host: x", "Connection: close"
    return small_fields(count - 3) + "X-Pad: " + std::string(length - fixed - 9, 'v') + "\r\n";
}

// Every size at and around the limits the page promises, and far beyond
// (where the HTTP library refuses by itself): each is answered, and each
// refusal counted by its reason.
TEST(ExporterRequests, SizesAreKeptToTheByteAndEveryRefusalIsAnsweredAndCounted)
{
    struct Row {
        const char *what;
        std::string request;
        int status;
    };
    const std::vector<Row> rows = {
        {"URL of 16383 bytes", request_with(target_of(16383)), 200},
        {"URL of 16384 bytes", request_with(target_of(16384)), 200},
        {"URL of 16385 bytes", request_with(target_of(16385)), 414},
        {"URL of 200 kB", request_with(target_of(200000)), 414},
        {"256 parameters", request_with(parameters(256)), 200},
        {"257 parameters", request_with(parameters(257)), 414},
        {"300 parameters in 1.2 kB", request_with(short_parameters(300)), 414},
        {"400 parameters", request_with(parameters(400)), 414},
        {"8192 parameters in 16 kB", request_with("/metrics?" + std::string(8191, '&')), 414},
        {"headers of 16383 bytes", request_with("/metrics", fields_of(16383)), 200},
        {"headers of 16384 bytes", request_with("/metrics", fields_of(16384)), 200},
        {"headers of 16385 bytes", request_with("/metrics", fields_of(16385)), 431},
        {"16 kB URL of 256 parameters, 16 kB headers of 256 fields",
         request_with(target_of(16384, 256), fields_of(16384, 256)), 200},
        {"headers of 200 kB", request_with("/metrics", fields_of(200000)), 431},
        {"250 header fields of 9 bytes", request_with("/metrics", small_fields(250)), 200},
        {"256 header fields", request_with("/metrics", small_fields(254)), 200},
        {"257 header fields", request_with("/metrics", small_fields(255)), 431},
        {"256 header fields and cookies", request_with("/metrics", cookies(253)), 200},
        {"257 header fields and cookies", request_with("/metrics", cookies(254)), 431},
        {"4000 header fields of 4 bytes", request_with("/metrics", tiny_fields(4000)), 431},
        {"a request line without a version", "GET /metrics\r\n\r\n", 400},
        {"HTTP/2.0", "GET /metrics HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"a header line without a colon", request_with("/metrics", "no colon\r\n"), 400},
    };
    ExporterProcess exporter;
    std::map<std::string, int> counted;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        HttpAnswer answer = http_exchange(exporter.port(), row.request, 10000);
        EXPECT_EQ(answer.status, row.status) << answer.head << answer.body;
        if (row.status == 414)
            ++counted["uri_too_long"];
        else if (row.status == 431)
            ++counted["headers_too_large"];
        else if (row.status == 400 || row.status == 505)
            ++counted["bad_request"];
    }
    std::string metrics = http_get(exporter.port(), "/metrics").body;
    for (const char *reason : {"uri_too_long", "headers_too_large", "bad_request"})
        EXPECT_EQ(rejected(metrics, reason), std::to_string(counted[reason])) << reason;
}

// ---- Signals -------------------------------------------------------------------

// The exporter's processes: itself and its workers, as a terminal or a
// service manager signals them all.
std::vector<pid_t> exporter_processes(pid_t exporter)
{
    std::vector<pid_t> pids = {exporter};
    std::ifstream children("/proc/" + std::to_string(exporter) + "/task/" +
                           std::to_string(exporter) + "/children");
    pid_t child;
    while (children >> child)
        pids.push_back(child);
    return pids;
}

// Each signal comes, to the exporter and its workers, with three probes in
// flight: all three are answered, the signal is logged, and the exporter
// goes on serving.
TEST(ExporterSignals, HupUsr1AndUsr2AreLoggedAndChangeNothing)
{
    StatusServer server({"--answer-delay", "1000", "--connections", "9", "--lifetime", "40"});
    ExporterProcess exporter;
    for (int signal : {SIGHUP, SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(strsignal(signal));
        std::vector<std::future<HttpAnswer>> probes;
        probes.reserve(3);
        for (int i = 0; i < 3; ++i)
            probes.push_back(std::async(
                std::launch::async, [&] { return http_get(exporter.port(), probe_path(server)); }));
        await_probes_in_flight(exporter.port(), 3);
        const std::vector<pid_t> processes = exporter_processes(exporter.pid());
        EXPECT_GE(processes.size(), 4U) << "the workers are not there";
        for (pid_t pid : processes)
            kill(pid, signal);
        for (auto &probe : probes) {
            HttpAnswer answer = probe.get();
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(sample_value(answer.body, "statprobe_line_up"), "1") << answer.body;
        }
        EXPECT_EQ(http_get(exporter.port(), "/metrics").status, 200);
        EXPECT_NE(exporter.log().find("signal=" + std::to_string(signal)), std::string::npos)
            << exporter.log();
    }
    ProcessResult end = exporter.stop(SIGTERM, 10000);
    EXPECT_EQ(describe_end(end), "exit 0") << end.err;
}

// A request on a connection kept from before SIGTERM, while a probe
// finishes: 503, with the Retry-After that the page promises, and the
// connection's end.
TEST(ExporterSignals, ARequestAfterSigtermIsTurnedAwayWithRetryAfter)
{
    StatusServer server({"--answer-delay", "1500", "--lifetime", "20"});
    ExporterProcess exporter;
    int kept = connect_loopback(exporter.port());
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(send_all(kept, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(read_answer(kept, 5000).status, 200);
    auto probe = std::async(std::launch::async,
                            [&] { return http_get(exporter.port(), probe_path(server)); });
    await_probes_in_flight(exporter.port(), 1);
    kill(exporter.pid(), SIGTERM);
    poll(nullptr, 0, 200);
    ASSERT_TRUE(send_all(kept, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    HttpAnswer late = read_answer(kept, 5000);
    EXPECT_EQ(late.status, 503) << late.head << late.body;
    EXPECT_EQ(late.header("Retry-After"), "1") << late.head;
    EXPECT_EQ(late.header("Connection"), "close") << late.head;
    close(kept);
    EXPECT_EQ(sample_value(probe.get().body, "statprobe_line_up"), "1");
    ProcessResult end = exporter.stop(0, 5000);
    EXPECT_EQ(describe_end(end), "exit 0") << end.err;
}

// After SIGTERM a probe gets 30 seconds more at most, whatever
// --max-timeout allows: then it is stopped and answered, and the exporter
// ends, within the packaged unit's TimeoutStopSec=45.
TEST(ExporterSignals, TheDrainAfterSigtermIsBounded)
{
    StatusServer server({"--hang", "stat", "--lifetime", "90"});
    ExporterProcess exporter({"--max-timeout=80"});
    auto probe = std::async(std::launch::async, [&] {
        return http_get(exporter.port(), probe_path(server, "&timeout=70"), {}, 90000);
    });
    await_probes_in_flight(exporter.port(), 1);
    auto start = Clock::now();
    kill(exporter.pid(), SIGTERM);
    HttpAnswer answer = probe.get();
    double answered = seconds_since(start);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(sample_value(answer.body, "probe_success"), "0") << answer.body;
    EXPECT_GE(answered, 29.5);
    EXPECT_LE(answered, 32);
    ProcessResult end = exporter.stop(0, 10000);
    EXPECT_EQ(describe_end(end), "exit 0") << end.err;
    EXPECT_LT(seconds_since(start), 40);
    EXPECT_NE(end.err.find("the drain is over"), std::string::npos) << end.err;
    EXPECT_NE(end.err.find("probe stopped at its limit"), std::string::npos) << end.err;
    EXPECT_EQ(end.err.find("without a result"), std::string::npos) << end.err;
}

// ---- Memory ------------------------------------------------------------------

// The hostile requests of the memory tests: each aborted by the HTTP
// library or refused, and each closes its connection.
struct Shape {
    const char *what;
    std::string request;
    bool cut_off;   // the client closes once it has sent it
    bool distinct;  // the first of the shapes that end the same way
};

std::vector<Shape> hostile_shapes(int status_port)
{
    const std::string probe = "/probe?target=127.0.0.1:" + std::to_string(status_port);
    return {
        {"400 parameters", request_with(parameters(400)), false, true},
        {"URL of 16385 bytes", request_with(target_of(16385)), false, false},
        {"4000 header fields of 4 bytes", request_with("/metrics", tiny_fields(4000)), false, true},
        {"a header line without a colon", request_with("/metrics", "no colon\r\n"), false, false},
        {"a head cut off", "GET " + probe + " HTTP/1.1\r\nHost: x\r\nX-Unfinished: ab", true, true},
        {"a body on GET", "GET " + probe + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
         false, true},
        {"headers of 16385 bytes", request_with("/metrics", fields_of(16385)), false, false},
        {"POST", "POST " + probe + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", false,
         false},
    };
}

// Sends shape count times, or as many as go before deadline, from a
// rotation of loopback source addresses (127.0.0.2 on: so many
// connections, each leaving a port in TIME_WAIT, would use up one
// address's ports), four at a time.  Returns how many were answered or,
// cut off, sent whole.
int send_many(int port, const Shape &shape, int count,
              Clock::time_point deadline = Clock::now() + std::chrono::seconds(60))
{
    constexpr int THREADS = 4;
    std::atomic<int> done{0};
    std::atomic<int> next{0};
    auto work = [&] {
        for (int i = next++; i < count && Clock::now() < deadline; i = next++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<unsigned>(i % 250));
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            server.sin_port = htons(static_cast<uint16_t>(port));
            int late_port = 1;  // chosen by connect, with the whole address pair in view
            if (fd >= 0)
                setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late_port, sizeof late_port);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
                connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
                if (fd >= 0)
                    close(fd);
                continue;
            }
            bool sent = send_all(fd, shape.request);
            if (shape.cut_off)
                done += sent;
            else
                done += read_answer(fd, 5000).status > 0;
            close(fd);
        }
    };
    std::vector<std::thread> running;
    running.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t)
        running.emplace_back(work);
    for (auto &thread : running)
        thread.join();
    return done;
}

// The exporter's resident memory in kB, from /proc.
long resident_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int open_fds(pid_t pid)
{
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count - 2;
}

// Its descriptors once the connections just closed have gone (bounded).
int settled_fds(pid_t pid, int expected)
{
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int fds = open_fds(pid);
    while (fds > expected && Clock::now() < deadline) {
        poll(nullptr, 0, 20);
        fds = open_fds(pid);
    }
    return fds;
}

// Requests that the library aborts after their request line, or the
// exporter refuses, many times; then the exporter ends, under
// LeakSanitizer in the sanitizer build: nothing allocated for a request
// outlives it, however the request ended.
TEST(ExporterMemory, AbortedRequestsLeakNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker runs at the exporter's exit, whatever the
    // environment had turned off.
    const char *options = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(options != nullptr ? options : "") + ":detect_leaks=1").c_str(), 1);
#endif
    StatusServer server({"--lifetime", "30"});
    ExporterProcess exporter;
    for (const Shape &shape : hostile_shapes(server.port())) {
        SCOPED_TRACE(shape.what);
        EXPECT_EQ(send_many(exporter.port(), shape, 200), 200);
    }
    EXPECT_EQ(http_get(exporter.port(), "/metrics").status, 200);
    ProcessResult end = exporter.stop(SIGTERM, 20000);
    EXPECT_EQ(describe_end(end), "exit 0") << end.err;
    EXPECT_EQ(end.err.find("Sanitizer"), std::string::npos) << end.err;
}

// 20 000 of each way a request can end early (its query cut by the
// exporter, refused by the library after its request line, cut off by its
// client, refused at its head), after a warm-up: the exporter's resident
// memory and its descriptors stay where they were.  Each way has its share
// of a time budget, within which a loaded machine may not send them all:
// 5 000 of each still show a record of a few hundred bytes left per
// request.
TEST(ExporterMemory, HostileShapesLeaveMemoryAndDescriptorsFlat)
{
    constexpr int WARM_UP = 1000;
    constexpr int COUNT = 20000;
    constexpr int ENOUGH = 5000;
    constexpr auto SHARE = std::chrono::seconds(16);
    constexpr long GROWTH_KB = 1024;
    StatusServer server({"--lifetime", "110"});
    ExporterProcess exporter;
    std::vector<Shape> shapes;
    for (const Shape &shape : hostile_shapes(server.port()))
        if (shape.distinct)
            shapes.push_back(shape);
    for (const Shape &shape : shapes)
        send_many(exporter.port(), shape, WARM_UP);
    const int fds = settled_fds(exporter.pid(), 0);
    const long before = resident_kb(exporter.pid());
    int requests = 0;
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.what);
        int done = send_many(exporter.port(), shape, COUNT, Clock::now() + SHARE);
        EXPECT_GE(done, ENOUGH);
        requests += done;
    }
    RecordProperty("requests", requests);
    EXPECT_EQ(settled_fds(exporter.pid(), fds), fds);
    const long after = resident_kb(exporter.pid());
    EXPECT_LT(after - before, GROWTH_KB)
        << "resident " << before << " kB before, " << after << " kB after";
    RecordProperty("resident_kb_growth", static_cast<int>(after - before));
    EXPECT_EQ(http_get(exporter.port(), "/metrics").status, 200);
}

// ---- Workers ---------------------------------------------------------------------

// A worker keeps, of what the exporter had open when it forked it (the
// listening socket, the connections, the event and signal descriptors),
// nothing but its channel and the standard three.
TEST(ExporterWorkers, AWorkerHoldsOnlyItsChannelAndTheStandardThree)
{
    StatusServer server({"--lifetime", "20"});
    ExporterProcess exporter;
    ASSERT_EQ(http_get(exporter.port(), probe_path(server)).status, 200);
    const std::vector<pid_t> processes = exporter_processes(exporter.pid());
    ASSERT_EQ(processes.size(), 2U) << "one worker, idle after its probe";
    EXPECT_EQ(open_fds(processes[1]), 4);
    ProcessResult end = exporter.stop(SIGTERM, 10000);
    EXPECT_EQ(describe_end(end), "exit 0") << end.err;
}

}  // namespace
