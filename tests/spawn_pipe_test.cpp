// The command pipe launcher, run against a helper program that reports its
// arguments, environment, descriptors and identity.  This program is linked
// with --wrap for sysconf, fork, fdopen, syscall, close_range, g_try_malloc
// and strdup: the calls come to the seams below first, which let a test
// choose the open-files limit and provoke the failures a working system
// never shows.
#include <statprobe/spawn_pipe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "descriptors.h"
#include "temp_files.h"

// --- Seams -------------------------------------------------------------------

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" long __real_sysconf(int name);
extern "C" pid_t __real_fork();
extern "C" FILE *__real_fdopen(int fd, const char *mode);
extern "C" long __real_syscall(long number, ...);
extern "C" int __real_close_range(unsigned first, unsigned last, int flags);
extern "C" void *__real_g_try_malloc(size_t size);
extern "C" char *__real_strdup(const char *text);

namespace {

long open_max_override = 0;  // what sysconf(_SC_OPEN_MAX) says, unless 0
int fork_errno = 0;          // the next fork fails with it, unless 0
int fdopen_errno = 0;        // the next fdopen fails with it, unless 0
// The nth call from now fails for want of memory, unless 0.  Set before a
// launch, they count in its child, the only caller of either there.
int g_try_malloc_fails_at = 0;
int strdup_fails_at = 0;

// Counts a call down; true for the one that is to fail.
bool fails_now(int &countdown)
{
    if (countdown == 0 || --countdown != 0)
        return false;
    errno = ENOMEM;
    return true;
}

// What close_range does in this process and its children.
enum class CloseRange { REAL, FAILS, DOES_NOTHING };
CloseRange close_range_seam = CloseRange::REAL;

// The seam's answer to a close_range call, or -2 to make the real call.
int close_range_answer()
{
    switch (close_range_seam) {
    case CloseRange::FAILS:
        errno = ENOSYS;  // as from a kernel older than close_range
        return -1;
    case CloseRange::DOES_NOTHING:
        return 0;
    case CloseRange::REAL:
        break;
    }
    return -2;
}

}  // namespace

extern "C" long __wrap_sysconf(int name)
{
    if (name == _SC_OPEN_MAX && open_max_override != 0)
        return open_max_override;
    return __real_sysconf(name);
}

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

// Every system call takes at most six arguments, passed on as they came.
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

extern "C" void *__wrap_g_try_malloc(size_t size)
{
    return fails_now(g_try_malloc_fails_at) ? nullptr : __real_g_try_malloc(size);
}

extern "C" char *__wrap_strdup(const char *text)
{
    return fails_now(strdup_fails_at) ? nullptr : __real_strdup(text);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

const std::string HELPER = SPAWN_HELPER_BIN;
char *const TEST_ENV[] = {const_cast<char *>("SPAWN_TEST=1"),
                          const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
constexpr uid_t SAME_USER = static_cast<uid_t>(-1);
constexpr gid_t SAME_GROUP = static_cast<gid_t>(-1);
constexpr int NOBODY = 65534;
constexpr int WAIT_LIMIT_MS = 10000;

// How the launched program ended, reaped within the wait limit.
std::string end_of(pid_t pid)
{
    return describe_end(wait_for_process(pid, WAIT_LIMIT_MS));
}

struct Report {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string fds;     // "1 4": open descriptors below 1024, ascending
    std::string ids;     // real, effective, saved uid; the same for gid
    std::string groups;  // supplementary groups
};

Report parse_report(const std::string &text)
{
    Report report;
    for (const std::string &line : split_output(text, '\n')) {
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "arg")
            report.args.push_back(value);
        else if (key == "env")
            report.env.push_back(value);
        else if (key == "fds")
            report.fds = value;
        else if (key == "ids")
            report.ids = value;
        else if (key == "groups")
            report.groups = value;
    }
    return report;
}

struct Launch {
    std::string output;
    std::string status;
};

// Runs command in mode "r" and collects its output and how it ended.
Launch launch_reading(const std::string &command, uid_t uid = SAME_USER, gid_t gid = SAME_GROUP)
{
    pid_t pid = 0;
    FILE *stream = spawn_pipe_as(command.c_str(), "r", TEST_ENV, &pid, uid, gid);
    if (stream == nullptr)
        return {"", std::string("launch failed: ") + strerror(errno)};
    std::string output = read_to_end(fileno(stream), WAIT_LIMIT_MS);
    fclose(stream);
    return {output, end_of(pid)};
}

// Runs body in a child process (run_in_child), so that what it changes for
// the whole process (identity, limits, signal actions, directory, standard
// descriptors) stays there, and returns the text that body returned, sent
// on a pipe of its own (a few hundred bytes: the pipe holds them until the
// child is reaped).  What the child wrote on standard output goes to
// *child_out when given.
std::string text_from_child(const std::function<std::string()> &body,
                            std::string *child_out = nullptr)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return "pipe failed";
    ProcessResult child = run_in_child([&body, &ends] {
        close(ends[0]);
        std::string text = body();
        return write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                             : 1;
    });
    close(ends[1]);
    std::string text = read_to_end(ends[0], WAIT_LIMIT_MS);
    close(ends[0]);
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
    if (child_out != nullptr)
        *child_out = child.out;
    return text;
}

