// The processes that run the probes.  A probe's line reads time out through
// SIGALRM, of which a process has one: so each probe runs in a worker
// process of its own, one probe at a time, and the exporter never waits for
// one.  The probe bounds itself, lookup included; workers are forked on
// demand, kept for the next probe while they are idle, and killed only when
// a probe outlives its limit all the same (a worker stopped or starved).
#ifndef STATPROBE_EXPORTER_WORKER_POOL_H
#define STATPROBE_EXPORTER_WORKER_POOL_H

#include <sys/types.h>

#include "probe_log.h"
#include "probe_query.h"

struct probe;

struct worker {
    pid_t pid;
    int channel;                      // the exporter's end of the worker's socket pair
    struct probe_progress *progress;  // shared with the worker's process
    struct probe_log *log;            // shared too: a debug probe's log
    struct probe *probe;              // the probe it runs; null while idle
    long long idle_since_ms;
    struct worker *next_idle;
    struct worker *next;  // in the pool's list of every worker, or of the ended
    bool reaped;          // its process is waited for: its pid is no longer its own
};

// Every worker's channel stays in the exporter's epoll set from its start
// to its end, its event's data pointing at the worker.
struct worker_pool {
    struct worker *all;    // every worker alive, idle or busy
    struct worker *ended;  // stopped or let go, their processes not yet reaped
    struct worker *idle;   // most recently used first
    int count;             // workers alive, idle or busy
    int max;               // never more than this many
    int epoll_fd;
};

// A worker for probe: an idle one, or a new one.  Null, with errno set,
// when the pool is full or no process could be made.
struct worker *take_worker(struct worker_pool *pool, struct probe *probe);

// Hands order to worker, its progress and log cleared first.  Returns 1, or 0 when
// the worker is gone.
int send_order(const struct worker *worker, const struct probe_order *order);

// Reads the result of worker's probe, once its channel is readable.
// Returns 1, or 0 when the worker ended without one.
int receive_result(const struct worker *worker, struct probe_result *result);

// The worker is idle again, ready for the next probe.
void return_worker(struct worker_pool *pool, struct worker *worker, long long now_ms);

// Kills worker and forgets it; its process is reaped by reap_workers.
void stop_worker(struct worker_pool *pool, struct worker *worker);

// How a worker whose channel ended without a result ended: its wait
// status, reaped here or noted by reap_workers; -1 when it cannot be told
// (still ending after a short wait, or reaped before it was noted).
int worker_end_status(struct worker *worker);

// Ends the workers idle since before now_ms - idle_ms.  Returns the time of
// the next one to come due, or -1 when no worker is idle.
long long retire_idle_workers(struct worker_pool *pool, long long now_ms, long long idle_ms);

// The CPU seconds of every worker whose process is not yet reaped, alive
// or ended: with the exporter's reaped children's (RUSAGE_CHILDREN) every
// worker's time is counted once, and the sum never goes back.
double worker_cpu_seconds(const struct worker_pool *pool);

// Reaps every worker process that has ended, without waiting, and forgets
// it.
void reap_workers(struct worker_pool *pool);

// Ends every idle worker (at exit: the busy ones are stopped first), and
// waits up to wait_ms for the processes to go.
void close_worker_pool(struct worker_pool *pool, int wait_ms);

#endif
