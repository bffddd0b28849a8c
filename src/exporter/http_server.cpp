// The HTTP side: libmicrohttpd parses the requests, enforces the size and
// connection limits and sends the answers; this file decides what each
// request gets, and starts and answers the probes.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exporter.h"
#include "exporter_log.h"
#include "host_addresses.h"
#include "monotonic_clock.h"
#include "output_format.h"
#include "probe_text.h"

namespace {

constexpr const char *TEXT_TYPE = "text/plain; charset=utf-8";
constexpr const char *METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Room for the request line and the headers of one request: a target is at
// most a few hundred bytes, and Prometheus sends a handful of headers.  A
// longer URL is answered 414, longer headers 431, by the server library.
constexpr size_t CONNECTION_MEMORY = 16384;

// A worker has this long past the probe's limit to send its result before
// it is stopped: the probe bounds itself to the limit, lookup included, and
// this covers the hand-over, well within the tenth of a second the limit is
// kept to.  A worker is stopped only when it is late all the same (stopped,
// or starved of the processor).
constexpr int STOP_GRACE_MS = 30;

// ---- Answers ------------------------------------------------------------

// Queues status with body (length bytes, copied) and content_type; extra
// headers as name/value pairs, a null name ending them.
MHD_Result answer(struct exporter *ex, MHD_Connection *connection, unsigned status,
                  const char *content_type, const char *body, size_t length,
                  const char *header = nullptr, const char *value = nullptr)
{
    MHD_Response *response =
        MHD_create_response_from_buffer(length, const_cast<char *>(body), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;  // the library closes the connection
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    if (header != nullptr)
        MHD_add_response_header(response, header, value);
    // Once SIGTERM has come, every answer is the connection's last.
    if (ex->shutting_down)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// A refusal: status, its reason on one line, and the count by reason.
MHD_Result refuse(struct exporter *ex, MHD_Connection *connection, unsigned status,
                  reject_reason reason, const char *why, const char *header = nullptr,
                  const char *value = nullptr)
{
    ++ex->metrics.rejected[reason];
    char body[256];
    int length = snprintf(body, sizeof body, "%s\n", why);
    return answer(ex, connection, status, TEXT_TYPE, body,
                  static_cast<size_t>(length) < sizeof body ? static_cast<size_t>(length)
                                                            : sizeof body - 1,
                  header, value);
}

MHD_Result answer_home(struct exporter *ex, MHD_Connection *connection)
{
    static const char page[] =
        "<!DOCTYPE html>\n"
        "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>statprobe exporter</title>"
        "</head>\n<body>\n<h1>statprobe exporter</h1>\n"
        "<p>Version " STATPROBE_VERSION
        ". Probes a line-status server on each request to /probe.</p>\n"
        "<ul>\n<li><a href=\"metrics\">Metrics</a></li>\n"
        "<li><a href=\"probe?target=127.0.0.1:7150\">Probe 127.0.0.1:7150</a></li>\n"
        "</ul>\n</body></html>\n";
    return answer(ex, connection, MHD_HTTP_OK, "text/html; charset=utf-8", page, sizeof page - 1);
}

MHD_Result answer_metrics(struct exporter *ex, MHD_Connection *connection)
{
    process_series process;
    read_process_series(worker_cpu_seconds(&ex->pool), &process);
    ex->metrics.workers = ex->pool.count;
    char text[8192];
    size_t length =
        format_exporter_metrics(&ex->metrics, &process, STATPROBE_VERSION, text, sizeof text);
    if (length >= sizeof text)
        return MHD_NO;  // the series are fixed: never so long
    return answer(ex, connection, MHD_HTTP_OK, METRICS_TYPE, text, length);
}

// ---- /probe: the request ------------------------------------------------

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
    }
    return MHD_YES;
}

// Reads the request into order and target.  Returns null, or the reason
// it is refused.
const char *read_probe_request(struct exporter *ex, const request *req, MHD_Connection *connection,
                               probe_target *target, probe_order *order)
{
    if (!req->escapes_valid)
        return "the URL holds a '%' that does not begin an escape (%XX)";
    probe_parameters p;
    memset(&p, 0, sizeof p);
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, gather_parameter, &p);
    if (p.targets == 0)
        return "target is missing: /probe?target=HOST:PORT";
    if (p.targets > 1 || p.families > 1 || p.timeouts > 1)
        return "a parameter is given more than once";
    const char *why = parse_target(p.target, p.target_length, target);
    if (why != nullptr)
        return why;
    statprobe::address_families families = statprobe::ADDRESSES_ANY;
    if (p.families == 1 && (why = parse_family(p.family, p.family_length, &families)) != nullptr)
        return why;
    long long timeout_ms = 0;
    if (p.timeouts == 1 &&
        (why = parse_timeout(p.timeout, p.timeout_length, &timeout_ms)) != nullptr)
        return why;
    const char *scrape_timeout = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                             "X-Prometheus-Scrape-Timeout-Seconds");
    const limit_settings limits = {ex->settings->timeout_offset_ms, ex->settings->max_timeout_ms};
    why = probe_limit_ms(scrape_timeout, timeout_ms, p.timeouts == 1, &limits, &order->limit_ms);
    if (why != nullptr)
        return why;
    memcpy(order->host, target->host, sizeof order->host);
    order->port = target->port;
    order->families = families;
    return nullptr;
}

