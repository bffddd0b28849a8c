// The status query in-process: descriptors and allocations it leaves
// behind, the failures of socket, connect, dup, fdopen and the name's
// allocation, provoked for certain, when each connection attempt starts,
// what the name lookup asks for, and time that runs out between the reads.
// This program is linked with --wrap for socket, connect, getaddrinfo,
// fdopen, the line read and g_try_malloc: the calls come to the seams
// below first; and for clock_gettime and poll, which a test can make a
// clock of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <stdio_ext.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "allowed_networks.h"
#include "black_hole.h"
#include "child_process.h"
#include "descriptors.h"
#include "host_connect.h"
#include "monotonic_clock.h"
#include "private_hosts.h"
#include "private_network.h"
#include "query_events.h"
#include "scheduling_delay.h"
#include "status_query_internal.h"
#include "status_server.h"
#include <statprobe/status_probe.h>
#include <statprobe/status_query.h>
#include <statprobe/status_report.h>

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_socket(int domain, int type, int protocol);
extern "C" int __real_connect(int fd, const struct sockaddr *addr, socklen_t len);
extern "C" int __real_getaddrinfo(const char *node, const char *service,
                                  const struct addrinfo *hints, struct addrinfo **res);
extern "C" FILE *__real_fdopen(int fd, const char *mode);
// statprobe::fetch_line_within, the query's line read, by its C++ name.
extern "C" int __real__ZN9statprobe17fetch_line_withinEP8_IO_FILEPcixi(FILE *stream, char *buf,
                                                                       int size, long long ms,
                                                                       int flags);
extern "C" gpointer __real_g_try_malloc(gsize size);

namespace {
int socket_errno = 0;                 // the next socket call fails with it, unless 0
int sockets_before_failure = 0;       // ... after this many more have been made
int connect_errno = 0;                // the next connect fails at once with it, unless 0
int fdopen_failure_in = 0;            // the nth fdopen call from now fails, unless 0
std::vector<int> connected_fds;       // what connect was given
std::vector<double> connect_times;    // when, in seconds of the monotonic clock
bool fail_name_allocation = false;    // the next g_try_malloc returns null
bool interrupt_connect = false;       // the next connect is left under way, EINTR
bool reset_before_interrupt = false;  // ... and the server's reset awaited first
int name_allocations = 0;             // g_try_malloc calls
int pause_after_read_ms = 0;          // the next line read returns this much later, unless 0
void (*after_next_read)(long long ms) = nullptr;  // called once after the next line read

// A name that getaddrinfo was asked to look up (numeric forms aside), and
// the family asked for.
struct name_lookup {
    std::string name;
    int family;
    bool operator==(const name_lookup &other) const
    {
        return name == other.name && family == other.family;
    }
};
std::vector<name_lookup> name_lookups;

// A descriptor as the query handed it on, with its close-on-exec flag.
struct handed_fd {
    int fd;
    bool cloexec;
};
std::vector<handed_fd> handed_fds;  // to connect and fdopen

// At each line read: the read stream's buffer size (0 while it has none)
// and the descriptors open.
std::vector<size_t> buffer_at_read;
std::vector<std::string> descriptors_at_read;

double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void note_handed(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    handed_fds.push_back({fd, flags >= 0 && (flags & FD_CLOEXEC) != 0});
}

long long monotonic_ms_now()
{
    return statprobe::monotonic_ms();
}

void clear_records()
{
    connected_fds.clear();
    connect_times.clear();
    handed_fds.clear();
    buffer_at_read.clear();
    descriptors_at_read.clear();
    name_lookups.clear();
}
}  // namespace

extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    if (socket_errno != 0 && sockets_before_failure > 0) {
        --sockets_before_failure;
    } else if (socket_errno != 0) {
        errno = socket_errno;
        socket_errno = 0;
        return -1;
    }
    return __real_socket(domain, type, protocol);
}

extern "C" int __wrap_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    connect_times.push_back(monotonic_seconds());
    connected_fds.push_back(fd);
    note_handed(fd);
    if (connect_errno != 0) {
        errno = connect_errno;
        connect_errno = 0;
        return -1;
    }
    if (!interrupt_connect)
        return __real_connect(fd, addr, len);
    // As a signal leaves a blocking connect: the request sent, the
    // connection left to go on by itself, EINTR.
    interrupt_connect = false;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int result = __real_connect(fd, addr, len);
    int error = errno;
    if (reset_before_interrupt) {
        // The server accepts and resets before the query looks again: the
        // connection's outcome is then a reset, not a refusal.
        reset_before_interrupt = false;
        struct pollfd watch = {fd, POLLIN, 0};
        for (int waited = 0; waited < 2000; waited += 10)
            if (poll(&watch, 1, 10) > 0 && (watch.revents & (POLLERR | POLLHUP)) != 0)
                break;
    }
    fcntl(fd, F_SETFL, flags);
    if (result == 0 || error == EINPROGRESS)
        error = EINTR;
    errno = error;
    return -1;
}

extern "C" int __wrap_getaddrinfo(const char *node, const char *service,
                                  const struct addrinfo *hints, struct addrinfo **res)
{
    if (node != nullptr && hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) == 0)
        name_lookups.push_back({node, hints->ai_family});
    return __real_getaddrinfo(node, service, hints, res);
}

