// A loopback address and port that drops connection requests, as a host
// behind a firewall does: a connect there stays pending until its caller
// gives up.
#ifndef STATPROBE_TEST_BLACK_HOLE_H
#define STATPROBE_TEST_BLACK_HOLE_H

#include <string>
#include <vector>

// A listener with backlog 0 whose accept queue is filled by connections of
// its own that it never accepts: the kernel then drops every further SYN.
// It checks that it does (a probe stays pending for 100 ms) and throws when
// it cannot make such a port.  address is a loopback literal, IPv4 or IPv6;
// port 0 takes a free one.
class BlackHole {
public:
    explicit BlackHole(const std::string &address = "127.0.0.1", int port = 0);
    ~BlackHole();
    BlackHole(const BlackHole &) = delete;
    BlackHole &operator=(const BlackHole &) = delete;

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

private:
    void close_all();
    int listener_ = -1;
    int port_ = -1;
    std::vector<int> fillers_;
};

// Whether a loopback IPv6 socket can be bound here (a kernel or namespace
// without IPv6 cannot): "" if so, else the reason.
std::string ipv6_loopback_unavailable();

#endif
