// Timed line input on memory streams, pipes, socketpairs and a terminal,
// with real alarms and a real SIGALRM.  Two seams make the narrow windows
// certain.  This program is linked with --wrap for sigaction, sigprocmask
// and setitimer: a test can raise SIGALRM right after a chosen call of the
// read's timeout guard.  And it defines malloc, which stdio's own
// allocations reach too: a test can raise SIGALRM inside the allocation of
// a stream's buffer, or refuse it.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <stdio_ext.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "child_process.h"
#include "line_input_internal.h"
#include <statprobe/line_input.h>

#if defined(__SANITIZE_ADDRESS__)
#define LINE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINE_TEST_ASAN 1
#endif
#endif

// --- The guard seam ---------------------------------------------------------

namespace {

// The calls of the timeout guard that the seam tells apart.
enum GuardCall {
    NO_CALL,
    ACTION_INSTALL,  // sigaction for SIGALRM that saves the action before
    ACTION_RESTORE,  // sigaction for SIGALRM that saves nothing
    MASK_UNBLOCK,    // sigprocmask SIG_UNBLOCK
    MASK_RESTORE,    // sigprocmask SIG_SETMASK
    ALARM_CANCEL,    // the real-time timer stopped
};

// The seam raises SIGALRM right after each of these calls in turn;
// NO_CALL ends the list.  seam_next counts those already passed.
const int SEAM_STEPS = 4;
volatile sig_atomic_t seam_raise_after[SEAM_STEPS] = {};
volatile sig_atomic_t seam_next = 0;

void seam_passed(GuardCall call)
{
    int next = seam_next;
    if (call == NO_CALL || next >= SEAM_STEPS || seam_raise_after[next] != call)
        return;
    seam_next = next + 1;
    raise(SIGALRM);
}

// Arms the seam for the calls given, in order; {} disarms it.
void raise_after(std::initializer_list<GuardCall> calls)
{
    int i = 0;
    for (GuardCall call : calls)
        seam_raise_after[i++] = call;
    while (i < SEAM_STEPS)
        seam_raise_after[i++] = NO_CALL;
    seam_next = 0;
}

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_sigaction(int sig, const struct sigaction *action, struct sigaction *old);
extern "C" int __real_sigprocmask(int how, const sigset_t *set, sigset_t *old);
extern "C" int __real_setitimer(int which, const struct itimerval *timer, struct itimerval *old);

extern "C" int __wrap_sigaction(int sig, const struct sigaction *action, struct sigaction *old)
{
    int result = __real_sigaction(sig, action, old);
    if (sig == SIGALRM && action != nullptr)
        seam_passed(old != nullptr ? ACTION_INSTALL : ACTION_RESTORE);
    return result;
}

extern "C" int __wrap_sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    int result = __real_sigprocmask(how, set, old);
    if (set != nullptr)
        seam_passed(how == SIG_UNBLOCK   ? MASK_UNBLOCK
                    : how == SIG_SETMASK ? MASK_RESTORE
                                         : NO_CALL);
    return result;
}

namespace {
// The real-time timers that the reads started, in order: a fixed record,
// since a start may come inside the guard's held stretch.
const int TIMERS_KEPT = 8;
struct itimerval timers_started[TIMERS_KEPT];
volatile sig_atomic_t timers_started_count = 0;
// Set where a test only reads the timers asked for: each then really runs
// for an hour, so that a short one cannot fire on a busy machine before
// the line that is already there has been read.
volatile sig_atomic_t timers_only_recorded = 0;
}  // namespace

extern "C" int __wrap_setitimer(int which, const struct itimerval *timer, struct itimerval *old)
{
    bool cancel = timer->it_value.tv_sec == 0 && timer->it_value.tv_usec == 0;
    struct itimerval hour = {{0, 0}, {3600, 0}};
    int result = __real_setitimer(which, timers_only_recorded && !cancel ? &hour : timer, old);
    if (which == ITIMER_REAL && cancel)
        seam_passed(ALARM_CANCEL);
    else if (which == ITIMER_REAL && timers_started_count < TIMERS_KEPT) {
        timers_started[timers_started_count] = *timer;
        timers_started_count = timers_started_count + 1;
    }
    return result;
}

