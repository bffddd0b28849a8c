/* The program's output formats for monitoring systems: one plugin line with
 * performance data, and Prometheus text exposition.  Pure functions over a
 * plain description of how a probe ended; they do no I/O and allocate
 * nothing, writing into buffers the caller owns. */
#ifndef STATPROBE_OUTPUT_FORMAT_H
#define STATPROBE_OUTPUT_FORMAT_H

#include <statprobe/status_report.h>
#include <stddef.h>

/* Where in the exchange a probe ended, and why: the library's report's
 * values, under the formats' names. */
enum {
    PROBE_STAGE_LOOKUP = STATUS_STAGE_LOOKUP,         /* turning HOST into addresses */
    PROBE_STAGE_CONNECTION = STATUS_STAGE_CONNECTION, /* connecting */
    PROBE_STAGE_GREETING = STATUS_STAGE_GREETING,     /* waiting for "READY" */
    PROBE_STAGE_ANSWER = STATUS_STAGE_ANSWER,         /* waiting for the answer to "STAT" */
    PROBE_STAGE_OUTPUT = STATUS_STAGE_OUTPUT          /* writing the result */
};

enum {
    PROBE_UP = STATUS_CAUSE_UP,                    /* an accepted "UP": name and number are set */
    PROBE_DOWN = STATUS_CAUSE_DOWN,                /* "DOWN" */
    PROBE_UNRESOLVED = STATUS_CAUSE_UNRESOLVED,    /* HOST has no address */
    PROBE_REFUSED = STATUS_CAUSE_REFUSED,          /* every connection attempt refused */
    PROBE_UNREACHABLE = STATUS_CAUSE_UNREACHABLE,  /* no route to the host or its network */
    PROBE_TIMED_OUT = STATUS_CAUSE_TIMED_OUT,      /* the stage's time ran out */
    PROBE_CLOSED = STATUS_CAUSE_CLOSED,            /* the server closed the connection first */
    PROBE_TOO_LONG = STATUS_CAUSE_TOO_LONG,        /* a line longer than the buffer */
    PROBE_NOT_READY = STATUS_CAUSE_NOT_READY,      /* a greeting other than "READY": line is set */
    PROBE_REJECTED = STATUS_CAUSE_REJECTED,        /* "UP" with a negative or missing number */
    PROBE_UNEXPECTED = STATUS_CAUSE_UNEXPECTED,    /* any other answer: line is set */
    PROBE_SYSTEM_ERROR = STATUS_CAUSE_SYSTEM_ERROR /* a local call failed: error says which way */
};

/* How one probe ended, as the status query reports it.  The strings are
 * borrowed, not owned, and only read.  understood is 1 exactly when the
 * server gave an answer the client understood (cause PROBE_UP or
 * PROBE_DOWN), 0 otherwise. */
struct probe_outcome {
    int stage;
    int cause;
    int error; /* the errno value where there is one, else 0 */
    int understood;
    double elapsed;   /* seconds from the first connection attempt to the end */
    const char *name; /* PROBE_UP: the line's name as the server gave it */
    long number;      /* PROBE_UP: the line's number */
    const char *line; /* the server's offending line, without its line feed */
};

/* The thresholds of the plugin format, in seconds; a negative value is one
 * not given.  limit is the time the exchange was allowed. */
struct plugin_limits {
    double warning;
    double critical;
    double limit;
};

/* Plugin exit statuses, as monitoring cores read them. */
enum { PLUGIN_OK = 0, PLUGIN_WARNING = 1, PLUGIN_CRITICAL = 2, PLUGIN_UNKNOWN = 3 };

/* The most bytes of the server's words that reach a plugin line, and a
 * buffer that holds any line format_plugin_line writes. */
#define PLUGIN_WORDS_MAX 120
#define PLUGIN_LINE_MAX 1024

/* Copies text into out (size bytes, size > 0), NUL-terminated, so that it
 * can stand in a plugin line: '|' becomes U+00A6, every control character
 * and every byte that is not part of valid UTF-8 becomes U+FFFD, and a text
 * that does not fit is cut at a character boundary and ends in "...".
 * Returns the number of bytes written before the NUL. */
size_t sanitize_plugin_text(const char *text, char *out, size_t size);

/* The plugin exit status of an outcome: PLUGIN_OK for an accepted "UP"
 * within the thresholds, PLUGIN_WARNING or PLUGIN_CRITICAL for one that
 * took longer than warning or critical, PLUGIN_CRITICAL otherwise. */
int plugin_state(const struct probe_outcome *outcome, const struct plugin_limits *limits);

/* The performance data of an outcome: "time=<s>s;<warn>;<crit>;0;<limit>"
 * once a connection was attempted, and " number=<n>" after an "UP".
 * Written like snprintf: at most size - 1 bytes and a NUL; returns the
 * length the whole text needs. */
size_t format_plugin_perfdata(const struct probe_outcome *outcome,
                              const struct plugin_limits *limits, char *out, size_t size);

/* The whole plugin line without its line feed:
 * "STATPROBE <STATE> - <host> port <port>: <text>[ | <performance data>]".
 * Host, port and the server's words are sanitised; out must hold
 * PLUGIN_LINE_MAX bytes, and any line fits.  Returns its length. */
size_t format_plugin_line(const struct probe_outcome *outcome, const struct plugin_limits *limits,
                          const char *host, const char *port, char *out);

/* The message of an outcome that -v writes to stderr, without its line
 * feed: "statprobe: <host> port <port>: <text>", the text as in the plugin
 * line, but with host, port and the server's words escaped as C writes a
 * string ('\\', \n, \r, \t, and \xHH for every other control character,
 * C1 control and byte that is not part of valid UTF-8) and not cut.
 * Written like snprintf; returns the length the whole line needs. */
size_t format_verbose_line(const struct probe_outcome *outcome, const struct plugin_limits *limits,
                           const char *host, const char *port, char *out, size_t size);

/* Escapes text as a Prometheus label value without its quotes: '\\', '"'
 * and line feed as \\, \" and \n, every byte not part of valid UTF-8 as
 * U+FFFD.  Written like snprintf; returns the length the whole value needs. */
size_t escape_label_value(const char *text, char *out, size_t size);

/* The Prometheus text exposition (format 0.0.4) of an outcome, each series
 * labelled target="<host>:<port>": probe_success, probe_duration_seconds
 * and statprobe_line_up always, statprobe_line_info and
 * statprobe_line_number after an "UP".  Written like snprintf; returns the
 * length the whole text needs, so that a caller can size its buffer. */
size_t format_prometheus_text(const struct probe_outcome *outcome, const char *host,
                              const char *port, char *out, size_t size);

#endif
