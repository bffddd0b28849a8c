// The library's name lookup in-process, against name servers of the
// test's own: what each answer makes of the report, and a lookup abandoned
// at its deadline, whose thread leaves no memory and no descriptor behind
// once it ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

#include "descriptors.h"
#include "name_server.h"
#include "status_query_internal.h"
#include "status_server.h"
#include <statprobe/status_report.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The sanitizer runtime's count of the bytes allocated and not freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// What each descriptor open refers to, for a failure's message.
std::string targets()
{
    std::string text;
    for (int fd : open_descriptors()) {
        char target[256];
        ssize_t length =
            readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        text += std::to_string(fd) + " " +
                std::string(target, length > 0 ? static_cast<size_t>(length) : 0) + "\n";
    }
    return text;
}

// The bytes the allocator holds for the program now: exact under ASan;
// elsewhere 0, and the leak check is left to the sanitizer builds.
size_t allocated_bytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return 0;
#endif
}

std::string describe(const status_report &report)
{
    return "stage " + std::to_string(report.stage) + " cause " + std::to_string(report.cause) +
           " error " + std::to_string(report.error);
}

std::string expected(int stage, int cause, int error)
{
    status_report report{};
    report.stage = stage;
    report.cause = cause;
    report.error = error;
    return describe(report);
}

// Each way the name service answers, as the report tells it: a name that
// does not exist, a server failure (the resolver's temporary failure), and
// no answer within the limit, which the limit ends.
TEST(NameLookup, EachAnswerOfTheNameServiceHasItsCause)
{
    if (std::string why = private_resolver_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const struct {
        NameAnswer answer;
        std::string report;
    } cases[] = {
        {NameAnswer::NO_SUCH, expected(STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED, 0)},
        {NameAnswer::FAILURE,
         expected(STATUS_STAGE_LOOKUP, STATUS_CAUSE_NAME_SERVICE_FAILED, EAGAIN)},
        {NameAnswer::SILENCE, expected(STATUS_STAGE_LOOKUP, STATUS_CAUSE_TIMED_OUT, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        NameServer server(c.answer);
        ProcessResult child = with_resolver(server.resolv_conf(), [&] {
            for (int families : {STATUS_FAMILY_ANY, STATUS_FAMILY_IPV4, STATUS_FAMILY_IPV6}) {
                SCOPED_TRACE("families " + std::to_string(families));
                status_report report;
                auto start = std::chrono::steady_clock::now();
                query_status_report("asked.statprobe.test", 7150, families, 1, &report);
                double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                EXPECT_EQ(describe(report), c.report);
                EXPECT_EQ(report.elapsed, 0);  // no connection was attempted
                EXPECT_LT(seconds, 1.9);
            }
            return 0;
        });
        EXPECT_EQ(describe_end(child), "exit 0") << child.err;
    }
}

// A lookup that the deadline abandons: the query returns at its limit,
// and the lookup's thread, once its answer comes, frees what it holds and
// closes what it opened (the eventfd it signals, the resolver's socket):
// no descriptor stays, and the leak check finds nothing.
TEST(NameLookup, AbandonedLookupLeavesNothingOnceItEnds)
{
    if (std::string why = private_resolver_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    NameServer late(NameAnswer::ADDRESS, 1200);
    ProcessResult child = with_resolver(late.resolv_conf(), [] {
        // A lookup that ends first, so that what the C library keeps once
        // for good (its name-service state, the resolver's configuration)
        // is there before the count of what is allocated begins.
        status_report report;
        query_status_report("localhost", 7150, STATUS_FAMILY_IPV4, 1, &report);
        const std::string before = open_descriptors_text();
        const size_t allocated = allocated_bytes();
        status_query_result details = STATUS_QUERY_RESULT_INIT;
        status_query_options options = STATUS_QUERY_OPTIONS_INIT;
        options.limit_ms = 400;
        query_status_probe("late.statprobe.test", 7150, &options, &report, &details);
        const bool timed_out = report.stage == STATUS_STAGE_LOOKUP &&
                               report.cause == STATUS_CAUSE_TIMED_OUT && report.error == 0;
        const double total = details.total_seconds;
        const bool lookup_alone = details.lookup_seconds == details.total_seconds;
        // The thread is still waiting for its answer; it ends once the
        // answers (two lookups, 1.2 s each) have come.
        bool same = false;
        for (int waited = 0; !same && waited < 6000; waited += 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            same = open_descriptors_text() == before;
        }
        // The thread lets go of its record last: give it the moment
        // between its last close and its free.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t left = allocated_bytes() - allocated;
        EXPECT_TRUE(timed_out) << describe(report);
        EXPECT_GE(total, 0.4);
        EXPECT_LT(total, 1.0);
        EXPECT_TRUE(lookup_alone);
        EXPECT_TRUE(same) << before << "\n" << targets();
        EXPECT_EQ(left, 0U);
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

}  // namespace