// --- The allocation seam ----------------------------------------------------

// malloc of this program, over the allocator that the build has: the C
// library's, or AddressSanitizer's (whose free then matches).
#ifdef LINE_TEST_ASAN
extern "C" void *__interceptor_malloc(size_t size);
#define NEXT_MALLOC __interceptor_malloc
#else
extern "C" void *__libc_malloc(size_t size);
#define NEXT_MALLOC __libc_malloc
#endif

namespace {

enum MallocSeam {
    MALLOC_PASS,
    MALLOC_RAISE,              // raise SIGALRM inside the next allocation
    MALLOC_REFUSE_THEN_RAISE,  // refuse the next one, raise in the one after
};
volatile sig_atomic_t malloc_seam = MALLOC_PASS;
// Set while a SIGALRM raised by the seam is inside the allocation: still
// set afterwards if a jump left the allocation there, mid-call.
volatile sig_atomic_t malloc_cut = 0;
volatile size_t malloc_raised_size = 0;

}  // namespace

extern "C" void *malloc(size_t size)
{
    if (malloc_seam == MALLOC_REFUSE_THEN_RAISE) {
        malloc_seam = MALLOC_RAISE;
        errno = ENOMEM;
        return nullptr;
    }
    if (malloc_seam == MALLOC_RAISE) {
        malloc_seam = MALLOC_PASS;
        malloc_raised_size = size;
        malloc_cut = 1;
        raise(SIGALRM);
        malloc_cut = 0;
    }
    return NEXT_MALLOC(size);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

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
    {"fold asked, no CR: line kept", "ab\n", 256, LINE_CRLF_TO_LF, 3, "ab\n"},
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

// A size that cannot hold a character and its NUL is refused at once:
// nothing is read from the stream, nothing is written around the buffer.
TEST(FetchLineTimed, SizeBelowOneRefusedUntouched)
{
    for (int size : {0, -1, INT_MIN}) {
        SCOPED_TRACE(size);
        FILE *f = memory_stream("ab\n");
        ASSERT_NE(f, nullptr);
        char buf[8];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(fetch_line_timed(f, buf + 4, size, 5, BOTH), LINE_TOO_LONG);
        EXPECT_EQ(std::string(buf, sizeof buf), chars(8, '#'));
        EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 5, 0), 3) << "the stream was read";
        fclose(f);
    }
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
        timers_only_recorded = 0;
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

// How much later than its timeout a read may end on a loaded machine.
constexpr double LATE_ALARM_SECONDS = 1.5;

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
        double seconds = seconds_since(start);
        EXPECT_GE(seconds, 1.9) << "gave up before the alarm";
        EXPECT_LE(seconds, 2 + LATE_ALARM_SECONDS) << "the alarm came late";
        expect_state_given_back();
    }
    fclose(f);
    close(fds[1]);
}

// The read's limit in milliseconds is the timer it starts, to the
// millisecond, once, and no timer at all for 0 or less (no limit); the
// whole seconds of fetch_line_timed are the same timer.  A line that is
// there already ends each read before its timer.
TEST_F(TimedReadState, TheLimitInMillisecondsIsTheTimerStarted)
{
    const struct {
        long long ms;
        long seconds;
        long micros;
    } limits[] = {
        {1, 0, 1000},      {250, 0, 250000},     {999, 0, 999000}, {1000, 1, 0},
        {1500, 1, 500000}, {86400000, 86400, 0}, {0, -1, 0},       {-5, -1, 0},
    };
    timers_only_recorded = 1;
    for (const auto &limit : limits) {
        SCOPED_TRACE(std::to_string(limit.ms) + " ms");
        char text[] = "line\n";
        FILE *f = fmemopen(text, sizeof text - 1, "r");
        ASSERT_NE(f, nullptr);
        char buf[64];
        timers_started_count = 0;
        EXPECT_GT(statprobe::fetch_line_within(f, buf, sizeof buf, limit.ms, 0), 0);
        fclose(f);
        if (limit.seconds < 0) {
            EXPECT_EQ(timers_started_count, 0) << "a timer for no limit";
            continue;
        }
        ASSERT_EQ(timers_started_count, 1);
        EXPECT_EQ(timers_started[0].it_value.tv_sec, limit.seconds);
        EXPECT_EQ(timers_started[0].it_value.tv_usec, limit.micros);
        EXPECT_EQ(timers_started[0].it_interval.tv_sec, 0);
        EXPECT_EQ(timers_started[0].it_interval.tv_usec, 0);
        expect_state_given_back();
    }
    char text[] = "line\n";
    FILE *f = fmemopen(text, sizeof text - 1, "r");
    char buf[64];
    timers_started_count = 0;
    EXPECT_GT(fetch_line_timed(f, buf, sizeof buf, 7, 0), 0);
    fclose(f);
    ASSERT_EQ(timers_started_count, 1);
    EXPECT_EQ(timers_started[0].it_value.tv_sec, 7);
    EXPECT_EQ(timers_started[0].it_value.tv_usec, 0);
}

