#include "probe_text.h"

#include <cstdio>
#include <cstring>

#include "output_format.h"

namespace {

// statprobe's series, from the format that statprobe writes.
size_t format_statprobe_series(const probe_target *target, const probe_result *result, char *out,
                               size_t size)
{
    const status_report *report = &result->report;
    char line[STATUS_REPORT_TEXT_SIZE];
    memcpy(line, report->line, sizeof line);
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        line[--length] = '\0';
    const probe_outcome outcome = {
        report->stage,   report->cause,
        report->error,   report->cause == STATUS_CAUSE_UP || report->cause == STATUS_CAUSE_DOWN,
        report->elapsed, report->name,
        report->number,  line};
    char port[8];
    snprintf(port, sizeof port, "%d", target->port);
    return format_prometheus_text(&outcome, target->host, port, out, size);
}

}  // namespace

size_t format_probe_text(const probe_target *target, const probe_result *result, char *out,
                         size_t size)
{
    size_t length = format_statprobe_series(target, result, out, size);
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
