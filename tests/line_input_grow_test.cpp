// The growing timed line read: growth sizes and results on memory streams,
// timeouts that land while a long line is read and its block enlarged, and
// the exit on exhausted memory.  Whatever ends a process, or could hang it,
// runs in a child of its own under a deadline.  This program is linked with
// --wrap for malloc and realloc: the seams below can raise SIGALRM inside
// the allocator, right after the block is allocated and before the read
// has stored it in the caller's variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include <statprobe/line_input.h>

#if defined(__SANITIZE_ADDRESS__)
#define GROW_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GROW_TEST_ASAN 1
#endif
#endif

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_realloc(void *block, size_t size);

namespace {
volatile sig_atomic_t alarm_in_allocator = 0;
}  // namespace

extern "C" void *__wrap_malloc(size_t size)
{
    void *block = __real_malloc(size);
    if (alarm_in_allocator)
        raise(SIGALRM);
    return block;
}

// Under the seam the block always moves, as realloc may do: the old
// pointer is then freed memory, and a caller left holding it shows.
extern "C" void *__wrap_realloc(void *old, size_t size)
{
    if (!alarm_in_allocator)
        return __real_realloc(old, size);
    void *block = __real_malloc(size);
    if (block == nullptr)
        return nullptr;
    if (old != nullptr) {
        memcpy(block, old, std::min(malloc_usable_size(old), size));
        free(old);
    }
    raise(SIGALRM);
    return block;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

std::string chars(int n, char c = 'x')
{
    return std::string(static_cast<size_t>(n), c);
}

struct GrowCase {
    const char *what;
    std::string input;
    int step;    // *sizep at entry
    bool given;  // the caller passes a block of step bytes, else null
    int flags;
    int result;
    int size;          // *sizep afterwards
    std::string text;  // the block's text before its NUL
    std::string rest;  // what the stream still holds
};

const GrowCase GROWTHS[] = {
    // One block of step bytes, no enlargement.
    {"null block, step 256, short line", "abcdefghij\n", 256, false, 0, 11, 256, "abcdefghij\n",
     ""},
    // Reads of 7, 7 and 6 characters; the next line stays in the stream.
    {"null block, step 8, two enlargements", chars(20) + "\nnext\n", 8, false, 0, 21, 24,
     chars(20) + "\n", "next\n"},
    {"step - 1 characters: LF alone in the second read", chars(7) + "\n", 8, true, 0, 8, 16,
     chars(7) + "\n", ""},
    {"step 256, step - 1 characters", chars(255) + "\n", 256, true, 0, 256, 512, chars(255) + "\n",
     ""},
    // The caller's block serves as it is (pointer checked below).
    {"given block that fits", "abc\nnext\n", 256, true, 0, 4, 256, "abc\n", "next\n"},
    // The CR ends the first read, the LF starts the second; folded all the same.
    {"CR LF across a read boundary", "abcdef\r\nz", 8, false, LINE_CRLF_TO_LF, 7, 16, "abcdef\n",
     "z"},
    {"CR LF across a boundary, no folding asked", "abcdef\r\n", 8, false, 0, 8, 16, "abcdef\r\n",
     ""},
    {"end of input after 30 characters", chars(30), 8, false, 0, LINE_EOF, 40, chars(30), ""},
    {"white space only, skipped", " \t\r\n \n", 8, false, LINE_SKIP_SPACE, LINE_EOF, 8, "", ""},
    // The smallest step: one character per read, an enlargement for each.
    {"step 2", "abc\n", 2, true, 0, 4, 8, "abc\n", ""},
};

std::string rest_of(FILE *stream)
{
    std::string rest;
    int c;
    while ((c = fgetc(stream)) != EOF)
        rest += static_cast<char>(c);
    return rest;
}

TEST(FetchLineTimedGrow, GrowthSizesAndResults)
{
    for (const GrowCase &t : GROWTHS) {
        SCOPED_TRACE(t.what);
        std::string input = t.input;
        FILE *stream = fmemopen(input.data(), input.size(), "r");
        ASSERT_NE(stream, nullptr);
        char *given = t.given ? static_cast<char *>(malloc(t.step)) : nullptr;
        char *buf = given;
        int size = t.step;

        int result = fetch_line_timed_grow(stream, &buf, &size, 5, t.flags);

        EXPECT_EQ(result, t.result);
        EXPECT_EQ(size, t.size);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::string(buf, t.text.size()), t.text);
        EXPECT_EQ(buf[t.text.size()], '\0');
        EXPECT_GE(malloc_usable_size(buf), static_cast<size_t>(size));
        if (given != nullptr && size == t.step) {
            EXPECT_EQ(buf, given);
        }
        EXPECT_EQ(rest_of(stream), t.rest);
        EXPECT_EQ(alarm(0), 0u) << "the read left its alarm running";
        free(buf);
        fclose(stream);
    }
}

