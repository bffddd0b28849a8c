// The status query's fixed sizes; its times are the public header's
// (STATUS_STAGE_DEFAULT_SECONDS, STATUS_LIMIT_MAX_SECONDS).
#ifndef STATPROBE_QUERY_LIMITS_H
#define STATPROBE_QUERY_LIMITS_H

#include <statprobe/status_probe.h>
#include <statprobe/status_report.h>

namespace statprobe {

// The line buffer: a line of 254 characters, its line feed and a NUL.  The
// report keeps a line whole, so its room is the buffer's size.
constexpr int STATUS_LINE_SIZE = STATUS_REPORT_TEXT_SIZE;

}  // namespace statprobe

#endif