// Starts the probe of req and suspends its connection until the answer.
MHD_Result start_probe(struct exporter *ex, request *req, MHD_Connection *connection)
{
    probe_order order;
    memset(&order, 0, sizeof order);
    const char *why = read_probe_request(ex, req, connection, &req->target, &order);
    if (why != nullptr)
        return refuse(ex, connection, MHD_HTTP_BAD_REQUEST, REJECT_BAD_REQUEST, why);
    if (ex->metrics.in_flight >= ex->settings->max_concurrent)
        return refuse(ex, connection, MHD_HTTP_SERVICE_UNAVAILABLE, REJECT_OVERLOAD,
                      "too many probes in flight; try again", MHD_HTTP_HEADER_RETRY_AFTER, "1");
    // The probe's time runs from the request, one deadline for all of it,
    // lookup included: a worker forked for it takes some of that time, and
    // the worker's query is given what is left.
    const long long start_us = statprobe::monotonic_us();
    const int limit_ms = order.limit_ms;
    order.deadline_ms = start_us / 1000 + limit_ms;
    worker *w = take_worker(&ex->pool, req);
    if (w != nullptr && !send_order(w, &order)) {
        stop_worker(&ex->pool, w);
        w = take_worker(&ex->pool, req);
        if (w != nullptr && !send_order(w, &order)) {
            stop_worker(&ex->pool, w);
            w = nullptr;
        }
    }
    if (w == nullptr) {
        log_event("error", "msg=\"no worker process for a probe\" errno=%d", errno);
        return refuse(ex, connection, MHD_HTTP_SERVICE_UNAVAILABLE, REJECT_OVERLOAD,
                      "no worker process for the probe; try again", MHD_HTTP_HEADER_RETRY_AFTER,
                      "1");
    }
    req->connection = connection;
    req->worker = w;
    req->start_us = start_us;
    req->limit_ms = limit_ms;
    req->stop_ms = order.deadline_ms + STOP_GRACE_MS;
    req->next_in_flight = ex->in_flight;
    ex->in_flight = req;
    ++ex->metrics.in_flight;
    MHD_suspend_connection(connection);
    return MHD_YES;
}

void remove_in_flight(struct exporter *ex, const request *req)
{
    for (request **p = &ex->in_flight; *p != nullptr; p = &(*p)->next_in_flight)
        if (*p == req) {
            *p = req->next_in_flight;
            --ex->metrics.in_flight;
            return;
        }
}

// Whether the target's host is a name to look up: not a numeric form, by
// the query's own rule.
bool is_name(const char *host)
{
    return !statprobe::is_numeric_host(host);
}

