// How late this machine runs a process right now, for the upper bounds of
// tests that time a limit: a bound that tells a fault (a limit not
// applied, a second late) from a machine busy with other builds and the
// suite's other tests is widened by what the run itself measures beside
// the timed run, and never beyond what the fault would take.
#ifndef STATPROBE_TEST_SCHEDULING_DELAY_H
#define STATPROBE_TEST_SCHEDULING_DELAY_H

// How far past its limit a probe may end, in the tests that give it a
// fixed margin rather than one measured by LoadMargin: a loaded machine
// starts and schedules it late.
constexpr double LIMIT_MARGIN_SECONDS = 1.5;

// The worst lateness, in seconds, of samples sleeps of sleep_ms each: what
// a wake-up waits for a processor.
double scheduling_delay_seconds(int samples = 5, int sleep_ms = 10);

// The share of a processor that this thread gets while it runs: its
// processor time over the wall time of a spin of spin_ms, from 0 to 1.
// Work that takes base seconds on a quiet machine takes base / share.
double processor_share(int spin_ms = 20);

// Measured when made and again at margin(), keeping the worse of each: a
// timed run sits between the two.
class LoadMargin {
public:
    LoadMargin();
    // base, the margin on a quiet machine, stretched by the processor
    // share, plus wakeups times the scheduling delay (the wake-ups that
    // the timed event waits for one after the other); at most cap.
    double margin(double base, int wakeups, double cap);
    // The worst scheduling delay measured so far.
    double delay_seconds() const { return delay_; }

private:
    double delay_;
    double share_;
};

#endif
