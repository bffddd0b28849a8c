// The probes in flight.  A probe's time limit, from first to last: the
// scrape's timeout header and the timeout= parameter give the limit
// (read_probe_order), which runs from the request: the worker's deadline
// is the request's time plus the limit (probe_set_start), and its query is
// given what is left of it when the order comes (query_for_order); the
// worker is stopped only when it is late all the same, STOP_GRACE_MS past
// the deadline, or at the drain's end after SIGTERM (probe_set_stop_late).
#include "probe_set.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <statprobe/status_probe.h>
#include <sys/wait.h>
#include <time.h>

#include "exporter.h"
#include "exporter_log.h"
#include "exporter_metrics.h"
#include "monotonic_clock.h"
#include "output_format.h"
#include "probe_log.h"
#include "probe_text.h"
#include "recent_probes.h"
#include "worker_pool.h"

// One probe, from its start to its answer or its abandonment.
struct probe {
    struct MHD_Connection *connection;  // suspended until the answer
    struct probe **handle;              // the HTTP request's name for it
    struct worker *worker;
    struct probe_order order;
    long long start_us;
    long long stop_ms;     // the worker is stopped at this time
    long long timeout_ms;  // timeout= as given, for the status page; -1: none
    struct probe *next;
};

struct probe_set {
    struct probe_set_settings settings;
    struct worker_pool pool;
    struct exporter *ex;
    struct exporter_metrics *metrics;
    struct probe *in_flight;
    bool draining;
    long long drain_until_ms;  // after SIGTERM, the probes in flight end by this time
    bool drain_over;
    struct recent_probes recent;  // the last probes answered, for the status page
};

namespace {

// A worker has this long past the probe's deadline to send its result
// before it is stopped: the probe bounds itself to the limit, lookup
// included, and this covers the hand-over, well within the tenth of a
// second the limit is kept to.  A worker is stopped only when it is late
// all the same (stopped, or starved of the processor).
constexpr int STOP_GRACE_MS = 30;

// A worker idle this long ends; the next burst forks anew.
constexpr long long WORKER_IDLE_MS = 60000;

// ---- What a /probe request asks for ---------------------------------------

// What a /probe request's parameters say, gathered from all of them: each
// known name at most once, the others passed over (Prometheus may send a
// module, as to the blackbox exporter).
struct probe_parameters {
    const char *target;
    size_t target_length;
    int targets;
    const char *family;
    size_t family_length;
    int families;
    const char *timeout;
    size_t timeout_length;
    int timeouts;
    const char *debug;
    size_t debug_length;
    int debugs;
};

// Whether a parameter's name, key_size bytes as unescaped (a "%00" in it
// is a NUL, not its end), is name.
bool is_key(const char *key, size_t key_size, const char *name)
{
    return key_size == strlen(name) && memcmp(key, name, key_size) == 0;
}

MHD_Result gather_parameter(void *cls, MHD_ValueKind, const char *key, size_t key_size,
                            const char *value, size_t value_length)
{
    auto *p = static_cast<probe_parameters *>(cls);
    if (is_key(key, key_size, "target")) {
        p->target = value;
        p->target_length = value_length;
        ++p->targets;
    } else if (is_key(key, key_size, "family")) {
        p->family = value;
        p->family_length = value_length;
        ++p->families;
    } else if (is_key(key, key_size, "timeout")) {
        p->timeout = value;
        p->timeout_length = value_length;
        ++p->timeouts;
    } else if (is_key(key, key_size, "debug")) {
        p->debug = value;
        p->debug_length = value_length;
        ++p->debugs;
    }
    return MHD_YES;
}

// Reads connection's /probe request into order, all but its deadline, and
// its timeout= into *timeout_ms (-1 where none is given).  Returns null, or
// the reason it is refused.
const char *read_probe_order(const probe_set *set, MHD_Connection *connection, probe_order *order,
                             long long *timeout_ms)
{
    probe_parameters p;
    memset(&p, 0, sizeof p);
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, gather_parameter, &p);
    if (p.targets == 0)
        return "target is missing: /probe?target=HOST:PORT";
    if (p.targets > 1 || p.families > 1 || p.timeouts > 1 || p.debugs > 1)
        return "a parameter is given more than once";
    const char *why = parse_target(p.target, p.target_length, &order->target);
    if (why != nullptr)
        return why;
    order->family = STATUS_FAMILY_ANY;
    if (p.families == 1 &&
        (why = parse_family(p.family, p.family_length, &order->family)) != nullptr)
        return why;
    bool debug = false;
    if (p.debugs == 1 && (why = parse_debug(p.debug, p.debug_length, &debug)) != nullptr)
        return why;
    order->debug = debug ? 1 : 0;
    *timeout_ms = -1;
    if (p.timeouts == 1 &&
        (why = parse_timeout(p.timeout, p.timeout_length, timeout_ms)) != nullptr)
        return why;
    const char *scrape_timeout = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                             "X-Prometheus-Scrape-Timeout-Seconds");
    const limit_settings limits = {set->settings.timeout_offset_ms, set->settings.max_timeout_ms};
    return probe_limit_ms(scrape_timeout, *timeout_ms, p.timeouts == 1, &limits, &order->limit_ms);
}