// The result of a probe whose worker gave none: stopped at its limit, or
// ended without one (died), after seconds from the request.  The series
// say the stage the worker had reached, and the lookup's own time, to its
// end or, where it never ended, to now.
void fill_stopped_result(const request *req, double seconds, bool died, probe_result *result)
{
    *result = probe_result{};
    const probe_progress *progress = req->worker->progress;
    const int stage = progress->stage.load(std::memory_order_acquire);
    const long long lookup_us = progress->lookup_start_us.load(std::memory_order_relaxed);
    const long long connection_us = progress->connection_start_us.load(std::memory_order_relaxed);
    const long long now_us = statprobe::monotonic_us();
    // A numeric host takes no lookup: the worker is at its connection, or
    // on its way to it.
    const bool name = is_name(req->target.host);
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
void log_probe(const request *req, const probe_result *result, bool stopped, bool died,
               int end_status)
{
    const status_report *report = &result->report;
    char target[TARGET_HOST_MAX + 16];
    format_target(req->target.host, req->target.port, target, sizeof target);
    if (died) {
        char how[48];
        describe_worker_end(end_status, how, sizeof how);
        log_event("error", "msg=\"worker ended without a result\" target=\"%s\" stage=%s pid=%d %s",
                  target, stage_name(report->stage), static_cast<int>(req->worker->pid), how);
    } else if (stopped) {
        log_event("warn", "msg=\"probe stopped at its limit\" target=\"%s\" stage=%s", target,
                  stage_name(report->stage));
    } else if (report->stage == STATUS_STAGE_LOOKUP && report->cause != STATUS_CAUSE_SYSTEM_ERROR) {
        char words[TARGET_HOST_MAX + 128];
        const plugin_limits limits = {-1, -1, req->limit_ms / 1000.0, req->limit_ms / 1000.0};
        format_outcome_words(report, &limits, req->target.host, words, sizeof words);
        log_event("warn", "msg=\"%s\" target=\"%s\" stage=lookup", words, target);
    } else if (report->cause == STATUS_CAUSE_NOT_ALLOWED) {
        log_event("warn",
                  "msg=\"no connection: every address of the target is outside --allow\" "
                  "target=\"%s\"",
                  target);
    }
}

// ---- The library's callbacks --------------------------------------------

struct client *client_of(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<struct client *>(info->socket_context) : nullptr;
}

void notice_connection(void *cls, MHD_Connection *connection, void **socket_context,
                       MHD_ConnectionNotificationCode code)
{
    auto *ex = static_cast<struct exporter *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto *c = static_cast<struct client *>(calloc(1, sizeof(struct client)));
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (c == nullptr || info == nullptr) {
            free(c);
            return;  // not tracked: the idle timeout still ends it
        }
        c->fd = info->connect_fd;
        c->since_ms = statprobe::monotonic_ms();
        c->next = ex->clients;
        ex->clients = c;
        *socket_context = c;
        return;
    }
    auto *gone = static_cast<struct client *>(*socket_context);
    for (struct client **p = &ex->clients; *p != nullptr && gone != nullptr; p = &(*p)->next)
        if (*p == gone) {
            *p = gone->next;
            free(gone);
            break;
        }
    *socket_context = nullptr;
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Called once the request line has come, with the URI as sent: the
// request's state begins here.
void *begin_request(void *cls, const char *uri, MHD_Connection *connection)
{
    auto *req = static_cast<request *>(calloc(1, sizeof(request)));
    if (req == nullptr)
        return nullptr;
    req->owner = static_cast<struct exporter *>(cls);
    req->escapes_valid = true;
    for (const char *p = strchr(uri, '%'); p != nullptr; p = strchr(p + 1, '%'))
        if (!is_hex(p[1]) || !is_hex(p[2])) {
            req->escapes_valid = false;
            break;
        }
    if (struct client *c = client_of(connection))
        c->request_begun = true;
    return req;
}

void end_request(void *cls, MHD_Connection *connection, void **req_cls, MHD_RequestTerminationCode)
{
    auto *ex = static_cast<struct exporter *>(cls);
    auto *req = static_cast<request *>(*req_cls);
    if (struct client *c = client_of(connection)) {
        c->busy = false;
        c->request_begun = false;
        c->answered_once = true;
        c->since_ms = statprobe::monotonic_ms();
    }
    if (req != nullptr && req->worker != nullptr) {
        // A connection ended with its probe under way (the server
        // stopped): the worker's result has no one to go to.
        remove_in_flight(ex, req);
        stop_worker(&ex->pool, req->worker);
    }
    free(req);
    *req_cls = nullptr;
}

MHD_Result handle_request(void *cls, MHD_Connection *connection, const char *url,
                          const char *method, const char *, const char *, size_t *upload_size,
                          void **req_cls)
{
    auto *ex = static_cast<struct exporter *>(cls);
    auto *req = static_cast<request *>(*req_cls);
    if (req == nullptr)
        return MHD_NO;  // no memory for it: the connection is closed
    bool get =
        strcmp(method, MHD_HTTP_METHOD_GET) == 0 || strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!req->headers_seen) {
        // The head has come.  A GET is answered at the next call, once the
        // library has the whole request: an answer queued now would close
        // the connection, as the library cannot know that no body follows.
        req->headers_seen = true;
        if (struct client *c = client_of(connection))
            c->busy = true;
        if (get)
            return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;  // a body nobody asked for
        return MHD_YES;
    }

    bool home = strcmp(url, "/") == 0;
    bool metrics = strcmp(url, "/metrics") == 0;
    bool probe = strcmp(url, "/probe") == 0;
    if (!home && !metrics && !probe)
        return refuse(ex, connection, MHD_HTTP_NOT_FOUND, REJECT_NOT_FOUND, "no such page");
    if (!get)
        return refuse(ex, connection, MHD_HTTP_METHOD_NOT_ALLOWED, REJECT_METHOD,
                      "only GET and HEAD are served", MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (ex->shutting_down)
        return refuse(ex, connection, MHD_HTTP_SERVICE_UNAVAILABLE, REJECT_SHUTTING_DOWN,
                      "the exporter is shutting down");
    if (home)
        return answer_home(ex, connection);
    if (metrics)
        return answer_metrics(ex, connection);
    return start_probe(ex, req, connection);
}

}  // namespace

