// The probe as a worker runs it: statprobe's status query, with the
// order's host, port, families and limit.
#include "worker_pool.h"

#include <cstring>

#include "status_query_internal.h"

void run_probe(const probe_order *order, probe_result *result)
{
    *result = probe_result{};
    statprobe::query_details details = {0, 0};
    // The worker ignores SIGPIPE, as statprobe does: the query's writes need
    // no guard of their own.
    const statprobe::query_plan plan = {static_cast<statprobe::address_families>(order->families),
                                        order->limit_ms, true};
    statprobe::run_status_query(order->host, order->port, &plan, &result->report, &details);
    result->lookup_seconds = details.lookup_seconds;
    result->ip_protocol = details.ip_protocol;
}
