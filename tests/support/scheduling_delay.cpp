#include "scheduling_delay.h"

#include <algorithm>
#include <chrono>
#include <ctime>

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

double load_margin_seconds(double base, double delay, int wakeups, double cap)
{
    return std::min(cap, base + wakeups * delay);
}

LoadMargin::LoadMargin() : before_(scheduling_delay_seconds()) {}

double LoadMargin::margin(double base, int wakeups, double cap)
{
    return load_margin_seconds(base, std::max(before_, scheduling_delay_seconds()), wakeups, cap);
}
