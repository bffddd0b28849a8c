// The status query's internal entry points: the exchange behind the public
// calls, and query_line_status's with a limit of its own.
#ifndef STATPROBE_STATUS_QUERY_INTERNAL_H
#define STATPROBE_STATUS_QUERY_INTERNAL_H

#include <statprobe/status_probe.h>
#include <statprobe/status_report.h>

#include "query_limits.h"

namespace statprobe {

// The exchange of query_status_probe, without its argument checks: options
// and, unless it is null, result are of this release's own size.  Fills
// *report, and *result unless it is null.  Writes nothing to stderr.
void run_status_query(const char *host, int port, const struct status_query_options *options,
                      struct status_report *report, struct status_query_result *result);

// query_line_status over the addresses of families (a STATUS_FAMILY_
// value), with the whole exchange bounded by limit_ms as the options'
// limit_ms is.
char *query_status_within(const char *host, int port, int families, long long limit_ms);

// The unknown host's message of old, on stderr: for query_line_status's
// messages and make_inet_address's.
void print_unknown_host(const char *host);

}  // namespace statprobe

#endif