// A copy of the helper that any user can run, wherever the project lies
// (root's home, mode 0700, for one): in a fresh directory of mode 0755 in
// /tmp, which every user can reach, as $TMPDIR need not be.
class ReachableHelper {
public:
    ReachableHelper() : path_(dir_.copy_in(HELPER, "spawn_helper", 0755)) {}
    const std::string &path() const { return path_; }

private:
    TempDir dir_{0755, "/tmp"};
    std::string path_;
};

std::string ids_of_this_process()
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    char text[128];
    snprintf(text, sizeof text, "%u %u %u %u %u %u", ruid, euid, suid, rgid, egid, sgid);
    return text;
}

TEST(SpawnPipe, RefusesBadArgumentsCreatingNothing)
{
    struct Case {
        const char *command;
        const char *mode;
    };
    const Case cases[] = {
        {"/bin/true", nullptr},  // no mode
        {nullptr, "r"},          // no command
        {"/bin/true", ""},       // empty mode
        {"/bin/true", "R"},      // upper case
        {"/bin/true", "x"},      // neither r nor w
        {"/bin/true", "rw"},     // second character
        {"/bin/true", "r+"},    {"/bin/true", "we"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode == nullptr ? "(null mode)" : c.mode);
        std::vector<int> ends_before = next_pipe_ends();
        pid_t pid = 4242;
        errno = 0;
        EXPECT_EQ(spawn_pipe(c.command, c.mode, TEST_ENV, &pid), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(pid, 4242);
        EXPECT_EQ(next_pipe_ends(), ends_before);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(SpawnPipe, FailedPipeLeavesPidUntouched)
{
    std::string result = text_from_child([] {
        // Room for one more descriptor only: the pipe needs two.
        int next = dup(0);
        close(next);
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(next) + 1;
        setrlimit(RLIMIT_NOFILE, &limit);
        pid_t pid = 4242;
        FILE *stream = spawn_pipe("/bin/true", "r", TEST_ENV, &pid);
        return std::string(stream == nullptr ? "null " : "stream ") + strerror(errno) + " " +
               std::to_string(pid);
    });
    EXPECT_EQ(result, std::string("null ") + strerror(EMFILE) + " 4242");
}

TEST(SpawnPipe, SplitsCommandIntoAtMostNineWords)
{
    const std::string h = HELPER;
    struct Case {
        std::string command;
        std::vector<std::string> args;  // empty: the program does not run
        std::string status;
    };
    const std::string no_file = "exit " + std::to_string(ENOENT);
    const Case cases[] = {
        // separators before, between and after the words
        {"\t \n" + h + "  a\t\tb \r\n", {h, "a", "b"}, "exit 0"},
        // every C-locale separator
        {h + "\va\fb\rc\nd\te f", {h, "a", "b", "c", "d", "e", "f"}, "exit 0"},
        // nine words and trailing separators
        {h + " 1 2 3 4 5 6 7 8 \t ", {h, "1", "2", "3", "4", "5", "6", "7", "8"}, "exit 0"},
        // ten words: the tenth is dropped
        {h + " 1 2 3 4 5 6 7 8 9", {h, "1", "2", "3", "4", "5", "6", "7", "8"}, "exit 0"},
        // quotes and backslashes are ordinary characters
        {h + " \"a b\" 'c\\ d'", {h, "\"a", "b\"", "'c\\", "d'"}, "exit 0"},
        // bytes above 0x7F belong to words, whatever the locale says
        {h + " a\xa0"
             "b \x85",
         {h,
          "a\xa0"
          "b",
          "\x85"},
         "exit 0"},
        // separators only: one empty word, an empty path
        {" \t\n", {}, no_file},
        // empty command: nothing runs
        {"", {}, no_file},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        Launch launch = launch_reading(c.command);
        EXPECT_EQ(launch.status, c.status);
        EXPECT_EQ(parse_report(launch.output).args, c.args);
    }
}

TEST(SpawnPipe, ReadModeProgramHasOnlyThePipeAndTheGivenEnvironment)
{
    // A stream that the caller holds from an earlier launch must not reach
    // the second program.
    pid_t earlier_pid = 0;
    FILE *earlier = spawn_pipe((HELPER + " drain /dev/null").c_str(), "w", TEST_ENV, &earlier_pid);
    ASSERT_NE(earlier, nullptr);

    Launch launch = launch_reading(HELPER);
    EXPECT_EQ(launch.status, "exit 0");
    Report report = parse_report(launch.output);
    EXPECT_EQ(report.fds, "1");
    // The entries given and no others; their order is the program's own
    // business (a user-mode emulator hands them on in another).
    std::vector<std::string> env = report.env;
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "SPAWN_TEST=1"}));

    fclose(earlier);
    EXPECT_EQ(end_of(earlier_pid), "exit 0");
}