extern "C" FILE *__wrap_fdopen(int fd, const char *mode)
{
    if (fdopen_failure_in > 0 && --fdopen_failure_in == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    note_handed(fd);
    return __real_fdopen(fd, mode);
}

extern "C" int __wrap__ZN9statprobe17fetch_line_withinEP8_IO_FILEPcixi(FILE *stream, char *buf,
                                                                       int size, long long ms,
                                                                       int flags)
{
    buffer_at_read.push_back(__fbufsize(stream));
    descriptors_at_read.push_back(open_descriptors_text());
    int result =
        __real__ZN9statprobe17fetch_line_withinEP8_IO_FILEPcixi(stream, buf, size, ms, flags);
    if (pause_after_read_ms > 0) {
        usleep(static_cast<useconds_t>(pause_after_read_ms) * 1000);
        pause_after_read_ms = 0;
    }
    if (after_next_read != nullptr) {
        void (*hook)(long long) = after_next_read;
        after_next_read = nullptr;
        hook(ms);
    }
    return result;
}

extern "C" gpointer __wrap_g_try_malloc(gsize size)
{
    ++name_allocations;
    if (fail_name_allocation) {
        fail_name_allocation = false;
        return nullptr;
    }
    return __real_g_try_malloc(size);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

TEST(QueryLineStatus, ManyQueriesLeaveNoDescriptorOpen)
{
    const int queries = 40;
    StatusServer server({"--connections", std::to_string(queries + 1), "--answer", "UP same:1\\n"});
    RefusingPort refusing;
    const std::string before = open_descriptors_text();
    for (int i = 0; i < queries; ++i) {
        char *name = query_line_status("127.0.0.1", server.port());
        ASSERT_STREQ(name, "same");
        g_free(name);
    }
    EXPECT_EQ(open_descriptors_text(), before);

    // A refused connection and an unknown host leave nothing open either:
    // a refusal that poll reports, and one that connect reports at once
    // (as it does for an unreachable address).
    EXPECT_EQ(query_line_status("127.0.0.1", refusing.port()), nullptr);
    connect_errno = ECONNREFUSED;
    EXPECT_EQ(query_line_status("127.0.0.1", server.port()), nullptr);
    EXPECT_EQ(connect_errno, 0) << "no connect call";
    testing::internal::CaptureStderr();
    EXPECT_EQ(query_line_status("no-such-host.invalid", 1), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(open_descriptors_text(), before);
}

// No socket: the query gives up at once and quietly, before any call on
// the socket it does not have.
TEST(QueryLineStatus, SocketFailureEndsTheQueryQuietly)
{
    StatusServer server({"--lifetime", "2"});
    const std::string before = open_descriptors_text();
    connected_fds.clear();
    socket_errno = EMFILE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(query_line_status("127.0.0.1", server.port()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(connected_fds, std::vector<int>{});
    EXPECT_EQ(open_descriptors_text(), before);
    // The server ends at its lifetime with no client at all.
    EXPECT_EQ(server.finish().out, "");
}

// A stream that cannot be made: whatever was opened is closed again, and
// nothing is said to the server.  The first fdopen is the write stream on
// the socket, the second the read stream on its duplicate.
TEST(QueryLineStatus, FdopenFailureClosesWhatWasOpened)
{
    StatusServer server({"--connections", "2"});
    for (int failing : {1, 2}) {
        SCOPED_TRACE("fdopen call " + std::to_string(failing) + " fails");
        const std::string before = open_descriptors_text();
        fdopen_failure_in = failing;
        EXPECT_EQ(query_line_status("127.0.0.1", server.port()), nullptr);
        EXPECT_EQ(fdopen_failure_in, 0) << "fewer fdopen calls than expected";
        fdopen_failure_in = 0;
        EXPECT_EQ(open_descriptors_text(), before);
        EXPECT_EQ(server.next_received(), "");
    }
}

// With no descriptor left for the duplicate, the query gives up quietly,
// closes its socket and says nothing to the server.
TEST(QueryLineStatus, DupFailureClosesSocket)
{
    StatusServer server({});
    ProcessResult child = run_in_child([&server] {
        // Room for the socket only: the highest open descriptor bounds it.
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        for (int fd = 0; fd < highest; ++fd)  // fill the holes below it
            if (fcntl(fd, F_GETFD) == -1)
                dup2(highest, fd);
        const std::string open_now = open_descriptors_text();
        struct rlimit lim = {static_cast<rlim_t>(highest + 2), static_cast<rlim_t>(highest + 2)};
        setrlimit(RLIMIT_NOFILE, &lim);
        EXPECT_EQ(query_line_status("127.0.0.1", server.port()), nullptr);
        EXPECT_EQ(open_descriptors_text(), open_now);
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0");
    EXPECT_EQ(server.next_received(), "");
}

// Every descriptor the query opens is close-on-exec, so that no child the
// caller starts meanwhile inherits the connection; and above the standard
// descriptors, also where the socket landed on a closed one and was moved.
TEST(QueryLineStatus, DescriptorsCloseOnExecAboveTheStandardOnes)
{
    // The standard descriptors a parent left closed, as digits: the socket
    // lands on the lowest of them.
    const std::vector<std::string> closed_sets = {"", "0", "2"};
    StatusServer server({"--connections", std::to_string(closed_sets.size())});
    for (const std::string &closed : closed_sets) {
        SCOPED_TRACE("standard descriptors closed: '" + closed + "'");
        ProcessResult child = run_in_child([&server, &closed] {
            for (char fd : closed)
                close(fd - '0');
            clear_records();
            char *name = query_line_status("127.0.0.1", server.port());
            EXPECT_STREQ(name, "demo line");
            g_free(name);
            // connect, then fdopen for each stream.
            EXPECT_EQ(handed_fds.size(), 3u);
            for (const handed_fd &h : handed_fds) {
                EXPECT_GT(h.fd, STDERR_FILENO);
                EXPECT_TRUE(h.cloexec) << "descriptor " << h.fd;
            }
            return 0;
        });
        EXPECT_EQ(describe_end(child), "exit 0");
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    }
}

// The read stream has its buffer before the first read: stdio then has
// nothing to allocate inside the timed read, where the alarm may jump.
TEST(QueryLineStatus, ReadStreamHasItsBufferBeforeTheFirstRead)
{
    StatusServer server({});
    clear_records();
    char *name = query_line_status("127.0.0.1", server.port());
    EXPECT_STREQ(name, "demo line");
    g_free(name);
    ASSERT_EQ(buffer_at_read.size(), 2u);  // the greeting and the answer
    EXPECT_GT(buffer_at_read[0], 0u);
    EXPECT_GT(buffer_at_read[1], 0u);
}

// No memory for the name: the query returns null quietly, having ended the
// exchange as usual and closed everything, rather than aborting.
TEST(QueryLineStatus, NameAllocationFailureIsANullResult)
{
    StatusServer server({"--answer", "UP ab:1\\n"});
    const std::string before = open_descriptors_text();
    name_allocations = 0;
    fail_name_allocation = true;
    testing::internal::CaptureStderr();
    char *name = query_line_status("127.0.0.1", server.port());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(name, nullptr);
    g_free(name);
    EXPECT_EQ(name_allocations, 1);
    fail_name_allocation = false;
    EXPECT_EQ(open_descriptors_text(), before);
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
}

// A connection that never completes ends at the limit with nothing left
// open.
TEST(QueryLineStatus, BlackHoledConnectionEndsAtTheLimitWithNothingOpen)
{
    BlackHole hole;
    const std::string before = open_descriptors_text();
    EXPECT_EQ(statprobe::query_status_within("127.0.0.1", hole.port(), STATUS_FAMILY_ANY, 1000),
              nullptr);
    EXPECT_EQ(open_descriptors_text(), before);
}

// Several addresses raced: the attempts that lose are closed before the
// exchange begins, and nothing is left open after it, whether one address
// connects or none.
TEST(QueryLineStatus, RacedAttemptsLeaveOnlyTheConnection)
{
    std::string why = private_hosts_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    StatusServer server({});
    BlackHole hole_3("127.0.0.3", server.port());
    BlackHole hole_4("127.0.0.4", server.port());
    // 127.0.0.2 refuses; the black holes stay pending while 127.0.0.1
    // connects.
    const std::string hosts = "127.0.0.3 raced\n127.0.0.2 raced\n127.0.0.4 raced\n"
                              "127.0.0.1 raced\n127.0.0.3 lost\n127.0.0.2 lost\n";
    ProcessResult child = run_with_hosts(hosts, [&server] {
        const std::string before = open_descriptors_text();
        clear_records();
        char *name =
            statprobe::query_status_within("raced", server.port(), STATUS_FAMILY_ANY, 5000);
        EXPECT_STREQ(name, "demo line");
        g_free(name);
        EXPECT_EQ(connected_fds.size(), 4u);  // every address was tried
        // At the first read: the socket and its duplicate, as fdopen had
        // them, nothing more.
        EXPECT_EQ(descriptors_at_read.size(), 2u);
        EXPECT_GE(handed_fds.size(), 2u);
        if (descriptors_at_read.empty() || handed_fds.size() < 2)
            return 1;
        std::vector<int> expected = open_descriptors();
        expected.push_back(handed_fds[handed_fds.size() - 2].fd);
        expected.push_back(handed_fds.back().fd);
        std::sort(expected.begin(), expected.end());
        std::string expected_text;
        for (int fd : expected)
            expected_text += (expected_text.empty() ? "" : " ") + std::to_string(fd);
        EXPECT_EQ(descriptors_at_read[0], expected_text);
        EXPECT_EQ(open_descriptors_text(), before);

        EXPECT_EQ(statprobe::query_status_within("lost", server.port(), STATUS_FAMILY_ANY, 1000),
                  nullptr);
        EXPECT_EQ(open_descriptors_text(), before);
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
}

// --- When each address is tried ----------------------------------------------

// How long after the one before an attempt started.
enum attempt_start {
    AFTER_THE_DELAY,  // a quarter of a second after one still pending
    AT_ONCE,          // right after one that failed
};

// The connection attempt delay, as the query documents it: a number of its
// own here, so that a wrong constant in the code shows.
constexpr double ATTEMPT_DELAY_SECONDS = 0.25;

// The gaps between the connect calls recorded since clear_records, checked
// against what each should be: the delay, or no wait at all.
void expect_attempt_starts(const std::vector<attempt_start> &expected)
{
    ASSERT_EQ(connect_times.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        double gap = connect_times[i + 1] - connect_times[i];
        SCOPED_TRACE("attempt " + std::to_string(i + 2) + " started " + std::to_string(gap) +
                     " s after the one before");
        if (expected[i] == AFTER_THE_DELAY) {
            // The first attempt's clock reading is truncated to the
            // millisecond: a little less than the delay is no fault.
            EXPECT_GE(gap, ATTEMPT_DELAY_SECONDS - 0.01);
            EXPECT_LT(gap, 1.0);
        } else {
            EXPECT_LT(gap, ATTEMPT_DELAY_SECONDS / 2);
        }
    }
}

// A name whose addresses the query tries, and how each attempt after the
// first must start.
struct name_attempts {
    const char *name;
    std::vector<attempt_start> starts;
};

// Queries each name at port, where one of its addresses answers, and
// checks when its attempts started.
void expect_attempts_of_names(int port, const std::vector<name_attempts> &names)
{
    for (const name_attempts &n : names) {
        SCOPED_TRACE(n.name);
        clear_records();
        char *name = statprobe::query_status_within(n.name, port, STATUS_FAMILY_ANY, 5000);
        EXPECT_STREQ(name, "demo line");
        g_free(name);
        expect_attempt_starts(n.starts);
    }
}

// An address that drops the connection request is joined by the next
// after the attempt delay; one that refuses lets the next start at once,
// also while an earlier attempt is still pending.
TEST(ConnectAttempts, NextAddressAfterTheDelayOrAtOnce)
{
    std::string why = private_hosts_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    StatusServer server({"--connections", "3"});
    BlackHole hole("127.0.0.3", server.port());
    // 127.0.0.3 drops, 127.0.0.2 refuses, 127.0.0.1 answers.
    const std::string hosts = "127.0.0.3 dropping-first\n127.0.0.1 dropping-first\n"
                              "127.0.0.2 refusing-first\n127.0.0.1 refusing-first\n"
                              "127.0.0.3 dropping-refusing\n127.0.0.2 dropping-refusing\n"
                              "127.0.0.1 dropping-refusing\n";
    ProcessResult child = run_with_hosts(hosts, [&server] {
        expect_attempts_of_names(server.port(),
                                 {
                                     {"dropping-first", {AFTER_THE_DELAY}},
                                     {"refusing-first", {AT_ONCE}},
                                     {"dropping-refusing", {AFTER_THE_DELAY, AT_ONCE}},
                                 });
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

// --- The report of a query -------------------------------------------------

// What a report says, in one comparable text.
std::string describe(const status_report &r)
{
    return "stage " + std::to_string(r.stage) + " cause " + std::to_string(r.cause) + " error " +
           std::to_string(r.error) + " name '" + r.name + "' number " + std::to_string(r.number) +
           " line '" + r.line + "'";
}

std::string expected(int stage, int cause, int error = 0, const std::string &name = "",
                     long number = 0, const std::string &line = "")
{
    status_report r = {stage, cause, error, 0, number, {}, {}};
    name.copy(r.name, sizeof r.name - 1);
    line.copy(r.line, sizeof r.line - 1);
    return describe(r);
}

// Every way an exchange with a server ends, as the report tells it, and
// what the server received; the report writes nothing to stderr.
TEST(QueryStatusReport, TellsHowEachExchangeEnded)
{
    const std::string long_line(300, 'x');
    struct Case {
        const char *what;
        std::vector<std::string> server;
        std::string report;
        std::string received;
    };
    const std::vector<Case> cases = {
        {"up",
         {"--answer", "UP main:42\\r\\n"},
         expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_UP, 0, "main", 42),
         "STAT\\nQUIT"},
        {"up, a name with a bar and an escape",
         {"--answer", "UP a|b\\x1b:7\\n"},
         expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_UP, 0, "a|b\x1b", 7),
         "STAT\\nQUIT"},
        {"down",
         {"--answer", "DOWN\\r\\n"},
         expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_DOWN),
         "STAT\\nQUIT"},
        // The line as read: its colon kept, though the classification cuts
        // the line there.
        {"rejected number",
         {"--answer", "UP ab:-3\\r\\n"},
         expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_REJECTED, 0, "", 0, "UP ab:-3\r\n"),
         "STAT\\nQUIT"},
        {"unexpected",
         {"--answer", "HELLO\\r\\n"},
         expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_UNEXPECTED, 0, "", 0, "HELLO\r\n"),
         "STAT\\nQUIT"},
        {"not ready",
         {"--greeting", "BUSY\\r\\n"},
         expected(STATUS_STAGE_GREETING, STATUS_CAUSE_NOT_READY, 0, "", 0, "BUSY\r\n"),
         "QUIT"},
        {"closed before the greeting",
         {"--close", "connect"},
         expected(STATUS_STAGE_GREETING, STATUS_CAUSE_CLOSED),
         ""},
        {"closed before the answer",
         {"--close", "stat"},
         expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_CLOSED),
         "STAT\\n"},
        {"reset before the answer",
         {"--reset", "stat"},
         expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_CLOSED, ECONNRESET),
         "STAT\\n"},
        {"greeting too long",
         {"--greeting", long_line + "\\n"},
         expected(STATUS_STAGE_GREETING, STATUS_CAUSE_TOO_LONG),
         ""},
        {"answer too long",
         {"--answer", "UP " + long_line + ":1\\n"},
         expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_TOO_LONG),
         "STAT\\nQUIT"},
        {"no greeting in time",
         {"--greeting-delay", "2500"},
         expected(STATUS_STAGE_GREETING, STATUS_CAUSE_TIMED_OUT),
         ""},
        {"no answer in time",
         {"--answer-delay", "2500"},
         expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_TIMED_OUT),
         "STAT\\nQUIT"},
    };
    // "QUIT" to a server that has gone fails, as the caller wants it to.
    void (*caller_action)(int) = signal(SIGPIPE, SIG_IGN);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = c.server;
        options.insert(options.end(), {"--lifetime", "5"});
        StatusServer server(options);
        status_report report;
        // Nothing left over from before.
        report = {99, 99, 99, -1, 99, {}, {}};
        memset(report.name, 'z', sizeof report.name);
        memset(report.line, 'z', sizeof report.line);
        testing::internal::CaptureStderr();
        int up = query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_ANY, 2, &report);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(up, report.cause == STATUS_CAUSE_UP ? 1 : 0);
        EXPECT_EQ(describe(report), c.report);
        EXPECT_GT(report.elapsed, 0);
        if (report.cause == STATUS_CAUSE_TIMED_OUT) {
            EXPECT_GE(report.elapsed, 1.9);
        }
        EXPECT_LE(report.elapsed, 2 + LIMIT_MARGIN_SECONDS);
        EXPECT_EQ(server.next_received(), c.received);
    }
    signal(SIGPIPE, caller_action);
}

// Failures before any line: no address, refused, dropped, and the local
// calls that fail, each with its errno value where there is one.
TEST(QueryStatusReport, TellsWhyThereWasNoConnection)
{
    status_report report;
    testing::internal::CaptureStderr();
    EXPECT_EQ(query_status_report("no-such-host.invalid", 80, STATUS_FAMILY_ANY, 0, &report), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(describe(report), expected(STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED));
    EXPECT_EQ(report.elapsed, 0);

    // A numeric IPv4 address has no IPv6 one.
    EXPECT_EQ(query_status_report("127.0.0.1", 80, STATUS_FAMILY_IPV6, 0, &report), 0);
    EXPECT_EQ(describe(report), expected(STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED));

    RefusingPort refusing;
    EXPECT_EQ(query_status_report("127.0.0.1", refusing.port(), STATUS_FAMILY_ANY, 0, &report), 0);
    EXPECT_EQ(describe(report),
              expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_REFUSED, ECONNREFUSED));

    BlackHole hole;
    EXPECT_EQ(query_status_report("127.0.0.1", hole.port(), STATUS_FAMILY_ANY, 1, &report), 0);
    EXPECT_EQ(describe(report),
              expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT, ETIMEDOUT));
    EXPECT_GE(report.elapsed, 0.9);
    EXPECT_LE(report.elapsed, 1 + LIMIT_MARGIN_SECONDS);

    StatusServer server({"--lifetime", "3"});
    socket_errno = EMFILE;
    EXPECT_EQ(query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_ANY, 0, &report), 0);
    EXPECT_EQ(describe(report),
              expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_SYSTEM_ERROR, EMFILE));

    fdopen_failure_in = 1;
    EXPECT_EQ(query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_ANY, 0, &report), 0);
    fdopen_failure_in = 0;
    EXPECT_EQ(describe(report),
              expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_SYSTEM_ERROR, ENOMEM));
}

