#include "spawn_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// What sysconf(_SC_OPEN_MAX) reports to the launcher in this program, which
// is linked with --wrap=sysconf; 0 passes the real value through.
long open_max_override = 0;

extern "C" long
__real_sysconf(int name);  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

extern "C" long
__wrap_sysconf(int name)  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
{
    if (name == _SC_OPEN_MAX && open_max_override != 0)
        return open_max_override;
    return __real_sysconf(name);
}

namespace {

const std::string HELPER = SPAWN_HELPER_BIN;
char *const TEST_ENV[] = {const_cast<char *>("SPAWN_TEST=1"),
                          const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
constexpr uid_t SAME_USER = static_cast<uid_t>(-1);
constexpr gid_t SAME_GROUP = static_cast<gid_t>(-1);
constexpr int NOBODY = 65534;
constexpr auto WAIT_LIMIT = std::chrono::seconds(10);

// Reads fd to its end, giving up at the wait limit.
std::string read_all(int fd)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready = {fd, POLLIN, 0};
        int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            ADD_FAILURE() << "no end of file on descriptor " << fd;
            return text;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

// Reaps pid and returns its wait status; kills it at the wait limit.
int wait_bounded(pid_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0) {
            ADD_FAILURE() << "waitpid: " << strerror(errno);
            return -1;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "child " << pid << " did not end";
    return -1;
}

std::string describe(int status)
{
    if (status == -1)
        return "not reaped";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The two descriptors that the next pipe will get, in a single thread.
std::vector<int> next_pipe_ends()
{
    int ends[2];
    if (pipe(ends) != 0)
        return {};
    close(ends[0]);
    close(ends[1]);
    return {ends[0], ends[1]};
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
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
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
    std::string output = read_all(fileno(stream));
    fclose(stream);
    return {output, describe(wait_bounded(pid))};
}

// Runs body in a forked child, so that what it changes for the whole
// process (identity, limits, signal actions, directory) stays there, and
// returns the text that body returned.
std::string run_in_child(const std::function<std::string()> &body)
{
    int ends[2];
    if (pipe(ends) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        std::string text = body();
        const char *p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = write(ends[1], p, left);
            if (n <= 0)
                _exit(1);
            p += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(ends[1]);
    std::string text = pid > 0 ? read_all(ends[0]) : "fork failed";
    close(ends[0]);
    if (pid > 0) {
        EXPECT_EQ(describe(wait_bounded(pid)), "exit 0");
    }
    return text;
}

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
    std::string result = run_in_child([] {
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
    EXPECT_EQ(describe(wait_bounded(earlier_pid)), "exit 0");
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
    EXPECT_EQ(describe(wait_bounded(pid)), "exit 0");

    FILE *result = fopen(path, "r");
    ASSERT_NE(result, nullptr);
    std::string text = read_all(fileno(result));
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
    std::string status = describe(wait_bounded(pid));
    FILE *report = fopen(report_path, "r");
    if (report == nullptr)
        return {"", status};
    std::string output = read_all(fileno(report));
    fclose(report);
    return {output, status};
}

// The descriptors that the helper program finds open when launched in mode
// in a child process after setup, with the number that the pipe gave the
// child's end written as P where it is above 2.
std::string descriptors_after(const std::function<void()> &setup, const char *mode = "r")
{
    std::string seen = run_in_child([&setup, mode] {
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

TEST(SpawnPipe, SweepStopsAtTheOpenFilesLimit)
{
    // 31, the last below the lowered limit, is closed; 32, the first at it,
    // stays open.
    EXPECT_EQ(descriptors_after([] {
                  dup2(0, 31);
                  dup2(0, 32);
                  rlimit limit;
                  getrlimit(RLIMIT_NOFILE, &limit);
                  limit.rlim_cur = 32;
                  setrlimit(RLIMIT_NOFILE, &limit);
              }),
              "exit 0: 1 P 32");
}

// A limit the C library cannot tell (sysconf gives -1) sweeps 0 to 63.
TEST(SpawnPipe, UnknownLimitSweepsBelow64)
{
    EXPECT_EQ(descriptors_after([] {
                  dup2(0, 63);
                  dup2(0, 64);
                  open_max_override = -1;
              }),
              "exit 0: 1 P 64");
}

// As a user that cannot become the superuser, with unwritten output in the
// caller's standard output buffer: an identity change that fails ends the
// child with 77 and nothing in the pipe.
TEST(SpawnPipe, IdentityChangeAsOrdinaryUser)
{
    std::string result = run_in_child([] {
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
            Launch launch = launch_reading(HELPER, c.uid, c.gid);
            Report report = parse_report(launch.output);
            text += launch.status + (report.ids == own_ids ? " same ids" : "") + " [" +
                    (report.ids.empty() ? launch.output : "") + "]\n";
        }
        return text;
    });
    EXPECT_EQ(result, "exit 0 same ids []\n"
                      "exit 0 same ids []\n"
                      "exit 77 []\n"
                      "exit 77 []\n"
                      "exit 77 []\n");
}

TEST(SpawnPipe, IdentityChangeAsSuperuser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser";
    std::string result = run_in_child([] {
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
            Launch launch = launch_reading(HELPER, c.uid, c.gid);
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
    std::string status = run_in_child([] {
        signal(SIGPIPE, SIG_IGN);
        pid_t pid = 0;
        FILE *stream = spawn_pipe((HELPER + " flood").c_str(), "r", TEST_ENV, &pid);
        if (stream == nullptr)
            return std::string("launch failed");
        fclose(stream);
        return describe(wait_bounded(pid));
    });
    EXPECT_EQ(status, "signal " + std::to_string(SIGPIPE));
}

// The descriptors open in this process, as "0 1 2 ...", ascending.
std::string open_descriptors()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return "cannot list descriptors";
    while (dirent *entry = readdir(dir)) {
        int fd = static_cast<int>(strtol(entry->d_name, nullptr, 10));
        if (entry->d_name[0] != '.' && fd != dirfd(dir))
            fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (int fd : fds)
        text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

// Once the stream is closed and the child reaped, the caller holds exactly
// the descriptors it held before, whichever way the program went.
TEST(SpawnPipe, CallerKeepsNoDescriptorAfterCloseAndWait)
{
    const std::string before = open_descriptors();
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
                read_all(fileno(stream));
            EXPECT_EQ(fclose(stream), 0);
            EXPECT_EQ(describe(wait_bounded(pid)), c.status);
            EXPECT_EQ(open_descriptors(), before);
        }
    }
}

TEST(SpawnPipe, FirstWordIsNotLookedUpInPath)
{
    std::string result = run_in_child([] {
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
