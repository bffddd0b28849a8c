// The growing timed line read: growth sizes and results on memory streams,
// timeouts that land while the block is allocated or enlarged, the size
// arithmetic at INT_MAX, and the exit on exhausted memory.  Whatever ends a
// process, or could hang it, runs in a child of its own under a deadline.
// This program is linked with --wrap for malloc and realloc: the seams below
// can raise SIGALRM inside the allocator, right after the block is allocated
// and before the read has stored it in the caller's variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "block_size.h"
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
// The seam raises SIGALRM inside the n-th allocation from now; 0: never.
volatile sig_atomic_t alarm_in_allocation = 0;

// Counts an allocation down; true when the seam raises in this one.
bool alarm_due()
{
    if (alarm_in_allocation <= 0)
        return false;
    alarm_in_allocation = alarm_in_allocation - 1;
    return alarm_in_allocation == 0;
}
}  // namespace

extern "C" void *__wrap_malloc(size_t size)
{
    bool due = alarm_due();
    void *block = __real_malloc(size);
    if (due)
        raise(SIGALRM);
    return block;
}

// While the seam counts down, the block always moves, as realloc may do:
// the old pointer is then freed memory, and a caller left holding it shows.
extern "C" void *__wrap_realloc(void *old, size_t size)
{
    if (alarm_in_allocation <= 0)
        return __real_realloc(old, size);
    bool due = alarm_due();
    void *block = __real_malloc(size);
    if (block == nullptr)
        return nullptr;
    if (old != nullptr) {
        memcpy(block, old, std::min(malloc_usable_size(old), size));
        free(old);
    }
    if (due)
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
    {"fold asked, no CR: line kept", "ab\n", 8, false, LINE_CRLF_TO_LF, 3, 8, "ab\n", ""},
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

// Whether an address-space limit stops an allocation here: a user-mode
// emulator (32-bit programs on a kernel without 32-bit support) does not
// enforce the guest's RLIMIT_AS.
int address_space_limit_holds()
{
    limit_address_space(32 << 20);
    void *volatile block = malloc(256 << 20);  // volatile: never elided
    int holds = block == nullptr;
    free(block);
    return holds;
}

TEST(FetchLineTimedGrow, ExhaustedMemoryEndsTheProcess)
{
#ifdef GROW_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer cannot run under a small RLIMIT_AS";
#endif
    if (run_in_child(address_space_limit_holds).exit_status != 1)
        GTEST_SKIP() << "RLIMIT_AS does not limit allocations here (a user-mode emulator)";
    for (int (*body)() : {read_with_first_block_too_big, read_until_enlargement_fails}) {
        EXPECT_EQ(end_and_errors(run_in_child(body, 60000)),
                  std::string("exit 1: ") + OUT_OF_MEMORY);
    }
}

// The enlarged size, or -1 past INT_MAX, the largest size that *sizep can
// describe: such a line counts as exhausted memory (the exit above) rather
// than wrapping the size and letting the next read run past the block.  At
// its edges, without blocks of that size.
TEST(FetchLineTimedGrow, EnlargedSizeStopsAtIntMax)
{
    const struct {
        int size;
        int step;
        int grown;
    } cases[] = {
        {8, 8, 16},
        {INT_MAX - 8, 8, INT_MAX},  // the largest size there is
        {INT_MAX - 7, 8, -1},       // one past it
        {INT_MAX - 1, 2, -1},
        // The first enlargement of a step above INT_MAX / 2: a line longer
        // than 2^30 - 1 characters read with a step of 2^30.
        {INT_MAX / 2 + 1, INT_MAX / 2 + 1, -1},
        {INT_MAX / 2, INT_MAX / 2 + 1, INT_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " + " + std::to_string(c.step));
        EXPECT_EQ(grown_block_size(c.size, c.step), c.grown);
    }
}

// A step below 2 cannot hold a character and its NUL: refused at once, the
// block, its size and the stream untouched.  Unchecked, such a read grows
// its block without storing a character, or writes past it.
TEST(FetchLineTimedGrow, StepBelowTwoRefusedUntouched)
{
    for (int step : {1, 0, -4}) {
        for (bool given : {false, true}) {
            SCOPED_TRACE(std::to_string(step) + (given ? ", given block" : ", null block"));
            ProcessResult child = run_in_child([step, given] {
                std::string input = "ab\n";
                FILE *stream = fmemopen(input.data(), input.size(), "r");
                if (stream == nullptr)
                    return 2;
                char *block = given ? static_cast<char *>(malloc(4)) : nullptr;
                if (given)
                    memset(block, '#', 4);
                char *buf = block;
                int size = step;
                EXPECT_EQ(fetch_line_timed_grow(stream, &buf, &size, 1, 0), LINE_TOO_LONG);
                EXPECT_EQ(buf, block);
                EXPECT_EQ(size, step);
                if (buf == block && given) {
                    EXPECT_EQ(std::string(block, 4), "####");
                }
                EXPECT_EQ(rest_of(stream), "ab\n");
                fclose(stream);
                return 0;
            });
            EXPECT_EQ(describe_end(child), "exit 0") << child.err;
        }
    }
}

// --- A timeout inside the allocator ------------------------------------------

// A long line on a memory stream: nothing waits, so only the raised
// SIGALRM ends the read, inside the first block's malloc, or inside the
// realloc of an enlargement, early or well into the line.  Afterwards the
// caller's variables describe the block the allocator gave, whole and
// freeable, the allocator still serves, and the guard is put away.
TEST(FetchLineTimedGrow, AlarmInsideTheAllocatorWaitsForTheBlock)
{
    const struct {
        const char *what;
        bool given;  // a given block of step bytes, else null
        int step;
        int nth;   // the allocation raised in, counting from the read's first
        int size;  // *sizep afterwards
    } cases[] = {
        {"malloc of the first block", false, 8, 1, 8},
        {"realloc of a given block", true, 8, 1, 16},
        {"third allocation of a null block, step 3", false, 3, 3, 9},
        {"fourth enlargement of a given block, step 2", true, 2, 4, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult child = run_in_child([&c] {
            std::string input(100, 'x');
            FILE *stream = fmemopen(input.data(), input.size(), "r");
            if (stream == nullptr)
                return 2;
            char *buf =
                c.given ? static_cast<char *>(malloc(static_cast<size_t>(c.step))) : nullptr;
            int size = c.step;
            alarm_in_allocation = c.nth;
            int result = fetch_line_timed_grow(stream, &buf, &size, 30, 0);
            EXPECT_EQ(alarm_in_allocation, 0) << "the read made fewer allocations";
            alarm_in_allocation = 0;
            EXPECT_EQ(result, LINE_TIMEOUT);
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(alarm(0), 0u) << "the read left its alarm running";
            sigset_t blocked;
            sigprocmask(SIG_BLOCK, nullptr, &blocked);
            EXPECT_FALSE(sigismember(&blocked, SIGALRM)) << "SIGALRM left blocked";
            fclose(stream);
            if (buf == nullptr) {
                ADD_FAILURE() << "no block in the caller's variable";
                return 0;
            }
            EXPECT_GE(malloc_usable_size(buf), static_cast<size_t>(size));
            memset(buf, 'z', static_cast<size_t>(size));
            free(buf);
            void *probe = malloc(1 << 20);
            EXPECT_NE(probe, nullptr);
            if (probe != nullptr)
                memset(probe, 0, 1 << 20);
            free(probe);
            return 0;
        });
        EXPECT_EQ(describe_end(child), "exit 0") << child.err;
    }
}

}  // namespace