// Addresses outside the allowed networks (the exporter's --allow) are a
// cause of their own, with no errno and no attempt made: for one address, for
// a name all of whose addresses lie outside, and never in place of an
// attempt's own cause.  A connect that the system refuses with EACCES (a
// firewall's rule) stays a system error.
TEST(QueryStatusReport, AnAddressOutsideTheAllowedNetworksIsNoSystemError)
{
    std::string why = private_hosts_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    static status_network elsewhere;
    ASSERT_TRUE(parse_status_network("10.0.0.0/8", &elsewhere));
    static status_network loopback_v4;
    ASSERT_TRUE(parse_status_network("127.0.0.0/8", &loopback_v4));
    RefusingPort refusing;
    const int port = refusing.port();
    ProcessResult child = run_with_hosts("127.0.0.1 both.test\n::1 both.test\n", [port] {
        status_report report;
        status_query_options options = STATUS_QUERY_OPTIONS_INIT;
        options.allowed = &elsewhere;
        options.allowed_count = 1;
        clear_records();
        for (const char *host : {"127.0.0.1", "::ffff:127.0.0.1", "both.test"}) {
            SCOPED_TRACE(host);
            EXPECT_EQ(query_status_probe(host, port, &options, &report, nullptr), 0);
            EXPECT_EQ(describe(report),
                      expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_NOT_ALLOWED));
        }
        EXPECT_TRUE(connected_fds.empty()) << "an address outside was tried";
        // 127.0.0.1 refuses; ::1, passed over after it, does not hide that.
        options.allowed = &loopback_v4;
        EXPECT_EQ(query_status_probe("both.test", port, &options, &report, nullptr), 0);
        EXPECT_EQ(describe(report),
                  expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_REFUSED, ECONNREFUSED));
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;

    StatusServer server({"--lifetime", "3"});
    connect_errno = EACCES;
    status_report report;
    EXPECT_EQ(query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_ANY, 0, &report), 0);
    EXPECT_EQ(describe(report),
              expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_SYSTEM_ERROR, EACCES));
}