// How a child ended and what it wrote on standard error, as one text.
std::string end_and_errors(const ProcessResult &child)
{
    return describe_end(child) + (child.err.empty() ? "" : ": " + child.err);
}

// --- A timeout while the line grows -----------------------------------------

// The writer: an endless line, as fast as the pipe takes it, so that the
// reader never waits long and spends its time reading and, with small steps,
// enlarging its block.  It ends on the broken pipe when the reader goes.
[[noreturn]] void feed_endless_line(int fd)
{
    char chunk[4096];
    memset(chunk, 'x', sizeof chunk);
    while (write(fd, chunk, sizeof chunk) > 0)
        continue;
    _exit(0);
}

// After LINE_TIMEOUT: the block is whole and can be written and freed, the
// allocator is not left locked, and the guard has been put away.
int check_after_timeout(char *buf, int size, int step)
{
    if (size < step || size % step != 0)
        return 11;
    if (buf == nullptr)
        return 12;  // allocated right after arming, long before the timeout
    if (malloc_usable_size(buf) < static_cast<size_t>(size))
        return 13;
    memset(buf, 'z', static_cast<size_t>(size));
    free(buf);
    void *probe = malloc(1 << 20);
    if (probe == nullptr)
        return 14;
    memset(probe, 0, 1 << 20);
    free(probe);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    if (sigismember(&blocked, SIGALRM) || alarm(0) != 0)
        return 15;
    return 0;
}

// Twelve 1-second reads of a line that never ends, alternately into a null
// and a given block.  The reader stays single-threaded, as the library
// requires: malloc then takes no locks, so a jump out of it shows as a
// corrupt heap (a crash or a bad block) rather than as a hang.  Small steps
// put an enlargement after every character or few, so that the alarm lands
// in one now and then.
int read_through_timeouts()
{
    int fds[2];
    if (pipe(fds) != 0)
        return 2;
    pid_t writer = fork();
    if (writer < 0)
        return 3;
    if (writer == 0) {
        close(fds[0]);
        feed_endless_line(fds[1]);
    }
    close(fds[1]);
    FILE *in = fdopen(fds[0], "r");
    if (in == nullptr)
        return 4;
    const int steps[] = {2, 3, 16};
    for (int i = 0; i < 12; i++) {
        int step = steps[i % 3];
        char *buf = i % 2 ? static_cast<char *>(malloc(step)) : nullptr;
        int size = step;
        if (fetch_line_timed_grow(in, &buf, &size, 1, 0) != LINE_TIMEOUT)
            return 10;
        int fault = check_after_timeout(buf, size, step);
        if (fault != 0)
            return fault;
    }
    fclose(in);
    waitpid(writer, nullptr, 0);  // ended by the broken pipe
    return 0;
}

TEST(FetchLineTimedGrow, TimeoutsWhileTheLineGrowsLeaveAFreeableBlock)
{
    EXPECT_EQ(end_and_errors(run_in_child(read_through_timeouts, 60000)), "exit 0");
}

// --- Exhausted memory ---------------------------------------------------------

const char OUT_OF_MEMORY[] = "Out of memory.\n";

// An endless line without a byte of memory behind it.
FILE *open_endless_line()
{
    FILE *zeros = fopen("/dev/zero", "r");
    if (zeros != nullptr)
        setvbuf(zeros, nullptr, _IOFBF, 1 << 20);
    return zeros;
}

// Address space as now, plus headroom.
void limit_address_space(size_t headroom)
{
    unsigned long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        char text[32];
        if (fgets(text, sizeof text, statm) != nullptr)
            pages = strtoul(text, nullptr, 10);
        fclose(statm);
    }
    size_t limit = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom;
    rlimit cap = {limit, limit};
    setrlimit(RLIMIT_AS, &cap);
}