TEST(SpawnPipe, WriteModeClosingTheStreamEndsTheProgramInput)
{
    TempFile out;
    pid_t pid = 0;
    FILE *stream = spawn_pipe((HELPER + " drain " + out.path()).c_str(), "w", TEST_ENV, &pid);
    ASSERT_NE(stream, nullptr);
    for (int i = 0; i < 200; ++i)
        fputs("line\n", stream);
    EXPECT_EQ(fclose(stream), 0);
    EXPECT_EQ(end_of(pid), "exit 0");

    std::string text = out.contents();
    Report report = parse_report(text);
    EXPECT_EQ(report.fds, "0");
    EXPECT_NE(text.find("\nread 1000\n"), std::string::npos) << text;
}

// Runs the helper in mode "w" with "drain", gives it nothing, and collects
// its report from report_path and how it ended.
Launch launch_writing(const std::string &report_path)
{
    pid_t pid = 0;
    FILE *stream = spawn_pipe((HELPER + " drain " + report_path).c_str(), "w", TEST_ENV, &pid);
    if (stream == nullptr)
        return {"", std::string("launch failed: ") + strerror(errno)};
    fclose(stream);
    std::string status = end_of(pid);
    FILE *report = fopen(report_path.c_str(), "r");
    if (report == nullptr)
        return {"", status};
    std::string output = read_to_end(fileno(report), WAIT_LIMIT_MS);
    fclose(report);
    return {output, status};
}

// How the helper program ends and the descriptors that it finds open,
// "exit 0: 1", when launched in mode in a child process after setup.
std::string descriptors_after(const std::function<void()> &setup, const char *mode = "r")
{
    return text_from_child([&setup, mode] {
        TempFile report;  // made before setup, which may close descriptors
        setup();
        Launch launch = mode[0] == 'r' ? launch_reading(HELPER) : launch_writing(report.path());
        return launch.status + ": " + parse_report(launch.output).fds;
    });
}