// A connect that a signal interrupts goes on by itself: the query waits for
// its end within the limit, and tells it as it would an uninterrupted one.
TEST(QueryStatusReport, InterruptedConnectionIsAwaited)
{
    StatusServer server({});
    RefusingPort refusing;
    BlackHole hole;
    const struct {
        int port;
        std::string report;
    } cases[] = {
        {server.port(), expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_UP, 0, "demo line", 1)},
        {refusing.port(), expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_REFUSED, ECONNREFUSED)},
        {hole.port(), expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT, ETIMEDOUT)},
    };
    const std::string before = open_descriptors_text();
    for (const auto &c : cases) {
        status_report report;
        interrupt_connect = true;
        query_status_report("127.0.0.1", c.port, STATUS_FAMILY_ANY, 1, &report);
        EXPECT_FALSE(interrupt_connect) << "no connect was made";
        interrupt_connect = false;
        EXPECT_EQ(describe(report), c.report);
        EXPECT_EQ(open_descriptors_text(), before);
    }
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
}

// A server that accepts and then resets: what it sent before is read, and
// the query ends at the stage it reached, closed by a reset, whether the
// connect saw the connection made or only its reset.
TEST(QueryStatusReport, ResetAfterTheAcceptEndsAtTheStageReached)
{
    const struct {
        const char *what;
        std::vector<std::string> server;
        std::string report;
    } cases[] = {
        {"reset at once",
         {"--reset", "connect"},
         expected(STATUS_STAGE_GREETING, STATUS_CAUSE_CLOSED, ECONNRESET)},
        {"READY, then reset",
         {"--reset", "greeting"},
         expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_CLOSED, ECONNRESET)},
    };
    for (const auto &c : cases) {
        for (bool seen_late : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (seen_late ? ", seen after the reset" : ""));
            StatusServer server(c.server);
            const std::string before = open_descriptors_text();
            interrupt_connect = seen_late;
            reset_before_interrupt = seen_late;
            status_report report;
            query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_ANY, 5, &report);
            interrupt_connect = false;
            reset_before_interrupt = false;
            EXPECT_EQ(describe(report), c.report);
            EXPECT_EQ(open_descriptors_text(), before);
        }
    }
}

