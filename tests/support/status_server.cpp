#include "status_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "deadline.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

StatusServer::StatusServer(const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {STATUS_SERVER_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = start_process(argv);
    std::string line;
    if (!read_line(line, 10000) || line.rfind("port ", 0) != 0) {
        ProcessResult r = finish(1000);
        throw std::runtime_error("status server did not start: " + line + r.err);
    }
    port_ = std::stoi(line.substr(5));
}

StatusServer::~StatusServer()
{
    if (process_.pid > 0) {
        kill(process_.pid, SIGKILL);
        finish_processes({process_}, 10000);
    }
}

ProcessResult StatusServer::finish(int timeout_ms)
{
    ProcessResult result = finish_processes({process_}, timeout_ms).front();
    process_.pid = -1;
    result.out = pending_ + result.out;
    pending_.clear();
    return result;
}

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
        struct pollfd pfd = {process_.out_fd, POLLIN, 0};
        int left = ms_left(deadline);
        if (left == 0 || poll(&pfd, 1, left) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(process_.out_fd, buf, sizeof buf);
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

RefusingPort::RefusingPort()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd_ >= 0)
            close(fd_);
        throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort()
{
    close(fd_);
}

std::string white_space(size_t count)
{
    static const char SPACES[] = " \t\n\v\f\r";
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += SPACES[i % 6];
    return text;
}
