// The real statprobe binary against the scripted status server on loopback:
// what it prints, how it exits, and what the server received.  One table
// holds every exchange; the command line, the connection, the timeouts and
// the process boundary follow it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "statprobe_run.h"
#include "status_server.h"

namespace {

// Every byte as \xHH, the form in which the server takes any byte at all.
std::string server_escape(const std::string &bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        text += hex;
    }
    return text;
}

// Bytes from..to inclusive, counting up or down.
std::string byte_run(int from, int to)
{
    std::string bytes;
    int step = from <= to ? 1 : -1;
    for (int c = from; c != to + step; c += step)
        bytes += static_cast<char>(c);
    return bytes;
}

// --- The wire table ----------------------------------------------------------

struct WireCase {
    const char *what;
    std::string greeting;  // as the server takes it: C escapes
    std::string answer;
    std::vector<std::string> ending;  // how the server ends, e.g. {"--reset", "stat"}
    std::string out;
    std::string err;
    int exit_status;
    // What the server received, escaped as it reports it; null where the
    // server stopped reading (--close, --reset), so that the column would
    // only repeat its script.
    const char *received;
};

const std::vector<std::string> NO_ENDING;

std::vector<WireCase> wire_cases()
{
    const std::string down_from_ff = byte_run(0xff, 0x00);
    const std::string to_lf = byte_run(0xff, 0x0b) + "\n";  // the first line of it
    return {
        // Greeting and answer as they should be.
        {"accepted answer", "READY\\n", "UP ab:12\\n", NO_ENDING, "ab\n", "", 0, "STAT\\nQUIT"},
        {"CR LF lines", "READY\\r\\n", "UP ab:12\\r\\n", NO_ENDING, "ab\n", "", 0, "STAT\\nQUIT"},
        {"empty name", "READY\\n", "UP :5\\n", NO_ENDING, "\n", "", 0, "STAT\\nQUIT"},

        // The greeting.
        {"blank lines and spaces before greeting", "\\r\\n\\n  \\tREADY\\r\\n", "UP ab:1\\n",
         NO_ENDING, "ab\n", "", 0, "STAT\\nQUIT"},
        {"greeting other than READY: only goodbye", "ready\\n", "UP ab:1\\n", NO_ENDING, "", "", 1,
         "QUIT"},
        {"lone CRs around and inside the greeting", "\\r\\rREADY\\rSET\\n", "UP ab:1\\n", NO_ENDING,
         "ab\n", "", 0, "STAT\\nQUIT"},
        {"every byte value as greeting", server_escape(byte_run(0x00, 0xff)), "UP ab:1\\n",
         NO_ENDING, "", "", 1, "QUIT"},
        {"white space beyond the buffer before READY",
         server_escape(white_space(4096)) + "READY\\n", "UP ab:1\\n", NO_ENDING, "ab\n", "", 0,
         "STAT\\nQUIT"},
        // 254 characters and LF fill the 256-byte buffer exactly; one more
        // does not, and with no greeting nothing at all is sent.
        {"greeting of 255 bytes", "READY" + std::string(249, 'x') + "\\n", "UP ab:1\\n", NO_ENDING,
         "ab\n", "", 0, "STAT\\nQUIT"},
        {"greeting of 256 bytes", "READY" + std::string(250, 'x') + "\\n", "UP ab:1\\n", NO_ENDING,
         "", "", 1, ""},

        // The answer: what is refused, and what is reported.
        {"line down", "READY\\n", "DOWN\\n", NO_ENDING, "", "", 1, "STAT\\nQUIT"},
        {"rejected UP answer: no name, no message", "READY\\n", "UP ab:-3\\n", NO_ENDING, "", "", 1,
         "STAT\\nQUIT"},
        {"unknown answer", "READY\\n", "HELLO\\r\\n", NO_ENDING, "",
         UNEXPECTED_MESSAGE + "HELLO\r\n", 1, "STAT\\nQUIT"},
        {"no colon, CR kept in message", "READY\\n", "UP ab\\r\\n", NO_ENDING, "",
         UNEXPECTED_MESSAGE + "UP ab\r\n", 1, "STAT\\nQUIT"},
        {"the message ends at a NUL", "READY\\n", "UP a\\0b:1\\n", NO_ENDING, "",
         UNEXPECTED_MESSAGE + "UP a", 1, "STAT\\nQUIT"},
        {"lone CR does not end a line", "READY\\n", "HELLO\\rUP ab:1\\n", NO_ENDING, "",
         UNEXPECTED_MESSAGE + "HELLO\rUP ab:1\n", 1, "STAT\\nQUIT"},
        {"every byte value as answer", "READY\\n", server_escape(down_from_ff), NO_ENDING, "",
         UNEXPECTED_MESSAGE + to_lf, 1, "STAT\\nQUIT"},
        // The first ':' is 0x3a; "9876543210" follows it.
        {"every byte value after UP", "READY\\n", "UP " + server_escape(down_from_ff), NO_ENDING,
         byte_run(0xff, 0x3b) + "\n", "", 0, "STAT\\nQUIT"},
        {"name of 249 bytes: answer of 255", "READY\\n", "UP " + std::string(249, 'n') + ":1\\n",
         NO_ENDING, std::string(249, 'n') + "\n", "", 0, "STAT\\nQUIT"},
        {"answer of 256 bytes", "READY\\n", "UP " + std::string(250, 'n') + ":1\\n", NO_ENDING, "",
         "", 1, "STAT\\nQUIT"},

        // The server stops sending (shuts down its side and listens on) at
        // each stage: no greeting, nothing sent; no answer, only goodbye.
        {"end of input at connect",
         "READY\\n",
         "UP ab:1\\n",
         {"--half-close", "connect"},
         "",
         "",
         1,
         ""},
        {"greeting ends at end of input",
         "READY",
         "UP ab:1\\n",
         {"--half-close", "greeting"},
         "",
         "",
         1,
         ""},
        {"only blank lines, then end of input",
         "\\r\\n\\n",
         "UP ab:1\\n",
         {"--half-close", "greeting"},
         "",
         "",
         1,
         ""},
        {"only white space, then end of input",
         server_escape(white_space(4096)),
         "UP ab:1\\n",
         {"--half-close", "greeting"},
         "",
         "",
         1,
         ""},
        {"end of input after the greeting",
         "READY\\r\\n",
         "UP ab:1\\n",
         {"--half-close", "greeting"},
         "",
         "",
         1,
         "STAT\\nQUIT"},
        {"end of input after STAT",
         "READY\\r\\n",
         "UP ab:1\\n",
         {"--half-close", "stat"},
         "",
         "",
         1,
         "STAT\\nQUIT"},
        {"answer ends at end of input",
         "READY\\n",
         "UP ab:1",
         {"--half-close", "answer"},
         "",
         "",
         1,
         "STAT\\nQUIT"},
        {"answer ended by CR alone, then end of input",
         "READY\\n",
         "UP ab:1\\r",
         {"--half-close", "answer"},
         "",
         "",
         1,
         "STAT\\nQUIT"},
        {"end of input after the answer",
         "READY\\r\\n",
         "UP demo line:1\\r\\n",
         {"--half-close", "answer"},
         "demo line\n",
         "",
         0,
         "STAT\\nQUIT"},

        // The server goes away, closing or resetting, at each stage.
        {"close at connect", "READY\\n", "UP ab:1\\n", {"--close", "connect"}, "", "", 1, nullptr},
        {"reset at connect", "READY\\n", "UP ab:1\\n", {"--reset", "connect"}, "", "", 1, nullptr},
        // The greeting is read; "STAT\n" and "QUIT" meet a reset connection.
        {"reset after the greeting",
         "READY\\n",
         "UP ab:1\\n",
         {"--reset", "greeting"},
         "",
         "",
         1,
         nullptr},
        {"close after STAT", "READY\\n", "UP ab:1\\n", {"--close", "stat"}, "", "", 1, nullptr},
        {"reset after STAT", "READY\\n", "UP ab:1\\n", {"--reset", "stat"}, "", "", 1, nullptr},
        {"answer cut short by close",
         "READY\\n",
         "UP ab:1",
         {"--close", "answer"},
         "",
         "",
         1,
         nullptr},
        // Once the name is accepted, whatever becomes of "QUIT" does not
        // change the outcome.
        {"reset after the accepted answer",
         "READY\\n",
         "UP ab:1\\n",
         {"--reset", "answer"},
         "ab\n",
         "",
         0,
         nullptr},
    };
}