// A caller with standard descriptors closed: the pipe takes the lowest free
// numbers, but the program finds it only on its own standard descriptor,
// never as its standard error or its other standard descriptor; and the
// caller's stream lands above 2, where the caller's own standard streams
// cannot write into it, and leaves nothing behind once closed.
TEST(SpawnPipe, CallerWithStandardDescriptorsClosed)
{
    for (const char *closed : {"0", "1", "2", "01", "02", "12", "012"}) {
        SCOPED_TRACE(std::string("closed ") + closed);
        auto close_them = [closed] {
            for (const char *fd = closed; *fd != '\0'; ++fd)
                close(*fd - '0');
        };
        EXPECT_EQ(descriptors_after(close_them, "r"), "exit 0: 1");
        EXPECT_EQ(descriptors_after(close_them, "w"), "exit 0: 0");

        std::string streams = text_from_child([&close_them] {
            close_them();
            const std::string before = open_descriptors_text();
            std::string text;
            for (const char *mode : {"r", "w"}) {
                pid_t pid = 0;
                std::string command = mode[0] == 'r' ? HELPER : HELPER + " drain /dev/null";
                FILE *stream = spawn_pipe(command.c_str(), mode, TEST_ENV, &pid);
                if (stream == nullptr)
                    return std::string("launch failed: ") + strerror(errno);
                text += std::string(mode) + (fileno(stream) > STDERR_FILENO ? " above 2" : " on ") +
                        (fileno(stream) > STDERR_FILENO ? "" : std::to_string(fileno(stream)));
                if (mode[0] == 'r')
                    read_to_end(fileno(stream), WAIT_LIMIT_MS);
                fclose(stream);
                text +=
                    ", " + end_of(pid) +
                    (open_descriptors_text() == before ? "" : ", left " + open_descriptors_text()) +
                    "; ";
            }
            return text;
        });
        EXPECT_EQ(streams, "r above 2, exit 0; w above 2, exit 0; ");
    }
}

// The caller's end of the pipe is close-on-exec: a program that the caller
// starts afterwards by other means, which closes nothing (here a fork and
// execve, as posix_spawn, system and popen do), does not hold it.  Held
// there, it would keep the launched program from ever seeing the end of its
// input in mode "w", and from its EPIPE in mode "r".
TEST(SpawnPipe, CallersEndReachesNoOtherProgram)
{
    for (const char *mode : {"r", "w"}) {
        SCOPED_TRACE(mode);
        pid_t pid = 0;
        std::string command = mode[0] == 'r' ? HELPER : HELPER + " drain /dev/null";
        FILE *stream = spawn_pipe(command.c_str(), mode, TEST_ENV, &pid);
        ASSERT_NE(stream, nullptr) << strerror(errno);
        const std::string own = std::to_string(fileno(stream));
        EXPECT_EQ(fcntl(fileno(stream), F_GETFD), FD_CLOEXEC);

        ProcessResult other = run_process({HELPER});
        EXPECT_EQ(describe_end(other), "exit 0");
        std::string fds = " " + parse_report(other.out).fds + " ";
        EXPECT_EQ(fds.find(" " + own + " "), std::string::npos) << own << " in" << fds;

        if (mode[0] == 'r')
            read_to_end(fileno(stream), WAIT_LIMIT_MS);
        fclose(stream);
        EXPECT_EQ(end_of(pid), "exit 0");
    }
}

