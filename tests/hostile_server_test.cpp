// The real statprobe binary against servers that misbehave beyond one
// exchange of the wire table (statprobe_test.cpp): lines that crawl in a
// byte at a time, lines of a mebibyte, many probes at once, and memcheck
// over each way through the exchange.  Every case must end within its
// bounds with the documented exit status and messages, never by a signal,
// and the server must receive only nothing, "QUIT", or "STAT\n" and "QUIT".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "statprobe_run.h"
#include "status_server.h"
#include "temp_files.h"

namespace {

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
        {"unexpected", {"--answer", "HELLO\\n"}, 1, "", UNEXPECTED_MESSAGE + "HELLO\n"},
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
        const std::string log = logs[i]->contents();
        expect_no_crash(results[i]);
        EXPECT_EQ(results[i].exit_status, cases[i].exit_status) << log;
        EXPECT_EQ(results[i].out, cases[i].out);
        EXPECT_EQ(results[i].err, cases[i].err);
        EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    }
}
#endif

}  // namespace
