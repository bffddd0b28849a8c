// Another process as /proc shows it: its children, the descriptors it
// holds, its processor time.  For tests that check a program's processes
// from outside (a server's workers, what they keep open, whether they are
// reaped).
#ifndef STATPROBE_TEST_PROCESS_TREE_H
#define STATPROBE_TEST_PROCESS_TREE_H

#include <string>
#include <sys/types.h>
#include <vector>

struct ChildProcess {
    pid_t pid;
    char state;  // as /proc/PID/stat says: 'S', 'R', 'Z' (ended, not reaped), ...
};

// The processes whose parent is pid, ascending by pid.
std::vector<ChildProcess> children_of(pid_t pid);

// The pids alone, of the children not yet ended.
std::vector<pid_t> live_children_of(pid_t pid);

// The descriptors pid holds, ascending; empty when it is gone.
std::vector<int> descriptors_of(pid_t pid);

// What descriptor fd of pid refers to ("socket:[123]", "/dev/null", ...).
std::string descriptor_target(pid_t pid, int fd);

// From /proc/PID/stat, in seconds: the user and system time of pid itself
// (own), and of its children that it has reaped (reaped); false when pid is
// gone.
bool cpu_seconds_of(pid_t pid, double *own, double *reaped);

#endif
