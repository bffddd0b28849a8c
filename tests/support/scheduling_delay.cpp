#include "scheduling_delay.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace {

double thread_seconds()
{
    timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

double scheduling_delay_seconds(int samples, int sleep_ms)
{
    using Clock = std::chrono::steady_clock;
    double worst = 0;
    for (int i = 0; i < samples; ++i) {
        const auto start = Clock::now();
        const timespec pause = {0, static_cast<long>(sleep_ms) * 1000000L};
        nanosleep(&pause, nullptr);
        const double slept = std::chrono::duration<double>(Clock::now() - start).count();
        worst = std::max(worst, slept - sleep_ms / 1000.0);
    }
    return worst;
}

double processor_share(int spin_ms)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double cpu_start = thread_seconds();
    double wall = 0;
    while ((wall = std::chrono::duration<double>(Clock::now() - start).count()) <
           spin_ms / 1000.0) {
    }
    return std::clamp((thread_seconds() - cpu_start) / wall, 0.01, 1.0);
}

LoadMargin::LoadMargin() : delay_(scheduling_delay_seconds()), share_(processor_share()) {}

double LoadMargin::margin(double base, int wakeups, double cap)
{
    delay_ = std::max(delay_, scheduling_delay_seconds());
    share_ = std::min(share_, processor_share());
    return std::min(cap, base / share_ + wakeups * delay_);
}