// The system refusing an attempt in the middle of a race (no descriptor
// left for the second address while the first waits): when the limit then
// ends the race, that refusal is what it says, not a time-out.
TEST(ConnectFirst, TheSystemsRefusalInTheRaceIsWhatHappened)
{
    BlackHole hole;
    RefusingPort refusing;
    statprobe::host_address items[2] = {};
    for (auto &item : items) {
        item.ipv4.sin_family = AF_INET;
        item.ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    items[0].ipv4.sin_port = htons(static_cast<uint16_t>(hole.port()));
    items[1].ipv4.sin_port = htons(static_cast<uint16_t>(refusing.port()));
    statprobe::host_addresses list = {items, 2, {}};
    const std::string before = open_descriptors_text();
    socket_errno = EMFILE;
    sockets_before_failure = 1;
    int reset = -1;
    errno = 0;
    const statprobe::allowed_networks every = {nullptr, 0};
    int sock = statprobe::connect_first(&list, &every, monotonic_ms_now() + 600, &reset);
    int error = errno;
    socket_errno = 0;
    sockets_before_failure = 0;
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(error, EMFILE) << strerror(error);
    EXPECT_EQ(open_descriptors_text(), before);
}

// In a network of the test's own: an address whose route says
// "unreachable" and one with no route at all fail at once, as unreachable
// rather than as a system error, leave no descriptor behind, and let the
// next address of a name start at once, also while another is pending.
TEST(QueryStatusReport, UnreachableAddressesInAPrivateNetwork)
{
    std::string why = private_network_unavailable();
    if (why.empty())
        why = private_hosts_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string unreachable = UNREACHABLE_HOST;
    const std::string hosts = unreachable + " unreachable-first\n127.0.0.1 unreachable-first\n" +
                              "127.0.0.3 dropping-unreachable\n" + unreachable +
                              " dropping-unreachable\n127.0.0.1 dropping-unreachable\n";
    ProcessResult child = run_with_hosts(hosts, [] {
        std::string failed = enter_private_network();
        if (!failed.empty()) {
            ADD_FAILURE() << failed;
            return 1;
        }
        const struct {
            const char *host;
            int error;
        } addresses[] = {{UNREACHABLE_HOST, EHOSTUNREACH}, {NO_ROUTE_HOST, ENETUNREACH}};
        const std::string before = open_descriptors_text();
        for (const auto &a : addresses) {
            SCOPED_TRACE(a.host);
            status_report report;
            EXPECT_EQ(query_status_report(a.host, 80, STATUS_FAMILY_ANY, 5, &report), 0);
            EXPECT_EQ(describe(report),
                      expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_UNREACHABLE, a.error));
            EXPECT_LT(report.elapsed, 1.0);
            EXPECT_EQ(open_descriptors_text(), before);
        }

        StatusServer server({"--connections", "2"});
        BlackHole hole("127.0.0.3", server.port());
        expect_attempts_of_names(server.port(),
                                 {
                                     {"unreachable-first", {AT_ONCE}},
                                     {"dropping-unreachable", {AFTER_THE_DELAY, AT_ONCE}},
                                 });
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

// A caller's own signal handler, installed without SA_RESTART, that fires
// again and again while a connection attempt waits: the wait goes on, and
// the query ends at its limit as it would without the signals, not with
// the interruption (EINTR) as a system error.
TEST(QueryStatusReport, CallersSignalsDoNotEndTheConnectionWait)
{
    BlackHole hole;
    ProcessResult child = run_in_child([&hole] {
        static volatile sig_atomic_t signals = 0;
        struct sigaction count = {};
        count.sa_handler = [](int) { signals = signals + 1; };
        sigemptyset(&count.sa_mask);
        sigaction(SIGALRM, &count, nullptr);
        const struct itimerval every_20_ms = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every_20_ms, nullptr);
        status_report report;
        EXPECT_EQ(query_status_report("127.0.0.1", hole.port(), STATUS_FAMILY_ANY, 1, &report), 0);
        const struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        EXPECT_GT(signals, 10);
        EXPECT_EQ(describe(report),
                  expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT, ETIMEDOUT));
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

// Once the exchange's time is gone the answer is not read at all: a read
// with no time left would get no limit.  The seam returns from the
// greeting's read past the whole limit.
TEST(QueryStatusReport, NoLineIsReadOnceTheTimeIsGone)
{
    StatusServer server({"--lifetime", "5"});
    clear_records();
    pause_after_read_ms = 400;
    status_report report;
    status_query_options options = STATUS_QUERY_OPTIONS_INIT;
    options.limit_ms = 300;
    options.sigpipe_ignored = 1;
    query_status_probe("127.0.0.1", server.port(), &options, &report, nullptr);
    EXPECT_EQ(describe(report), expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_TIMED_OUT));
    EXPECT_EQ(buffer_at_read.size(), 1u) << "the answer was read";
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
}

// A name is looked up once for both families where both are allowed, so
// that a hosts file that knows it ends the lookup there; for IPv6 alone
// where only that is allowed; and not by getaddrinfo at all for IPv4 alone.
TEST(QueryStatusReport, NameLookupAsksForTheFamiliesAllowed)
{
    RefusingPort refusing;
    const struct {
        int families;
        std::vector<name_lookup> lookups;
    } cases[] = {
        {STATUS_FAMILY_ANY, {{"localhost", AF_UNSPEC}}},
        {STATUS_FAMILY_IPV6, {{"localhost", AF_INET6}}},
        {STATUS_FAMILY_IPV4, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("families " + std::to_string(c.families));
        clear_records();
        status_report report;
        query_status_report("localhost", refusing.port(), c.families, 2, &report);
        EXPECT_EQ(name_lookups, c.lookups);
    }
}

// The bounds themselves are taken: a day, no limit, and each family.
TEST(QueryStatusReport, TakesArgumentsAtTheBounds)
{
    StatusServer server({"--connections", "2"});
    status_report report;
    EXPECT_EQ(query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_ANY, 86400, &report),
              1);
    EXPECT_EQ(describe(report), expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_UP, 0, "demo line", 1));
    EXPECT_EQ(query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_IPV4, 0, &report), 1);
    // IPv6 alone: an IPv4 address is none, but the query was made.
    EXPECT_EQ(query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_IPV6, 1, &report), 0);
    EXPECT_EQ(describe(report), expected(STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED));
}

// Arguments out of range: EINVAL, before any lookup or connection.
TEST(QueryStatusReport, RefusesArgumentsOutOfRange)
{
    StatusServer server({"--lifetime", "2"});
    struct Case {
        const char *host;
        int families;
        int seconds;
    };
    const Case cases[] = {
        {nullptr, STATUS_FAMILY_ANY, 0},  // no host
        {"127.0.0.1", -1, 0},             // families below the range
        {"127.0.0.1", 3, 0},              // and above it
        {"127.0.0.1", STATUS_FAMILY_ANY, -1},
        {"127.0.0.1", STATUS_FAMILY_ANY, 86401},
    };
    connected_fds.clear();
    for (const Case &c : cases) {
        status_report report;
        EXPECT_EQ(query_status_report(c.host, server.port(), c.families, c.seconds, &report), 0);
        EXPECT_EQ(describe(report),
                  expected(STATUS_STAGE_LOOKUP, STATUS_CAUSE_SYSTEM_ERROR, EINVAL))
            << c.families << " " << c.seconds;
    }
    EXPECT_EQ(connected_fds, std::vector<int>{});
    EXPECT_EQ(server.finish().out, "");
}

// No report to fill: EINVAL, as for the other arguments, and no connection.
TEST(QueryStatusReport, RefusesANullReport)
{
    StatusServer server({"--lifetime", "2"});
    ProcessResult child = run_in_child([&server] {
        connected_fds.clear();
        errno = 0;
        EXPECT_EQ(query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_ANY, 1, nullptr),
                  0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(connected_fds, std::vector<int>{});
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0");
    EXPECT_EQ(server.finish().out, "");
}

}  // namespace

// --- The connection's clock and its resets -----------------------------------

// A clock of the test's own for the connection: while fake_clock_ns is not
// 0, CLOCK_MONOTONIC reads it, each reading a microsecond after the last,
// as the code's own time passes, and a poll that finds nothing ready moves
// it on by its whole timeout at once, as if it had waited.  The start of a
// query can then fall anywhere within a millisecond, for certain.  And a
// poll held until a connection attempt has been reset, where await_reset
// asks for it.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_clock_gettime(clockid_t clock, struct timespec *now);
extern "C" int __real_poll(struct pollfd *fds, nfds_t count, int timeout_ms);

namespace {
long long fake_clock_ns = 0;
bool await_reset = false;    // the next poll first waits until a socket is reset
int poll_interruptions = 0;  // the next polls fail with EINTR, as a signal makes them

// Waits, up to 5 s, until one of the sockets has been reset or has failed:
// asked for no events, poll reports only POLLERR and POLLHUP.
void wait_for_reset(const struct pollfd *fds, nfds_t count)
{
    std::vector<struct pollfd> watched(fds, fds + count);
    for (struct pollfd &socket_end : watched)
        socket_end.events = 0;
    __real_poll(watched.data(), count, 5000);
}
}  // namespace

extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec *now)
{
    if (fake_clock_ns == 0 || clock != CLOCK_MONOTONIC)
        return __real_clock_gettime(clock, now);
    now->tv_sec = static_cast<time_t>(fake_clock_ns / 1000000000);
    now->tv_nsec = static_cast<long>(fake_clock_ns % 1000000000);
    fake_clock_ns += 1000;
    return 0;
}