// ---- The probes in flight -------------------------------------------------

void remove_in_flight(probe_set *set, const probe *gone)
{
    for (probe **p = &set->in_flight; *p != nullptr; p = &(*p)->next)
        if (*p == gone) {
            *p = gone->next;
            --set->metrics->in_flight;
            return;
        }
}

// The probe is over, answered or abandoned: its handle is cleared, and it
// is forgotten.
void forget_probe(probe_set *set, probe *p)
{
    remove_in_flight(set, p);
    *p->handle = nullptr;
    free(p);
}

// Whether the target's host is a name to look up: not a numeric form, by
// the query's own rule.
bool is_name(const char *host)
{
    return status_host_is_numeric(host) == 0;
}

// The result of a probe whose worker gave none: stopped at its limit, or
// ended without one (died), after seconds from the request.  The series
// say the stage the worker had reached, and the lookup's own time, to its
// end or, where it never ended, to now.
void fill_stopped_result(const probe *p, double seconds, bool died, probe_result *result)
{
    *result = probe_result{};
    const probe_progress *progress = p->worker->progress;
    const int stage = progress->stage.load(std::memory_order_acquire);
    const long long lookup_us = progress->lookup_start_us.load(std::memory_order_relaxed);
    const long long connection_us = progress->connection_start_us.load(std::memory_order_relaxed);
    const long long now_us = statprobe::monotonic_us();
    // A numeric host takes no lookup: the worker is at its connection, or
    // on its way to it.
    const bool name = is_name(p->order.target.host);
    const int first_stage = name ? STATUS_STAGE_LOOKUP : STATUS_STAGE_CONNECTION;
    result->report.stage =
        stage >= first_stage && stage <= STATUS_STAGE_ANSWER ? stage : first_stage;
    result->report.cause = died ? STATUS_CAUSE_SYSTEM_ERROR : STATUS_CAUSE_TIMED_OUT;
    if (name && lookup_us > 0) {
        const long long lookup_end_us = connection_us > 0 ? connection_us : now_us;
        result->lookup_seconds = static_cast<double>(lookup_end_us - lookup_us) / 1e6;
    }
    if (connection_us > 0)
        result->report.elapsed = static_cast<double>(now_us - connection_us) / 1e6;
    result->total_seconds = seconds;
}

probe_outcome_kind outcome_kind(const status_report *report)
{
    if (report->cause == STATUS_CAUSE_UP)
        return PROBE_RESULT_UP;
    return report->cause == STATUS_CAUSE_DOWN ? PROBE_RESULT_DOWN : PROBE_RESULT_FAILED;
}

// What ended a worker that gave no result, for the log: "signal=N" or
// "exit_status=N".
void describe_worker_end(int status, char *out, size_t size)
{
    if (status < 0)
        snprintf(out, size, "signal=unknown");
    else if (WIFSIGNALED(status))
        snprintf(out, size, "signal=%d", WTERMSIG(status));
    else
        snprintf(out, size, "exit_status=%d", WEXITSTATUS(status));
}

