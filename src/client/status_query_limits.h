// The status query with the program's choices: which address families, and
// one time limit for the whole exchange.
#ifndef STATPROBE_STATUS_QUERY_LIMITS_H
#define STATPROBE_STATUS_QUERY_LIMITS_H

#include "host_addresses.h"

struct status_report;

namespace statprobe {

// Without a limit of the caller's, the connection (all its attempts
// together) and each line from the server get this many seconds.
constexpr int STATUS_TIMEOUT = 15;

// The longest limit for a whole exchange: a day.
constexpr int STATUS_MAX_EXCHANGE_SECONDS = 86400;

// query_line_status over the addresses of the given families.  With
// exchange_seconds above 0, everything from the first connection attempt to
// "QUIT" ends within that many seconds (the line reads get the time left,
// rounded up to whole seconds); with 0, the connection and each line get
// STATUS_TIMEOUT.
char *query_status_within(const char *host, int port, address_families families,
                          int exchange_seconds);

// The exchange of query_status_within, told in *report (query_status_report
// without its argument checks); writes nothing to stderr.
void run_status_query(const char *host, int port, address_families families, int exchange_seconds,
                      struct status_report *report);

// What query_line_status writes to stderr for a report: the unknown host's
// and the unexpected answer's messages.
void print_status_messages(const char *host, const struct status_report *report);

}  // namespace statprobe

#endif