extern "C" int __wrap_poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    if (await_reset) {
        await_reset = false;
        wait_for_reset(fds, count);
    }
    if (poll_interruptions > 0) {
        --poll_interruptions;
        errno = EINTR;
        return -1;
    }
    if (fake_clock_ns == 0)
        return __real_poll(fds, count, timeout_ms);
    int ready = __real_poll(fds, count, 0);
    if (ready == 0 && timeout_ms > 0)
        fake_clock_ns += timeout_ms * 1000000LL;
    return ready;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// A query that our limit ended has taken the whole limit, lookup included,
// and no more than a millisecond beyond it, wherever within a millisecond the query
// started, its first wait falling in the next one included: a time short
// of the limit is what tells the system's own end of the connection (its
// SYN retries) from ours.  A name of two addresses that drop the request
// keeps the query waiting in poll, the seam's, for the whole limit.
TEST(QueryStatusReport, ConnectionEndedByTheLimitTookAllOfIt)
{
    std::string why = private_hosts_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    BlackHole first("127.0.0.3");
    BlackHole second("127.0.0.4", first.port());
    const int port = first.port();
    ProcessResult child = run_with_hosts("127.0.0.3 held\n127.0.0.4 held\n", [port] {
        for (long long start_us : {1000000000LL, 1000000001LL, 1000000500LL, 1000000999LL}) {
            SCOPED_TRACE("start " + std::to_string(start_us % 1000) + " us into a millisecond");
            status_report report;
            status_query_result details = STATUS_QUERY_RESULT_INIT;
            status_query_options options = STATUS_QUERY_OPTIONS_INIT;
            options.families = STATUS_FAMILY_IPV4;
            options.limit_ms = 1000;
            fake_clock_ns = start_us * 1000;
            query_status_probe("held", port, &options, &report, &details);
            fake_clock_ns = 0;
            EXPECT_EQ(describe(report),
                      expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_TIMED_OUT, ETIMEDOUT));
            // The limit counts the lookup: the whole query took it all.
            EXPECT_GE(details.total_seconds, 1.0);
            EXPECT_LT(details.total_seconds, 1.0011);
            EXPECT_LE(report.elapsed, details.total_seconds);
        }
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

// A server that accepts the connection and resets it, before the greeting
// or right after it: the reset is the server's doing, whenever it arrives,
// never a local failure.  The report names the stage the exchange reached,
// closed with ECONNRESET, after what the server sent before the reset was
// read.  The seam holds the connection's poll until the reset is in, so
// that the attempt's SO_ERROR carries it for certain; a second address
// that drops the request keeps the query in its race of attempts.
TEST(QueryStatusReport, ResetAfterTheAcceptInARaceEndsAtTheStageReached)
{
    std::string why = private_hosts_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const struct {
        const char *stage;
        std::string report;
    } cases[] = {
        {"connect", expected(STATUS_STAGE_GREETING, STATUS_CAUSE_CLOSED, ECONNRESET)},
        {"greeting", expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_CLOSED, ECONNRESET)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("reset at ") + c.stage);
        StatusServer server({"--reset", c.stage, "--lifetime", "10"});
        BlackHole hole("127.0.0.3", server.port());
        const int port = server.port();
        ProcessResult child =
            run_with_hosts("127.0.0.1 resetting\n127.0.0.3 resetting\n", [port, &c] {
                status_report report;
                await_reset = true;
                query_status_report("resetting", port, STATUS_FAMILY_IPV4, 5, &report);
                EXPECT_FALSE(await_reset) << "the query made no poll";
                EXPECT_EQ(describe(report), c.report);
                return 0;
            });
        EXPECT_EQ(describe_end(child), "exit 0") << child.err;
    }
}

// The answer's read would start with exactly no time left: the greeting's
// read returns with the clock at the deadline's very millisecond.  No read
// starts then (one given 0 ms would have no limit at all), though the
// server answers at once.
TEST(QueryStatusReport, NoReadStartsWithExactlyNoTimeLeft)
{
    StatusServer server({"--lifetime", "5"});
    clear_records();
    // The read was given the time left at the clock's last reading, a
    // microsecond before the read began: the deadline is that millisecond
    // plus ms.
    after_next_read = [](long long ms) {
        const long long read_at_ms = (fake_clock_ns - 1000) / 1000000;
        fake_clock_ns = (read_at_ms + ms) * 1000000;
    };
    fake_clock_ns = 5000000000000LL;
    status_report report;
    query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_ANY, 5, &report);
    fake_clock_ns = 0;
    after_next_read = nullptr;
    EXPECT_EQ(describe(report), expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_TIMED_OUT));
    EXPECT_EQ(buffer_at_read.size(), 1u) << "the answer was read";
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
}

// An attempt that the network refuses at once as unreachable, whichever
// way the kernel would say it (at connect, or later through SO_ERROR):
// the seam makes connect fail at once.  Alone, the query tells it as
// unreachable; in a race, its socket is closed at once and the next address
// goes on, and when the limit then ends the race, the limit is the cause
// (the network's answer is no failure of the system's own).
TEST(ConnectFirst, AnAttemptUnreachableAtOnceIsClosedAndTheNextGoesOn)
{
    RefusingPort refusing;
    BlackHole hole;
    StatusServer server({"--lifetime", "5"});
    const std::string with_ports = open_descriptors_text();

    status_report report;
    connect_errno = EHOSTUNREACH;
    EXPECT_EQ(query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_ANY, 2, &report), 0);
    EXPECT_EQ(describe(report),
              expected(STATUS_STAGE_CONNECTION, STATUS_CAUSE_UNREACHABLE, EHOSTUNREACH));
    EXPECT_EQ(open_descriptors_text(), with_ports);

    auto loopback = [](int port) {
        statprobe::host_address item = {};
        item.ipv4.sin_family = AF_INET;
        item.ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        item.ipv4.sin_port = htons(static_cast<uint16_t>(port));
        return item;
    };
    const struct {
        const char *what;
        int second_port;
        int error;  // 0: the second connects
    } races[] = {
        {"then a server", server.port(), 0},
        {"then a refusal", refusing.port(), ECONNREFUSED},
        {"then the limit", hole.port(), ETIMEDOUT},
    };
    for (const auto &race : races) {
        SCOPED_TRACE(race.what);
        statprobe::host_address items[2] = {loopback(server.port()), loopback(race.second_port)};
        statprobe::host_addresses list = {items, 2, {}};
        clear_records();
        connect_errno = EHOSTUNREACH;
        int reset = -1;
        errno = 0;
        const statprobe::allowed_networks every = {nullptr, 0};
        int sock = statprobe::connect_first(&list, &every, monotonic_ms_now() + 600, &reset);
        int error = errno;
        EXPECT_EQ(connected_fds.size(), 2u);
        if (race.error == 0) {
            EXPECT_GE(sock, 0) << strerror(error);
            if (sock >= 0)
                close(sock);
        } else {
            EXPECT_EQ(sock, -1);
            EXPECT_EQ(error, race.error) << strerror(error);
        }
        EXPECT_EQ(open_descriptors_text(), with_ports);
    }
    connect_errno = 0;
}

