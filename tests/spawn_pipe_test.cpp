// The command pipe launcher, run against a helper program that reports its
// arguments, environment, descriptors and identity.  This program is linked
// with --wrap for sysconf, fork, fdopen, syscall and close_range: the calls
// come to the seams below first, which let a test choose the open-files
// limit and provoke the failures a working system never shows.
#include <statprobe/spawn_pipe.h>

#include <gtest/gtest.h>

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

namespace {

long open_max_override = 0;  // what sysconf(_SC_OPEN_MAX) says, unless 0
int fork_errno = 0;          // the next fork fails with it, unless 0
int fdopen_errno = 0;        // the next fdopen fails with it, unless 0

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
    std::string fds;     // "1 4": open descriptors below 64, ascending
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
// (root's home, mode 0700, for one): in a fresh directory of mode 0755.
class ReachableHelper {
public:
    ReachableHelper() : path_(dir_.copy_in(HELPER, "spawn_helper", 0755)) {}
    const std::string &path() const { return path_; }

private:
    TempDir dir_{0755};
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
    std::vector<int> ends = next_pipe_ends();
    ASSERT_EQ(ends.size(), 2u);
    ASSERT_LT(fileno(earlier), 64);  // within what the helper reports

    Launch launch = launch_reading(HELPER);
    EXPECT_EQ(launch.status, "exit 0");
    Report report = parse_report(launch.output);
    EXPECT_EQ(report.fds, "1 " + std::to_string(ends[1]));
    EXPECT_EQ(report.env, (std::vector<std::string>{"SPAWN_TEST=1", "PATH=/usr/bin:/bin"}));

