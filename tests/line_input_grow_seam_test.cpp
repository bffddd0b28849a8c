// A timeout that fires inside the allocator, while the growing read takes
// or enlarges its block, provoked for certain: this program is linked with
// --wrap for malloc and realloc, and the seams below raise SIGALRM right
// after the block is allocated, before the read has stored it in the
// caller's variables.  The read must hold the jump until they describe the
// new block.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <unistd.h>

#include "child_process.h"
#include "line_input.h"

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