void finish_probe(struct exporter *ex, request *req, const probe_result *result)
{
    const long long end_us = statprobe::monotonic_us();
    const double seconds = static_cast<double>(end_us - req->start_us) / 1e6;
    probe_result ended;
    // Called without a result before the stop time, the worker's channel
    // ended: the worker died (killed from outside); else it was late.
    const bool stopped = result == nullptr;
    const bool died = stopped && end_us / 1000 < req->stop_ms;
    int end_status = -1;
    if (stopped) {
        fill_stopped_result(req, seconds, died, &ended);
        if (died)
            end_status = worker_end_status(req->worker);
    } else {
        ended = *result;
        // The whole probe as the scraper waited for it, from the request.
        ended.total_seconds = seconds;
    }
    log_probe(req, &ended, stopped && !died, died, end_status);
    if (stopped)
        stop_worker(&ex->pool, req->worker);
    else
        return_worker(&ex->pool, req->worker, end_us / 1000);
    req->worker = nullptr;
    remove_in_flight(ex, req);
    count_probe(&ex->metrics, outcome_kind(&ended.report), seconds);

    char text[4096];
    size_t length = format_probe_text(&ended, text, sizeof text);
    if (length < sizeof text) {
        answer(ex, req->connection, MHD_HTTP_OK, METRICS_TYPE, text, length);
    } else if (char *big = static_cast<char *>(malloc(length + 1))) {
        format_probe_text(&ended, big, length + 1);
        answer(ex, req->connection, MHD_HTTP_OK, METRICS_TYPE, big, length);
        free(big);
    }
    // Without a queued answer the resumed connection is closed.
    MHD_resume_connection(req->connection);
}

void drop_slow_clients(struct exporter *ex, long long now_ms)
{
    const long long limit_ms = ex->settings->header_timeout_s * 1000LL;
    for (struct client *c = ex->clients; c != nullptr; c = c->next) {
        if (c->busy || c->dropped || now_ms - c->since_ms < limit_ms)
            continue;
        // Shut down, not closed: the descriptor stays the library's, which
        // reads the end of the connection and closes it in its own time.
        shutdown(c->fd, SHUT_RDWR);
        c->dropped = true;
        // A connection that went quiet after its answers is no refusal;
        // one that began a request, or never brought one, is.
        if (c->request_begun || !c->answered_once)
            ++ex->metrics.rejected[REJECT_HEADER_TIMEOUT];
    }
}

int start_http_server(struct exporter *ex, int listen_fd)
{
    const exporter_settings *s = ex->settings;
    ex->daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, handle_request, ex,
        MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(s->max_connections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(s->max_connections_per_client), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(s->header_timeout_s), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        CONNECTION_MEMORY, MHD_OPTION_NOTIFY_CONNECTION, notice_connection, ex,
        MHD_OPTION_URI_LOG_CALLBACK, begin_request, ex, MHD_OPTION_NOTIFY_COMPLETED, end_request,
        ex, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
    if (ex->daemon == nullptr) {
        close(listen_fd);
        log_event("error", "msg=\"cannot start the HTTP server\"");
        return 0;
    }
    return 1;
}

void stop_accepting(struct exporter *ex)
{
    MHD_socket listener = MHD_quiesce_daemon(ex->daemon);
    if (listener != MHD_INVALID_SOCKET)
        close(listener);
}
