// Names that resolve as a test says: a hosts file of the test's own, seen
// as /etc/hosts in a mount namespace of a child process alone.
#ifndef STATPROBE_TEST_PRIVATE_HOSTS_H
#define STATPROBE_TEST_PRIVATE_HOSTS_H

#include <functional>
#include <string>

#include "child_process.h"

// "" where run_with_hosts can work (root, mount namespaces, no name-service
// cache in the way), else the reason it cannot, for a skip.
std::string private_hosts_unavailable();

// Runs body as run_in_child does, in a child whose /etc/hosts holds
// hosts_text; what the child starts sees the same file.  The machine's own
// /etc/hosts is never touched.
ProcessResult run_with_hosts(const std::string &hosts_text, const std::function<int()> &body);

#endif
