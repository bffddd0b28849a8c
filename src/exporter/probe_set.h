// The probes in flight, each from its /probe request to its answer: what
// it asks for, its time limit and deadline, its worker, how far it has
// gone, its result and its answer.  The HTTP side starts a probe and is
// told, through answer_probe, when it is answered; the loop hands it the
// workers' events and asks it what comes due next.  Everything else about
// a probe is kept in probe_set.cpp alone.
#ifndef STATPROBE_EXPORTER_PROBE_SET_H
#define STATPROBE_EXPORTER_PROBE_SET_H

#include <cstddef>
#include <microhttpd.h>
#include <sys/epoll.h>

struct exporter;
struct exporter_metrics;
struct probe;
struct probe_set;
struct recent_probes;

// How the exporter bounds its probes: the command line's choices.
struct probe_set_settings {
    long long timeout_offset_ms;  // digits beyond the millisecond count one more
    long long max_timeout_ms;
    int max_concurrent;  // probes in flight, and so workers, at once
};

// Makes the set.  The workers' channels join epoll_fd, each event's data
// pointing at its worker; a probe's answer goes to answer_probe(ex, ...),
// and its count to metrics.  Null when out of memory.
struct probe_set *probe_set_create(const struct probe_set_settings *settings, int epoll_fd,
                                   struct exporter *ex, struct exporter_metrics *metrics);

enum probe_start {
    PROBE_STARTED,
    PROBE_BAD_REQUEST,  // 400: a target or a parameter that is not good
    PROBE_TOO_MANY,     // 503: --max-concurrent probes already in flight
    PROBE_NO_WORKER,    // 503: no worker process could be had (logged)
};

// Starts the probe that connection's /probe request asks for, its time
// running from now.  On PROBE_STARTED, *handle names the probe until it is
// answered or abandoned, when it is set back to null; the caller suspends
// the connection.  Otherwise *why is the reason the client is told.
enum probe_start probe_set_start(struct probe_set *set, struct MHD_Connection *connection,
                                 struct probe **handle, const char **why);

// A worker's channel, event's, is readable: its result is answered, or the
// worker has ended.
void probe_set_ready(struct probe_set *set, const struct epoll_event *event);

// Stops and answers the probes whose time is up (or whose drain is over),
// and ends the workers idle too long.  Returns when next to call it, or -1.
long long probe_set_stop_late(struct probe_set *set, long long now_ms);

// The connection of probe has ended before its answer: its worker is
// stopped and nothing is answered.
void probe_set_abandon(struct probe_set *set, struct probe *probe);

// After SIGTERM: the probes in flight end by until_ms, whatever their own
// limits say.
void probe_set_drain(struct probe_set *set, long long until_ms);

// Reaps the workers' processes that have ended (on SIGCHLD).
void probe_set_reap(struct probe_set *set);

// The last probes answered, newest first, for the status page.
const struct recent_probes *probe_set_recent(const struct probe_set *set);

// The workers now, and the CPU seconds of those not yet reaped, for the
// process series.
void probe_set_workers(const struct probe_set *set, int *count, double *unreaped_cpu_seconds);

// At exit, once the HTTP server has stopped: stops the workers of any probe
// still in flight (their requests are gone), ends the idle ones and frees
// the set, waiting up to wait_ms for the processes to go.
void probe_set_close(struct probe_set *set, int wait_ms);

#endif
