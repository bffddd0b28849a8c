// Timed line input on memory streams, pipes and socketpairs, with real
// alarms and a real SIGALRM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "child_process.h"
#include <statprobe/line_input.h>

namespace {

const int NO_NEXT = 99;  // the case reads only once

struct ReadCase {
    const char *what;
    std::string input;
    int size;
    int flags;
    int result;
    std::string buf;            // buffer text up to its NUL (when result is not a timeout)
    int next_result = NO_NEXT;  // a second read, size 256, flags 0
    std::string next_buf{};
};

std::string chars(int n, char c = 'x')
{
    return std::string(static_cast<size_t>(n), c);
}

const int BOTH = LINE_SKIP_SPACE | LINE_CRLF_TO_LF;

const ReadCase READS[] = {
    {"longest line that fits", chars(254) + "\n", 256, 0, 255, chars(254) + "\n"},
    {"LF does not fit: read alone next", chars(255) + "\n", 256, 0, LINE_TOO_LONG, chars(255), 1,
     "\n"},
    {"long line: next read continues", chars(255) + chars(45, 'y') + "\n", 256, 0, LINE_TOO_LONG,
     chars(255), 46, chars(45, 'y') + "\n"},
    {"empty line", "\n", 256, 0, 1, "\n"},
    {"end of input before LF", "abc", 256, 0, LINE_EOF, "abc"},
    {"empty input", "", 256, 0, LINE_EOF, ""},
    {"skip white space", "\r\n  \tREADY\r\n", 256, LINE_SKIP_SPACE, 7, "READY\r\n"},
    {"skip and fold", "\r\n  \tREADY\r\n", 256, BOTH, 6, "READY\n"},
    {"white space is not skipped unasked", "  a\n", 256, 0, 4, "  a\n"},
    {"vertical tab and form feed skipped", "\v\f\ta\n", 256, LINE_SKIP_SPACE, 2, "a\n"},
    {"fold a lone CR LF", "\r\n", 256, LINE_CRLF_TO_LF, 1, "\n"},
    {"fold one CR only", "a\r\r\n", 256, LINE_CRLF_TO_LF, 3, "a\r\n"},
    {"CR kept without the flag", "a\r\n", 256, 0, 3, "a\r\n"},
    {"white space then end of input", " \t\r\n\n", 256, LINE_SKIP_SPACE, LINE_EOF, ""},
    {"size 1: character pushed back", "x\n", 1, 0, LINE_TOO_LONG, "", 2, "x\n"},
    {"size 1: LF pushed back", "\n", 1, 0, LINE_TOO_LONG, "", 1, "\n"},
    {"size 1: end of input", "", 1, 0, LINE_EOF, ""},
    {"size 2 holds only LF", "\n", 2, 0, 1, "\n"},
    {"unknown flag bits ignored", "a\r\n", 256, 4 | 8, 3, "a\r\n"},
    {"skip stops at first non-space", "\n\nab\ncd\n", 256, LINE_SKIP_SPACE, 3, "ab\n", 3, "cd\n"},
    {"bytes above 0x7f are not space", "\xa0\x85x\n", 256, LINE_SKIP_SPACE, 4, "\xa0\x85x\n"},
};

FILE *memory_stream(const std::string &input)
{
    if (input.empty())
        return fopen("/dev/null", "r");
    static std::string storage;  // outlives the stream within one case
    storage = input;
    return fmemopen(storage.data(), storage.size(), "r");
}

TEST(FetchLineTimed, ReadTable)
{
    for (const auto &c : READS) {
        SCOPED_TRACE(c.what);
        FILE *f = memory_stream(c.input);
        ASSERT_NE(f, nullptr);
        char buf[300];
        memset(buf, '#', sizeof buf);
        int result = fetch_line_timed(f, buf, c.size, 5, c.flags);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::string(buf), c.buf);
        EXPECT_EQ(buf[c.size], '#') << "written beyond size";
        if (result > 0) {
            EXPECT_EQ(buf[result - 1], '\n');
            EXPECT_EQ(buf[result], '\0');
        }
        if (c.next_result != NO_NEXT) {
            EXPECT_EQ(fetch_line_timed(f, buf, 256, 5, 0), c.next_result);
            EXPECT_EQ(std::string(buf), c.next_buf);
        }
        fclose(f);
    }
}