// The sweep of inherited descriptors.  close_range closes to the end of the
// descriptor table, whatever the open-files limit; the loop that stands in
// for it where the kernel lacks it stops at the limit.  Each row opens
// descriptors, sets the limit and chooses the sweep, and lists what the
// program finds open among the standard descriptors and those the row
// opened (the test itself may have inherited others above the limit).
TEST(SpawnPipe, SweepOfInheritedDescriptors)
{
    constexpr long UNKNOWN = -1;  // sysconf cannot tell the limit
    struct Case {
        std::vector<int> opened;
        long limit;  // RLIMIT_NOFILE, or UNKNOWN
        CloseRange sweep;
        const char *seen;
    };
    const Case cases[] = {
        // opened before the limit was lowered below it: closed all the same
        {{31, 32, 200}, 64, CloseRange::REAL, "exit 0: 1"},
        {{31, 32}, 32, CloseRange::REAL, "exit 0: 1"},
        // the loop: 31, the last below the limit, closed; 32 on stay
        {{31, 32, 200}, 32, CloseRange::FAILS, "exit 0: 1 32 200"},
        // an unknown limit: the loop sweeps 0 to 63
        {{63, 64}, UNKNOWN, CloseRange::FAILS, "exit 0: 1 64"},
        {{63, 64}, UNKNOWN, CloseRange::REAL, "exit 0: 1"},
        // the seam reaches the launcher: a close_range that closes nothing
        // leaves everything open
        {{31}, 64, CloseRange::DOES_NOTHING, "exit 0: 0 1 2 31"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "limit " << c.limit << ", sweep " << static_cast<int>(c.sweep)
                     << ", first opened " << c.opened[0]);
        std::string seen = descriptors_after([&c] {
            for (int fd : c.opened)
                dup2(0, fd);
            if (c.limit == UNKNOWN) {
                open_max_override = -1;
            } else {
                rlimit limit;
                getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = static_cast<rlim_t>(c.limit);
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            close_range_seam = c.sweep;
        });
        size_t list = seen.find(": ") + 2;
        std::string watched = seen.substr(0, list - 1);
        for (const std::string &fd : split_output(seen.substr(list), ' ')) {
            if (std::stoi(fd) <= STDERR_FILENO ||
                std::count(c.opened.begin(), c.opened.end(), std::stoi(fd)) != 0)
                watched += " " + fd;
        }
        EXPECT_EQ(watched, c.seen);
    }
}

// Exhausted memory in the child, whichever allocation meets it, ends the
// child with ENOMEM, a status the caller can tell, and runs nothing.
TEST(SpawnPipe, ExhaustedMemoryInTheChildEndsItWithEnomem)
{
    struct Case {
        int *countdown;
        int fails_at;
        const char *what;
    };
    const Case cases[] = {
        {&g_try_malloc_fails_at, 1, "the argument vector"},
        {&g_try_malloc_fails_at, 2, "the scratch buffer"},
        {&strdup_fails_at, 2, "the second word's copy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        *c.countdown = c.fails_at;
        Launch launch = launch_reading(HELPER + " word");
        *c.countdown = 0;
        EXPECT_EQ(launch.status, "exit " + std::to_string(ENOMEM));
        EXPECT_EQ(launch.output, "");
    }
}

// No child: the pipe is closed again, errno is fork's, *pid_out untouched.
TEST(SpawnPipe, ForkFailureClosesThePipe)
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
        fork_errno = 0;
        EXPECT_EQ(pid, 4242);
        EXPECT_EQ(open_descriptors_text(), before);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was started";
    }
}

// No stream: the caller's end of the pipe is closed, errno is fdopen's, and
// the child, already started, is the caller's to reap; it ends, as its end
// of the pipe has lost its partner.
TEST(SpawnPipe, FdopenFailureClosesTheCallersEnd)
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
        fdopen_errno = 0;
        EXPECT_EQ(open_descriptors_text(), before);
        ASSERT_GT(pid, 0);
        EXPECT_NE(end_of(pid), "timed out");
    }
}

// As a user that cannot become the superuser, with unwritten output in the
// caller's standard output buffer: an identity change that fails ends the
// child with 77 and nothing in the pipe, and the caller's buffered output
// is written once, by the caller.
TEST(SpawnPipe, IdentityChangeAsOrdinaryUser)
{
    ReachableHelper helper;
    std::string caller_output;
    std::string result = text_from_child(
        [&helper] {
            if (geteuid() == 0) {
                if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
                    return std::string("cannot drop privileges");
            }
            fflush(stdout);
            fputs("unwritten caller output", stdout);  // no newline: stays
            std::string own_ids = ids_of_this_process();
            struct Case {
                uid_t uid;
                gid_t gid;
            };
            const Case cases[] = {
                {SAME_USER, SAME_GROUP},  // no identity call at all
                {SAME_USER, getgid()},    // setgid alone, no seteuid(0)
                {SAME_USER, 0},           // setgid refused
                {getuid(), SAME_GROUP},   // seteuid(0) refused
                {0, 0},
            };
            std::string text;
            for (const Case &c : cases) {
                Launch launch = launch_reading(helper.path(), c.uid, c.gid);
                Report report = parse_report(launch.output);
                text += launch.status + (report.ids == own_ids ? " same ids" : "") + " [" +
                        (report.ids.empty() ? launch.output : "") + "]\n";
            }
            return text;
        },
        &caller_output);
    EXPECT_EQ(result, "exit 0 same ids []\n"
                      "exit 0 same ids []\n"
                      "exit 77 []\n"
                      "exit 77 []\n"
                      "exit 77 []\n");
    EXPECT_EQ(caller_output, "unwritten caller output");
}

