// A probe as the exporter's workers run it: what a worker is told to probe,
// what it tells back, and how far it has gone.  The messages cross a
// socket between the exporter and a worker forked from it, as fixed-size
// records of plain data.
#ifndef STATPROBE_EXPORTER_PROBE_QUERY_H
#define STATPROBE_EXPORTER_PROBE_QUERY_H

#include <atomic>
#include <cstddef>
#include <statprobe/status_probe.h>
#include <statprobe/status_report.h>

#include "probe_request.h"

struct probe_log;

// What to probe: the /probe request as read, and when the probe must end.
struct probe_order {
    struct probe_target target;
    int family;    // a STATUS_FAMILY_ value
    int limit_ms;  // the whole probe, lookup to "QUIT"
    // When the probe must end, on the monotonic clock that every process
    // shares, in milliseconds: the worker's query gets the time left then.
    long long deadline_ms;
    // Not 0: debug=true, the worker logs the query's events.
    int debug;
};

// How the probe ended.
struct probe_result {
    struct status_report report;
    double lookup_seconds;  // the name lookup's time
    int family;             // the STATUS_FAMILY_ of the address that answered; _ANY: none
    double total_seconds;   // the whole probe, lookup included
};

// How far a worker's probe has gone, written by the worker as it enters
// each stage, read by the exporter when it must stop the worker: a page
// that the two share, so that telling costs the worker no system call.
// The times are on the monotonic clock, in microseconds; 0 until reached.
struct probe_progress {
    std::atomic<int> stage;  // the STATUS_STAGE_ entered last; 0 before the first
    std::atomic<long long> lookup_start_us;
    std::atomic<long long> connection_start_us;
};
// Shared between processes, the atomics must hold no lock of their own.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free);

// The networks every probe's connection may go to (--allow), count items
// of list, which the caller keeps for the process's life; set before the
// first worker starts, so that every worker has them.
void allow_probe_networks(const struct status_network *list, size_t count);

// The status query with the order's choices, within the time left until
// its deadline, telling progress (unless null) of each stage it enters,
// and, where the order asks for debugging, log (unless null) of each event.
// Runs in a worker's process.
void query_for_order(const struct probe_order *order, struct probe_result *result,
                     struct probe_progress *progress, struct probe_log *log = nullptr);

#endif
