// The timed line read with its limit in milliseconds: fetch_line_timed is
// this with whole seconds.  For the status query, whose whole exchange has
// one limit that need not be whole seconds.
#ifndef STATPROBE_LINE_INPUT_INTERNAL_H
#define STATPROBE_LINE_INPUT_INTERNAL_H

#include <cstdio>

namespace statprobe {

// fetch_line_timed, giving up after timeout_ms milliseconds (none when 0
// or less).
int fetch_line_within(FILE *stream, char *buf, int size, long long timeout_ms, int flags);

}  // namespace statprobe

#endif
