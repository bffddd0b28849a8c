// bench_status_server: a line-status server for load, one thread and epoll:
// greets with "READY", answers "STAT\n" with "UP bench line:1" and closes
// when the client does.  It keeps nothing per client beyond the open
// connection, so that the probes measured, not the server, cost the time.
// Prints "port N" once it listens on 127.0.0.1; ends after --lifetime
// seconds (default 120).
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char GREETING[] = "READY\r\n";
const char ANSWER[] = "UP bench line:1\r\n";

// What a connection waits for: "STAT\n", then the end.  Kept in the epoll
// data beside the descriptor.
enum : unsigned { WANT_STAT = 0, WANT_END = 1 };

unsigned long long pack(int fd, unsigned state)
{
    return static_cast<unsigned long long>(static_cast<unsigned>(fd)) << 32 | state;
}

void serve(int epoll_fd, unsigned long long data)
{
    int fd = static_cast<int>(data >> 32);
    unsigned state = static_cast<unsigned>(data & 0xFFFFFFFFU);
    char buffer[512];
    ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        close(fd);  // the client left: the exchange is over
        return;
    }
    if (state == WANT_STAT && memmem(buffer, static_cast<size_t>(got), "STAT\n", 5) != nullptr) {
        send(fd, ANSWER, sizeof ANSWER - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        struct epoll_event event = {EPOLLIN, {}};
        event.data.u64 = pack(fd, WANT_END);
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int lifetime = 120;
    if (argc == 3 && strcmp(argv[1], "--lifetime") == 0)
        lifetime = static_cast<int>(strtol(argv[2], nullptr, 10));
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 4096) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        perror("bench_status_server");
        return 1;
    }
    printf("port %d\n", ntohs(address.sin_port));
    fflush(stdout);

    int epoll_fd = epoll_create1(0);
    struct epoll_event event = {EPOLLIN, {}};
    event.data.u64 = ~0ULL;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &event);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    while (std::chrono::steady_clock::now() < end) {
        struct epoll_event events[256];
        int count = epoll_wait(epoll_fd, events, 256, 1000);
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 != ~0ULL) {
                serve(epoll_fd, events[i].data.u64);
                continue;
            }
            int fd;
            while ((fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                send(fd, GREETING, sizeof GREETING - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                struct epoll_event client = {EPOLLIN, {}};
                client.data.u64 = pack(fd, WANT_STAT);
                epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &client);
            }
        }
    }
    return 0;
}
