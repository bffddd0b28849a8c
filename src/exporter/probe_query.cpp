// The probe as a worker runs it: the status query of statprobe, with the
// order's host, port, families and limit.
#include "worker_pool.h"

#include <cstring>

#include "status_query_limits.h"

void run_probe(const probe_order *order, probe_result *result)
{
    memset(result, 0, sizeof *result);
    // Whole seconds, rounded up: the exporter stops the worker at the
    // limit itself.
    int seconds = (order->limit_ms + 999) / 1000;
    statprobe::run_status_query(order->host, order->port,
                                static_cast<statprobe::address_families>(order->families),
                                seconds, &result->report);
}
