// Milliseconds left until a deadline, for poll: the demo server's lifetime,
// and the waits of the tests' support library.
#ifndef STATPROBE_DEADLINE_H
#define STATPROBE_DEADLINE_H

#include <chrono>

inline int ms_left(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

#endif