// A signal that interrupts the race's wait (EINTR) is no failure: the wait
// goes on, and the second address connects after the attempt delay.
TEST(ConnectFirst, AnInterruptedWaitInTheRaceGoesOn)
{
    BlackHole hole;
    StatusServer server({"--lifetime", "5"});
    statprobe::host_address items[2] = {};
    for (auto &item : items) {
        item.ipv4.sin_family = AF_INET;
        item.ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    items[0].ipv4.sin_port = htons(static_cast<uint16_t>(hole.port()));
    items[1].ipv4.sin_port = htons(static_cast<uint16_t>(server.port()));
    statprobe::host_addresses list = {items, 2, {}};
    const std::string before = open_descriptors_text();
    clear_records();
    poll_interruptions = 3;
    int reset = -1;
    errno = 0;
    const statprobe::allowed_networks every = {nullptr, 0};
    int sock = statprobe::connect_first(&list, &every, monotonic_ms_now() + 3000, &reset);
    int error = errno;
    EXPECT_EQ(poll_interruptions, 0) << "the race made no wait";
    poll_interruptions = 0;
    EXPECT_GE(sock, 0) << strerror(error);
    EXPECT_EQ(connected_fds.size(), 2u);
    if (sock >= 0)
        close(sock);
    EXPECT_EQ(open_descriptors_text(), before);
}

// Each attempt's end is told as it comes, and each address passed over:
// the winner, then the attempt it beat; where time runs out, every attempt
// under way.
struct told_event {
    int kind;
    int port;
    int error;
};

void record_event(const status_query_event *event, void *context)
{
    auto *told = static_cast<std::vector<told_event> *>(context);
    int port = 0;
    if (event->address != nullptr && event->address->sa_family == AF_INET) {
        sockaddr_in address;
        memcpy(&address, event->address, sizeof address);
        port = ntohs(address.sin_port);
    }
    EXPECT_EQ(event->size, sizeof *event);
    told->push_back({event->kind, port, event->error});
}

TEST(ConnectFirst, EachAttemptsEndIsTold)
{
    BlackHole hole;
    BlackHole other_hole;
    StatusServer server({"--connections", "2", "--lifetime", "5"});
    auto at = [](const char *ip, int port) {
        statprobe::host_address item = {};
        item.ipv4.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &item.ipv4.sin_addr);
        item.ipv4.sin_port = htons(static_cast<uint16_t>(port));
        return item;
    };
    status_network loopback_one;
    ASSERT_EQ(parse_status_network("127.0.0.1", &loopback_one), 1);
    const statprobe::allowed_networks allowed = {&loopback_one, 1};
    struct Row {
        const char *what;
        std::vector<statprobe::host_address> items;
        std::vector<told_event> told;
    };
    const std::vector<Row> rows = {
        // Passed over; then a hole that the server beats after the delay.
        {"won",
         {at("127.0.0.2", 9), at("127.0.0.1", hole.port()), at("127.0.0.1", server.port())},
         {{STATUS_EVENT_NOT_ALLOWED, 9, 0},
          {STATUS_EVENT_ATTEMPT, server.port(), 0},
          {STATUS_EVENT_ATTEMPT, hole.port(), ECANCELED}}},
        // Two holes, both under way when the time runs out.
        {"timed out",
         {at("127.0.0.1", hole.port()), at("127.0.0.1", other_hole.port())},
         {{STATUS_EVENT_ATTEMPT, hole.port(), ETIMEDOUT},
          {STATUS_EVENT_ATTEMPT, other_hole.port(), ETIMEDOUT}}},
        // One address alone, which the server takes.
        {"alone", {at("127.0.0.1", server.port())}, {{STATUS_EVENT_ATTEMPT, server.port(), 0}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<statprobe::host_address> items = row.items;
        statprobe::host_addresses list = {items.data(), static_cast<int>(items.size()), {}};
        std::vector<told_event> told;
        const statprobe::query_events events = {record_event, &told};
        int reset = -1;
        int sock =
            statprobe::connect_first(&list, &allowed, monotonic_ms_now() + 600, &reset, &events);
        if (sock >= 0)
            close(sock);
        ASSERT_EQ(told.size(), row.told.size());
        for (size_t i = 0; i < told.size(); ++i) {
            EXPECT_EQ(told[i].kind, row.told[i].kind) << i;
            EXPECT_EQ(told[i].port, row.told[i].port) << i;
            EXPECT_EQ(told[i].error, row.told[i].error) << i;
        }
    }
}

// --- SIGPIPE -----------------------------------------------------------------

int sigpipes_handled = 0;

void count_sigpipe(int /*signal*/)
{
    ++sigpipes_handled;
}

bool sigpipe_blocked()
{
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipe_pending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A server that resets the connection once it has "STAT": the answer's read
// meets the reset, and "QUIT" a connection that is gone, which raises
// SIGPIPE.  Neither call lets it reach a caller who left SIGPIPE to its
// default action or handles it, and a SIGPIPE of the caller's own, blocked
// and pending before the call, is still pending and blocked after it.
TEST(QueryStatusReport, RaisesNoSigpipeInTheCaller)
{
    enum Caller { DEFAULT_ACTION, HANDLER, OWN_PENDING };
    const struct {
        const char *what;
        Caller caller;
    } callers[] = {
        {"SIGPIPE at its default action", DEFAULT_ACTION},
        {"SIGPIPE handled", HANDLER},
        {"a SIGPIPE of the caller's own blocked and pending", OWN_PENDING},
    };
    StatusServer server(
        {"--reset", "stat", "--connections", std::to_string(2 * std::size(callers))});
    for (bool line_status : {false, true}) {
        for (const auto &c : callers) {
            SCOPED_TRACE(
                std::string(line_status ? "query_line_status, " : "query_status_report, ") +
                c.what);
            ProcessResult child = run_in_child([&server, &c, line_status] {
                signal(SIGPIPE, c.caller == HANDLER ? count_sigpipe : SIG_DFL);
                if (c.caller == OWN_PENDING) {
                    sigset_t pipe_only;
                    sigemptyset(&pipe_only);
                    sigaddset(&pipe_only, SIGPIPE);
                    sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
                    raise(SIGPIPE);
                }
                if (line_status) {
                    EXPECT_EQ(query_line_status("127.0.0.1", server.port()), nullptr);
                } else {
                    status_report report;
                    query_status_report("127.0.0.1", server.port(), STATUS_FAMILY_ANY, 5, &report);
                    EXPECT_EQ(describe(report),
                              expected(STATUS_STAGE_ANSWER, STATUS_CAUSE_CLOSED, ECONNRESET));
                }
                EXPECT_EQ(sigpipes_handled, 0);
                EXPECT_EQ(sigpipe_blocked(), c.caller == OWN_PENDING);
                EXPECT_EQ(sigpipe_pending(), c.caller == OWN_PENDING);
                return 0;
            });
            EXPECT_EQ(describe_end(child), "exit 0");
            EXPECT_EQ(server.next_received(), "STAT\\n");
        }
    }
}

// The stages a query told its caller of, in order.
void record_stage(int stage, void *context)
{
    static_cast<std::vector<int> *>(context)->push_back(stage);
}

// query_status_probe says which family answered and what each part took,
// and tells the caller of each stage as it begins: every stage of an
// exchange, the lookup and the connection alone where none was made.
TEST(QueryStatusProbe, SaysTheFamilyTheTimesAndTheStages)
{
    struct Case {
        const char *address;  // the server's, or null for a refusing port
        int family;
        std::vector<int> stages;
        int cause;
    };
    const std::vector<int> every = {STATUS_STAGE_LOOKUP, STATUS_STAGE_CONNECTION,
                                    STATUS_STAGE_GREETING, STATUS_STAGE_ANSWER};
    std::vector<Case> cases = {
        {"127.0.0.1", STATUS_FAMILY_IPV4, every, STATUS_CAUSE_UP},
        {nullptr,
         STATUS_FAMILY_ANY,
         {STATUS_STAGE_LOOKUP, STATUS_STAGE_CONNECTION},
         STATUS_CAUSE_REFUSED},
    };
    if (ipv6_loopback_unavailable().empty())
        cases.push_back({"::1", STATUS_FAMILY_IPV6, every, STATUS_CAUSE_UP});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address != nullptr ? c.address : "refused");
        std::optional<StatusServer> server;
        RefusingPort refusing;
        int port = refusing.port();
        if (c.address != nullptr) {
            server.emplace(std::vector<std::string>{"--address", c.address});
            port = server->port();
        }
        std::vector<int> stages;
        status_query_options options = STATUS_QUERY_OPTIONS_INIT;
        options.on_stage = record_stage;
        options.stage_context = &stages;
        status_query_result result = STATUS_QUERY_RESULT_INIT;
        status_report report;
        const char *host = c.address != nullptr ? c.address : "127.0.0.1";
        EXPECT_EQ(query_status_probe(host, port, &options, &report, &result),
                  c.cause == STATUS_CAUSE_UP ? 1 : 0);
        EXPECT_EQ(report.cause, c.cause);
        EXPECT_EQ(result.size, sizeof result);
        EXPECT_EQ(result.family, c.family);
        EXPECT_EQ(stages, c.stages);
        EXPECT_GE(result.lookup_seconds, 0);
        EXPECT_GT(result.connection_seconds, 0);
        EXPECT_LE(result.connection_seconds, report.elapsed);
        EXPECT_LE(result.lookup_seconds + report.elapsed, result.total_seconds + 1e-6);
        EXPECT_LT(result.total_seconds, 5.0);
    }
}

// Room for the options of a later release: this one's, and more.
struct LaterOptions {
    status_query_options known;
    uint64_t later_field;
};

// The options and the result say their size: the call reads only the
// fields the caller's options hold (the rest are the defaults, whatever
// lies past them), writes only those its result holds, and takes a longer
// record only when nothing past its own fields is set.
TEST(QueryStatusProbe, ReadsAndWritesOnlyWhatTheCallersSizesHold)
{
    StatusServer server({"--connections", "3"});
    status_report report;

    // Only size and families: the limit and the list past them are not read.
    status_query_options options = STATUS_QUERY_OPTIONS_INIT;
    options.size = offsetof(status_query_options, families) + sizeof options.families;
    options.families = STATUS_FAMILY_IPV4;
    options.limit_ms = -1;
    options.allowed_count = 1;
    // The result only as far as its family.
    status_query_result result = {offsetof(status_query_result, family) + sizeof result.family, -1,
                                  -1.0, -1.0, -1.0};
    EXPECT_EQ(query_status_probe("127.0.0.1", server.port(), &options, &report, &result), 1);
    EXPECT_EQ(result.size, offsetof(status_query_result, family) + sizeof result.family);
    EXPECT_EQ(result.family, STATUS_FAMILY_IPV4);
    EXPECT_EQ(result.lookup_seconds, -1.0);
    EXPECT_EQ(result.total_seconds, -1.0);

    // A later release's options with its new field unset: taken.
    LaterOptions later = {STATUS_QUERY_OPTIONS_INIT, 0};
    later.known.size = sizeof later;
    EXPECT_EQ(query_status_probe("127.0.0.1", server.port(), &later.known, &report, nullptr), 1);
    // A null options record is the defaults.
    EXPECT_EQ(query_status_probe("127.0.0.1", server.port(), nullptr, &report, nullptr), 1);

    // Set, a field this release does not know is refused, not ignored;
    // and a size short of the size field itself is no record.
    later.later_field = 1;
    status_query_options no_size = STATUS_QUERY_OPTIONS_INIT;
    no_size.size = sizeof(size_t) - 1;
    status_query_result short_result = {sizeof(size_t) - 1, 0, 0, 0, 0};
    connected_fds.clear();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(query_status_probe("127.0.0.1", server.port(),
                                     i == 0   ? &later.known
                                     : i == 1 ? &no_size
                                              : nullptr,
                                     &report, i == 2 ? &short_result : nullptr),
                  0);
        EXPECT_EQ(describe(report),
                  expected(STATUS_STAGE_LOOKUP, STATUS_CAUSE_SYSTEM_ERROR, EINVAL));
    }
    EXPECT_EQ(connected_fds, std::vector<int>{});
}