int read_with_first_block_too_big()
{
    FILE *in = open_endless_line();
    limit_address_space(32 << 20);
    char *buf = nullptr;
    int size = 256 << 20;
    fetch_line_timed_grow(in, &buf, &size, 10, 0);
    return 2;
}

int read_until_enlargement_fails()
{
    FILE *in = open_endless_line();
    limit_address_space(32 << 20);
    char *buf = nullptr;
    int size = 1 << 20;
    fetch_line_timed_grow(in, &buf, &size, 10, 0);
    return 2;
}

TEST(FetchLineTimedGrow, ExhaustedMemoryEndsTheProcess)
{
#ifdef GROW_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer cannot run under a small RLIMIT_AS";
#endif
    for (int (*body)() : {read_with_first_block_too_big, read_until_enlargement_fails}) {
        EXPECT_EQ(end_and_errors(run_in_child(body, 60000)),
                  std::string("exit 1: ") + OUT_OF_MEMORY);
    }
}

// realloc sets errno when it refuses; the check must come before it.
void report_refused_realloc()
{
    static const char note[] = "realloc was asked and refused\n";
    if (errno == ENOMEM)
        write(STDERR_FILENO, note, sizeof note - 1);
}

// A step of 2^30: the first read fills the block, and the first enlargement
// would make the size 2^31, past INT_MAX.  That costs 1 GiB of memory for a
// few seconds, but runs the real check: no smaller line can reach it.
// Unchecked, the int sum overflows: the sanitizer build stops on that, a
// 64-bit build asks realloc for an impossible size and is refused (seen in
// errno at exit), and a 32-bit build could be given 2 GiB while *sizep
// turns negative.  The block is the caller's, in huge pages where the
// system allows, only to spare 1 GiB of page faults.
int read_past_int_max()
{
    FILE *in = open_endless_line();
    int size = INT_MAX / 2 + 1;
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (in == nullptr || buf == nullptr) {
        free(buf);
        if (in != nullptr)
            fclose(in);
        return 2;
    }
    const size_t huge = 2 << 20;
    char *start = buf + (huge - reinterpret_cast<uintptr_t>(buf) % huge) % huge;
    madvise(start, static_cast<size_t>(size) - huge, MADV_HUGEPAGE);
    atexit(report_refused_realloc);
    errno = 0;
    fetch_line_timed_grow(in, &buf, &size, 0, 0);
    return 3;
}

TEST(FetchLineTimedGrow, SizePastIntMaxCountsAsExhaustedMemory)
{
    EXPECT_EQ(end_and_errors(run_in_child(read_past_int_max, 100000)),
              std::string("exit 1: ") + OUT_OF_MEMORY);
}

// --- A timeout inside the allocator ------------------------------------------

// A long line on a memory stream: nothing waits, so only the raised
// SIGALRM ends the read.  A null block is allocated (malloc); a given block
// of 8 bytes is enlarged once the first 7 characters are read (realloc).
TEST(FetchLineTimedGrow, AlarmInsideTheAllocatorWaitsForTheBlock)
{
    ProcessResult child = run_in_child([] {
        for (bool given : {false, true}) {
            SCOPED_TRACE(given ? "realloc of a given block" : "malloc of the first block");
            std::string input(100, 'x');
            FILE *stream = fmemopen(input.data(), input.size(), "r");
            if (stream == nullptr)
                return 2;
            char *buf = given ? static_cast<char *>(malloc(8)) : nullptr;
            int size = 8;
            alarm_in_allocator = 1;
            int result = fetch_line_timed_grow(stream, &buf, &size, 30, 0);
            alarm_in_allocator = 0;
            EXPECT_EQ(result, LINE_TIMEOUT);
            EXPECT_EQ(size, given ? 16 : 8);
            EXPECT_EQ(alarm(0), 0u) << "the read left its alarm running";
            sigset_t blocked;
            sigprocmask(SIG_BLOCK, nullptr, &blocked);
            EXPECT_FALSE(sigismember(&blocked, SIGALRM)) << "SIGALRM left blocked";
            fclose(stream);
            // The caller's variables describe the block the allocator gave:
            // it can be written whole and freed.
            if (buf == nullptr) {
                ADD_FAILURE() << "no block in the caller's variable";
                continue;
            }
            EXPECT_GE(malloc_usable_size(buf), static_cast<size_t>(size));
            memset(buf, 'z', static_cast<size_t>(size));
            free(buf);
        }
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
}

}  // namespace
