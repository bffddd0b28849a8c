#include "probe_text.h"

#include <cstdio>

#include "output_format.h"

size_t format_probe_text(const probe_result *result, char *out, size_t size)
{
    // No target label: Prometheus labels the series with the target.
    size_t length = format_prometheus_text(&result->report, nullptr, nullptr, out, size);
    size_t room = length < size ? size - length : 0;
    int more = snprintf(out + (room > 0 ? length : 0), room,
                        "# HELP probe_dns_lookup_time_seconds Seconds the name lookup took.\n"
                        "# TYPE probe_dns_lookup_time_seconds gauge\n"
                        "probe_dns_lookup_time_seconds %.6f\n"
                        "# HELP probe_ip_protocol The IP version of the address that answered, "
                        "4 or 6; 0 when none did.\n"
                        "# TYPE probe_ip_protocol gauge\n"
                        "probe_ip_protocol %d\n",
                        result->lookup_seconds, result->ip_protocol);
    return length + static_cast<size_t>(more > 0 ? more : 0);
}
