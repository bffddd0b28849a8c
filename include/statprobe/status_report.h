/* The status query, told in full: where it ended, why, and what the server
 * said. */
#ifndef STATPROBE_STATUS_REPORT_H
#define STATPROBE_STATUS_REPORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Which of a host's addresses the query may use. */
enum {
    STATUS_FAMILY_ANY = 0,  /* IPv4 first, then IPv6 */
    STATUS_FAMILY_IPV4 = 1, /* IPv4 only */
    STATUS_FAMILY_IPV6 = 2  /* IPv6 only */
};

/* Where in the exchange the query ended.  STATUS_STAGE_OUTPUT is the
 * caller's own: the query never ends there, but a program that writes the
 * result may report its failure as this stage. */
enum {
    STATUS_STAGE_LOOKUP = 1, /* turning the host into addresses */
    STATUS_STAGE_CONNECTION, /* connecting */
    STATUS_STAGE_GREETING,   /* waiting for "READY" */
    STATUS_STAGE_ANSWER,     /* waiting for the answer to "STAT" */
    STATUS_STAGE_OUTPUT      /* writing the result (the caller's) */
};

/* Why it ended there. */
enum {
    STATUS_CAUSE_UP = 1,       /* an accepted "UP": name and number are set */
    STATUS_CAUSE_DOWN,         /* an answer that begins "DOWN" */
    STATUS_CAUSE_UNRESOLVED,   /* the name service says the host does not exist, or
                                * has no address of an allowed family */
    STATUS_CAUSE_REFUSED,      /* the connection was refused */
    STATUS_CAUSE_UNREACHABLE,  /* no route to the host or its network */
    STATUS_CAUSE_TIMED_OUT,    /* the stage's time ran out (at STATUS_STAGE_LOOKUP:
                                * the name service did not answer in time) */
    STATUS_CAUSE_CLOSED,       /* the server closed (or reset) the connection first */
    STATUS_CAUSE_TOO_LONG,     /* a line longer than 254 characters */
    STATUS_CAUSE_NOT_READY,    /* a greeting other than "READY": line is set */
    STATUS_CAUSE_REJECTED,     /* "UP" with a negative number or none: line is set */
    STATUS_CAUSE_UNEXPECTED,   /* any other answer: line is set */
    STATUS_CAUSE_SYSTEM_ERROR, /* a local call failed: error says which way */
    /* Every address lies outside the networks the program allows
     * connections to (statprobe-exporter's --allow): none was tried. */
    STATUS_CAUSE_NOT_ALLOWED = 13,
    /* The name service gave no answer about the host: error is EAGAIN for
     * a temporary failure (the resolver's own retries ran out: it may
     * answer later), 0 for a failure it reports as lasting. */
    STATUS_CAUSE_NAME_SERVICE_FAILED = 14
};

/* Room for a line from the server: 254 characters, its line feed and a
 * NUL. */
#define STATUS_REPORT_TEXT_SIZE 256

/* How one query ended.  Everything is in the record itself: nothing in it
 * is allocated, and nothing needs releasing. */
struct status_report {
    int stage;      /* a STATUS_STAGE_ value */
    int cause;      /* a STATUS_CAUSE_ value */
    int error;      /* the errno value behind the cause where there is one, else 0 */
    double elapsed; /* seconds from the first connection attempt to the end; 0 before */
    long number;    /* STATUS_CAUSE_UP: the line's number, else 0 */
    /* STATUS_CAUSE_UP: the line's name, else empty. */
    char name[STATUS_REPORT_TEXT_SIZE];
    /* STATUS_CAUSE_NOT_READY, _REJECTED and _UNEXPECTED: the server's line
     * as read, up to its first NUL, line end included; else empty. */
    char line[STATUS_REPORT_TEXT_SIZE];
};

/* Makes the exchange of query_line_status with host and port over the
 * addresses of families (a STATUS_FAMILY_ value), and fills *report with
 * how it ended.  With seconds above 0 the whole query, from the start of
 * the name lookup to "QUIT", ends within that many seconds (at most
 * 86400); with 0 the lookup, the connection and each line get 15 seconds.  Writes
 * nothing to standard error.  Returns 1 when the server reported the line
 * up (report->cause is STATUS_CAUSE_UP), 0 otherwise; for a null host, or
 * families or seconds out of range, 0 with the cause
 * STATUS_CAUSE_SYSTEM_ERROR and the error EINVAL, without a lookup; for a
 * null report, 0 with errno EINVAL.  Raises no SIGPIPE in the caller, and
 * leaves one of the caller's own as it was.  Takes the process alarm and
 * SIGALRM while it reads: for single-threaded use only. */
int query_status_report(const char *host, int port, int families, int seconds,
                        struct status_report *report);

#ifdef __cplusplus
}
#endif

#endif
