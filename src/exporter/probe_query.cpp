// The probe as a worker runs it: statprobe's status query, with the
// order's target, family and the time left until its deadline.
#include "probe_query.h"

#include <cstring>

#include "monotonic_clock.h"
#include "status_query_internal.h"

namespace {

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

void query_for_order(const probe_order *order, probe_result *result, probe_progress *progress)
{
    *result = probe_result{};
    statprobe::query_details details = {0, 0, 0};
    // The time left until the deadline, which the order's own limit never
    // exceeds; at least a millisecond, as a limit of 0 would be none.
    long long left_ms = order->limit_ms;
    if (order->deadline_ms > 0) {
        long long until_deadline = order->deadline_ms - statprobe::monotonic_ms();
        left_ms = until_deadline < left_ms ? until_deadline : left_ms;
    }
    // The worker ignores SIGPIPE, as statprobe does: the query's writes need
    // no guard of their own.
    const statprobe::query_plan plan = {static_cast<statprobe::address_families>(order->family),
                                        left_ms > 1 ? left_ms : 1, true,
                                        progress != nullptr ? tell_stage : nullptr, progress};
    statprobe::run_status_query(order->target.host, order->target.port, &plan, &result->report,
                                &details);
    result->lookup_seconds = details.lookup_seconds;
    result->ip_protocol = details.ip_protocol;
    result->total_seconds = details.total_seconds;
}
