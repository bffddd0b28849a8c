// The log of a probe asked for with debug=true: what the worker's query
// found as it went (each address, each attempt, each line read), written by
// the worker into memory it shares with the exporter, and the text the
// exporter answers with it.  The log's room is fixed: what a hostile
// server or a name with many addresses could add beyond it is left out,
// and the answer says so.
#ifndef STATPROBE_EXPORTER_PROBE_LOG_H
#define STATPROBE_EXPORTER_PROBE_LOG_H

#include <atomic>
#include <cstddef>
#include <statprobe/status_probe.h>

#include "probe_query.h"

// The room for a probe's entries: every entry of a probe of a few
// addresses, two lines of the server's escaped four times over among them,
// and far fewer than a name's thousand addresses would make.
constexpr size_t PROBE_LOG_ROOM = 16384;

// Shared between a worker and the exporter, mapped before the fork: the
// worker appends whole entries and then publishes the length; the exporter
// reads no further than the length it sees, whether the worker is done or
// was stopped mid-way.
struct probe_log {
    std::atomic<size_t> length;
    std::atomic<unsigned> left_out;  // entries that found no room
    char text[PROBE_LOG_ROOM];
};
static_assert(std::atomic<size_t>::is_always_lock_free &&
              std::atomic<unsigned>::is_always_lock_free);

// Empties log for the next probe (the exporter, before the order goes).
void clear_probe_log(struct probe_log *log);

// What a worker's query writes its entries with: the log, and the time
// its offsets count from (the request's, on the monotonic clock).
struct probe_log_writer {
    struct probe_log *log;
    long long base_us;
};

// The query's event callback (status_query_options.on_event), context a
// probe_log_writer: one entry for each address found, attempt ended,
// address passed over, and line read (escaped as statprobe -v escapes the
// server's words).
void log_query_event(const struct status_query_event *event, void *context);

// How the exporter ended a probe whose worker gave no result.
enum probe_log_ending { PROBE_LOG_ANSWERED, PROBE_LOG_STOPPED, PROBE_LOG_DIED };

// The answer of a debug probe: the order, the worker's log (null: none),
// how the probe ended (stage, cause and the words statprobe -v would say),
// and then the series it would have answered.  Written like snprintf;
// returns the length the whole text needs.
size_t format_probe_debug(const struct probe_order *order, const struct probe_log *log,
                          const struct probe_result *result, enum probe_log_ending ending,
                          char *out, size_t size);

#endif
