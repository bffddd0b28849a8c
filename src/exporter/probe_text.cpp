#include "probe_text.h"

#include "output_format.h"

size_t format_probe_text(const probe_result *result, char *out, size_t size)
{
    // No target label: Prometheus labels the series with the target.
    const metrics_context context = {nullptr,
                                     nullptr,
                                     0,
                                     result->lookup_seconds,
                                     ip_protocol_of_family(result->family),
                                     result->total_seconds};
    return format_prometheus_text(&result->report, &context, out, size);
}
