#include "private_network.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>
#include <vector>

namespace {

// The child's status when the namespace could not be made.
constexpr int NO_NETWORK = 103;

std::string ip_program()
{
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

// Runs ip with args; "" or what it said.
std::string run_ip(const std::string &ip, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {ip};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv, 10000);
    if (r.exit_status == 0)
        return "";
    std::string shown = "ip";
    for (const std::string &a : args)
        shown += " " + a;
    return shown + ": " + describe_end(r) + ": " + r.err;
}

// The interface: a dummy one, or where the kernel has no dummy driver one
// end of a veth pair, both ends up so that it has a carrier.
std::string add_link(const std::string &ip)
{
    if (run_ip(ip, {"link", "add", PRIVATE_LINK, "type", "dummy"}).empty())
        return "";
    const std::string peer = std::string(PRIVATE_LINK) + "-peer";
    std::string why =
        run_ip(ip, {"link", "add", PRIVATE_LINK, "type", "veth", "peer", "name", peer});
    if (why.empty())
        why = run_ip(ip, {"link", "set", peer, "up"});
    return why;
}

}  // namespace

std::string enter_private_network()
{
    const std::string ip = ip_program();
    if (ip.empty())
        return "no ip program (iproute2)";
    if (unshare(CLONE_NEWNET) != 0)
        return "no network namespace can be made here";
    std::string why = run_ip(ip, {"link", "set", "lo", "up"});
    if (why.empty())
        why = add_link(ip);
    if (why.empty())
        why = run_ip(ip, {"link", "set", PRIVATE_LINK, "up"});
    // No duplicate detection: the address is usable at once.
    if (why.empty())
        why = run_ip(ip, {"-6", "addr", "add", std::string(PRIVATE_LINK_LOCAL) + "/64", "dev",
                          PRIVATE_LINK, "nodad"});
    if (why.empty())
        why = run_ip(ip, {"route", "add", "unreachable", std::string(UNREACHABLE_HOST) + "/32"});
    return why;
}

std::string private_network_unavailable()
{
    if (geteuid() != 0)
        return "a private network needs root (a network namespace and interfaces)";
    if (ip_program().empty())
        return "no ip program (iproute2)";
    ProcessResult r = run_in_child([] {
        std::string failed = enter_private_network();
        fputs(failed.c_str(), stdout);
        return failed.empty() ? 0 : NO_NETWORK;
    });
    if (r.exit_status != 0)
        return "no private network here: " + (r.out.empty() ? describe_end(r) : r.out);
    return "";
}

ProcessResult run_in_private_network(const std::function<int()> &body)
{
    return run_in_child([&body] {
        std::string why = enter_private_network();
        if (!why.empty()) {
            ADD_FAILURE() << why;
            return NO_NETWORK;
        }
        return body();
    });
}
