// The status query's internal entry points: what the library's own
// programs need beyond the public calls.
#ifndef STATPROBE_STATUS_QUERY_INTERNAL_H
#define STATPROBE_STATUS_QUERY_INTERNAL_H

#include "host_addresses.h"
#include "query_limits.h"

struct status_report;

namespace statprobe {

// What a query found out beside its report.
struct query_details {
    double lookup_seconds;  // the time the host's addresses took to find
    int ip_protocol;        // 4 or 6: the family of the address that answered; 0: none did
    double total_seconds;   // the whole query, lookup included
};

// How a query may go.
struct query_plan {
    address_families families;
    // Above 0: everything from the start of the name lookup to "QUIT" ends
    // within that many milliseconds.  0: the lookup, the connection and
    // each line get STATUS_DEFAULT_SECONDS.
    long long limit_ms;
    // The caller has SIGPIPE ignored: a reset connection cannot raise it in
    // the caller, and the query need not guard its writes against it.
    bool sigpipe_ignored;
    // Unless null, called with each STATUS_STAGE_ value as the query enters
    // that stage (lookup, connection, greeting, answer), and context.
    void (*enter_stage)(int stage, void *context);
    void *stage_context;
};

// The exchange of query_status_report, without its argument checks, as
// plan says.  Fills *report, and *details unless it is null.  Writes
// nothing to stderr.
void run_status_query(const char *host, int port, const struct query_plan *plan,
                      struct status_report *report, struct query_details *details);

// query_line_status over the addresses of families, with the whole
// exchange bounded by limit_ms as in query_plan.
char *query_status_within(const char *host, int port, address_families families,
                          long long limit_ms);

// The messages query_line_status has always written to stderr, for a
// report: the unknown host's and the unexpected answer's.
void print_query_messages(const char *host, const struct status_report *report);

}  // namespace statprobe

#endif