// Options out of range: EINVAL, before any lookup or connection; at the
// bounds, a query.
TEST(QueryStatusProbe, RefusesOptionsOutOfRange)
{
    StatusServer server({"--connections", "2"});
    const status_network good = {AF_INET, 8, {127}};
    struct Case {
        int families;
        long long limit_ms;
        status_network network;
        size_t count;
        bool list;
    };
    const Case cases[] = {
        {-1, 0, good, 0, false},
        {3, 0, good, 0, false},
        {STATUS_FAMILY_ANY, -1, good, 0, false},
        {STATUS_FAMILY_ANY, 86400001, good, 0, false},
        {STATUS_FAMILY_ANY, 0, good, 1, false},  // a count without a list
        {STATUS_FAMILY_ANY, 0, {AF_UNIX, 8, {}}, 1, true},
        {STATUS_FAMILY_ANY, 0, {AF_INET, 33, {}}, 1, true},
        {STATUS_FAMILY_ANY, 0, {AF_INET6, 129, {}}, 1, true},
        {STATUS_FAMILY_ANY, 0, {AF_INET, -1, {}}, 1, true},
    };
    connected_fds.clear();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.families) + " " + std::to_string(c.limit_ms) + " " +
                     std::to_string(c.network.family) + "/" + std::to_string(c.network.prefix));
        status_query_options options = STATUS_QUERY_OPTIONS_INIT;
        options.families = c.families;
        options.limit_ms = c.limit_ms;
        options.allowed = c.list ? &c.network : nullptr;
        options.allowed_count = c.count;
        status_report report;
        EXPECT_EQ(query_status_probe("127.0.0.1", server.port(), &options, &report, nullptr), 0);
        EXPECT_EQ(describe(report),
                  expected(STATUS_STAGE_LOOKUP, STATUS_CAUSE_SYSTEM_ERROR, EINVAL));
    }
    EXPECT_EQ(connected_fds, std::vector<int>{});

    status_query_options options = STATUS_QUERY_OPTIONS_INIT;
    options.limit_ms = 86400000;
    options.allowed = &good;
    options.allowed_count = 1;
    status_report report;
    EXPECT_EQ(query_status_probe("127.0.0.1", server.port(), &options, &report, nullptr), 1);
}

// The numeric forms the query reads without a lookup, inet_aton's short
// ones among them, are the forms status_host_is_numeric names.
TEST(StatusHostIsNumeric, NamesTheFormsReadWithoutALookup)
{
    const struct {
        const char *host;
        int numeric;
    } cases[] = {
        {"127.0.0.1", 1}, {"127.1", 1}, {"0x7f.1", 1},    {"::1", 1},  {"::ffff:127.0.0.1", 1},
        {"localhost", 0}, {"", 0},      {"1.2.3.4.5", 0}, {"[::1]", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(status_host_is_numeric(c.host), c.numeric) << c.host;
}

}  // namespace
