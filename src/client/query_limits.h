// The status query's fixed sizes and times.
#ifndef STATPROBE_QUERY_LIMITS_H
#define STATPROBE_QUERY_LIMITS_H

#include <statprobe/status_report.h>

namespace statprobe {

// Without a limit of the caller's, the name lookup, the connection (all its
// attempts together) and each line from the server get this many seconds.
constexpr int STATUS_DEFAULT_SECONDS = 15;

// The longest limit for a whole exchange: a day.
constexpr int STATUS_MAX_EXCHANGE_SECONDS = 86400;

// The line buffer: a line of 254 characters, its line feed and a NUL.  The
// report keeps a line whole, so its room is the buffer's size.
constexpr int STATUS_LINE_SIZE = STATUS_REPORT_TEXT_SIZE;

}  // namespace statprobe

#endif
