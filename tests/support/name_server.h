// A name server of the test's own: a forked process serving UDP on a
// loopback address of its own, port 53, answering every A and AAAA query as the test chooses: an
// address after a delay, never, "no such name", or "server failure".  A
// resolver sees it through a resolv.conf of the test's (with_resolver).
#ifndef STATPROBE_TEST_NAME_SERVER_H
#define STATPROBE_TEST_NAME_SERVER_H

#include <functional>
#include <string>
#include <sys/types.h>

#include "child_process.h"

enum class NameAnswer {
    ADDRESS,  // an A query gets ipv4; an AAAA query an empty answer
    SILENCE,  // nothing, ever
    NO_SUCH,  // NXDOMAIN
    FAILURE   // SERVFAIL: the resolver's temporary failure
};

class NameServer {
public:
    // Answers as given, each answer delay_ms after its query.
    explicit NameServer(NameAnswer answer, int delay_ms = 0, const std::string &ipv4 = "127.0.0.1");
    ~NameServer();
    NameServer(const NameServer &) = delete;
    NameServer &operator=(const NameServer &) = delete;

    const std::string &address() const { return address_; }
    // A resolv.conf that asks this server alone, once, waiting up to
    // timeout_s seconds for an answer.
    std::string resolv_conf(int timeout_s = 30) const;

private:
    std::string address_;
    pid_t pid_ = -1;
};

// "" where with_resolver can work (root, mount namespaces, no name-service
// cache in the way), else the reason it cannot, for a skip.
std::string private_resolver_unavailable();

// Runs body as run_in_child does, in a child whose /etc/resolv.conf holds
// resolv_conf; what the child starts sees the same file.
ProcessResult with_resolver(const std::string &resolv_conf, const std::function<int()> &body,
                            int timeout_ms = CHILD_DEADLINE_MS);

#endif