// And that timer ends a silent read: at 300 ms, not before.
TEST_F(TimedReadState, SilentPipeTimesOutAtTheMillisecondLimit)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *f = fdopen(fds[0], "r");
    char buf[256];
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(statprobe::fetch_line_within(f, buf, sizeof buf, 300, LINE_SKIP_SPACE), LINE_TIMEOUT);
    double seconds = seconds_since(start);
    EXPECT_GE(seconds, 0.295) << "gave up before the alarm";
    EXPECT_LE(seconds, 0.3 + LATE_ALARM_SECONDS) << "the alarm came late";
    expect_state_given_back();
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

// Waits until the reader at the other end of the pipe has taken everything
// written into it; false if it has not within 10 seconds.
bool wait_until_read(int write_end)
{
    for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
        int unread = 0;
        if (ioctl(write_end, FIONREAD, &unread) != 0)
            return false;
        if (unread == 0)
            return true;
        usleep(1000);
    }
    return false;
}

// A line that arrives in pieces within the timeout is read whole.  Each
// piece is written only once the reader has taken the one before, so the
// read waits for the pipe between pieces.  The writer is a child process,
// not a thread: SIGALRM must find the reader.
TEST_F(TimedReadState, LineInPiecesWithinTimeout)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    RunningProcess writer = start_in_child([&fds] {
        close(fds[0]);
        for (const char *piece : {"\r\n", "UP na", "me:1\r", "\n"}) {
            EXPECT_EQ(write(fds[1], piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
            EXPECT_TRUE(wait_until_read(fds[1])) << "the reader did not take " << piece;
        }
        return 0;
    });
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    char buf[256];
    EXPECT_EQ(fetch_line_timed(f, buf, sizeof buf, 5, BOTH), 10);
    EXPECT_STREQ(buf, "UP name:1\n");
    expect_state_given_back();
    fclose(f);
    ProcessResult end = finish_processes({writer}, 20000).front();
    EXPECT_EQ(describe_end(end), "exit 0") << end.err;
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
    double seconds = seconds_since(start);
    EXPECT_GE(seconds, 0.9) << "gave up before the alarm";
    EXPECT_LE(seconds, 1 + LATE_ALARM_SECONDS) << "the alarm came late";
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
// a ready line: "" when the signal went to the read's own handler, which
// ends the read with LINE_TIMEOUT, never to the caller's action, and the
// mask is back.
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
    if (result != LINE_TIMEOUT)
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

// --- Both reads, for what holds for each -----------------------------------

using ArmSeam = std::function<void()>;

void no_seam() {}

// Reads a line from stream, arming a seam right before the library call;
// the line's text on success.
struct TimedRead {
    const char *name;
    int (*read)(FILE *stream, std::string *text, const ArmSeam &arm);
};

int read_fixed(FILE *stream, std::string *text, const ArmSeam &arm)
{
    char buf[256];
    arm();
    int result = fetch_line_timed(stream, buf, sizeof buf, 5, 0);
    if (result > 0)
        text->assign(buf, static_cast<size_t>(result));
    return result;
}

// Into a given block that a short line fits: the read allocates nothing of
// its own.
int read_grow(FILE *stream, std::string *text, const ArmSeam &arm)
{
    int size = 16;
    char *block = static_cast<char *>(malloc(static_cast<size_t>(size)));
    arm();
    int result = fetch_line_timed_grow(stream, &block, &size, 5, 0);
    if (result > 0)
        text->assign(block, static_cast<size_t>(result));
    free(block);
    return result;
}

const TimedRead BOTH_READS[] = {{"fetch_line_timed", read_fixed},
                                {"fetch_line_timed_grow", read_grow}};

// --- The stream's buffer ----------------------------------------------------

// A stream on a pipe that holds one line and its end, fresh: stdio has not
// allocated its buffer yet.
FILE *fresh_pipe_stream(const char *line)
{
    int fds[2];
    if (pipe(fds) != 0)
        return nullptr;
    ssize_t written = write(fds[1], line, strlen(line));
    close(fds[1]);
    FILE *stream = written == static_cast<ssize_t>(strlen(line)) ? fdopen(fds[0], "r") : nullptr;
    if (stream == nullptr)
        close(fds[0]);
    return stream;
}

// A SIGALRM inside the allocation of a fresh stream's buffer waits until
// the allocation is done: the read then ends with LINE_TIMEOUT and leaves
// the line in the stream for the next read.  A buffer that cannot be had
// leaves the stream unbuffered, and its read allocates nothing more.
TEST(StreamBuffer, NoAllocationOfTheStreamIsCutShort)
{
    const struct {
        const char *what;
        MallocSeam seam;
        int result;
    } cases[] = {
        {"SIGALRM inside the allocation", MALLOC_RAISE, LINE_TIMEOUT},
        {"allocation refused, SIGALRM inside any later one", MALLOC_REFUSE_THEN_RAISE, 5},
    };
    for (const TimedRead &read : BOTH_READS) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(read.name) + ": " + c.what);
            ProcessResult child = run_in_child([&read, &c] {
                install_caller_action(caller_handler);
                FILE *stream = fresh_pipe_stream("line\n");
                if (stream == nullptr)
                    return 2;
                std::string text;
                int result = read.read(stream, &text, [&c] { malloc_seam = c.seam; });
                malloc_seam = MALLOC_PASS;
                EXPECT_EQ(malloc_cut, 0) << "a jump left an allocation mid-call";
                EXPECT_EQ(result, c.result);
                EXPECT_EQ(caller_handler_calls, 0);
                if (c.seam == MALLOC_RAISE) {
                    EXPECT_EQ(__fbufsize(stream), static_cast<size_t>(malloc_raised_size))
                        << "the allocation was not the stream's buffer";
                    EXPECT_EQ(read.read(stream, &text, no_seam), 5) << "the line was lost";
                } else {
                    EXPECT_EQ(__fbufsize(stream), 1u) << "the stream is not unbuffered";
                }
                EXPECT_EQ(text, "line\n");
                free(malloc(1 << 16));  // the allocator still serves
                fclose(stream);
                return 0;
            });
            EXPECT_EQ(describe_end(child), "exit 0") << child.err;
        }
    }
}

