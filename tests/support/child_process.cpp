/*
 * Starts child processes, either an exec of a program or a forked copy of the test running a
 * function, and collects what they write and how they end. Starting makes pipes, forks and hands
 * the read ends and pid back in a RunningProcess; finish_processes then drains those pipes with
 * poll, kills what is late and reaps. Draining comes before reaping because a child blocked on a
 * full pipe would never exit. One deadline covers both stages. Failures inside a forked body
 * travel over a third pipe as text records and are raised again in the parent.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "deadline.h"

namespace {

using Clock = std::chrono::steady_clock;

// One descriptor read to its end into text; open until it is.
struct Drain {
    int fd;
    std::string *text;
    bool open = true;
};

// Reads every descriptor to its end or until the deadline, and closes them
// all; those the deadline cut short stay marked open.
void drain_all(std::vector<Drain> &drains, Clock::time_point deadline)
{
    // Runs parallel to drains: fds[i] watches drains[i], so neither may be reordered.
    std::vector<pollfd> fds;
    fds.reserve(drains.size());
    for (const Drain &d : drains)
        fds.push_back({d.fd, POLLIN, 0});
    size_t open_count = fds.size();
    while (open_count > 0) {
        int left = ms_left(deadline);
        // With no time left poll is skipped, so a child that writes without pause cannot hold the
        // loop past the deadline.
        int ready = left == 0 ? 0 : poll(fds.data(), fds.size(), left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        for (size_t i = 0; i < fds.size(); ++i) {
            // poll ignores a negative descriptor, which is how finished entries stay in place
            // without shifting the indexes.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            // One read per ready descriptor, since a second could block. A hangup without data
            // also comes here and reads 0, which is the end.
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                drains[i].text->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A read error other than EINTR counts as the end too, so it is not reported as a
                // timeout.
                fds[i].fd = -1;
                drains[i].open = false;
                --open_count;
            }
        }
    }
    // Uses the numbers in drains, because those in fds are overwritten with -1 as streams end.
    for (const Drain &d : drains)
        close(d.fd);
}

// Reaps pid by the deadline, killing it there, and records how it ended.
void reap(pid_t pid, Clock::time_point deadline, ProcessResult &result)
{
    int status = 0;
    pid_t done;
    // waitpid gives 0 while the child runs, so this asks about once a millisecond. A deadline
    // already past still gets one look.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && ms_left(deadline) > 0)
        usleep(1000);
    if (done == 0) {
        result.timed_out = true;
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this wait blocks without a limit of its own.
        while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    // The result keeps its defaults here, which describe_end shows as "exit -1".
    if (done < 0) {
        ADD_FAILURE() << "waitpid " << pid << ": " << strerror(errno);
        return;
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

// Close-on-exec keeps these ends out of programs started meanwhile; a stray write end there would
// withhold end of file from the reader. dup2 clears the flag on the copies that become standard
// descriptors.
void make_pipe(int ends[2])
{
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
}

// Forks and execs argv with standard input from /dev/null and output and
// error on the given descriptors, then leaves the boundary as asked.  Only
// async-signal-safe calls after fork: everything is prepared before.
pid_t start_child(const std::vector<std::string> &argv, int out_fd, int err_fd,
                  const ProcessBoundary &boundary)
{
    // Holds pointers into argv's strings, which the forked child sees in its own copy of memory.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    const char *closed = boundary.closed.c_str();
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // Comes after the dup2 calls, or they would reopen what is closed here. "02" closes 0 and
        // 2, each digit less '0' being the descriptor.
        for (const char *fd = closed; *fd != '\0'; ++fd)
            close(*fd - '0');
        // Must precede the raise: unblocked, SIGALRM would by default end the child before execv.
        if (boundary.sigalrm_blocked || boundary.sigalrm_pending)
            sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
        if (boundary.sigalrm_pending)
            raise(SIGALRM);
        execv(args[0], args.data());
        // Reached when execv fails, so a missing program shows as exit 127, not as an exception.
        // _exit leaves the parent's copied stdio buffers unwritten.
        _exit(127);
    }
    return pid;
}

// Inside a child of run_in_child: each failed check goes to the parent as
// "FILE\nLINE\nMESSAGE\0".
class FailureForwarder : public testing::EmptyTestEventListener {
public:
    explicit FailureForwarder(int fd) : fd_(fd) {}
    void OnTestPartResult(const testing::TestPartResult &part) override
    {
        if (!part.failed())
            return;
        // The message goes last because it may hold newlines itself; the reader splits at the
        // first two only.
        std::string record = std::string(part.file_name() ? part.file_name() : "") + "\n" +
                             std::to_string(part.line_number()) + "\n" + part.message();
        record += '\0';
        const char *p = record.data();
        size_t left = record.size();
        // A pipe may take part of a record, so the rest is sent from where the write stopped.
        while (left > 0) {
            ssize_t n = write(fd_, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

private:
    int fd_;
};

// The child's whole life.  It never returns into the test framework, which
// would go on to run the remaining tests in the child.
[[noreturn]] void run_body(const std::function<int()> &body, int out_fd, int err_fd, int fail_fd)
{
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    close(out_fd);
    close(err_fd);
    testing::UnitTest::GetInstance()->listeners().Append(new FailureForwarder(fail_fd));
    // Stands when body throws.
    int status = 1;
    try {
        status = body();
    } catch (const std::exception &e) {
        ADD_FAILURE() << "exception in the child process: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "exception in the child process";
    }
    // _exit does not flush stdio, so without this buffered output would be lost.
    fflush(nullptr);
    _exit(status);
}

void report_child_failures(const std::string &records)
{
    for (const std::string &record : split_output(records, '\0')) {
        size_t file_end = record.find('\n');
        size_t line_end = record.find('\n', file_end + 1);
        // A record cut off before its second newline is still reported, without a place.
        if (file_end == std::string::npos || line_end == std::string::npos) {
            ADD_FAILURE() << "in the child process: " << record;
            continue;
        }
        std::string file = record.substr(0, file_end);
        // For "t.cpp\n42\nx" the newlines are at 5 and 8, so two characters from 6 give 42 and the
        // message starts at 9.
        int line = static_cast<int>(
            strtol(record.substr(file_end + 1, line_end - file_end - 1).c_str(), nullptr, 10));
        ADD_FAILURE_AT(file.c_str(), line) << "in the child process:\n"
                                           << record.substr(line_end + 1);
    }
}

}  // namespace

std::vector<std::string> split_output(const std::string &text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    // "a\n\nb\n" gives "a", "" and "b": start then equals the size and the loop ends. Empty text
    // gives no pieces.
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string describe_end(const ProcessResult &result)
{
    // Tested first because a process killed at its deadline usually carries signal 9 as well.
    if (result.timed_out)
        return "timed out";
    if (result.signal != 0)
        return "signal " + std::to_string(result.signal);
    return "exit " + std::to_string(result.exit_status);
}

RunningProcess start_process(const std::vector<std::string> &argv, const ProcessBoundary &boundary)
{
    int out_pipe[2], err_pipe[2];
    make_pipe(out_pipe);
    try {
        make_pipe(err_pipe);
    } catch (...) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw;
    }
    RunningProcess running;
    // With a descriptor of the caller's, the output pipe is still made but nothing writes to it,
    // so out ends empty.
    int out_fd = boundary.out_fd >= 0 ? boundary.out_fd : out_pipe[1];
    running.pid = start_child(argv, out_fd, err_pipe[1], boundary);
    // While the parent held a write end, its own read would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (running.pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("fork");
    }
    running.out_fd = out_pipe[0];
    running.err_fd = err_pipe[0];
    return running;
}

std::vector<ProcessResult> finish_processes(const std::vector<RunningProcess> &running,
                                            int timeout_ms)
{
    // Sized once and not resized, as each drain keeps a pointer to a string inside.
    std::vector<ProcessResult> results(running.size());
    std::vector<std::string> failures(running.size());
    // The output, errors and failure records of each process; owner[k] is
    // the process of drains[k].
    std::vector<Drain> drains;
    std::vector<size_t> owner;
    for (size_t i = 0; i < running.size(); ++i) {
        drains.push_back({running[i].out_fd, &results[i].out});
        drains.push_back({running[i].err_fd, &results[i].err});
        // If the first of two processes has a failure pipe and the second has none, owner is 0, 0,
        // 0, 1, 1.
        owner.insert(owner.end(), 2, i);
        if (running[i].fail_fd >= 0) {
            drains.push_back({running[i].fail_fd, &failures[i]});
            owner.push_back(i);
        }
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    drain_all(drains, deadline);
    for (size_t k = 0; k < drains.size(); ++k) {
        // A pipe can also be held open by a descendant after the process itself ended. That counts
        // as timed out too, and the pid, not yet reaped, cannot belong to another process.
        if (drains[k].open) {
            results[owner[k]].timed_out = true;
            kill(running[owner[k]].pid, SIGKILL);
        }
    }
    // A process may close its output and still run: the deadline holds for
    // the reaping too.
    for (size_t i = 0; i < running.size(); ++i) {
        reap(running[i].pid, deadline, results[i]);
        report_child_failures(failures[i]);
    }
    return results;
}

ProcessResult run_process(const std::vector<std::string> &argv, int timeout_ms)
{
    return finish_processes({start_process(argv)}, timeout_ms).front();
}

std::string read_to_end(int fd, int timeout_ms)
{
    std::string text;
    // The drain closes what it reads: it is given a duplicate.
    std::vector<Drain> drains = {{dup(fd), &text}};
    if (drains[0].fd < 0) {
        ADD_FAILURE() << "dup: " << strerror(errno);
        return text;
    }
    drain_all(drains, Clock::now() + std::chrono::milliseconds(timeout_ms));
    // What arrived before the deadline is returned all the same.
    if (drains[0].open)
        ADD_FAILURE() << "no end of file on descriptor " << fd << " within " << timeout_ms << " ms";
    return text;
}

ProcessResult wait_for_process(pid_t pid, int timeout_ms)
{
    ProcessResult result;
    reap(pid, Clock::now() + std::chrono::milliseconds(timeout_ms), result);
    return result;
}

RunningProcess start_in_child(const std::function<int()> &body)
{
    int out_pipe[2], err_pipe[2], fail_pipe[2];
    make_pipe(out_pipe);
    make_pipe(err_pipe);
    make_pipe(fail_pipe);
    fflush(nullptr);  // nothing of this process's buffers twice
    pid_t pid = fork();
    if (pid == 0)
        run_body(body, out_pipe[1], err_pipe[1], fail_pipe[1]);
    // Saved before the close calls, which may change errno.
    int err = errno;
    for (int fd : {out_pipe[1], err_pipe[1], fail_pipe[1]})
        close(fd);
    if (pid < 0) {
        for (int fd : {out_pipe[0], err_pipe[0], fail_pipe[0]})
            close(fd);
        throw std::runtime_error(std::string("fork: ") + strerror(err));
    }
    return {pid, out_pipe[0], err_pipe[0], fail_pipe[0]};
}

ProcessResult run_in_child(const std::function<int()> &body, int timeout_ms)
{
    RunningProcess child;
    try {
        child = start_in_child(body);
    } catch (const std::runtime_error &e) {
        // Failing to start becomes a test failure, and the caller gets a default result with
        // exit_status -1.
        ADD_FAILURE() << e.what();
        return {};
    }
    return finish_processes({child}, timeout_ms).front();
}

std::string find_program(const std::vector<std::string> &names)
{
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    dirs += ":/usr/sbin:/usr/bin:/sbin:/bin";
    // Names are the outer loop, so an earlier name in the last directory wins over a later name in
    // the first.
    for (const auto &name : names) {
        std::istringstream list(dirs);
        std::string dir;
        while (std::getline(list, dir, ':')) {
            // An empty entry in PATH means the current directory.
            std::string program = (dir.empty() ? "." : dir) + "/" + name;
            if (access(program.c_str(), X_OK) == 0)
                return program;
        }
    }
    return "";
}
