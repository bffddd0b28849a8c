/*
 * Runs child programs for tests and collects their output and way of ending under a deadline.
 * start_process hands a pid and two pipe ends to its caller; finish_processes takes them over,
 * drains the pipes together, then reaps the children, so it should be called once for a started
 * process. StatusServer instead keeps its child for the object's lifetime and talks to it line by
 * line. Both start their children through start_child, and the waits measure against a steady
 * clock.
 */
#include "test_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". Less than a full
// millisecond counts as expired.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Forks and execs argv with stdin from /dev/null and stdout/stderr on the
// given pipe write ends (stderr_fd -1: inherit).  Only async-signal-safe
// calls after fork: the argument vector is built before.
pid_t start_child(const std::vector<std::string> &argv, int stdout_fd, int stderr_fd)
{
    std::vector<char *> args;
    // The pointers borrow argv's strings, and execv needs the closing null. It does no PATH
    // search, so argv[0] must be a path.
    args.reserve(argv.size() + 1);
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        // dup2 clears close-on-exec on the copy, so the child keeps descriptors 1 and 2 while the
        // original pipe ends vanish at exec.
        dup2(stdout_fd, 1);
        if (stderr_fd >= 0)
            dup2(stderr_fd, 2);
        execv(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent; 127 is the
        // shell's code for a command that could not be run.
        _exit(127);
    }
    return pid;
}

}  // namespace

RunningProcess start_process(const std::vector<std::string> &argv)
{
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw std::runtime_error("pipe");
    }
    RunningProcess running;
    running.pid = start_child(argv, out_pipe[1], err_pipe[1]);
    // The parent must drop its write ends, or the reads would never see end of file.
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
    std::vector<ProcessResult> results(running.size());
    // Two pipes per process, watched together: fds[2 * i] is its output,
    // fds[2 * i + 1] its error output.
    std::vector<struct pollfd> fds;
    for (const RunningProcess &p : running) {
        fds.push_back({p.out_fd, POLLIN, 0});
        fds.push_back({p.err_fd, POLLIN, 0});
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t open_count = fds.size();
    while (open_count > 0) {
        int left = ms_left(deadline);
        int ready = left == 0 ? 0 : poll(fds.data(), fds.size(), left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        for (size_t i = 0; i < fds.size(); ++i) {
            // revents is tested for anything at all, so a hangup also leads to a read, which
            // returns what is left and then 0. poll ignores entries whose fd is -1.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // For i = 3 this is process 1 and its error output.
            ProcessResult &result = results[i / 2];
            std::string &sink = i % 2 == 0 ? result.out : result.err;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sink.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Pipes still open here mean the deadline passed or poll failed. A process may be killed
    // twice, once per pipe, but its pid cannot be reused before the reaping below.
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0)
            continue;
        close(fds[i].fd);
        results[i / 2].timed_out = true;
        kill(running[i / 2].pid, SIGKILL);
    }
    // A process may close its output and still run: the deadline holds for
    // the reaping too.
    for (size_t i = 0; i < running.size(); ++i) {
        int status = 0;
        pid_t done;
        // waitpid is tried at least once even after the deadline, so a child that has already
        // ended is still collected normally.
        while ((done = waitpid(running[i].pid, &status, WNOHANG)) == 0 && ms_left(deadline) > 0)
            usleep(1000);
        if (done == 0) {
            results[i].timed_out = true;
            kill(running[i].pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block; only an interrupted call is
            // repeated.
            while (waitpid(running[i].pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (WIFEXITED(status))
            results[i].exit_status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            results[i].signal = WTERMSIG(status);
    }
    return results;
}

ProcessResult run_process(const std::vector<std::string> &argv, int timeout_ms)
{
    return finish_processes({start_process(argv)}, timeout_ms).front();
}

StatusServer::StatusServer(const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {STATUS_SERVER_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_ = start_child(argv, out_pipe[1], -1);
    close(out_pipe[1]);
    out_fd_ = out_pipe[0];
    std::string line;
    // The child's first line must be its port within 10 s: "port 8080" yields 8080 from offset 5.
    if (!read_line(line, 10000) || line.rfind("port ", 0) != 0)
        throw std::runtime_error("status server did not start: " + line);
    port_ = std::stoi(line.substr(5));
}

StatusServer::~StatusServer()
{
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_fd_);
}

// Bytes past the newline stay in pending_ for the next call: if "a\nb\n" arrives in one read, the
// second call returns "b" without reading. On a timeout, end of file or error, line is left
// untouched and a partial line stays pending.
bool StatusServer::read_line(std::string &line, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        struct pollfd pfd = {out_fd_, POLLIN, 0};
        int left = ms_left(deadline);
        if (left == 0 || poll(&pfd, 1, left) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::string StatusServer::next_received(int timeout_ms)
{
    std::string line;
    if (!read_line(line, timeout_ms) || line.rfind("received: ", 0) != 0)
        return "<none>";
    return line.substr(10);
}

int unused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // With sin_port 0 the kernel picks a port, and getsockname writes it back into addr.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(addr.sin_port);
}

int count_open_fds()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    // With 0, 1 and 2 open, opendir adds a fourth, so 4 - 1 gives 3.
    return count - 1;  // the directory's own descriptor
}
