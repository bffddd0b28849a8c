/*
 * Runs a small DNS server over UDP in a forked child, and runs test code that sees it as its
 * resolver. The constructor binds a loopback address on port 53 before it forks, so a query sent
 * as soon as it returns already has a socket to wait in. resolv_conf() names that address, and
 * with_resolver mounts such a text over /etc/resolv.conf in a child's own mount namespace. The
 * destructor kills and reaps the server.
 */
#include "name_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "private_hosts.h"
#include "temp_files.h"

namespace {

constexpr int DNS_HEADER = 12;
constexpr int TYPE_A = 1;
constexpr int RCODE_SERVFAIL = 2;
constexpr int RCODE_NXDOMAIN = 3;

// An answer waiting for its time.
struct Pending {
    std::chrono::steady_clock::time_point due;
    std::vector<unsigned char> message;
    sockaddr_in to;
};

// The end of the question section of query (one question), or 0 when the
// query is not one the server reads.
size_t question_end(const unsigned char *query, size_t length)
{
    if (length < DNS_HEADER || query[4] != 0 || query[5] != 1)
        return 0;
    size_t at = DNS_HEADER;
    while (at < length && query[at] != 0) {
        // A length byte with either top bit set is no plain label, so the query is refused.
        if ((query[at] & 0xC0) != 0)
            return 0;
        // For example.com the offsets go 12, 20, 24, and the end is 24 + 5 = 29. A label length
        // that points past the query ends the loop, and the last check rejects it.
        at += query[at] + 1U;
    }
    at += 1 + 4;  // the root label, the type and the class
    return at <= length ? at : 0;
}

std::vector<unsigned char> reply(const unsigned char *query, size_t end, NameAnswer answer,
                                 const unsigned char ipv4[4])
{
    // Copying keeps the query's ID, by which the client matches the reply, and cuts off records
    // after the question, so the counts in bytes 8 to 11 are set to zero below.
    std::vector<unsigned char> message(query, query + end);
    const int type = query[end - 4] << 8 | query[end - 3];
    const int rcode = answer == NameAnswer::NO_SUCH   ? RCODE_NXDOMAIN
                      : answer == NameAnswer::FAILURE ? RCODE_SERVFAIL
                                                      : 0;
    // An AAAA query, or any other, gets an empty answer.
    const bool with_address = answer == NameAnswer::ADDRESS && type == TYPE_A;
    message[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01));  // QR, RD as asked
    message[3] = static_cast<unsigned char>(0x80 | rcode);              // RA
    message[6] = 0;
    message[7] = with_address ? 1 : 0;
    for (int i = 8; i < DNS_HEADER; ++i)
        message[i] = 0;
    if (with_address) {
        // The name is a pointer back to offset 12, where the question's name starts. The type is
        // A, the class IN, the lifetime 60 s and the data 4 bytes, so 29 bytes of header and
        // question grow to 45.
        const unsigned char record[] = {0xC0, DNS_HEADER, 0, TYPE_A, 0, 1, 0, 0, 0, 60, 0, 4};
        message.insert(message.end(), record, record + sizeof record);
        message.insert(message.end(), ipv4, ipv4 + 4);
    }
    return message;
}

// Answers the queries that come to fd until killed.
[[noreturn]] void serve(int fd, NameAnswer answer, int delay_ms, const unsigned char ipv4[4])
{
    std::vector<Pending> pending;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        int wait_ms = -1;
        for (auto p = pending.begin(); p != pending.end();) {
            if (p->due <= now) {
                sendto(fd, p->message.data(), p->message.size(), 0,
                       reinterpret_cast<const sockaddr *>(&p->to), sizeof p->to);
                p = pending.erase(p);
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p->due - now);
            // The cast rounds down, so 2.7 ms would become 2 and wake too early; adding one gives
            // 3.
            int ms = static_cast<int>(left.count()) + 1;
            wait_ms = wait_ms < 0 || ms < wait_ms ? ms : wait_ms;
            ++p;
        }
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, wait_ms) <= 0)
            continue;
        unsigned char query[512];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t got =
            recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
        if (got <= 0)
            continue;
        size_t end = question_end(query, static_cast<size_t>(got));
        if (end == 0 || answer == NameAnswer::SILENCE)
            continue;
        // Delayed replies are queued rather than slept for, so each query keeps its own delay
        // while others arrive.
        pending.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
                           reply(query, end, answer, ipv4), from});
    }
}

}  // namespace

NameServer::NameServer(NameAnswer answer, int delay_ms, const std::string &ipv4)
{
    unsigned char bytes[4];
    if (inet_pton(AF_INET, ipv4.c_str(), bytes) != 1)
        throw std::runtime_error("not an IPv4 address: " + ipv4);
    int fd = -1;
    // The port is fixed at 53, since a nameserver line in resolv.conf has no place for another;
    // servers side by side therefore differ in address.
    for (int i = 2; i < 250 && fd < 0; ++i) {
        address_ = "127.83.53." + std::to_string(i);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(53);
        inet_pton(AF_INET, address_.c_str(), &bound.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&bound), sizeof bound) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
        throw std::runtime_error("no loopback address with port 53 free");
    // Noted before the fork: if the test has died before prctl takes effect, no signal will come,
    // and the changed parent shows it.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The server ends with the test, however the test ends.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(1);
        serve(fd, answer, delay_ms, bytes);
    }
    int error = errno;
    close(fd);
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(error));
}

NameServer::~NameServer()
{
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string NameServer::resolv_conf(int timeout_s) const
{
    return "nameserver " + address_ + "\noptions timeout:" + std::to_string(timeout_s) +
           " attempts:1\n";
}

std::string private_resolver_unavailable()
{
    return private_hosts_unavailable();
}

ProcessResult with_resolver(const std::string &resolv_conf, const std::function<int()> &body,
                            int timeout_ms)
{
    TempFile file(resolv_conf);
    // Status 101 stands for a failed setup, in which case body has not run.
    return run_in_child(
        [&file, &body] {
            // Private first, so that the bind mount never reaches the
            // parent's namespace through shared propagation.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(file.path().c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
                return 101;
            return body();
        },
        timeout_ms);
}
