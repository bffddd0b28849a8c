// The older names of the helpers in support/, for the tests still using them.
#ifndef STATPROBE_TEST_PROCESS_H
#define STATPROBE_TEST_PROCESS_H

#include "child_process.h"
#include "descriptors.h"
#include "status_server.h"

// A loopback port that refuses connections, bound for the whole test run.
inline int unused_port()
{
    static RefusingPort port;
    return port.port();
}

inline int count_open_fds()
{
    return static_cast<int>(open_descriptors().size());
}

#endif
