// The body of a /probe answer.
#ifndef STATPROBE_EXPORTER_PROBE_TEXT_H
#define STATPROBE_EXPORTER_PROBE_TEXT_H

#include <cstddef>

#include "probe_query.h"

// The probe's series in the text exposition format: those of statprobe -f
// prometheus, without the target label (Prometheus labels the series with
// the target as instance), with probe_dns_lookup_time_seconds.  Written
// like snprintf; returns the length the whole text needs.
size_t format_probe_text(const struct probe_result *result, char *out, size_t size);

#endif