TEST(FetchLineTimed, NulIsAnOrdinaryCharacter)
{
    const char input[] = "a\0b\n";
    FILE *f = fmemopen(const_cast<char *>(input), 4, "r");
    char buf[16];
    EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 5, 0), 4);
    EXPECT_EQ(memcmp(buf, "a\0b\n", 5), 0);
    fclose(f);
}

// The pieces of process state that a timed read borrows.
volatile sig_atomic_t caller_handler_calls = 0;
void caller_handler(int)
{
    caller_handler_calls = caller_handler_calls + 1;
}

void install_caller_action(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
}

// The signals blocked in this process, as " 14 31".
std::string blocked_signals()
{
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::string text;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&mask, sig) == 1)
            text += " " + std::to_string(sig);
    return text;
}

void block_signals(std::initializer_list<int> signals)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : signals)
        sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
}

class TimedReadState : public testing::Test {
protected:
    void SetUp() override
    {
        sigaction(SIGALRM, nullptr, &saved_);
        sigprocmask(SIG_BLOCK, nullptr, &saved_mask_);
        install_caller_action(caller_handler);
        caller_handler_calls = 0;
        caller_mask_ = blocked_signals();
    }
    void TearDown() override
    {
        alarm(0);
        sigaction(SIGALRM, &saved_, nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    }
    // No alarm pending, the caller's handler back, the caller's mask exactly
    // as it was (SIGALRM deliverable unless the test blocked it).
    void expect_state_given_back()
    {
        EXPECT_EQ(alarm(0), 0u) << "alarm left pending";
        struct sigaction now;
        sigaction(SIGALRM, nullptr, &now);
        EXPECT_EQ(now.sa_handler, caller_handler);
        EXPECT_EQ(blocked_signals(), caller_mask_);
        EXPECT_EQ(caller_handler_calls, 0);
    }
    void block_in_caller(std::initializer_list<int> signals)
    {
        block_signals(signals);
        caller_mask_ = blocked_signals();
    }
    struct sigaction saved_;
    sigset_t saved_mask_;
    std::string caller_mask_;
};

double seconds_since(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

TEST_F(TimedReadState, SilentPipeTimesOutTwiceAndGivesStateBack)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *f = fdopen(fds[0], "r");
    char buf[256];
    for (int round = 0; round < 2; ++round) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 2, LINE_SKIP_SPACE), LINE_TIMEOUT);
        EXPECT_GE(seconds_since(start), 1.0) << "gave up before the alarm";
        expect_state_given_back();
    }
    fclose(f);
    close(fds[1]);
}

// A partial line on a socket, then silence: the characters taken are lost.
TEST_F(TimedReadState, PartialLineOnSocketTimesOut)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "  REA", 5), 5);
    FILE *f = fdopen(sv[0], "r");
    char buf[256];
    EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 1, LINE_SKIP_SPACE), LINE_TIMEOUT);
    expect_state_given_back();
    // The stream is still usable for what arrives later.
    ASSERT_EQ(write(sv[1], "DY\nnext\n", 8), 8);
    EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 1, 0), 3);
    EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 1, 0), 5);
    EXPECT_STREQ(buf, "next\n");
    fclose(f);
    close(sv[1]);
}

// A line that arrives in pieces within the timeout is read whole.  The
// writer is a child process, not a thread: SIGALRM must find the reader.
TEST_F(TimedReadState, LineInPiecesWithinTimeout)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const char *pieces[] = {"\r\n", "UP na", "me:1\r", "\n"};
        for (const char *p : pieces) {
            struct timespec pause = {0, 200'000'000L};
            nanosleep(&pause, nullptr);
            if (write(fds[1], p, strlen(p)) < 0)
                _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    char buf[256];
    EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 5, BOTH), 10);
    EXPECT_STREQ(buf, "UP name:1\n");
    expect_state_given_back();
    fclose(f);
    EXPECT_EQ(describe_end(wait_for_process(pid, 10000)), "exit 0");
}

