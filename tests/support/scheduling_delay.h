// How late this machine wakes a sleeping process right now, for the upper
// bounds of tests that time a limit: a bound that tells a fault (a limit
// not applied, a second late) from a machine busy with other builds and
// the suite's other tests is widened by the run's own delay, measured
// beside the timed run, and never beyond what the fault would take.
#ifndef STATPROBE_TEST_SCHEDULING_DELAY_H
#define STATPROBE_TEST_SCHEDULING_DELAY_H

// The worst lateness, in seconds, of samples sleeps of sleep_ms each.
double scheduling_delay_seconds(int samples = 5, int sleep_ms = 10);

// base, the margin on a quiet machine, plus wakeups times delay (the
// wake-ups that the timed event waits for one after the other), at most
// cap.
double load_margin_seconds(double base, double delay, int wakeups, double cap);

// Measures the delay when made and again at margin(), and keeps the worse:
// a timed run sits between the two.
class LoadMargin {
public:
    LoadMargin();
    double margin(double base, int wakeups, double cap);

private:
    double before_;
};

#endif