    fclose(earlier);
    EXPECT_EQ(end_of(earlier_pid), "exit 0");
}

TEST(SpawnPipe, WriteModeClosingTheStreamEndsTheProgramInput)
{
    char path[] = "/tmp/spawn_pipe_test.XXXXXX";
    int out = mkstemp(path);
    ASSERT_GE(out, 0);
    close(out);
    std::vector<int> ends = next_pipe_ends();
    ASSERT_EQ(ends.size(), 2u);

    pid_t pid = 0;
    FILE *stream = spawn_pipe((HELPER + " drain " + path).c_str(), "w", TEST_ENV, &pid);
    ASSERT_NE(stream, nullptr);
    for (int i = 0; i < 200; ++i)
        fputs("line\n", stream);
    EXPECT_EQ(fclose(stream), 0);
    EXPECT_EQ(end_of(pid), "exit 0");

    FILE *result = fopen(path, "r");
    ASSERT_NE(result, nullptr);
    std::string text = read_to_end(fileno(result), WAIT_LIMIT_MS);
    fclose(result);
    unlink(path);
    Report report = parse_report(text);
    EXPECT_EQ(report.fds, "0 " + std::to_string(ends[0]));
    EXPECT_NE(text.find("\nread 1000\n"), std::string::npos) << text;
}

// Runs the helper in mode "w" with "drain", gives it nothing, and collects
// its report from report_path and how it ended.
Launch launch_writing(const char *report_path)
{
    pid_t pid = 0;
    FILE *stream = spawn_pipe((HELPER + " drain " + report_path).c_str(), "w", TEST_ENV, &pid);
    if (stream == nullptr)
        return {"", std::string("launch failed: ") + strerror(errno)};
    fclose(stream);
    std::string status = end_of(pid);
    FILE *report = fopen(report_path, "r");
    if (report == nullptr)
        return {"", status};
    std::string output = read_to_end(fileno(report), WAIT_LIMIT_MS);
    fclose(report);
    return {output, status};
}

// The descriptors that the helper program finds open when launched in mode
// in a child process after setup, with the number that the pipe gave the
// child's end written as P where it is above 2.
std::string descriptors_after(const std::function<void()> &setup, const char *mode = "r")
{
    std::string seen = text_from_child([&setup, mode] {
        // Made before setup, which may close standard descriptors.
        char path[] = "/tmp/spawn_pipe_test.XXXXXX";
        int report = mkstemp(path);
        if (report < 0)
            return std::string("cannot make a report file");
        close(report);
        setup();
        bool reading = mode[0] == 'r';
        int own = next_pipe_ends().at(reading ? 1 : 0);
        Launch launch = reading ? launch_reading(HELPER) : launch_writing(path);
        unlink(path);
        std::string pipe_end = std::to_string(own);
        std::string fds = " " + parse_report(launch.output).fds + " ";
        size_t at = fds.find(" " + pipe_end + " ");
        if (own > STDERR_FILENO && at != std::string::npos)
            fds.replace(at + 1, pipe_end.size(), "P");
        return launch.status + ":" + fds.substr(0, fds.size() - 1);
    });
    return seen;
}

// A caller with standard descriptors closed: the pipe takes the lowest free
// numbers, but the program finds it only on its own standard descriptor
// (and under the pipe's number where that is above 2), never as its
// standard error or its other standard descriptor.
TEST(SpawnPipe, CallerWithStandardDescriptorsClosed)
{
    const struct {
        const char *closed;
        const char *seen_reading;
        const char *seen_writing;
    } cases[] = {
        // The pipe's read and write ends in the caller, P above 2.
        {"0", "exit 0: 1 P", "exit 0: 0"},  // 0 and P
        {"1", "exit 0: 1 P", "exit 0: 0"},  // 1 and P
        {"2", "exit 0: 1 P", "exit 0: 0"},  // 2 and P
        {"01", "exit 0: 1", "exit 0: 0"},   // 0 and 1
        {"02", "exit 0: 1", "exit 0: 0"},   // 0 and 2
        {"12", "exit 0: 1", "exit 0: 0"},   // 1 and 2
        {"012", "exit 0: 1", "exit 0: 0"},  // 0 and 1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("closed ") + c.closed);
        auto close_them = [&c] {
            for (const char *fd = c.closed; *fd != '\0'; ++fd)
                close(*fd - '0');
        };
        EXPECT_EQ(descriptors_after(close_them, "r"), c.seen_reading);
        EXPECT_EQ(descriptors_after(close_them, "w"), c.seen_writing);
    }
}

// The sweep of inherited descriptors, with close_range and, as where the
// kernel lacks it, with the loop that stands in for it: the same
// descriptors stay open either way.
const CloseRange BOTH_SWEEPS[] = {CloseRange::REAL, CloseRange::FAILS};

TEST(SpawnPipe, SweepStopsAtTheOpenFilesLimit)
{
    // 31, the last below the lowered limit, is closed; 32, the first at it,
    // stays open.
    for (CloseRange sweep : BOTH_SWEEPS) {
        EXPECT_EQ(descriptors_after([sweep] {
                      dup2(0, 31);
                      dup2(0, 32);
                      rlimit limit;
                      getrlimit(RLIMIT_NOFILE, &limit);
                      limit.rlim_cur = 32;
                      setrlimit(RLIMIT_NOFILE, &limit);
                      close_range_seam = sweep;
                  }),
                  "exit 0: 1 P 32");
    }
}

// A limit the C library cannot tell (sysconf gives -1) sweeps 0 to 63.
TEST(SpawnPipe, UnknownLimitSweepsBelow64)
{
    for (CloseRange sweep : BOTH_SWEEPS) {
        EXPECT_EQ(descriptors_after([sweep] {
                      dup2(0, 63);
                      dup2(0, 64);
                      open_max_override = -1;
                      close_range_seam = sweep;
                  }),
                  "exit 0: 1 P 64");
    }
}

// The close_range seam does reach the launcher: one that closes nothing
// leaves the descriptors below the limit open.
TEST(SpawnPipe, SweepSeamReachesTheLauncher)
{
    std::string seen = descriptors_after([] {
        dup2(0, 31);
        close_range_seam = CloseRange::DOES_NOTHING;
    });
    EXPECT_NE(seen.find(" 31"), std::string::npos) << seen;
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
            {NOBODY, NOBODY},      // only the given group remains
            {NOBODY, SAME_GROUP},  // no supplementary group remains
            {SAME_USER, NOBODY},   // group alone: groups untouched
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
        char dir[] = "/tmp/spawn_pipe_cwd.XXXXXX";
        if (mkdtemp(dir) == nullptr || chdir(dir) != 0 ||
            symlink(HELPER.c_str(), "helper_here") != 0)
            return std::string("cannot prepare directory");
        // "true" is in PATH, both the caller's and the program's, but not
        // in the current directory.
        Launch here = launch_reading("helper_here word");
        Launch in_path = launch_reading("true");
        unlink("helper_here");
        rmdir(dir);
        Report report = parse_report(here.output);
        return here.status + " " + (report.args.empty() ? "" : report.args[0]) + "; " +
               in_path.status;
    });
    EXPECT_EQ(result, "exit 0 helper_here; exit " + std::to_string(ENOENT));
}

}  // namespace
