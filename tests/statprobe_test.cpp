// The real statprobe binary against the scripted status server on loopback:
// what it prints, how it exits, and what the server received.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "test_process.h"

namespace {

const std::string MESSAGE = "unexpected response from tolvard after STAT cmd: ";

ProcessResult probe(const std::string &host, const std::string &port)
{
    return run_process({STATPROBE_BIN, host, port});
}

// How a parent less tidy than a shell leaves the process boundary.
struct Boundary {
    std::string closed;  // standard descriptors closed, as digits: "02"
    enum { PIPE, DEV_FULL, NO_READER } out = PIPE;
    bool sigalrm_blocked = false;  // a mask survives fork and execve
};

// Starts statprobe against 127.0.0.1:port as start_process does (output and
// error captured on pipes), from a parent that leaves it the boundary b.
// Only async-signal-safe calls between fork and execv.
RunningProcess start_probe_at(const Boundary &b, int port)
{
    const std::string port_text = std::to_string(port);
    const char *argv[] = {STATPROBE_BIN, "127.0.0.1", port_text.c_str(), nullptr};
    int out_pipe[2], err_pipe[2], no_reader[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(no_reader, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    close(no_reader[0]);
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = b.out == Boundary::DEV_FULL    ? full
              : b.out == Boundary::NO_READER ? no_reader[1]
                                             : out_pipe[1];
    pid_t pid = fork();
    if (pid == 0) {
        dup2(null, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (char fd : b.closed)
            close(fd - '0');
        if (b.sigalrm_blocked) {
            sigset_t alarm_only;
            sigemptyset(&alarm_only);
            sigaddset(&alarm_only, SIGALRM);
            sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
        }
        execv(argv[0], const_cast<char **>(argv));
        _exit(127);
    }
    for (int fd : {out_pipe[1], err_pipe[1], no_reader[1], full, null})
        close(fd);
    if (pid < 0)
        throw std::runtime_error("fork");
    return {pid, out_pipe[0], err_pipe[0]};
}

struct ExchangeCase {
    const char *what;
    const char *greeting;  // as the server takes it: C escapes
    const char *answer;
    std::string out;
    std::string err;
    int exit_status;
    const char *received;            // escaped, as the server reports it
    const char *close_at = nullptr;  // stage at which the server closes
};

// The server's lines are given with escapes; outputs are the bytes expected.
const ExchangeCase EXCHANGES[] = {
    {"accepted answer", "READY\\n", "UP ab:12\\n", "ab\n", "", 0, "STAT\\nQUIT"},
    {"CR LF lines", "READY\\r\\n", "UP ab:12\\r\\n", "ab\n", "", 0, "STAT\\nQUIT"},
    {"blank lines and spaces before greeting", "\\r\\n\\n  \\tREADY\\r\\n", "UP ab:1\\n", "ab\n",
     "", 0, "STAT\\nQUIT"},
    {"greeting is a prefix test", "READYSTEADY\\n", "UP ab:1\\n", "ab\n", "", 0, "STAT\\nQUIT"},
    {"greeting is case-sensitive", "ready\\n", "UP ab:1\\n", "", "", 1, "QUIT"},
    {"line down", "READY\\n", "DOWN\\n", "", "", 1, "STAT\\nQUIT"},
    {"down is a prefix test", "READY\\n", "DOWNSTREAM\\n", "", "", 1, "STAT\\nQUIT"},
    {"spaces belong to the name", "READY\\n", "UP my line:7\\n", "my line\n", "", 0, "STAT\\nQUIT"},
    {"empty name", "READY\\n", "UP :5\\n", "\n", "", 0, "STAT\\nQUIT"},
    {"colon is the byte passed over", "READY\\n", "UP:5\\n", "", MESSAGE + "UP:5\n", 1,
     "STAT\\nQUIT"},
    {"no colon", "READY\\n", "UP ab\\n", "", MESSAGE + "UP ab\n", 1, "STAT\\nQUIT"},
    {"no colon, CR kept in message", "READY\\n", "UP ab\\r\\n", "", MESSAGE + "UP ab\r\n", 1,
     "STAT\\nQUIT"},
    {"negative number", "READY\\n", "UP ab:-3\\n", "", "", 1, "STAT\\nQUIT"},
    {"minus zero", "READY\\n", "UP ab:-0\\n", "ab\n", "", 0, "STAT\\nQUIT"},
    {"nothing after colon but LF", "READY\\n", "UP ab:\\n", "ab\n", "", 0, "STAT\\nQUIT"},
    {"number not a number", "READY\\n", "UP ab:x\\n", "ab\n", "", 0, "STAT\\nQUIT"},
    {"name ends at first colon", "READY\\n", "UP a:b:3\\n", "a\n", "", 0, "STAT\\nQUIT"},
    {"any UP prefix", "READY\\n", "UPDATE:1\\n", "ATE\n", "", 0, "STAT\\nQUIT"},
    {"unknown answer", "READY\\n", "HELLO\\r\\n", "", MESSAGE + "HELLO\r\n", 1, "STAT\\nQUIT"},
    {"text ends right after UP", "READY\\n", "UP\\0ab:1\\n", "", MESSAGE + "UP", 1, "STAT\\nQUIT"},
    {"answer ends at end of input", "READY\\n", "UP ab:1", "", "", 1, "STAT\\n", "answer"},
    {"greeting ends at end of input", "READY", "UP ab:1\\n", "", "", 1, "", "greeting"},
    {"only blank lines, then end of input", "\\r\\n\\n", "UP ab:1\\n", "", "", 1, "", "greeting"},
};

void PrintTo(const ExchangeCase &c, std::ostream *os)
{
    *os << c.what;
}

class Exchange : public testing::TestWithParam<ExchangeCase> {};

TEST_P(Exchange, OutputStatusAndWire)
{
    const ExchangeCase &c = GetParam();
    std::vector<std::string> options = {"--greeting", c.greeting, "--answer", c.answer};
    if (c.close_at != nullptr)
        options.insert(options.end(), {"--close", c.close_at});
    StatusServer server(options);
    ProcessResult r = probe("127.0.0.1", server.port_text());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(server.next_received(), c.received);
}

INSTANTIATE_TEST_SUITE_P(Table, Exchange, testing::ValuesIn(EXCHANGES),
                         [](const testing::TestParamInfo<ExchangeCase> &info) {
                             std::string name = info.param.what;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// 254 characters and LF fill the 256-byte buffer exactly; one more does not.
TEST(StatprobeLineLength, GreetingAndAnswerBounds)
{
    std::string fits = "READY" + std::string(249, 'x') + "\\n";
    std::string too_long = "READY" + std::string(250, 'x') + "\\n";
    std::string long_name = "UP " + std::string(249, 'n') + ":1\\n";  // 254 + LF
    std::string long_answer = "UP " + std::string(250, 'n') + ":1\\n";

    struct {
        std::string greeting, answer;
        int exit_status;
        const char *received;
    } cases[] = {
        {fits, "UP ab:1\\n", 0, "STAT\\nQUIT"},
        {too_long, "UP ab:1\\n", 1, ""},  // no line: nothing at all is sent
        {"READY\\n", long_name, 0, "STAT\\nQUIT"},
        {"READY\\n", long_answer, 1, "STAT\\nQUIT"},
    };
    for (const auto &c : cases) {
        StatusServer server({"--greeting", c.greeting, "--answer", c.answer});
        ProcessResult r = probe("127.0.0.1", server.port_text());
        EXPECT_EQ(r.exit_status, c.exit_status) << c.greeting << " / " << c.answer;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(server.next_received(), c.received);
    }
}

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

TEST(StatprobeConnect, UnknownHostRefusedAndPortZero)
{
    ProcessResult r = probe("no-such-host.invalid", "80");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "local address 'no-such-host.invalid' unknown. (deleting)\n");

    r = probe("127.0.0.1", std::to_string(unused_port()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out + r.err, "");

    r = probe("127.0.0.1", "abc");  // reads as port 0: nothing listens there
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out + r.err, "");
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

// A server that goes away or stops talking at each stage of the exchange.
TEST(StatprobePeerFaults, CloseAndResetBeforeAnswer)
{
    struct {
        std::vector<std::string> options;
        const char *received;
    } cases[] = {
        {{"--close", "connect"}, ""},  // no greeting: nothing is sent
        {{"--reset", "connect"}, ""},
        {{"--close", "stat"}, "STAT\\n"},  // our QUIT may not reach it
        {{"--reset", "stat"}, "STAT\\n"},  // QUIT hits a reset connection
    };
    for (const auto &c : cases) {
        StatusServer server(c.options);
        ProcessResult r = probe("127.0.0.1", server.port_text());
        EXPECT_EQ(r.signal, 0) << c.options[0] << " " << c.options[1];
        EXPECT_EQ(r.exit_status, 1) << c.options[0] << " " << c.options[1];
        EXPECT_EQ(r.out + r.err, "");
        std::string got = server.next_received();
        EXPECT_TRUE(got == c.received || got == std::string(c.received) + "QUIT") << got;
    }
}

// Once the name is accepted, whatever becomes of "QUIT" (the connection is
// reset around it) does not change the outcome.
TEST(StatprobePeerFaults, ResetAfterAcceptedAnswerKeepsSuccess)
{
    StatusServer server({"--answer", "UP ab:1\\n", "--reset", "answer"});
    ProcessResult r = probe("127.0.0.1", server.port_text());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "ab\n");
}

// A server silent at each read waited out for 15 seconds, also by a
// statprobe whose parent blocked SIGALRM (a daemon that takes its signals
// with signalfd or sigwait): exit 1, no message, and nothing sent or
// "STAT\n" and "QUIT".  The four wait side by side.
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
    std::vector<RunningProcess> running;
    for (const auto &c : cases) {
        servers.push_back(
            std::make_unique<StatusServer>(std::vector<std::string>{"--hang", c.hang}));
        running.push_back(
            start_probe_at({"", Boundary::PIPE, c.sigalrm_blocked}, servers.back()->port()));
    }
    std::vector<ProcessResult> results = finish_processes(running);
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
        EXPECT_EQ(r.err, err_open ? MESSAGE + "HELLO\n" : "");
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

}  // namespace
