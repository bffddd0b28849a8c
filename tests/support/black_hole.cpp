/*
 * Makes a TCP address whose accept queue is full, so that further connection attempts go
 * unanswered. The constructor binds and listens but accepts nothing, then connects to itself until
 * an attempt is not completed within 100 ms. The sockets that did connect stay open, with the
 * listener, until close_all. A separate probe tells whether ::1 can be bound.
 */
#include "black_hole.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

union loopback_address {
    sockaddr any;
    sockaddr_in ipv4;
    sockaddr_in6 ipv6;
};

// Takes numeric addresses only, trying IPv4 first. The returned length is that of the chosen form,
// as bind and connect need.
socklen_t parse_address(const std::string &text, int port, loopback_address *addr)
{
    *addr = {};
    if (inet_pton(AF_INET, text.c_str(), &addr->ipv4.sin_addr) == 1) {
        addr->ipv4.sin_family = AF_INET;
        addr->ipv4.sin_port = htons(static_cast<uint16_t>(port));
        return sizeof addr->ipv4;
    }
    if (inet_pton(AF_INET6, text.c_str(), &addr->ipv6.sin6_addr) == 1) {
        addr->ipv6.sin6_family = AF_INET6;
        addr->ipv6.sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof addr->ipv6;
    }
    throw std::runtime_error("not an address: " + text);
}

// A non-blocking connect to addr.  Returns the socket and whether the
// connection was made within wait_ms.
int try_connect(const loopback_address &addr, socklen_t len, int wait_ms, bool *connected)
{
    int fd = socket(addr.any.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("no socket");
    *connected = connect(fd, &addr.any, len) == 0;
    // Writability only means that the attempt has ended; SO_ERROR tells success from refusal. A
    // timeout makes poll return 0 and leaves connected false.
    if (!*connected && errno == EINPROGRESS) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t error_len = sizeof error;
        *connected = poll(&pfd, 1, wait_ms) == 1 &&
                     getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) == 0 && error == 0;
    }
    return fd;
}

}  // namespace

BlackHole::BlackHole(const std::string &address, int port)
{
    loopback_address addr;
    socklen_t len = parse_address(address, port, &addr);
    listener_ = socket(addr.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // getsockname overwrites addr, so a requested port 0 becomes the port the kernel chose, which
    // the connects below need.
    if (listener_ < 0 || bind(listener_, &addr.any, len) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, &addr.any, &len) != 0) {
        if (listener_ >= 0)
            close(listener_);
        throw std::runtime_error("cannot listen on " + address);
    }
    port_ = ntohs(addr.ipv4.sin_port);  // at the same place in both forms
    // Fill the queue until a connection request goes unanswered; kernels
    // differ in how many a backlog of 0 admits.
    for (int i = 0; i < 8; ++i) {
        bool connected = false;
        int fd = try_connect(addr, len, 100, &connected);
        if (!connected) {
            close(fd);
            return;
        }
        fillers_.push_back(fd);
    }
    // The destructor does not run when a constructor throws, so the sockets must be closed here.
    close_all();
    throw std::runtime_error("the accept queue on " + address + " never filled");
}

BlackHole::~BlackHole()
{
    close_all();
}

void BlackHole::close_all()
{
    for (int fd : fillers_)
        close(fd);
    fillers_.clear();
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

// An empty result means ::1 can be bound. Port 0 lets the kernel pick, so a busy port cannot spoil
// the answer.
std::string ipv6_loopback_unavailable()
{
    loopback_address addr;
    socklen_t len = parse_address("::1", 0, &addr);
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "no IPv6 sockets here";
    bool bound = bind(fd, &addr.any, len) == 0;
    close(fd);
    return bound ? "" : "::1 cannot be bound here";
}
