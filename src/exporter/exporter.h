// The exporter: an HTTP server in the multi-target exporter pattern, whose
// /probe runs statprobe's probe in a worker process within the scrape's
// time, all driven from one event loop on one thread.
#ifndef STATPROBE_EXPORTER_H
#define STATPROBE_EXPORTER_H

#include <microhttpd.h>

#include "exporter_metrics.h"
#include "probe_request.h"
#include "worker_pool.h"

// The command line's choices.
struct exporter_settings {
    int max_connections;             // HTTP connections at once, in all
    int max_connections_per_client;  // from one client address
    int header_timeout_s;            // a connection brings a whole request head within this
    long long timeout_offset_ms;     // digits beyond the millisecond count one more
    long long max_timeout_ms;
    int max_concurrent;  // probes in flight
};

// One request, from its request line to its end; while a probe runs for
// it, also the probe.  It lives in its connection's client record, so that
// nothing a request holds can outlive the connection, whichever of the
// library's callbacks run for it.
struct request {
    struct exporter *owner;
    bool escapes_valid;  // every '%' of the raw URI begins an escape
    bool headers_seen;
    // Found in the request line, before the library parses it further:
    // the status it is refused with (0: none) and why.
    unsigned refusal;
    const char *refusal_why;
    // The probe, while in_flight holds it.
    struct MHD_Connection *connection;
    struct worker *worker;
    struct probe_target target;
    long long start_us;
    int limit_ms;       // the probe's limit, lookup included
    long long stop_ms;  // the worker is stopped at this time
    struct request *next_in_flight;
};

// One client connection, kept for its request deadline.
struct client {
    int fd;
    long long since_ms;  // opened, or its last answer sent: its request's start
    bool answering;      // its request is whole and answered, or its probe runs
    bool request_begun;  // its request line has come
    bool answered_once;  // it has had an answer before
    bool dropped;
    bool peer_gone;      // its client has closed its side
    struct request req;  // the request under way on it
    struct client *next;
};

struct exporter {
    const struct exporter_settings *settings;
    struct MHD_Daemon *daemon;
    int epoll_fd;
    int signal_fd;
    struct worker_pool pool;
    struct exporter_metrics metrics;
    struct request *in_flight;
    struct client *clients;
    bool shutting_down;
    long long drain_until_ms;  // after SIGTERM, the probes in flight end by this time
    bool drain_over;
};

// The epoll data of the exporter's own sources; a worker's is its address.
constexpr unsigned long long SOURCE_HTTP = 1;
constexpr unsigned long long SOURCE_SIGNALS = 2;

// Starts the HTTP server on listen_fd, a bound, listening socket that it
// then owns.  Returns 1, or 0 with a message logged.
int start_http_server(struct exporter *ex, int listen_fd);

// Stops accepting connections (the answers under way go on).
void stop_accepting(struct exporter *ex);

// A worker's result has come (result non-null), or the worker must be
// stopped (result null: its time is up, or it ended): answers the request.
void finish_probe(struct exporter *ex, struct request *req, const struct probe_result *result);

// Drops the connections that brought no whole request in time, and those
// whose client went away with its request unfinished.
void drop_slow_clients(struct exporter *ex, long long now_ms);

// Runs the exporter until SIGTERM or SIGINT and the end of the probes then
// in flight (30 seconds at most); SIGHUP, SIGUSR1 and SIGUSR2 are logged
// and change nothing.  Returns the exit status.
int run_exporter(struct exporter *ex);

#endif
