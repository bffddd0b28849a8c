/* The status query with its options: a limit in milliseconds, the networks
 * a connection may go to, the stages as they begin, the addresses, the
 * attempts and the lines as they come; and what the query found beside its
 * report (the family that answered, the lookup's and the connection's
 * times).
 *
 * The options and the result say their own size, so that a later release
 * can add fields at their ends without a new call: fill the options with
 * STATUS_QUERY_OPTIONS_INIT and the result's size with
 * STATUS_QUERY_RESULT_INIT, and the call reads and writes only the fields
 * that the caller's sizes hold. */
#ifndef STATPROBE_STATUS_PROBE_H
#define STATPROBE_STATUS_PROBE_H

#include <statprobe/status_report.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Without a limit of the caller's, the name lookup, the connection (all its
 * attempts together) and each line from the server get this many seconds. */
#define STATUS_STAGE_DEFAULT_SECONDS 15

/* The longest limit for a whole query: a day. */
#define STATUS_LIMIT_MAX_SECONDS 86400

/* An IPv4 or IPv6 network: the first prefix bits of bytes, 4 of them for
 * AF_INET, 16 for AF_INET6. */
struct status_network {
    int family; /* AF_INET or AF_INET6 */
    int prefix; /* 0 to 32, or 0 to 128 */
    unsigned char bytes[16];
};

/* Reads "ADDRESS/PREFIX" or a single "ADDRESS" (its whole width) into
 * *network: ADDRESS in inet_pton's strict forms, PREFIX up to three decimal
 * digits no more than the family's bits.  Returns 1, or 0 with *network
 * untouched for anything else. */
int parse_status_network(const char *text, struct status_network *network);

/* Whether host is a numeric form that the query reads without a name
 * lookup: an IPv4 address in inet_aton's forms ("127.1" among them) or an
 * IPv6 literal.  Returns 1 or 0. */
int status_host_is_numeric(const char *host);

/* What the query tells its caller of as it goes, where the options ask. */
enum {
    /* An address the lookup found, in the order the connection tries
     * them: address; seconds is the lookup's time. */
    STATUS_EVENT_ADDRESS = 1,
    /* A connection attempt ended: address; seconds from its start; error
     * 0 when it connected, else why not (ETIMEDOUT where the query's time
     * ran out, ECANCELED where another address connected first). */
    STATUS_EVENT_ATTEMPT = 2,
    /* An address outside the allowed networks, passed over untried:
     * address. */
    STATUS_EVENT_NOT_ALLOWED = 3,
    /* A line read from the server: text, length bytes as read (NULs
     * included, the line end too), not NUL-terminated. */
    STATUS_EVENT_LINE = 4
};

struct sockaddr;

/* One event.  The query owns it and everything it points to, for the
 * length of the callback alone. */
struct status_query_event {
    /* sizeof (struct status_query_event) as the library was built with:
     * a later release adds fields at the end. */
    size_t size;
    int kind; /* a STATUS_EVENT_ value */
    /* An AF_INET or AF_INET6 socket address with its port; else null. */
    const struct sockaddr *address;
    double seconds;
    int error;
    const char *text;
    size_t length;
};

/* How the query may go. */
struct status_query_options {
    /* sizeof (struct status_query_options) as the caller was built with. */
    size_t size;
    /* A STATUS_FAMILY_ value: which of the host's addresses to use. */
    int families;
    /* Above 0: the whole query, from the start of the name lookup to
     * "QUIT", ends within that many milliseconds (at most
     * STATUS_LIMIT_MAX_SECONDS * 1000).  0: the lookup, the connection and
     * each line get STATUS_STAGE_DEFAULT_SECONDS. */
    long long limit_ms;
    /* Not 0: the caller has SIGPIPE ignored, and the query need not guard
     * its writes against it.  0: the query blocks SIGPIPE across its
     * writes and takes back the one they raised. */
    int sigpipe_ignored;
    /* Unless allowed_count is 0, a connection goes only to an address in
     * one of these networks; an IPv6 address that maps an IPv4 one
     * (::ffff:a.b.c.d) counts as that IPv4 address.  The caller keeps the
     * list for the call. */
    const struct status_network *allowed;
    size_t allowed_count;
    /* Unless null, called with each STATUS_STAGE_ value (lookup,
     * connection, greeting, answer) as the query begins that stage, and
     * stage_context.  It runs on the caller's thread, between the query's
     * system calls, never inside a timed read; it must return, and must not
     * start another query. */
    void (*on_stage)(int stage, void *stage_context);
    void *stage_context;
    /* Unless null, called with each event (a STATUS_EVENT_ kind) as it
     * happens, and event_context; under the same rules as on_stage.  Its
     * time counts in the query's. */
    void (*on_event)(const struct status_query_event *event, void *event_context);
    void *event_context;
};

/* The defaults: every family, the default limits, SIGPIPE guarded, every
 * network, no callbacks. */
#define STATUS_QUERY_OPTIONS_INIT                                                                  \
    {                                                                                              \
        sizeof(struct status_query_options), STATUS_FAMILY_ANY, 0, 0, NULL, 0, NULL, NULL, NULL,   \
            NULL                                                                                   \
    }

/* What the query found out beside its report. */
struct status_query_result {
    /* sizeof (struct status_query_result) as the caller was built with. */
    size_t size;
    /* STATUS_FAMILY_IPV4 or STATUS_FAMILY_IPV6: the family of the address
     * that the connection was made to; STATUS_FAMILY_ANY when none was. */
    int family;
    /* Seconds that the name lookup took (next to nothing for a numeric
     * address). */
    double lookup_seconds;
    /* Seconds from the first connection attempt until one was made, or
     * until the last failed; 0 when none was tried. */
    double connection_seconds;
    /* Seconds of the whole query, lookup included. */
    double total_seconds;
};

#define STATUS_QUERY_RESULT_INIT                                                                   \
    {                                                                                              \
        sizeof(struct status_query_result), 0, 0, 0, 0                                             \
    }

/* Makes the exchange of query_line_status with host and port as *options
 * says (null: the defaults), fills *report with how it ended, as
 * query_status_report does, and *result, unless it is null, with what the
 * query found beside.  Writes nothing to standard error.  Returns 1 when
 * the server reported the line up (report->cause is STATUS_CAUSE_UP), 0
 * otherwise.  For a null host, or options out of range (a size smaller
 * than the size field's end, or larger with a byte not 0 past the fields
 * this release knows; families, limit_ms or a network out of range; an
 * allowed_count with a null list), or a result whose size is below its
 * size field's end: 0 with the cause STATUS_CAUSE_SYSTEM_ERROR and the
 * error EINVAL, without a lookup; for a null report, 0 with errno EINVAL.
 * Takes the process alarm and SIGALRM while it reads: for single-threaded
 * use only. */
int query_status_probe(const char *host, int port, const struct status_query_options *options,
                       struct status_report *report, struct status_query_result *result);

/* Writes to standard error the messages that query_line_status writes for
 * a query that ended as report says: "local address 'HOST' unknown.
 * (deleting)" when no address was found, and the unexpected answer's. */
void print_status_messages(const char *host, const struct status_report *report);

#ifdef __cplusplus
}
#endif

#endif
