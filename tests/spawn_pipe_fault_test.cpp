// The launcher's failures that a working system never shows, provoked for
// certain: fork refused, fdopen refused, and a kernel without close_range,
// whose stand-in loop must close the very same descriptors.  This program
// is linked with --wrap for fork, fdopen, syscall and close_range: the
// calls come to the seams below first.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "descriptors.h"
#include "spawn_pipe.h"

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" pid_t __real_fork();
extern "C" FILE *__real_fdopen(int fd, const char *mode);
extern "C" long __real_syscall(long number, ...);
extern "C" int __real_close_range(unsigned first, unsigned last, int flags);

namespace {

int fork_errno = 0;    // the next fork fails with it, unless 0
int fdopen_errno = 0;  // the next fdopen fails with it, unless 0

// What close_range does in this process and its children.
enum class CloseRange { REAL, FAILS, DOES_NOTHING };
CloseRange close_range_seam = CloseRange::REAL;

// The seam's answer to a close_range call, or -2 to make the real call.
int close_range_answer()
{
    switch (close_range_seam) {
    case CloseRange::FAILS:
        errno = ENOSYS;
        return -1;
    case CloseRange::DOES_NOTHING:
        return 0;
    case CloseRange::REAL:
        break;
    }
    return -2;
}

}  // namespace

extern "C" pid_t __wrap_fork()
{
    if (fork_errno != 0) {
        errno = fork_errno;
        fork_errno = 0;
        return -1;
    }
    return __real_fork();
}

extern "C" FILE *__wrap_fdopen(int fd, const char *mode)
{
    if (fdopen_errno != 0) {
        errno = fdopen_errno;
        fdopen_errno = 0;
        return nullptr;
    }
    return __real_fdopen(fd, mode);
}

// Every syscall takes at most six arguments, passed on as they came.
extern "C" long __wrap_syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long arg[6];
    for (long &a : arg)
        a = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_close_range) {
        int answer = close_range_answer();
        if (answer != -2)
            return answer;
    }
    return __real_syscall(number, arg[0], arg[1], arg[2], arg[3], arg[4], arg[5]);
}

extern "C" int __wrap_close_range(unsigned first, unsigned last, int flags)
{
    int answer = close_range_answer();
    return answer != -2 ? answer : __real_close_range(first, last, flags);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

const std::string HELPER = SPAWN_HELPER_BIN;
char *const TEST_ENV[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};

// No child: the pipe is closed again, errno is fork's, *pid_out untouched.
TEST(SpawnPipeFaults, ForkFailureClosesThePipe)
{
    for (const char *mode : {"r", "w"}) {
        SCOPED_TRACE(mode);
        const std::string before = open_descriptors_text();
        pid_t pid = 4242;
        fork_errno = EAGAIN;
        errno = 0;
        EXPECT_EQ(spawn_pipe(HELPER.c_str(), mode, TEST_ENV, &pid), nullptr);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(fork_errno, 0) << "the launcher did not fork";
        EXPECT_EQ(pid, 4242);
        EXPECT_EQ(open_descriptors_text(), before);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was started";
    }
}

// No stream: the caller's end of the pipe is closed, errno is fdopen's, and
// the child, already started, is the caller's to reap; it ends, as its
// end of the pipe has no partner any more.
TEST(SpawnPipeFaults, FdopenFailureClosesTheCallersEnd)
{
    for (const char *mode : {"r", "w"}) {
        SCOPED_TRACE(mode);
        const std::string before = open_descriptors_text();
        pid_t pid = 0;
        fdopen_errno = ENOMEM;
        errno = 0;
        std::string command = mode[0] == 'r' ? HELPER : HELPER + " drain /dev/null";
        EXPECT_EQ(spawn_pipe(command.c_str(), mode, TEST_ENV, &pid), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(fdopen_errno, 0) << "the launcher did not call fdopen";
        EXPECT_EQ(open_descriptors_text(), before);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(wait_for_process(pid, 10000).timed_out);
    }
}

// The descriptors that the helper program finds open when launched from a
// child process holding 5, 31, 32, 63, 64 and 100 besides its own, under an
// open-files limit of 64, with the seam set as given.  The pipe's own
// number is written as P.
std::string descriptors_seen(CloseRange seam)
{
    ProcessResult child = run_in_child([seam] {
        for (int fd : {5, 31, 32, 63, 64, 100})
            dup2(STDIN_FILENO, fd);
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
        std::string pipe_end = std::to_string(next_pipe_ends().at(1));
        close_range_seam = seam;
        pid_t pid = 0;
        FILE *stream = spawn_pipe(HELPER.c_str(), "r", TEST_ENV, &pid);
        close_range_seam = CloseRange::REAL;
        if (stream == nullptr)
            return 2;
        std::string report;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, stream)) > 0)
            report.append(buf, n);
        fclose(stream);
        EXPECT_EQ(describe_end(wait_for_process(pid, 10000)), "exit 0");
        size_t at = report.find("\nfds ");
        if (at == std::string::npos)
            return 3;
        std::string fds = report.substr(at + 4, report.find('\n', at + 1) - at - 4) + " ";
        size_t own = fds.find(" " + pipe_end + " ");
        if (own != std::string::npos)
            fds.replace(own + 1, pipe_end.size(), "P");
        fputs(fds.c_str(), stdout);
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
    return child.out;
}

// Where the kernel lacks close_range the loop closes exactly what
// close_range would: every descriptor below the limit but the pipe.
TEST(SpawnPipeFaults, CloseLoopClosesWhatCloseRangeCloses)
{
    const std::string with_close_range = descriptors_seen(CloseRange::REAL);
    EXPECT_EQ(with_close_range, " 1 P 64 100 ");
    EXPECT_EQ(descriptors_seen(CloseRange::FAILS), with_close_range);
    // The seam does reach the launcher: a close_range that closes nothing
    // leaves the descriptors below the limit open.
    const std::string left_open = descriptors_seen(CloseRange::DOES_NOTHING);
    for (const char *fd : {" 5 ", " 31 ", " 32 ", " 63 "})
        EXPECT_NE(left_open.find(fd), std::string::npos) << fd << "in" << left_open;
}

}  // namespace