TEST(SpawnPipe, IdentityChangeAsSuperuser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser";
    ReachableHelper helper;
    std::string result = text_from_child([&helper] {
        const gid_t own_groups[] = {0, 100, 4242};
        if (setgroups(3, own_groups) != 0)
            return std::string("cannot set groups");
        struct Case {
            uid_t uid;
            gid_t gid;
        };
        const Case cases[] = {
            {NOBODY, NOBODY},  // only the given group remains
            // user alone: no supplementary group remains, but the
            // caller's group ids, the superuser's 0, do
            {NOBODY, SAME_GROUP},
            {SAME_USER, NOBODY},  // group alone: groups untouched
        };
        std::string text;
        for (const Case &c : cases) {
            Launch launch = launch_reading(helper.path(), c.uid, c.gid);
            Report report = parse_report(launch.output);
            text += launch.status + " ids " + report.ids + " groups " + report.groups + "\n";
        }
        return text;
    });
    EXPECT_EQ(result, "exit 0 ids 65534 65534 65534 65534 65534 65534 groups 65534\n"
                      "exit 0 ids 65534 65534 65534 0 0 0 groups \n"
                      "exit 0 ids 0 0 0 65534 65534 65534 groups 0 100 4242\n");
}

TEST(SpawnPipe, ProgramEndsOnBrokenPipeThoughCallerIgnoresSigpipe)
{
    std::string status = text_from_child([] {
        signal(SIGPIPE, SIG_IGN);
        pid_t pid = 0;
        FILE *stream = spawn_pipe((HELPER + " flood").c_str(), "r", TEST_ENV, &pid);
        if (stream == nullptr)
            return std::string("launch failed");
        fclose(stream);
        return end_of(pid);
    });
    EXPECT_EQ(status, "signal " + std::to_string(SIGPIPE));
}

// Once the stream is closed and the child reaped, the caller holds exactly
// the descriptors it held before, whichever way the program went.
TEST(SpawnPipe, CallerKeepsNoDescriptorAfterCloseAndWait)
{
    const std::string before = open_descriptors_text();
    const std::string no_file = "exit " + std::to_string(ENOENT);
    struct Case {
        std::string command;
        const char *mode;
        std::string status;
    };
    const Case cases[] = {
        {HELPER, "r", "exit 0"},
        {HELPER + " drain /dev/null", "w", "exit 0"},
        {"/nonexistent/program", "r", no_file},  // the exec fails
        {"/nonexistent/program", "w", no_file},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.command + " (" + c.mode + ")");
            pid_t pid = 0;
            FILE *stream = spawn_pipe(c.command.c_str(), c.mode, TEST_ENV, &pid);
            ASSERT_NE(stream, nullptr) << strerror(errno);
            if (c.mode[0] == 'r')
                read_to_end(fileno(stream), WAIT_LIMIT_MS);
            EXPECT_EQ(fclose(stream), 0);
            EXPECT_EQ(end_of(pid), c.status);
            EXPECT_EQ(open_descriptors_text(), before);
        }
    }
}

TEST(SpawnPipe, FirstWordIsNotLookedUpInPath)
{
    std::string result = text_from_child([] {
        TempDir dir;
        if (chdir(dir.path().c_str()) != 0 || symlink(HELPER.c_str(), "helper_here") != 0)
            return std::string("cannot prepare directory");
        // "true" is in PATH, both the caller's and the program's, but not
        // in the current directory.
        Launch here = launch_reading("helper_here word");
        Launch in_path = launch_reading("true");
        Report report = parse_report(here.output);
        return here.status + " " + (report.args.empty() ? "" : report.args[0]) + "; " +
               in_path.status;
    });
    EXPECT_EQ(result, "exit 0 helper_here; exit " + std::to_string(ENOENT));
}

}  // namespace
