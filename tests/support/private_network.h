// A network of a test's own: a child process in a network namespace of its
// own, where addresses can be made that the machine's network must not
// have (a link-local address on an interface of ours, a route that answers
// "unreachable").  Traffic there reaches nothing outside the namespace.
#ifndef STATPROBE_TEST_PRIVATE_NETWORK_H
#define STATPROBE_TEST_PRIVATE_NETWORK_H

#include <functional>
#include <string>

#include "child_process.h"

// The network that enter_private_network makes: loopback up, and
constexpr const char PRIVATE_LINK[] = "sp0";               // an interface of ours, up,
constexpr const char PRIVATE_LINK_LOCAL[] = "fe80::1";     // with this address on it;
constexpr const char UNREACHABLE_HOST[] = "198.51.100.1";  // routed "unreachable": EHOSTUNREACH
constexpr const char NO_ROUTE_HOST[] = "203.0.113.1";      // no route at all: ENETUNREACH

// "" where enter_private_network can work (root, network namespaces, the
// ip program, an interface to make), else the reason it cannot, for a skip.
std::string private_network_unavailable();

// Moves the calling process, a child of the test's, into a new network
// namespace set up as above; what it starts afterwards is in there too.
// Returns "" or what failed.
std::string enter_private_network();

// Runs body as run_in_child does, in a private network.
ProcessResult run_in_private_network(const std::function<int()> &body);

#endif
