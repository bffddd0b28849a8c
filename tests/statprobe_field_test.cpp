// The real statprobe binary as an operator meets it in the field: the
// options, every address of a host (IPv6, several addresses, one of them
// refusing or dropping the connection request) and the time limits of the
// connection and of the whole exchange.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "black_hole.h"
#include "child_process.h"
#include "private_hosts.h"
#include "private_network.h"
#include "scheduling_delay.h"
#include "status_server.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string USAGE = std::string("usage: ") + STATPROBE_BIN + " HOST PORT\n";

ProcessResult statprobe(const std::vector<std::string> &args, int timeout_ms = CHILD_DEADLINE_MS)
{
    std::vector<std::string> argv = {STATPROBE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, timeout_ms);
}

// statprobe, and how long it took in seconds.
ProcessResult timed_statprobe(const std::vector<std::string> &args, double *seconds,
                              int timeout_ms = CHILD_DEADLINE_MS)
{
    const Clock::time_point start = Clock::now();
    ProcessResult r = statprobe(args, timeout_ms);
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

std::string unknown(const std::string &host)
{
    return "local address '" + host + "' unknown. (deleting)\n";
}

// --- The command line --------------------------------------------------------

TEST(StatprobeOptions, HelpAndVersionOnStandardOutput)
{
    ProcessResult help = statprobe({"--help"});
    EXPECT_EQ(describe_end(help), "exit 0");
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + STATPROBE_BIN +
                                 " [-4|-6] [-t SECONDS] [-v] [-f FORMAT] [-w SECONDS] [-c SECONDS]"
                                 " [-l NAME=VALUE]... [-o FILE] HOST PORT\n",
                             0),
              0u)
        << help.out;
    for (const char *part :
         {"-4, --ipv4", "-6, --ipv6", "-t, --timeout=SECONDS", "-v, --verbose",
          "-f, --format=FORMAT", "-w, --warning=SECONDS", "-c, --critical=SECONDS",
          "-l, --label=NAME=VALUE", "-o, --output=FILE", "--help", "--version", "Exit status: 0"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;

    ProcessResult version = statprobe({"--version"});
    EXPECT_EQ(describe_end(version), "exit 0");
    EXPECT_EQ(version.out, std::string("statprobe ") + STATPROBE_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

// Each of these ends with the usage message as its last line, at most one
// line before it saying what was wrong, exit 1 and no connection at all.
TEST(StatprobeOptions, UsageErrorsMakeNoConnection)
{
    StatusServer server({"--lifetime", "3"});
    const std::string port = server.port_text();
    const std::vector<std::vector<std::string>> cases = {
        {"-x", "127.0.0.1", port},           // unknown option
        {"--ipv5", "127.0.0.1", port},       // unknown long option
        {"--help=1", "127.0.0.1", port},     // value for a flag
        {"-t"},                              // missing value
        {"127.0.0.1", port, "-t"},           // operands first: three of them
        {"-t", "0", "127.0.0.1", port},      // below 1
        {"-t", "86401", "127.0.0.1", port},  // above a day
        {"-t", "99999999999999999999", "127.0.0.1", port},
        {"-t", "-5", "127.0.0.1", port},  // signed
        {"-t", "+5", "127.0.0.1", port},
        {"-t", " 5", "127.0.0.1", port},          // white space
        {"-t", "5s", "127.0.0.1", port},          // a unit
        {"-t", "", "127.0.0.1", port},            // empty
        {"--timeout=0.09", "127.0.0.1", port},    // below a tenth of a second
        {"-t", "2.5.1", "127.0.0.1", port},       // two points
        {"-t", "86400.0001", "127.0.0.1", port},  // above a day by a dropped digit
        {"-t", ".", "127.0.0.1", port},           // no digits
        {"-4", "127.0.0.1"},                      // one operand
        {"-6", "127.0.0.1", port, "x"},           // three operands
        {"--", "-t", "5", "127.0.0.1", port},     // after "--" all are operands
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const std::string &a : args)
            shown += " '" + a + "'";
        SCOPED_TRACE("statprobe" + shown);
        ProcessResult r = statprobe(args);
        EXPECT_EQ(describe_end(r), "exit 1");
        EXPECT_EQ(r.out, "");
        ASSERT_GE(r.err.size(), USAGE.size());
        EXPECT_EQ(r.err.substr(r.err.size() - USAGE.size()), USAGE);
        std::string before = r.err.substr(0, r.err.size() - USAGE.size());
        EXPECT_LE(std::count(before.begin(), before.end(), '\n'), 1) << r.err;
    }
    // The server ends at its lifetime having seen no client.
    EXPECT_EQ(server.finish().out, "");
}

// The forms that are accepted, options before the operands.
TEST(StatprobeOptions, AcceptedForms)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "5"},
        {"-t5"},
        {"--timeout=86400"},
        {"--timeout", "1"},
        {"-4"},
        {"--ipv4"},
        {"-6", "-4"},  // the later family choice counts
        {"--"},
        {"-4", "-t", "7", "--"},
    };
    StatusServer server({"--connections", std::to_string(cases.size())});
    for (std::vector<std::string> args : cases) {
        args.push_back("127.0.0.1");
        args.push_back(server.port_text());
        ProcessResult r = statprobe(args);
        EXPECT_EQ(describe_end(r), "exit 0") << args[0];
        EXPECT_EQ(r.out, "demo line\n") << args[0];
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    }
}