// The read's own alarm replaces one scheduled before it, and none is left.
TEST_F(TimedReadState, EarlierAlarmReplacedAndCancelled)
{
    alarm(100);
    FILE *f = memory_stream("line\n");
    char buf[256];
    EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 3, 0), 5);
    expect_state_given_back();
    fclose(f);
}

// With no limit of its own, a read still ends at an alarm that other code
// scheduled, and that alarm does not reach the other code's handler.
TEST_F(TimedReadState, NoLimitEndsAtSomeoneElsesAlarm)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *f = fdopen(fds[0], "r");
    char buf[256];
    alarm(1);
    EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 0, 0), LINE_TIMEOUT);
    expect_state_given_back();
    fclose(f);
    close(fds[1]);
}

// A socket stream that delivers sent, then nothing.  A read of it gives up
// by itself after 6 seconds (end of input), so that a timeout that never
// comes fails the test instead of hanging it.
FILE *silent_socket_after(const std::string &sent, int *peer)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return nullptr;
    struct timeval limit = {6, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (write(sv[1], sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
        return nullptr;
    *peer = sv[1];
    return fdopen(sv[0], "r");
}

// A caller that keeps SIGALRM blocked (one that takes its signals with
// sigwait or signalfd) still gets its timeout from both reads, the growing
// one in mid-line after enlargements, and a ready line as usual; its mask
// comes back exactly, SIGALRM still blocked.
TEST_F(TimedReadState, CallerWithSigalrmBlocked)
{
    block_in_caller({SIGALRM, SIGUSR2});
    int peer;
    FILE *f = silent_socket_after("  REA", &peer);
    ASSERT_NE(f, nullptr);
    char buf[256];
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 1, LINE_SKIP_SPACE), LINE_TIMEOUT);
    EXPECT_GE(seconds_since(start), 0.9) << "gave up before the alarm";
    expect_state_given_back();
    fclose(f);
    close(peer);

    f = silent_socket_after(chars(100), &peer);
    ASSERT_NE(f, nullptr);
    char *block = nullptr;
    int size = 8;
    EXPECT_EQ(fetch_line_timed_grow(f, &block, &size, 1, 0), LINE_TIMEOUT);
    EXPECT_GE(size, 104) << "timed out before the line grew";
    expect_state_given_back();
    free(block);
    fclose(f);
    close(peer);

    f = memory_stream("line\n");
    EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 5, 0), 5);
    expect_state_given_back();
    fclose(f);
}

// What a caller that blocks SIGALRM, with one pending, finds after a read of
// a ready line: "" when the signal went to the read's own handler (which may
// end the read with LINE_TIMEOUT, as an earlier alarm does), never to the
// caller's action, and the mask is back.
std::string faults_after_read_with_alarm_pending(void (*caller_action)(int))
{
    install_caller_action(caller_action);
    block_signals({SIGALRM});
    const std::string caller_mask = blocked_signals();
    raise(SIGALRM);
    FILE *f = memory_stream("line\n");
    char buf[256];
    int result = fetch_line_timed(f, buf, sizeof buf, 5, 0);
    fclose(f);
    std::string faults;
    if (result != 5 && result != LINE_TIMEOUT)
        faults += "result " + std::to_string(result) + "; ";
    if (caller_handler_calls != 0)
        faults += "the caller's handler ran; ";
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGALRM) == 1)
        faults += "SIGALRM still pending; ";
    if (blocked_signals() != caller_mask)
        faults += "mask now" + blocked_signals() + "; ";
    return faults;
}

TEST(FetchLineTimed, AlarmPendingInABlockingCallerGoesToTheRead)
{
    using SignalAction = void (*)(int);
    const SignalAction actions[] = {SIG_DFL, caller_handler};
    for (SignalAction action : actions) {
        ProcessResult child = run_in_child([action] {
            std::string faults = faults_after_read_with_alarm_pending(action);
            fputs(faults.c_str(), stderr);
            return faults.empty() ? 0 : 1;
        });
        EXPECT_EQ(describe_end(child), "exit 0") << child.err;
    }
}

}  // namespace