// How a probe ended, where the log should say so: stopped at its limit,
// ended without a result, no address for its name, or refused by --allow.
void log_probe(const probe *p, const probe_result *result, bool stopped, bool died, int end_status)
{
    const status_report *report = &result->report;
    const probe_target &target = p->order.target;
    char where[TARGET_HOST_MAX + 16];
    format_target(target.host, target.port, where, sizeof where);
    if (died) {
        char how[48];
        describe_worker_end(end_status, how, sizeof how);
        log_event("error", "msg=\"worker ended without a result\" target=\"%s\" stage=%s pid=%d %s",
                  where, stage_name(report->stage), static_cast<int>(p->worker->pid), how);
    } else if (stopped) {
        log_event("warn", "msg=\"probe stopped at its limit\" target=\"%s\" stage=%s", where,
                  stage_name(report->stage));
    } else if (report->stage == STATUS_STAGE_LOOKUP && report->cause != STATUS_CAUSE_SYSTEM_ERROR) {
        char words[TARGET_HOST_MAX + 128];
        const int limit_ms = p->order.limit_ms;
        const plugin_limits limits = {-1, -1, limit_ms / 1000.0, limit_ms / 1000.0};
        format_outcome_words(report, &limits, target.host, words, sizeof words);
        log_event("warn", "msg=\"%s\" target=\"%s\" stage=lookup", words, where);
    } else if (report->cause == STATUS_CAUSE_NOT_ALLOWED) {
        log_event("warn",
                  "msg=\"no connection: every address of the target is outside --allow\" "
                  "target=\"%s\"",
                  where);
    }
}

// The answer of a debug probe: its log and then its series, as plain text.
// The worker's log is read before the worker is let go (stopped, its log
// unmapped, or given the next order).
void answer_debug_probe(probe_set *set, probe *p, const probe_result *ended,
                        probe_log_ending ending)
{
    const probe_log *log = p->worker->log;
    size_t length = format_probe_debug(&p->order, log, ended, ending, nullptr, 0);
    char *text = static_cast<char *>(malloc(length + 1));
    if (text != nullptr)
        format_probe_debug(&p->order, log, ended, ending, text, length + 1);
    answer_probe(set->ex, p->connection, text, text != nullptr ? length : 0,
                 "text/plain; charset=utf-8");
    free(text);
}

// Keeps the probe for the status page, with the time it was answered.
void remember_answered(probe_set *set, const probe *p, const probe_result *ended)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    remember_probe(&set->recent, &p->order, p->timeout_ms, ended,
                   static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

// A worker's result has come (result non-null), or the worker must be
// stopped (result null: its time is up, or it ended): answers the probe.
void finish_probe(probe_set *set, probe *p, const probe_result *result)
{
    const long long end_us = statprobe::monotonic_us();
    const double seconds = static_cast<double>(end_us - p->start_us) / 1e6;
    probe_result ended;
    // Called without a result before the stop time, the worker's channel
    // ended: the worker died (killed from outside); else it was late.
    const bool stopped = result == nullptr;
    const bool died = stopped && end_us / 1000 < p->stop_ms;
    int end_status = -1;
    if (stopped) {
        fill_stopped_result(p, seconds, died, &ended);
        if (died)
            end_status = worker_end_status(p->worker);
    } else {
        ended = *result;
        // The whole probe as the scraper waited for it, from the request.
        ended.total_seconds = seconds;
    }
    log_probe(p, &ended, stopped && !died, died, end_status);
    remember_answered(set, p, &ended);
    count_probe(set->metrics, outcome_kind(&ended.report), seconds);
    const bool debug = p->order.debug != 0;
    if (debug)
        answer_debug_probe(set, p, &ended,
                           died      ? PROBE_LOG_DIED
                           : stopped ? PROBE_LOG_STOPPED
                                     : PROBE_LOG_ANSWERED);
    if (stopped)
        stop_worker(&set->pool, p->worker);
    else
        return_worker(&set->pool, p->worker, end_us / 1000);

    MHD_Connection *connection = p->connection;
    forget_probe(set, p);
    if (debug)
        return;
    char text[4096];
    size_t length = format_probe_text(&ended, text, sizeof text);
    if (length < sizeof text) {
        answer_probe(set->ex, connection, text, length);
    } else if (char *big = static_cast<char *>(malloc(length + 1))) {
        format_probe_text(&ended, big, length + 1);
        answer_probe(set->ex, connection, big, length);
        free(big);
    } else {
        answer_probe(set->ex, connection, nullptr, 0);
    }
}

}  // namespace

probe_set *probe_set_create(const probe_set_settings *settings, int epoll_fd, exporter *ex,
                            exporter_metrics *metrics)
{
    auto *set = static_cast<probe_set *>(calloc(1, sizeof(probe_set)));
    if (set == nullptr)
        return nullptr;
    set->settings = *settings;
    set->pool.max = settings->max_concurrent;
    set->pool.epoll_fd = epoll_fd;
    set->ex = ex;
    set->metrics = metrics;
    return set;
}