// The shortest limit, a tenth of a second, is taken: the probe is made
// (whether it ends within the tenth on a busy machine is not the point).
TEST(StatprobeOptions, TheShortestLimitIsTaken)
{
    StatusServer server({"--connections", "3", "--lifetime", "10"});
    for (const char *limit : {"0.1", ".1", "0.100000"}) {
        SCOPED_TRACE(limit);
        ProcessResult r = statprobe({"-t", limit, "127.0.0.1", server.port_text()});
        EXPECT_EQ(r.err.find("SECONDS"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_NE(server.next_received(), "<none>") << "no connection was made";
    }
}

// --- Addresses ---------------------------------------------------------------

// Every numeric IPv4 form of the C library's inet_aton is the address it
// names, without a lookup, text after white space included; under -6 it is
// no address at all.
TEST(StatprobeAddresses, NumericIpv4FormsKeepTheirMeaning)
{
    const std::vector<std::string> hosts = {"127.0.0.1",          "127.1",          "0x7f.1",
                                            "0177.0.0.1",         "127.0.0.1 junk", "2130706433",
                                            "127.0.0.1\tand more"};
    StatusServer server({"--connections", std::to_string(hosts.size())});
    for (const std::string &host : hosts) {
        SCOPED_TRACE("host '" + host + "'");
        ProcessResult r = statprobe({host, server.port_text()});
        EXPECT_EQ(describe_end(r), "exit 0");
        EXPECT_EQ(r.out, "demo line\n");
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");

        r = statprobe({"-6", host, server.port_text()});
        EXPECT_EQ(describe_end(r), "exit 1");
        EXPECT_EQ(r.out + r.err, unknown(host));
    }
}

TEST(StatprobeAddresses, Ipv6Loopback)
{
    std::string why = ipv6_loopback_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    StatusServer server({"--address", "::1", "--answer", "UP six:1\\n", "--connections", "2"});
    for (const std::vector<std::string> &args : {std::vector<std::string>{"::1"}, {"-6", "::1"}}) {
        std::vector<std::string> full = args;
        full.push_back(server.port_text());
        ProcessResult r = statprobe(full);
        EXPECT_EQ(describe_end(r), "exit 0") << r.err;
        EXPECT_EQ(r.out, "six\n");
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    }
    ProcessResult r = statprobe({"-4", "::1", server.port_text()});
    EXPECT_EQ(describe_end(r), "exit 1");
    EXPECT_EQ(r.out + r.err, unknown("::1"));
}

// A link-local IPv6 address names its interface ("fe80::1%eth0"): the
// scope goes with the address to the connection, which has no route
// without it.  In a network of the test's own, on an interface of ours.
TEST(StatprobeAddresses, LinkLocalAddressKeepsItsScope)
{
    std::string why = private_network_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    ProcessResult child = run_in_private_network([] {
        StatusServer server({"--address", "::", "--connections", "2"});
        const std::string target = std::string(PRIVATE_LINK_LOCAL) + "%" + PRIVATE_LINK;
        const std::string port = server.port_text();
        for (const char *family : {"", "-6"}) {
            SCOPED_TRACE(family);
            ProcessResult r =
                *family != '\0' ? statprobe({family, target, port}) : statprobe({target, port});
            EXPECT_EQ(describe_end(r), "exit 0") << r.err;
            EXPECT_EQ(r.out, "demo line\n");
            EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
        }
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

// A name whose first address refuses, or drops the connection request, is
// probed at the next one; the black hole costs the attempt delay, not the
// connection's limit.  The addresses share the server's port.
TEST(StatprobeAddresses, NameWhoseFirstAddressFails)
{
    std::string why = private_hosts_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    StatusServer server({"--connections", "4"});
    BlackHole hole("127.0.0.3", server.port());
    // Nothing listens on 127.0.0.2 at the server's port: refused.
    const std::string hosts = "127.0.0.2 refusing-first\n127.0.0.1 refusing-first\n"
                              "127.0.0.3 dropping-first\n127.0.0.1 dropping-first\n";
    const std::string port = server.port_text();
    ProcessResult child = run_with_hosts(hosts, [&port] {
        // With the default limit a lost first address would cost all 15 s
        // of the connection's; within -t 3 nothing but the race succeeds.
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"refusing-first", port},
                                                   {"-t", "3", "refusing-first", port},
                                                   {"dropping-first", port},
                                                   {"-t", "3", "dropping-first", port}}) {
            SCOPED_TRACE(args[args.size() - 2] + (args.size() > 2 ? " within -t 3" : ""));
            ProcessResult r = statprobe(args);
            EXPECT_EQ(describe_end(r), "exit 0") << r.err;
            EXPECT_EQ(r.out, "demo line\n");
        }
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
}

// A name with both families: its IPv4 addresses first, so it connects where
// an IPv4-only probe always has; -4 and -6 keep one family.
TEST(StatprobeAddresses, FamiliesOfAName)
{
    std::string why = private_hosts_unavailable();
    if (why.empty())
        why = ipv6_loopback_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    StatusServer four({"--answer", "UP four:1\\n", "--connections", "3"});
    StatusServer six({"--address", "::1", "--port", four.port_text(), "--answer", "UP six:1\\n",
                      "--connections", "3"});
    const std::string hosts = "::1 dual\n127.0.0.1 dual\n::1 six-only\n127.0.0.1 four-only\n";
    const std::string port = four.port_text();
    ProcessResult child = run_with_hosts(hosts, [&port] {
        const struct {
            std::vector<std::string> args;
            const char *out;
            std::string err;
        } cases[] = {
            {{"dual"}, "four\n", ""},  // IPv4 first, though the file lists ::1 first
            {{"-4", "dual"}, "four\n", ""},
            {{"-6", "dual"}, "six\n", ""},
            // The C library's hosts file gives ::1 to an IPv4 lookup as
            // 127.0.0.1, so this name has always been probed there.
            {{"six-only"}, "four\n", ""},
            {{"-6", "six-only"}, "six\n", ""},
            {{"-6", "four-only"}, "", unknown("four-only")},
        };
        for (const auto &c : cases) {
            std::vector<std::string> args = c.args;
            args.push_back(port);
            SCOPED_TRACE(args[0] + " " + args[1]);
            ProcessResult r = statprobe(args);
            EXPECT_EQ(describe_end(r), *c.out ? "exit 0" : "exit 1");
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

// --- Time limits -------------------------------------------------------------

// A host that drops the connection request: the connection's own limit of
// 15 seconds ends the probe (the system alone would take about two
// minutes), quietly, with exit 1.
TEST(StatprobeLimits, BlackHoledHostEndsAtTheDefaultLimit)
{
    BlackHole hole;
    double seconds = 0;
    ProcessResult r = timed_statprobe({"127.0.0.1", hole.port_text()}, &seconds, 30000);
    EXPECT_EQ(describe_end(r), "exit 1");
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_GE(seconds, 14.9);
    EXPECT_LE(seconds, 15 + LIMIT_MARGIN_SECONDS);
}

TEST(StatprobeLimits, TimeoutBoundsTheConnection)
{
    BlackHole hole;
    double seconds = 0;
    ProcessResult r = timed_statprobe({"-t", "2", "127.0.0.1", hole.port_text()}, &seconds, 10000);
    EXPECT_EQ(describe_end(r), "exit 1");
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_GE(seconds, 1.9);
    EXPECT_LE(seconds, 2 + LIMIT_MARGIN_SECONDS);
}

// A server that greets after 2 s and answers 2 s later: each line is well
// within its own 15 s, but the exchange takes 4 s, past -t 3 and within
// -t 5.  The two probes run side by side.
TEST(StatprobeLimits, TimeoutBoundsTheWholeExchange)
{
    StatusServer server(
        {"--greeting-delay", "2000", "--answer-delay", "2000", "--connections", "2"});
    std::vector<RunningProcess> running;
    for (const char *limit : {"3", "5"})
        running.push_back(
            start_process({STATPROBE_BIN, "-t", limit, "127.0.0.1", server.port_text()}));
    std::vector<ProcessResult> results = finish_processes(running, 15000);
    EXPECT_EQ(describe_end(results[0]), "exit 1");
    EXPECT_EQ(results[0].out + results[0].err, "");
    EXPECT_EQ(describe_end(results[1]), "exit 0");
    EXPECT_EQ(results[1].out, "demo line\n");
    // Both asked: the short one gave up waiting for the answer.
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
}

// -t in tenths against a server that trickles its lines a byte every 20 ms,
// so that no single read waits long: the limit ends the exchange on time,
// in the greeting as in the answer, never at the next whole second.  The
// margin is for a loaded machine; a limit rounded up to whole seconds
// overruns it by half a second or more.
TEST(StatprobeLimits, DecimalLimitEndsATrickledExchangeOnTime)
{
    const std::string long_line(200, 'x');
    const struct {
        const char *stage;
        std::vector<std::string> server;
    } cases[] = {
        {"greeting", {"--trickle", "20", "--greeting", "READY" + long_line + "\\n"}},
        {"answer", {"--trickle", "20", "--answer", "UP " + long_line + ":1\\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stage);
        StatusServer server(c.server);
        LoadMargin load;
        double seconds = 0;
        ProcessResult r =
            timed_statprobe({"-v", "-t", "2.3", "127.0.0.1", server.port_text()}, &seconds, 10000);
        EXPECT_EQ(describe_end(r), "exit 1");
        EXPECT_EQ(r.err, "statprobe: 127.0.0.1 port " + server.port_text() + ": no " + c.stage +
                             " within 2.3 s\n");
        EXPECT_GE(seconds, 2.3);
        // Rounded up to whole seconds, the limit would end at 3.
        EXPECT_LE(seconds, 2.3 + load.margin(0.25, 4, 0.6));
    }
}

// -t, -w and -c as the probe reads them back: the plugin line's performance
// data shows the thresholds and the limit, -v the limit, both exactly as
// the text says to the millisecond (-t) or the microsecond (-w, -c), digits
// beyond dropped; a probe of a server that never greets runs no shorter
// than its limit, and not much longer.
TEST(StatprobeLimits, DecimalSecondsAreReadExactly)
{
    const std::string zeros(330, '0');
    const struct {
        std::string limit, warning, critical;  // as given
        std::string perfdata;                  // after "time=ELAPSED"
        std::string limit_read;
    } rows[] = {
        {"0.1355", "0.0000019", "0.1355", "s;0.000001;0.1355;0;0.135", "0.135"},
        {"1.0019", "0", "1.001", "s;0;1.001;0;1.001", "1.001"},
        {"0.1" + zeros + "9", "0." + zeros + "5", "2." + zeros, "s;0;2;0;0.1", "0.1"},
    };
    StatusServer server({"--hang", "connect", "--connections", "3"});
    for (const auto &row : rows) {
        SCOPED_TRACE("-t " + row.limit.substr(0, 12));
        const auto started = std::chrono::steady_clock::now();
        ProcessResult r = statprobe({"-f", "plugin", "-v", "-t", row.limit, "-w", row.warning, "-c",
                                     row.critical, "127.0.0.1", server.port_text()},
                                    10000);
        const std::chrono::duration<double> run = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(describe_end(r), "exit 2");
        EXPECT_EQ(r.err, "statprobe: 127.0.0.1 port " + server.port_text() +
                             ": no greeting within " + row.limit_read + " s\n");
        const size_t time = r.out.find("| time=");
        ASSERT_NE(time, std::string::npos) << r.out;
        const size_t unit = r.out.find('s', time + 7);
        ASSERT_NE(unit, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(unit), row.perfdata + "\n");
        // The limit counts the whole probe, lookup included, and the
        // performance data's time the connection and the exchange alone: the
        // run lasts at least the limit, and the time reported no longer.
        const double elapsed = std::stod(r.out.substr(time + 7, unit - time - 7));
        EXPECT_GE(run.count(), std::stod(row.limit_read));
        EXPECT_LE(elapsed, std::stod(row.limit_read) + LIMIT_MARGIN_SECONDS);
    }
}

// The sockets open in process pid, as /proc names them ("socket:[INODE]").
std::set<std::string> sockets_of(const std::string &pid)
{
    std::set<std::string> sockets;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:", 0) == 0)
            sockets.insert(target);
    }
    return sockets;
}

// Whether process pid has a socket of its own open, one that it did not
// inherit from this process before its execve: it is then past its start,
// in the connection or later.
bool has_own_socket(pid_t pid)
{
    const std::set<std::string> inherited = sockets_of("self");
    for (const std::string &socket : sockets_of(std::to_string(pid)))
        if (inherited.count(socket) == 0)
            return true;
    return false;
}

// A SIGALRM sent from outside while the connection waits (a host that
// drops the request) is no limit of the probe's and no end of it: the
// probe waits out its own limit and says so, in the exit status of its
// format, never dying of the signal.
TEST(StatprobeLimits, OutsideSigalrmDuringTheConnection)
{
    BlackHole hole;
    const std::string at = "127.0.0.1 port " + hole.port_text() + ": ";
    const struct {
        std::vector<std::string> options;
        std::string end;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-v"}, "exit 1", "", "statprobe: " + at + "no connection within 4 s\n"},
        {{"-f", "plugin"}, "exit 2", "STATPROBE CRITICAL - " + at + "no connection within 4 s", ""},
    };
    std::vector<RunningProcess> running;
    for (const auto &c : cases) {
        std::vector<std::string> argv = {STATPROBE_BIN, "-t", "4"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"127.0.0.1", hole.port_text()});
        running.push_back(start_process(argv));
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
    for (const RunningProcess &p : running) {
        while (!has_own_socket(p.pid) && Clock::now() < deadline)
            usleep(1000);
        EXPECT_TRUE(has_own_socket(p.pid)) << "no connection under way";
        EXPECT_EQ(kill(p.pid, SIGALRM), 0);
    }
    std::vector<ProcessResult> results = finish_processes(running, 15000);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].options.back());
        EXPECT_EQ(describe_end(results[i]), cases[i].end);
        EXPECT_EQ(results[i].out.substr(0, cases[i].out.size()), cases[i].out);
        EXPECT_EQ(results[i].err, cases[i].err);
    }
}

// Moves this process, a child of the test's, into a network namespace of
// its own with loopback up, where the kernel's settings are the test's.
// Returns "" or what failed.
std::string enter_own_network()
{
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare: ") + strerror(errno);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq loopback = {};
    strncpy(loopback.ifr_name, "lo", sizeof loopback.ifr_name - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &loopback) == 0 &&
              (loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP),
               ioctl(fd, SIOCSIFFLAGS, &loopback) == 0);
    std::string why = up ? "" : std::string("loopback up: ") + strerror(errno);
    if (fd >= 0)
        close(fd);
    return why;
}

// The system gives up before the limit: with one SYN retry (set in a
// network namespace of the test's own) the kernel ends the connection to a
// host that drops it after about 3 s, well within -t 10.  The probe says
// when, and the system's cause in words, rather than naming a limit that
// did not end it.
TEST(StatprobeLimits, SystemGivingUpBeforeTheLimitIsSaid)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace of the test's own needs root";
    constexpr int NO_NAMESPACE = 77;
    ProcessResult child = run_in_child([] {
        std::string why = enter_own_network();
        FILE *retries = why.empty() ? fopen("/proc/sys/net/ipv4/tcp_syn_retries", "w") : nullptr;
        if (retries == nullptr || fputs("1", retries) < 0 || fclose(retries) != 0) {
            printf("%s", why.empty() ? "cannot set tcp_syn_retries" : why.c_str());
            return NO_NAMESPACE;
        }
        BlackHole hole;
        double seconds = 0;
        ProcessResult r = timed_statprobe(
            {"-v", "-f", "plugin", "-t", "10", "127.0.0.1", hole.port_text()}, &seconds, 20000);
        // "no connection after T s: Connection timed out", T the time taken.
        const std::string at = "127.0.0.1 port " + hole.port_text() + ": ";
        const std::string after = "no connection after ";
        const std::string cause = " s: Connection timed out";
        EXPECT_EQ(describe_end(r), "exit 2");
        EXPECT_EQ(r.err.rfind("statprobe: " + at + after, 0), 0u) << r.err;
        size_t from = std::string("statprobe: " + at + after).size();
        size_t to = r.err.find(cause + "\n", from);
        if (to == std::string::npos) {
            ADD_FAILURE() << r.err;
            return 0;
        }
        const std::string taken = r.err.substr(from, to - from);
        EXPECT_GT(strtod(taken.c_str(), nullptr), 2.0) << r.err;
        const std::string line = "STATPROBE CRITICAL - " + at + after + taken + cause + " | time=";
        EXPECT_EQ(r.out.rfind(line, 0), 0u) << r.out;
        const std::string perfdata_end = "s;;;0;10\n";
        EXPECT_TRUE(r.out.size() > line.size() + perfdata_end.size() &&
                    r.out.compare(r.out.size() - perfdata_end.size(), perfdata_end.size(),
                                  perfdata_end) == 0)
            << r.out;
        EXPECT_LT(seconds, 9.0);
        return 0;
    });
    if (child.exit_status == NO_NAMESPACE)
        GTEST_SKIP() << child.out;
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

}  // namespace
