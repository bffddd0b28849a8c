// The exporter's own series, served at /metrics: its probes by result, the
// probes in flight, the requests it turned away by reason, how long probes
// took, and the process series every exporter serves.
#ifndef STATPROBE_EXPORTER_METRICS_H
#define STATPROBE_EXPORTER_METRICS_H

#include <cstddef>

enum probe_outcome_kind { PROBE_RESULT_UP, PROBE_RESULT_DOWN, PROBE_RESULT_FAILED, PROBE_RESULTS };

enum reject_reason {
    REJECT_NOT_FOUND,          // 404: no such path
    REJECT_METHOD,             // 405: neither GET nor HEAD
    REJECT_BAD_REQUEST,        // 400: a target or a parameter that is not good, a body
    REJECT_OVERLOAD,           // 503: --max-concurrent probes already in flight
    REJECT_SHUTTING_DOWN,      // 503: a request after SIGTERM
    REJECT_HEADER_TIMEOUT,     // a client that sent no whole request in time
    REJECT_URI_TOO_LONG,       // 414: a URL beyond 16 KiB or 256 parameters
    REJECT_HEADERS_TOO_LARGE,  // 431: headers beyond 16 KiB or 256 fields
    REJECT_UNAUTHORIZED,       // 401: no credentials, or wrong ones
    REJECT_RATE_LIMITED,       // 429: past the web configuration's rate limit
    REJECT_AUTH_BUSY,          // 429: every password checker busy
    REJECT_REASONS
};

// Why basic authentication refused a request.
enum auth_failure_reason {
    AUTH_FAILURE_NO_CREDENTIALS,  // none sent, or not as basic authentication
    AUTH_FAILURE_UNKNOWN_USER,
    AUTH_FAILURE_WRONG_PASSWORD,
    AUTH_FAILURE_REASONS
};

// A reason as one word, the series' label and the log's: "no_credentials",
// "unknown_user", "wrong_password".
const char *auth_failure_name(auth_failure_reason reason);

// Upper bounds of the probe duration histogram's buckets, in seconds.
constexpr double DURATION_BUCKETS[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                       1,     2.5,  5,     10,   20,  30};
constexpr size_t DURATION_BUCKET_COUNT = sizeof DURATION_BUCKETS / sizeof DURATION_BUCKETS[0];

struct exporter_metrics {
    unsigned long long probes[PROBE_RESULTS];
    int in_flight;
    int workers;
    unsigned long long rejected[REJECT_REASONS];
    unsigned long long duration_buckets[DURATION_BUCKET_COUNT];  // not cumulative
    unsigned long long duration_count;
    double duration_sum;
    unsigned long long auth_failures[AUTH_FAILURE_REASONS];
    // The web configuration's last reading: whether it was taken, and when
    // one last was (seconds since the epoch; the start counts as one).
    bool config_reload_successful;
    double config_reload_success_time;
};

// Counts one probe that ended with outcome after seconds.
void count_probe(struct exporter_metrics *metrics, enum probe_outcome_kind outcome, double seconds);

// The process series: this process's, its CPU time including that of its
// workers, live and ended.
struct process_series {
    double cpu_seconds;
    double resident_bytes;
    double open_fds;
    double max_fds;
    double start_time_seconds;
};

// The user and system CPU seconds of process pid so far, from
// /proc/PID/stat (a zombie's too); 0 when there is no such process.
double process_cpu_seconds(int pid);

// Reads them from /proc, given the CPU seconds of the workers not yet
// reaped (the kernel adds a child's time to RUSAGE_CHILDREN only once it is
// reaped).
void read_process_series(double unreaped_workers_cpu_seconds, struct process_series *out);

// The /metrics text.  Written like snprintf; returns the length the whole
// text needs.
size_t format_exporter_metrics(const struct exporter_metrics *metrics,
                               const struct process_series *process, const char *version, char *out,
                               size_t size);

#endif
