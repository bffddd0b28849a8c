/*
 * Starts the exporter as a child process, learns its port from its log, and stops it again. The
 * constructor prepares arguments and files before the fork; the child mounts the files, rewires
 * its descriptors and calls execve. Its standard error is a pipe whose read end is log_fd_, and
 * the constructor, log() and stop() all append what arrives there to log_. pid_ is positive only
 * while there is a child left to stop.
 */
#include "exporter_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "deadline.h"
#include "temp_files.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int START_DEADLINE_MS = 10000;

// Exit statuses of a child that could not set up its namespace.
constexpr int NO_NAMESPACE = 101;
constexpr int NO_MOUNT = 102;

// ---- The exporter's process: forked child -------------------------------
// Runs between fork and execve in a child of a test process: only
// async-signal-safe calls, everything prepared by the parent.  Descriptor 2
// goes to the log pipe, 0 and 1 to /dev/null.
[[noreturn]] void exec_exporter(char *const argv[], const char *resolv_conf, const char *hosts,
                                int null_fd, int log_fd)
{
    if (resolv_conf != nullptr || hosts != nullptr) {
        // Private first, so that no mount reaches the parent's namespace.
        if (unshare(CLONE_NEWNS) != 0)
            _exit(NO_NAMESPACE);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            (resolv_conf != nullptr &&
             mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ||
            (hosts != nullptr && mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0))
            _exit(NO_MOUNT);
    }
    // The copies that dup2 makes do not carry O_CLOEXEC, so 0, 1 and 2 survive execve, while
    // close_range drops the originals and whatever else the test process had open.
    if (dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(log_fd, 2) < 0)
        _exit(127);
    close_range(3, ~0U, 0);
    execve(argv[0], argv, environ);
    _exit(127);
}
// ---- end of the forked child's code ---------------------------------------

// Reads what has come on fd into text, waiting up to wait_ms for the first
// bytes.  False at the end of the pipe.
bool read_some(int fd, std::string &text, int wait_ms)
{
    pollfd ready{fd, POLLIN, 0};
    // Time running out counts as nothing yet, not as the end, so true does not mean that text
    // grew.
    if (poll(&ready, 1, wait_ms) <= 0)
        return true;
    char block[4096];
    ssize_t got = read(fd, block, sizeof block);
    if (got > 0)
        text.append(block, static_cast<size_t>(got));
    return got > 0 || (got < 0 && errno == EINTR);
}

}  // namespace

ExporterProcess::ExporterProcess(const std::vector<std::string> &options, const PrivateFiles &files)
{
    TempFile resolv(files.resolv_conf);
    TempFile hosts(files.hosts);
    std::vector<std::string> words = {EXPORTER_BIN, "--web.listen-address=127.0.0.1:0"};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int log_pipe[2];
    if (pipe2(log_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0)
        exec_exporter(argv.data(), files.resolv_conf.empty() ? nullptr : resolv.path().c_str(),
                      files.hosts.empty() ? nullptr : hosts.path().c_str(), null_fd, log_pipe[1]);
    close(null_fd);
    // The parent must drop its own write end, or reading would never meet the end of the pipe
    // after the exporter exits.
    close(log_pipe[1]);
    log_fd_ = log_pipe[0];
    if (pid_ < 0)
        throw std::runtime_error("fork");

    // Its first line says where it listens.
    auto deadline = Clock::now() + std::chrono::milliseconds(START_DEADLINE_MS);
    const std::string mark = "msg=\"listening\"";
    // Until the mark has come, the search starts at the end of log_ and finds nothing; after that
    // it looks for the newline behind the mark. Waiting for the whole line keeps a port split over
    // two reads, such as 418 and then 73, from being taken as 418.
    while (log_.find('\n', log_.find(mark) == std::string::npos ? log_.size() : log_.find(mark)) ==
           std::string::npos) {
        if (ms_left(deadline) == 0 || !read_some(log_fd_, log_, ms_left(deadline)))
            break;
    }
    size_t at = log_.find(mark);
    size_t address = at == std::string::npos ? at : log_.find("address=127.0.0.1:", at);
    if (address == std::string::npos) {
        ProcessResult end = stop(SIGKILL);
        throw std::runtime_error("the exporter did not start (" + describe_end(end) + "): " + log_);
    }
    port_ = static_cast<int>(
        strtol(log_.c_str() + address + strlen("address=127.0.0.1:"), nullptr, 10));
}

ExporterProcess::~ExporterProcess()
{
    if (pid_ > 0)
        stop(SIGKILL);
    if (log_fd_ >= 0)
        close(log_fd_);
}

std::string ExporterProcess::log()
{
    while (log_fd_ >= 0) {
        size_t before = log_.size();
        // read_some also returns true when nothing was waiting, so an unchanged length is what
        // ends the loop.
        if (!read_some(log_fd_, log_, 0) || log_.size() == before)
            break;
    }
    return log_;
}

ProcessResult ExporterProcess::stop(int signal, int timeout_ms)
{
    ProcessResult result;
    if (pid_ <= 0)
        return result;
    kill(pid_, signal);
    result = wait_for_process(pid_, timeout_ms);
    // Cleared so that a second stop() or the destructor cannot signal a number the system may have
    // reused.
    pid_ = -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(2000);
    // Reads to the end of the pipe, for 2 s at most, since a process that inherited the write end
    // could hold it open.
    while (log_fd_ >= 0 && ms_left(deadline) > 0 && read_some(log_fd_, log_, ms_left(deadline))) {
    }
    result.err = log_;
    return result;
}

std::string private_files_unavailable()
{
    if (geteuid() != 0)
        return "private files need root (a mount namespace and bind mounts)";
    if (access("/var/run/nscd/socket", F_OK) == 0)
        return "nscd runs here and would answer for the files";
    try {
        ExporterProcess probe({}, {"nameserver 127.0.0.1\n", ""});
    } catch (const std::exception &e) {
        return std::string("an exporter in a mount namespace does not start here: ") + e.what();
    }
    return "";
}

bool await_probes_in_flight(int port, int count, int timeout_ms)
{
    return wait_until(
        [&] {
            // No answer gives an empty value, which equals no count, so the wait goes on.
            return sample_value(http_get(port, "/metrics").body,
                                "statprobe_exporter_probes_in_flight") == std::to_string(count);
        },
        timeout_ms);
}
