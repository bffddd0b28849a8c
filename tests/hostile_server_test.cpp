// The real statprobe binary against servers that misbehave: lines that crawl
// in a byte at a time, lines far too long, bytes that are not text, servers
// that reset or stop sending at every stage, and many probes at once.  Every
// case must end within its bounds with the documented exit status and
// messages, never by a signal, and the server must receive only nothing,
// "QUIT", or "STAT\n" and "QUIT".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "test_process.h"

namespace {

const std::string MESSAGE = "unexpected response from tolvard after STAT cmd: ";
constexpr int PROBE_LIMIT_MS = 40000;  // two 15-second reads and room to spare

ProcessResult probe(const StatusServer &server)
{
    return run_process({STATPROBE_BIN, "127.0.0.1", server.port_text()}, PROBE_LIMIT_MS);
}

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

// count bytes cycling through the six white-space bytes of the C locale.
std::string white_space(size_t count)
{
    static const char SPACES[] = " \t\n\v\f\r";
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += SPACES[i % 6];
    return text;
}

// A file holding the given bytes, removed when the object goes.
class TempFile {
public:
    explicit TempFile(const std::string &bytes)
    {
        char path[] = "/tmp/hostile_server_test.XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
            throw std::runtime_error("mkstemp");
        close(fd);
        path_ = path;
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

void expect_no_crash(const ProcessResult &r)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
}

// One probe of a server started with options: how it ends, what it prints
// (never a message), and what the server received.
void expect_probe(const std::vector<std::string> &options, int exit_status, const std::string &out,
                  const std::string &received)
{
    StatusServer server(options);
    ProcessResult r = probe(server);
    expect_no_crash(r);
    EXPECT_EQ(r.exit_status, exit_status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.next_received(), received);
}

// Lines that arrive at 100 ms a byte.  The 15 seconds hold for each line on
// its own, however many bytes arrive meanwhile: two lines of 9 seconds
// each pass, though together they take longer than 15 seconds, and a line
// still incomplete after 15 seconds does not.  The three probes run side by
// side, so the test costs one wait, not three.
TEST(HostileTrickle, FifteenSecondsPerLineWhileBytesKeepComing)
{
    const std::string slow_name = "slow " + std::string(80, 'n');
    StatusServer both_slow({"--trickle", "100", "--lifetime", "60", "--greeting",
                            "READY" + std::string(84, '.') + "\\n", "--answer",
                            "UP " + slow_name + ":1\\n"});
    StatusServer greeting_too_slow({"--trickle", "100", "--lifetime", "60", "--greeting",
                                    "READY" + std::string(170, '.') + "\\n"});
    StatusServer answer_too_slow({"--trickle", "100", "--lifetime", "60", "--greeting", "READY\\n",
                                  "--answer", "UP " + std::string(170, 'n') + ":1\\n"});

    std::vector<RunningProcess> running;
    for (const StatusServer *server : {&both_slow, &greeting_too_slow, &answer_too_slow})
        running.push_back(start_process({STATPROBE_BIN, "127.0.0.1", server->port_text()}));
    std::vector<ProcessResult> results = finish_processes(running, PROBE_LIMIT_MS);

    for (const ProcessResult &r : results)
        expect_no_crash(r);
    EXPECT_EQ(results[0].exit_status, 0);
    EXPECT_EQ(results[0].out, slow_name + "\n");
    EXPECT_EQ(results[0].err, "");
    EXPECT_EQ(both_slow.next_received(), "STAT\\nQUIT");

    EXPECT_EQ(results[1].exit_status, 1);  // no greeting: leaves without a word
    EXPECT_EQ(results[1].out + results[1].err, "");
    EXPECT_EQ(greeting_too_slow.next_received(), "");

    EXPECT_EQ(results[2].exit_status, 1);  // no answer: says only goodbye
    EXPECT_EQ(results[2].out + results[2].err, "");
    EXPECT_EQ(answer_too_slow.next_received(), "STAT\\nQUIT");
}

// A line of a mebibyte overflows the 256-byte buffer without harm; the same
// amount of white space before a line is skipped and does not count.
TEST(HostileLongLines, MebibyteLines)
{
    constexpr size_t MIB = 1 << 20;
    TempFile long_greeting("READY" + std::string(MIB, 'x') + "\n");
    TempFile long_answer("UP " + std::string(MIB, 'n') + ":1\n");
    TempFile space_then_greeting(white_space(MIB) + "READY\n");
    TempFile space_then_answer(white_space(MIB) + "UP big:1\n");
    struct {
        std::vector<std::string> options;
        int exit_status;
        const char *out;
        const char *received;
    } cases[] = {
        {{"--greeting-file", long_greeting.path()}, 1, "", ""},
        {{"--answer-file", long_answer.path()}, 1, "", "STAT\\nQUIT"},
        {{"--greeting-file", space_then_greeting.path()}, 0, "demo line\n", "STAT\\nQUIT"},
        {{"--answer-file", space_then_answer.path()}, 0, "big\n", "STAT\\nQUIT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        expect_probe(c.options, c.exit_status, c.out, c.received);
    }
}

struct OddBytesCase {
    const char *what;
    std::string greeting;  // as the server takes it: C escapes
    std::string answer;
    std::string out;
    std::string err;
    int exit_status;
    const char *received;  // escaped, as the server reports it
    const char *close_at = nullptr;
};

// A line is text up to its first NUL; CR is an ordinary byte inside a line
// and white space only before it; no byte value upsets the client.
std::vector<OddBytesCase> odd_bytes_cases()
{
    const std::string down_from_ff = byte_run(0xff, 0x00);
    const std::string to_lf = byte_run(0xff, 0x0b) + "\n";  // the first line of it
    return {
        {"NUL after READY", "READY\\0\\x01\\n", "UP ab:1\\n", "ab\n", "", 0, "STAT\\nQUIT"},
        {"NUL inside READY", "REA\\0DY\\n", "UP ab:1\\n", "", "", 1, "QUIT"},
        {"NUL opens the answer", "READY\\n", "\\0UP ab:1\\n", "", MESSAGE, 1, "STAT\\nQUIT"},
        {"NUL inside the name", "READY\\n", "UP a\\0b:1\\n", "", MESSAGE + "UP a", 1,
         "STAT\\nQUIT"},
        {"NUL right after the colon", "READY\\n",
         "UP ab:\\0"
         "5\\n",
         "", "", 1, "STAT\\nQUIT"},
        {"NUL after DOWN", "READY\\n", "DOWN\\0UP ab:1\\n", "", "", 1, "STAT\\nQUIT"},
        {"lone CRs around and inside the greeting", "\\r\\rREADY\\rSET\\n", "UP ab:1\\n", "ab\n",
         "", 0, "STAT\\nQUIT"},
        {"lone CR inside the name", "READY\\n", "UP a\\rb:1\\n", "a\rb\n", "", 0, "STAT\\nQUIT"},
        {"lone CR does not end a line", "READY\\n", "HELLO\\rUP ab:1\\n", "",
         MESSAGE + "HELLO\rUP ab:1\n", 1, "STAT\\nQUIT"},
        {"answer ended by CR alone, then end of input", "READY\\n", "UP ab:1\\r", "", "", 1,
         "STAT\\n", "answer"},
        {"every byte value as greeting", server_escape(byte_run(0x00, 0xff)), "UP ab:1\\n", "", "",
         1, "QUIT"},
        {"every byte value as answer", "READY\\n", server_escape(down_from_ff), "", MESSAGE + to_lf,
         1, "STAT\\nQUIT"},
        // The first ':' is 0x3a; "9876543210" follows it.
        {"every byte value after UP", "READY\\n", "UP " + server_escape(down_from_ff),
         byte_run(0xff, 0x3b) + "\n", "", 0, "STAT\\nQUIT"},
        {"only white space, then end of input", server_escape(white_space(4096)), "UP ab:1\\n", "",
         "", 1, "", "greeting"},
        {"white space beyond the buffer before READY",
         server_escape(white_space(4096)) + "READY\\n", "UP ab:1\\n", "ab\n", "", 0, "STAT\\nQUIT"},
    };
}

void PrintTo(const OddBytesCase &c, std::ostream *os)
{
    *os << c.what;
}

class HostileBytes : public testing::TestWithParam<OddBytesCase> {};

TEST_P(HostileBytes, OutputStatusAndWire)
{
    const OddBytesCase &c = GetParam();
    std::vector<std::string> options = {"--greeting", c.greeting, "--answer", c.answer};
    if (c.close_at != nullptr)
        options.insert(options.end(), {"--close", c.close_at});
    StatusServer server(options);
    ProcessResult r = probe(server);
    expect_no_crash(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(server.next_received(), c.received);
}

std::string case_name(const testing::TestParamInfo<OddBytesCase> &info)
{
    std::string name = info.param.what;
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileBytes, testing::ValuesIn(odd_bytes_cases()), case_name);

// A server that stops sending (shuts down its side, then goes on listening)
// or resets, at each stage of the exchange.  A reset after accept, after
// STAT and after the answer is in statprobe_test.cpp.
TEST(HostilePeerEnds, HalfCloseAtEachStageAndResetAfterGreeting)
{
    struct {
        const char *ending;
        const char *stage;
        int exit_status;
        const char *out;
        const char *received;
    } cases[] = {
        {"--half-close", "connect", 1, "", ""},
        {"--half-close", "greeting", 1, "", "STAT\\nQUIT"},
        {"--half-close", "stat", 1, "", "STAT\\nQUIT"},
        {"--half-close", "answer", 0, "demo line\n", "STAT\\nQUIT"},
        // The greeting is read; "STAT\n" and "QUIT" meet a reset connection.
        {"--reset", "greeting", 1, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ending) + " " + c.stage);
        expect_probe({c.ending, c.stage}, c.exit_status, c.out, c.received);
    }
}

// Many probes at once against one server: each runs its own exchange to the
// end, with nothing shared between them.
TEST(HostileLoad, TwoHundredProbesAtOnce)
{
    constexpr int PROBES = 200;
    StatusServer server({"--connections", std::to_string(PROBES), "--lifetime", "60"});
    std::vector<RunningProcess> running;
    running.reserve(PROBES);
    for (int i = 0; i < PROBES; ++i)
        running.push_back(start_process({STATPROBE_BIN, "127.0.0.1", server.port_text()}));
    std::vector<ProcessResult> results = finish_processes(running, PROBE_LIMIT_MS);

    int succeeded = 0;
    for (const ProcessResult &r : results) {
        expect_no_crash(r);
        if (r.exit_status == 0 && r.out == "demo line\n" && r.err.empty())
            ++succeeded;
    }
    EXPECT_EQ(succeeded, PROBES);
    int said_stat_and_quit = 0;
    for (int i = 0; i < PROBES; ++i)
        if (server.next_received() == "STAT\\nQUIT")
            ++said_stat_and_quit;
    EXPECT_EQ(said_stat_and_quit, PROBES);
}

#ifdef STATPROBE_MEMCHECK_BIN
// statprobe, dynamically linked so that valgrind sees every allocation, on
// each way through the exchange: no memory error, nothing lost.  Errors end
// valgrind with a status of its own, apart from statprobe's 0 and 1, and its
// report goes to a file, apart from statprobe's messages.  The four run side
// by side; the timeout sets the pace.
TEST(Memcheck, AcceptedDownUnexpectedAndTimeout)
{
    constexpr int VALGRIND_ERROR = 99;
    struct {
        const char *what;
        std::vector<std::string> options;
        int exit_status;
        std::string out;
        std::string err;
    } cases[] = {
        {"accepted", {}, 0, "demo line\n", ""},
        {"down", {"--answer", "DOWN\\n"}, 1, "", ""},
        {"unexpected", {"--answer", "HELLO\\n"}, 1, "", MESSAGE + "HELLO\n"},
        {"timeout", {"--hang", "connect"}, 1, "", ""},
    };
    std::vector<std::unique_ptr<StatusServer>> servers;
    std::vector<std::unique_ptr<TempFile>> logs;
    std::vector<RunningProcess> running;
    for (const auto &c : cases) {
        servers.push_back(std::make_unique<StatusServer>(c.options));
        logs.push_back(std::make_unique<TempFile>(""));
        running.push_back(start_process(
            {VALGRIND_BIN, "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
             "--error-exitcode=" + std::to_string(VALGRIND_ERROR),
             "--log-file=" + logs.back()->path(), STATPROBE_MEMCHECK_BIN, "127.0.0.1",
             servers.back()->port_text()}));
    }
    std::vector<ProcessResult> results = finish_processes(running, 90000);

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        std::ifstream log_file(logs[i]->path());
        std::string log((std::istreambuf_iterator<char>(log_file)),
                        std::istreambuf_iterator<char>());
        expect_no_crash(results[i]);
        EXPECT_EQ(results[i].exit_status, cases[i].exit_status) << log;
        EXPECT_EQ(results[i].out, cases[i].out);
        EXPECT_EQ(results[i].err, cases[i].err);
        EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    }
}
#endif

}  // namespace
