// The probe as a worker runs it: the library's public status query, with
// the order's target, family and the time left until its deadline, and
// the networks that --allow lets connections go to.
#include "probe_query.h"

#include <cstring>
#include <statprobe/status_probe.h>

#include "monotonic_clock.h"
#include "output_format.h"
#include "probe_log.h"

namespace {

// --allow's networks: set in the exporter before its first worker, and
// inherited by every worker it forks.
const struct status_network *allowed_list = nullptr;
size_t allowed_count = 0;

// Tells the exporter, through the page it shares with the worker, the
// stage the probe has entered and when the lookup and the connection
// began; the stage is stored last, so that a reader who sees it sees its
// time too.
void tell_stage(int stage, void *context)
{
    auto *progress = static_cast<probe_progress *>(context);
    if (stage == STATUS_STAGE_LOOKUP)
        progress->lookup_start_us.store(statprobe::monotonic_us(), std::memory_order_relaxed);
    else if (stage == STATUS_STAGE_CONNECTION)
        progress->connection_start_us.store(statprobe::monotonic_us(), std::memory_order_relaxed);
    progress->stage.store(stage, std::memory_order_release);
}

}  // namespace

void allow_probe_networks(const struct status_network *list, size_t count)
{
    allowed_list = count > 0 ? list : nullptr;
    allowed_count = count;
}

void query_for_order(const probe_order *order, probe_result *result, probe_progress *progress,
                     probe_log *log)
{
    *result = probe_result{};
    // The time left until the deadline, which the order's own limit never
    // exceeds; at least a millisecond, as a limit of 0 would be none.
    long long left_ms = order->limit_ms;
    if (order->deadline_ms > 0) {
        long long until_deadline = order->deadline_ms - statprobe::monotonic_ms();
        left_ms = until_deadline < left_ms ? until_deadline : left_ms;
    }
    struct status_query_options options = STATUS_QUERY_OPTIONS_INIT;
    options.families = order->family;
    options.limit_ms = left_ms > 1 ? left_ms : 1;
    // The worker ignores SIGPIPE, as statprobe does: the query's writes need
    // no guard of their own.
    options.sigpipe_ignored = 1;
    options.allowed = allowed_list;
    options.allowed_count = allowed_count;
    if (progress != nullptr) {
        options.on_stage = tell_stage;
        options.stage_context = progress;
    }
    // The log's times count from the request, as the probe's duration does.
    probe_log_writer writer = {log, order->deadline_ms > 0
                                        ? (order->deadline_ms - order->limit_ms) * 1000
                                        : statprobe::monotonic_us()};
    if (order->debug != 0 && log != nullptr) {
        options.on_event = log_query_event;
        options.event_context = &writer;
    }
    struct status_query_result found = STATUS_QUERY_RESULT_INIT;
    query_status_probe(order->target.host, order->target.port, &options, &result->report, &found);
    result->lookup_seconds = found.lookup_seconds;
    result->family = found.family;
    result->total_seconds = found.total_seconds;
}
