// The exporter's log: one line per event on standard error, in the logfmt
// of Prometheus's exporters ("level=info msg=... key=value"), written whole
// in one write so that lines from a burst never mix.
#ifndef STATPROBE_EXPORTER_LOG_H
#define STATPROBE_EXPORTER_LOG_H

#include <string>
#include <string_view>

__attribute__((format(printf, 2, 3))) void log_event(const char *level, const char *format, ...);

// text made fit to stand between a log value's quotes: '"' and '\' after
// a '\', control characters as \xHH.
std::string log_value(std::string_view text);

#endif