// A terminal with one line typed at it, and a fresh stream on it.
FILE *terminal_with_line(int *far_end)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return nullptr;
    int near_end = -1;
    const char *name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    if (name != nullptr)
        near_end = open(name, O_RDWR | O_NOCTTY);
    FILE *stream =
        near_end >= 0 && write(master, "line\n", 5) == 5 ? fdopen(near_end, "r") : nullptr;
    if (stream == nullptr) {
        if (near_end >= 0)
            close(near_end);
        close(master);
        return nullptr;
    }
    *far_end = master;
    return stream;
}

// A stream that gets its buffer from the read keeps the buffering that
// stdio would have given it on its own: line-buffered on a terminal or
// where the caller asked for it beforehand, fully buffered otherwise.
TEST(StreamBuffer, BufferingThatStdioWouldChooseIsKept)
{
    const struct {
        const char *what;
        bool terminal;
        int caller_mode;  // setvbuf without a buffer before the read, or -1
        bool line_buffered;
    } cases[] = {
        {"pipe", false, -1, false},
        {"pipe the caller made line-buffered", false, _IOLBF, true},
        {"terminal", true, -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int far_end = -1;
        FILE *stream = c.terminal ? terminal_with_line(&far_end) : fresh_pipe_stream("line\n");
        if (stream == nullptr && c.terminal)
            GTEST_SKIP() << "no pseudo-terminal here: " << strerror(errno);
        ASSERT_NE(stream, nullptr);
        if (c.caller_mode >= 0)
            setvbuf(stream, nullptr, c.caller_mode, 0);
        char buf[256];
        EXPECT_EQ(fetch_line_timed(stream, buf, sizeof buf, 5, 0), 5);
        EXPECT_GT(__fbufsize(stream), 1u);
        EXPECT_EQ(__flbf(stream) != 0, c.line_buffered);
        fclose(stream);
        if (far_end >= 0)
            close(far_end);
    }
}

// After LINE_EOF, ferror tells a failed read from the end of input, and
// errno then holds the failure's cause.  stderr, which stdio never reads,
// stays unbuffered.
TEST(StreamBuffer, ReadErrorKeepsItsErrnoAndStderrItsBuffering)
{
    for (const TimedRead &read : BOTH_READS) {
        SCOPED_TRACE(read.name);
        ProcessResult child = run_in_child([&read] {
            FILE *write_only = fopen("/dev/null", "w");
            if (write_only == nullptr)
                return 2;
            std::string text;
            errno = 0;
            EXPECT_EQ(read.read(write_only, &text, no_seam), LINE_EOF);
            EXPECT_EQ(errno, EBADF);
            EXPECT_TRUE(ferror(write_only));
            fclose(write_only);

            EXPECT_EQ(__fbufsize(stderr), 0u) << "stderr was used before: the case shows nothing";
            EXPECT_EQ(read.read(stderr, &text, no_seam), LINE_EOF);
            EXPECT_LE(__fbufsize(stderr), 1u) << "stderr became buffered";
            return 0;
        });
        EXPECT_EQ(describe_end(child), "exit 0") << child.err;
    }
}

// --- The order of the guard's calls -----------------------------------------

// How a read ends, in the seam tests.
enum class Ending {
    LINE_READY,           // with its line
    TIMEOUT_IN_THE_READ,  // by a SIGALRM that lands while it reads
    TIMEOUT_HELD,         // by one that came while the guard was armed
};

// A stream whose read raises SIGALRM: the timeout lands inside the read, as
// an alarm does while the read waits.
ssize_t read_raising_sigalrm(void *, char *, size_t)
{
    raise(SIGALRM);
    return 0;
}

FILE *stream_ending(Ending ending)
{
    if (ending != Ending::TIMEOUT_IN_THE_READ)
        return memory_stream("line\n");
    cookie_io_functions_t io = {read_raising_sigalrm, nullptr, nullptr, nullptr};
    return fopencookie(nullptr, "r", io);
}

const char *ending_name(Ending ending)
{
    return ending == Ending::LINE_READY            ? "line ready"
           : ending == Ending::TIMEOUT_IN_THE_READ ? "timeout in the read"
                                                   : "timeout held";
}

const char *call_name(GuardCall call)
{
    return call == ALARM_CANCEL     ? "alarm cancelled"
           : call == ACTION_RESTORE ? "action back"
                                    : "mask back";
}

// A SIGALRM that arrives on the read's way out, right after the alarm is
// cancelled, the caller's action is back or the caller's mask is back, is
// the caller's: held pending when the caller blocks SIGALRM, taken by the
// caller's handler exactly once when it does not; neither swallowed by the
// read's handler nor run past the caller's mask.  So it goes whether the
// read got its line, timed out inside the read, or timed out on a SIGALRM
// held off while the guard was armed.
TEST(GuardOrder, SigalrmOnTheWayOutIsTheCallers)
{
    for (const TimedRead &read : BOTH_READS) {
        for (bool blocked : {false, true}) {
            for (Ending ending :
                 {Ending::LINE_READY, Ending::TIMEOUT_IN_THE_READ, Ending::TIMEOUT_HELD}) {
                for (GuardCall after : {ALARM_CANCEL, ACTION_RESTORE, MASK_RESTORE}) {
                    // With its line, the read's timed stretch lasts until the
                    // caller's action or mask is back: a SIGALRM right after
                    // the cancel still ends it.  And a caller that does not
                    // block SIGALRM gets its mask back without a call.
                    if (ending == Ending::LINE_READY &&
                        (after == ALARM_CANCEL || (after == MASK_RESTORE && !blocked)))
                        continue;
                    SCOPED_TRACE(std::string(read.name) + (blocked ? ", blocked" : ", unblocked") +
                                 ", " + ending_name(ending) + ", raised after " + call_name(after));
                    ProcessResult child = run_in_child([&read, blocked, ending, after] {
                        install_caller_action(caller_handler);
                        if (blocked)
                            block_signals({SIGALRM, SIGUSR2});
                        else
                            block_signals({SIGUSR2});
                        const std::string caller_mask = blocked_signals();
                        FILE *stream = stream_ending(ending);
                        if (stream == nullptr)
                            return 2;
                        const bool held = ending == Ending::TIMEOUT_HELD;
                        std::string text;
                        int result = read.read(stream, &text, [held, after] {
                            if (held)
                                raise_after({MASK_UNBLOCK, after});
                            else
                                raise_after({after});
                        });
                        EXPECT_EQ(seam_next, held ? 2 : 1) << "the seam's calls did not come";
                        raise_after({});
                        EXPECT_EQ(result, ending == Ending::LINE_READY ? 5 : LINE_TIMEOUT);
                        EXPECT_EQ(caller_handler_calls, blocked ? 0 : 1);
                        sigset_t pending;
                        sigpending(&pending);
                        EXPECT_EQ(sigismember(&pending, SIGALRM) == 1, blocked)
                            << "pending SIGALRM";
                        EXPECT_EQ(blocked_signals(), caller_mask);
                        struct sigaction now;
                        sigaction(SIGALRM, nullptr, &now);
                        EXPECT_EQ(now.sa_handler, caller_handler);
                        EXPECT_EQ(alarm(0), 0u);
                        fclose(stream);
                        return 0;
                    });
                    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
                }
            }
        }
    }
}

// A SIGALRM right after the read installs its action, before it has taken
// the caller's mask, waits for the mask: the read ends with LINE_TIMEOUT and
// puts back exactly this caller's mask, not the one an earlier read saved.
TEST(GuardOrder, SigalrmBeforeTheMaskIsTakenWaitsForIt)
{
    for (const TimedRead &read : BOTH_READS) {
        for (bool blocked : {false, true}) {
            SCOPED_TRACE(std::string(read.name) + (blocked ? ", SIGALRM blocked" : ""));
            ProcessResult child = run_in_child([&read, blocked] {
                install_caller_action(caller_handler);
                block_signals({SIGUSR2});
                FILE *stream = memory_stream("line\nline\n");
                if (stream == nullptr)
                    return 2;
                std::string text;
                EXPECT_EQ(read.read(stream, &text, no_seam), 5);
                sigset_t mask;
                sigemptyset(&mask);
                sigaddset(&mask, SIGUSR1);
                if (blocked)
                    sigaddset(&mask, SIGALRM);
                sigprocmask(SIG_SETMASK, &mask, nullptr);
                const std::string caller_mask = blocked_signals();
                int result = read.read(stream, &text, [] { raise_after({ACTION_INSTALL}); });
                EXPECT_EQ(seam_next, 1) << "the seam's call did not come";
                raise_after({});
                EXPECT_EQ(result, LINE_TIMEOUT);
                EXPECT_EQ(blocked_signals(), caller_mask);
                EXPECT_EQ(caller_handler_calls, 0);
                fclose(stream);
                return 0;
            });
            EXPECT_EQ(describe_end(child), "exit 0") << child.err;
        }
    }
}

}  // namespace
