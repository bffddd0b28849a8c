// The exporter: an HTTP server in the multi-target exporter pattern, whose
// /probe runs statprobe's probe in a worker process within the scrape's
// time, all driven from one event loop on one thread.
#ifndef STATPROBE_EXPORTER_H
#define STATPROBE_EXPORTER_H

#include <cstddef>
#include <microhttpd.h>

#include "exporter_metrics.h"
#include "probe_set.h"

// The command line's choices.
struct exporter_settings {
    int max_connections;             // HTTP connections at once, in all
    int max_connections_per_client;  // from one client address
    int header_timeout_s;            // a connection brings a whole request head within this
    struct probe_set_settings probes;
};

struct client;      // a connection, the HTTP side's own
struct web_access;  // the web configuration in force (web_access.h)

struct exporter {
    const struct exporter_settings *settings;
    struct MHD_Daemon *daemon;
    int epoll_fd;
    int signal_fd;
    struct probe_set *probes;
    struct exporter_metrics metrics;
    struct client *clients;  // the HTTP side's alone
    struct web_access *web;
    bool shutting_down;
};

// The epoll data of the exporter's own sources; a worker's is its address.
constexpr unsigned long long SOURCE_HTTP = 1;
constexpr unsigned long long SOURCE_SIGNALS = 2;
constexpr unsigned long long SOURCE_AUTH = 3;  // the password checkers' channels

// Starts the HTTP server on listen_fd, a bound, listening socket that it
// then owns, with TLS when ex->web says so.  Returns 1, or 0 with a
// message logged.
int start_http_server(struct exporter *ex, int listen_fd);

// Stops accepting connections (the answers under way go on).
void stop_accepting(struct exporter *ex);

// Answers a probe's suspended connection with body, length bytes of the
// probe's series (or of content_type, unless null), and resumes it; body
// null: closes it unanswered.
void answer_probe(struct exporter *ex, struct MHD_Connection *connection, const char *body,
                  size_t length, const char *content_type = nullptr);

// Collects the password checks that ended (SOURCE_AUTH was ready) and
// resumes their requests.
void finish_auth_checks(struct exporter *ex);

// Drops the connections that brought no whole request in time, and those
// whose client went away with its request unfinished.
void drop_slow_clients(struct exporter *ex, long long now_ms);

// Whether any connection is open, whose request deadline is to be kept.
bool has_clients(const struct exporter *ex);

// Runs the exporter until SIGTERM or SIGINT and the end of the probes then
// in flight (30 seconds at most); SIGHUP reads the web configuration
// again, SIGUSR1 and SIGUSR2 are logged and change nothing.  Returns the
// exit status.
int run_exporter(struct exporter *ex);

#endif