void PrintTo(const WireCase &c, std::ostream *os)
{
    *os << c.what;
}

class Wire : public testing::TestWithParam<WireCase> {};

TEST_P(Wire, OutputStatusAndWhatTheServerReceived)
{
    const WireCase &c = GetParam();
    std::vector<std::string> options = {"--greeting", c.greeting, "--answer", c.answer};
    options.insert(options.end(), c.ending.begin(), c.ending.end());
    StatusServer server(options);
    ProcessResult r = probe("127.0.0.1", server.port_text());
    expect_no_crash(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.exit_status);
    if (c.received != nullptr) {
        EXPECT_EQ(server.next_received(), c.received);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Wire, testing::ValuesIn(wire_cases()),
                         [](const testing::TestParamInfo<WireCase> &info) {
                             std::string name = info.param.what;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// --- The command line and the connection ------------------------------------

TEST(StatprobeUsage, WrongArgumentCount)
{
    for (const auto &argv : std::vector<std::vector<std::string>>{
             {STATPROBE_BIN}, {STATPROBE_BIN, "127.0.0.1"}, {STATPROBE_BIN, "a", "1", "x"}}) {
        ProcessResult r = run_process(argv);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("usage: ") + STATPROBE_BIN + " HOST PORT\n");
    }
}

// Probes that end before any exchange: nothing on standard output, exit 1,
// and a message only for a host that does not resolve.
TEST(StatprobeConnect, EndsBeforeAnyExchange)
{
    RefusingPort refusing;
    const struct {
        const char *what;
        std::string host;
        std::string port;
        std::string err;
    } cases[] = {
        {"unknown host", "no-such-host.invalid", "80",
         "local address 'no-such-host.invalid' unknown. (deleting)\n"},
        {"connection refused", "127.0.0.1", refusing.port_text(), ""},
        {"port text without digits dials port 0", "127.0.0.1", "abc", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult r = probe(c.host, c.port);
        expect_no_crash(r);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// The port is read like strtol and only its low 16 bits count.
TEST(StatprobeConnect, PortTextForms)
{
    StatusServer server({"--connections", "5"});
    int port = server.port();
    for (const std::string &text :
         {" +" + std::to_string(port), std::to_string(port) + "x", std::to_string(port + 65536),
          std::to_string(port - 65536), std::to_string(port + 3 * 65536) + " trailing"}) {
        ProcessResult r = probe("127.0.0.1", text);
        EXPECT_EQ(r.exit_status, 0) << "port text '" << text << "'";
        EXPECT_EQ(r.out, "demo line\n");
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    }

    // Past the int range the text clamps to it, as strtol does where long
    // is 32 bits: these dial 65535 on every platform.
    std::unique_ptr<StatusServer> top;
    try {
        top = std::make_unique<StatusServer>(
            std::vector<std::string>{"--port", "65535", "--connections", "3"});
    } catch (const std::runtime_error &e) {
        GTEST_SKIP() << "port 65535 is taken: " << e.what();
    }
    for (const char *text : {"2147483648", "4294967297", "99999999999"}) {
        ProcessResult r = probe("127.0.0.1", text);
        EXPECT_EQ(r.exit_status, 0) << "port text '" << text << "'";
        EXPECT_EQ(top->next_received(), "STAT\\nQUIT");
    }
}

TEST(StatprobeConnect, HostNameResolves)
{
    StatusServer server({});
    ProcessResult r = probe("localhost", server.port_text());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "demo line\n");
}

// --- Timeouts and the process boundary --------------------------------------

// How a parent less tidy than a shell leaves the process boundary.
struct Boundary {
    std::string closed;  // standard descriptors closed, as digits: "02"
    enum { PIPE, DEV_FULL, NO_READER } out = PIPE;
    bool sigalrm_blocked = false;  // a mask survives fork and execve
};

// Starts statprobe against 127.0.0.1:port as start_process does (output and
// error captured on pipes), from a parent that leaves it the boundary b.
RunningProcess start_probe_at(const Boundary &b, int port)
{
    ProcessBoundary boundary{b.closed, -1, b.sigalrm_blocked};
    int no_reader[2];
    if (b.out == Boundary::DEV_FULL) {
        boundary.out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (b.out == Boundary::NO_READER && pipe2(no_reader, O_CLOEXEC) == 0) {
        close(no_reader[0]);
        boundary.out_fd = no_reader[1];
    }
    if (b.out != Boundary::PIPE && boundary.out_fd < 0)
        throw std::runtime_error("cannot open the output");
    RunningProcess running =
        start_process({STATPROBE_BIN, "127.0.0.1", std::to_string(port)}, boundary);
    if (boundary.out_fd >= 0)
        close(boundary.out_fd);
    return running;
}

// A server silent at each read waited out for 15 seconds, no more, also by
// a statprobe whose parent blocked SIGALRM (a daemon that takes its signals
// with signalfd or sigwait): exit 1, no message, and nothing sent or
// "STAT\n" and "QUIT".  The four wait side by side, so that they take 15
// seconds together.
TEST(StatprobeTimeout, SilentServerAtEachReadWhateverTheMask)
{
    const struct {
        const char *hang;
        bool sigalrm_blocked;
        const char *received;
    } cases[] = {
        {"connect", false, ""},
        {"stat", false, "STAT\\nQUIT"},
        {"connect", true, ""},
        {"stat", true, "STAT\\nQUIT"},
    };
    std::vector<std::unique_ptr<StatusServer>> servers;
    for (const auto &c : cases)
        servers.push_back(
            std::make_unique<StatusServer>(std::vector<std::string>{"--hang", c.hang}));
    std::vector<RunningProcess> running;
    for (size_t i = 0; i < std::size(cases); ++i)
        running.push_back(
            start_probe_at({"", Boundary::PIPE, cases[i].sigalrm_blocked}, servers[i]->port()));
    // Measured from the start of the last probe: that one cannot end before
    // its 15 seconds, and none of the others, started earlier, may end later
    // than 15 seconds after it and a loaded machine's delays.
    const auto last_start = std::chrono::steady_clock::now();
    std::vector<ProcessResult> results = finish_processes(running);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - last_start).count();
    EXPECT_GE(seconds, 14.9);
    EXPECT_LE(seconds, 15 + 1.5);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string("silent at ") + cases[i].hang +
                     (cases[i].sigalrm_blocked ? ", SIGALRM blocked" : ""));
        EXPECT_FALSE(results[i].timed_out);
        EXPECT_EQ(results[i].exit_status, 1);
        EXPECT_EQ(results[i].out + results[i].err, "");
        EXPECT_EQ(servers[i]->next_received(), cases[i].received);
    }
}

// With any of the standard descriptors closed by the parent, the connection
// carries only what the exchange sends: no message and no name goes into
// it.  The name counts as written only when standard output takes it:
// closed, full, or a pipe with no reader, the probe fails (never by a
// signal) and says nothing.
TEST(StatprobeBoundary, ClosedOrUnwritableStandardDescriptors)
{
    std::vector<Boundary> boundaries;
    for (const char *closed : {"0", "1", "2", "01", "02", "12", "012"})
        boundaries.push_back({closed});
    boundaries.push_back({"", Boundary::DEV_FULL});
    boundaries.push_back({"", Boundary::NO_READER});
    for (const Boundary &b : boundaries) {
        bool out_open = b.closed.find('1') == std::string::npos && b.out == Boundary::PIPE;
        bool err_open = b.closed.find('2') == std::string::npos;
        const char *out_names[] = {"a pipe", "/dev/full", "a pipe with no reader"};
        SCOPED_TRACE("closed '" + b.closed + "', output on " + out_names[b.out]);

        StatusServer unexpected({"--answer", "HELLO\\n"});
        ProcessResult r = finish_processes({start_probe_at(b, unexpected.port())}).front();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err_open ? UNEXPECTED_MESSAGE + "HELLO\n" : "");
        EXPECT_EQ(unexpected.next_received(), "STAT\\nQUIT");

        StatusServer accepted({"--answer", "UP ab:1\\n"});
        r = finish_processes({start_probe_at(b, accepted.port())}).front();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_status, out_open ? 0 : 1);
        EXPECT_EQ(r.out, out_open ? "ab\n" : "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(accepted.next_received(), "STAT\\nQUIT");
    }
}

// A parent that leaves SIGALRM blocked with one pending: that signal is
// no timeout of the probe's, under -t or the default limits, and a healthy
// server's name comes as always.
TEST(StatprobeBoundary, SigalrmLeftPendingByTheParentIsNoTimeout)
{
    const std::vector<std::vector<std::string>> limits = {{"-t", "5"}, {}};
    StatusServer server({"--connections", std::to_string(limits.size())});
    for (const std::vector<std::string> &limit : limits) {
        SCOPED_TRACE(limit.empty() ? "the default limits" : "-t 5");
        std::vector<std::string> argv = {STATPROBE_BIN};
        argv.insert(argv.end(), limit.begin(), limit.end());
        argv.insert(argv.end(), {"127.0.0.1", server.port_text()});
        ProcessBoundary boundary;
        boundary.sigalrm_pending = true;
        ProcessResult r = finish_processes({start_process(argv, boundary)}).front();
        EXPECT_EQ(describe_end(r), "exit 0");
        EXPECT_EQ(r.out, "demo line\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
    }
}

}  // namespace
