// The real statprobe against name servers of the test's own (through a
// private resolv.conf): the limit bounds the lookup, and the words say what
// the name service did.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "name_server.h"
#include "status_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TimedRun {
    ProcessResult result;
    double seconds;
};

TimedRun run_statprobe(const std::vector<std::string> &options, const std::string &host,
                       const std::string &port)
{
    std::vector<std::string> argv = {STATPROBE_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(host);
    argv.push_back(port);
    auto start = Clock::now();
    ProcessResult result = run_process(argv);
    return {result, std::chrono::duration<double>(Clock::now() - start).count()};
}

std::string old_message(const std::string &host)
{
    return "local address '" + host + "' unknown. (deleting)\n";
}

// A name server that never answers: -t bounds the lookup, and the probe
// says that the name service did not answer, in -v's message and in the
// plugin line; without -v, the message of old, byte for byte.
TEST(LookupLimit, SilentNameServerEndsTheProbeAtTheLimit)
{
    if (std::string why = private_resolver_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    NameServer silent(NameAnswer::SILENCE);
    const std::string host = "silent.statprobe.test";
    ProcessResult child = with_resolver(silent.resolv_conf(), [&] {
        const std::string words =
            "no address for " + host + " within 2 s: the name service did not answer";
        const struct {
            std::vector<std::string> options;
            std::string out;
            std::string err;
            int status;
        } cases[] = {
            {{"-t", "2"}, "", old_message(host), 1},
            {{"-v", "-t", "2"}, "", "statprobe: " + host + " port 7150: " + words + "\n", 1},
            {{"-t", "2", "-f", "plugin"},
             "STATPROBE CRITICAL - " + host + " port 7150: " + words + "\n",
             old_message(host),
             2},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.options));
            TimedRun run = run_statprobe(c.options, host, "7150");
            EXPECT_EQ(run.result.out, c.out);
            EXPECT_EQ(run.result.err, c.err);
            EXPECT_EQ(describe_end(run.result), "exit " + std::to_string(c.status));
            // The limit is kept; the margin is a busy machine's, far short
            // of the resolver's own 30 s.
            EXPECT_GE(run.seconds, 2.0);
            EXPECT_LT(run.seconds, 2.9);
        }
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

// What the name service said, said truly: "host not found" only for a name
// that does not exist; a server failure is the name service's failure for
// now.  Without -v the message of old for both.
TEST(LookupWords, EachAnswerOfTheNameServiceHasItsWords)
{
    if (std::string why = private_resolver_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string host = "told.statprobe.test";
    const struct {
        NameAnswer answer;
        std::string words;
    } cases[] = {
        {NameAnswer::NO_SUCH, "host not found"},
        {NameAnswer::FAILURE,
         "no address for " + host + ": the name service failed for now (temporary failure)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        NameServer server(c.answer);
        ProcessResult child = with_resolver(server.resolv_conf(), [&] {
            TimedRun verbose = run_statprobe({"-v", "-f", "plugin"}, host, "7150");
            EXPECT_EQ(verbose.result.out,
                      "STATPROBE CRITICAL - " + host + " port 7150: " + c.words + "\n");
            EXPECT_EQ(verbose.result.err, "statprobe: " + host + " port 7150: " + c.words + "\n");
            TimedRun plain = run_statprobe({}, host, "7150");
            EXPECT_EQ(plain.result.out, "");
            EXPECT_EQ(plain.result.err, old_message(host));
            EXPECT_EQ(describe_end(plain.result), "exit 1");
            return 0;
        });
        EXPECT_EQ(describe_end(child), "exit 0") << child.err;
    }
}

// An answer that comes late but within the limit: the probe goes on with
// the time left, and its duration counts the lookup.
TEST(LookupLimit, LateAnswerWithinTheLimitIsUsedAndCounted)
{
    if (std::string why = private_resolver_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    NameServer late(NameAnswer::ADDRESS, 700);
    StatusServer server({"--answer", "UP late line:4\\r\\n"});
    ProcessResult child = with_resolver(late.resolv_conf(), [&] {
        TimedRun run = run_statprobe({"-4", "-t", "3", "-f", "prometheus"}, "late.statprobe.test",
                                     server.port_text());
        EXPECT_EQ(describe_end(run.result), "exit 0") << run.result.err;
        EXPECT_NE(run.result.out.find("statprobe_line_up{target=\"late.statprobe.test:" +
                                      server.port_text() + "\"} 1\n"),
                  std::string::npos)
            << run.result.out;
        const std::string key =
            "probe_duration_seconds{target=\"late.statprobe.test:" + server.port_text() + "\"} ";
        size_t at = run.result.out.find(key);
        EXPECT_NE(at, std::string::npos) << run.result.out;
        if (at != std::string::npos) {
            double duration = std::stod(run.result.out.substr(at + key.size()));
            EXPECT_GE(duration, 0.7);
            EXPECT_LE(duration, run.seconds);
        }
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

// Without -t the lookup has the default 15 s of its own, whatever the
// resolver's own timeout (30 s here).
TEST(LookupLimit, SilentNameServerEndsAtTheDefaultLimit)
{
    if (std::string why = private_resolver_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    NameServer silent(NameAnswer::SILENCE);
    ProcessResult child = with_resolver(silent.resolv_conf(30), [&] {
        TimedRun run = run_statprobe({"-v"}, "silent.statprobe.test", "7150");
        EXPECT_EQ(run.result.err, "statprobe: silent.statprobe.test port 7150: no address for "
                                  "silent.statprobe.test within 15 s: the name service did not "
                                  "answer\n");
        EXPECT_EQ(describe_end(run.result), "exit 1");
        EXPECT_GE(run.seconds, 15.0);
        EXPECT_LT(run.seconds, 16.5);
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

}  // namespace