probe_start probe_set_start(probe_set *set, MHD_Connection *connection, probe **handle,
                            const char **why)
{
    probe_order order;
    memset(&order, 0, sizeof order);
    long long timeout_ms = -1;
    if ((*why = read_probe_order(set, connection, &order, &timeout_ms)) != nullptr)
        return PROBE_BAD_REQUEST;
    if (set->metrics->in_flight >= set->settings.max_concurrent) {
        *why = "too many probes in flight; try again";
        return PROBE_TOO_MANY;
    }
    *why = "no worker process for the probe; try again";
    auto *p = static_cast<probe *>(calloc(1, sizeof(probe)));
    if (p == nullptr) {
        log_event("error", "msg=\"no memory for a probe\"");
        return PROBE_NO_WORKER;
    }
    // The probe's time runs from the request, one deadline for all of it,
    // lookup included: a worker forked for it takes some of that time, and
    // the worker's query is given what is left.
    p->start_us = statprobe::monotonic_us();
    order.deadline_ms = p->start_us / 1000 + order.limit_ms;
    worker *w = take_worker(&set->pool, p);
    if (w != nullptr && !send_order(w, &order)) {
        stop_worker(&set->pool, w);
        w = take_worker(&set->pool, p);
        if (w != nullptr && !send_order(w, &order)) {
            stop_worker(&set->pool, w);
            w = nullptr;
        }
    }
    if (w == nullptr) {
        log_event("error", "msg=\"no worker process for a probe\" errno=%d", errno);
        free(p);
        return PROBE_NO_WORKER;
    }
    p->connection = connection;
    p->handle = handle;
    p->worker = w;
    p->order = order;
    p->stop_ms = order.deadline_ms + STOP_GRACE_MS;
    p->timeout_ms = timeout_ms;
    p->next = set->in_flight;
    set->in_flight = p;
    ++set->metrics->in_flight;
    *handle = p;
    *why = nullptr;
    return PROBE_STARTED;
}

void probe_set_ready(probe_set *set, const epoll_event *event)
{
    // The pool put the worker's address in its channel's event.
    auto *w = static_cast<worker *>(event->data.ptr);
    probe_result result;
    bool got = receive_result(w, &result);
    if (w->probe != nullptr)
        finish_probe(set, w->probe, got ? &result : nullptr);
    else
        stop_worker(&set->pool, w);  // an idle worker that ended
}

long long probe_set_stop_late(probe_set *set, long long now_ms)
{
    if (set->draining && !set->drain_over && now_ms >= set->drain_until_ms) {
        set->drain_over = true;
        if (set->metrics->in_flight > 0)
            log_event("warn",
                      "msg=\"stopping: the drain is over; the probes still in flight are "
                      "stopped\" in_flight=%d",
                      set->metrics->in_flight);
    }
    long long next = -1;
    probe *p = set->in_flight;
    while (p != nullptr) {
        probe *following = p->next;
        long long stop_ms = p->stop_ms;
        if (set->draining && set->drain_until_ms < stop_ms)
            stop_ms = set->drain_until_ms;
        if (now_ms >= stop_ms) {
            // The drain's end is its stop time now: a worker stopped there
            // is stopped late, not one that died.
            p->stop_ms = stop_ms;
            finish_probe(set, p, nullptr);
        } else if (next < 0 || stop_ms < next)
            next = stop_ms;
        p = following;
    }
    const long long idle_due = retire_idle_workers(&set->pool, now_ms, WORKER_IDLE_MS);
    if (idle_due >= 0 && (next < 0 || idle_due < next))
        next = idle_due;
    return next;
}

void probe_set_abandon(probe_set *set, probe *p)
{
    stop_worker(&set->pool, p->worker);
    forget_probe(set, p);
}

void probe_set_drain(probe_set *set, long long until_ms)
{
    set->draining = true;
    set->drain_until_ms = until_ms;
}

void probe_set_reap(probe_set *set)
{
    reap_workers(&set->pool);
}

const recent_probes *probe_set_recent(const probe_set *set)
{
    return &set->recent;
}

void probe_set_workers(const probe_set *set, int *count, double *unreaped_cpu_seconds)
{
    *count = set->pool.count;
    *unreaped_cpu_seconds = worker_cpu_seconds(&set->pool);
}

void probe_set_close(probe_set *set, int wait_ms)
{
    // The HTTP server has stopped, and its requests, whose handles these
    // were, are gone: a probe still here is let go without them.
    while (probe *p = set->in_flight) {
        set->in_flight = p->next;
        stop_worker(&set->pool, p->worker);
        free(p);
    }
    close_worker_pool(&set->pool, wait_ms);
    free(set);
}
