#include "private_hosts.h"

#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "temp_files.h"

namespace {

// Exit statuses of a child that could not put the file in place.
constexpr int NO_NAMESPACE = 101;
constexpr int NO_MOUNT = 102;

bool hide_hosts_file(const std::string &path, int *status)
{
    // Private first, so that the bind mount never reaches the parent's
    // namespace through shared propagation.
    if (unshare(CLONE_NEWNS) != 0) {
        *status = NO_NAMESPACE;
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        *status = NO_MOUNT;
        return false;
    }
    return true;
}

}  // namespace

std::string private_hosts_unavailable()
{
    if (geteuid() != 0)
        return "a private /etc/hosts needs root (a mount namespace and a bind mount)";
    if (access("/var/run/nscd/socket", F_OK) == 0)
        return "nscd runs here and would answer for /etc/hosts";
    ProcessResult r = run_with_hosts("127.0.0.1 statprobe-test-name\n", [] { return 0; });
    if (r.exit_status == NO_NAMESPACE)
        return "no mount namespace can be made here";
    if (r.exit_status != 0)
        return "/etc/hosts cannot be bind-mounted here";
    return "";
}

ProcessResult run_with_hosts(const std::string &hosts_text, const std::function<int()> &body)
{
    TempFile hosts(hosts_text);
    return run_in_child([&hosts, &body] {
        int status = 0;
        if (!hide_hosts_file(hosts.path(), &status))
            return status;
        return body();
    });
}
