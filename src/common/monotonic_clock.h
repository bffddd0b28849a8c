// The monotonic clock, the measure of every deadline of the query and of
// the time an exchange took: wall-clock steps must not shorten or stretch
// a limit.
#ifndef STATPROBE_MONOTONIC_CLOCK_H
#define STATPROBE_MONOTONIC_CLOCK_H

#include <ctime>

namespace statprobe {

inline long long monotonic_us()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

inline long long monotonic_ms()
{
    return monotonic_us() / 1000;
}

}  // namespace statprobe

#endif
