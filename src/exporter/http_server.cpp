// The HTTP side: libmicrohttpd parses the requests, keeps the connection
// limits and sends the answers; this file holds each request to the size
// limits, decides what it gets, and starts and answers the probes.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <statprobe/status_probe.h>

#include "exporter.h"
#include "exporter_log.h"
#include "monotonic_clock.h"
#include "output_format.h"
#include "probe_text.h"

namespace {

constexpr const char *TEXT_TYPE = "text/plain; charset=utf-8";
constexpr const char *METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// What a request may bring, as the manual page promises, to the byte: a
// URL (the request target as sent) of up to 16 KiB with up to 256
// parameters, and header fields of up to 16 KiB in all (each counted as
// "Name: value" and its line end), up to 256 of them, cookies included.
// Beyond, 414 and 431.
constexpr size_t URL_MAX = 16384;
constexpr size_t PARAMETERS_MAX = 256;
constexpr size_t HEADERS_MAX = 16384;
constexpr size_t FIELDS_MAX = 256;

// The library's memory for each connection.  It holds the request line and
// the header block whole, a record of 56 bytes for each parameter, header
// field and cookie, and then the head of the answer; what does not fit, it
// refuses itself (414 or 431), and an answer whose head does not fit is
// never sent.  So it is sized for the largest request within the limits
// above, with its answer (66 KiB, found by trial), and room to spare; and
// no larger, since the library zeroes all of it before each request on a
// connection.
constexpr size_t CONNECTION_MEMORY = size_t{80} * 1024;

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
    int families = STATUS_FAMILY_ANY;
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
    return status_host_is_numeric(host) == 0;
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

// A request that ends with its probe under way (its connection closed, or
// the server stopped): the worker's result has no one to go to.
void abandon_probe(struct exporter *ex, request *req)
{
    if (req->worker == nullptr)
        return;
    remove_in_flight(ex, req);
    stop_worker(&ex->pool, req->worker);
    req->worker = nullptr;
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
            return;  // no record: its request is refused by closing it
        }
        c->fd = info->connect_fd;
        c->since_ms = statprobe::monotonic_ms();
        c->next = ex->clients;
        ex->clients = c;
        *socket_context = c;
        return;
    }
    // The connection's end, the one callback that comes for every
    // connection: the library does not end a request it refused after its
    // request line (a record that no longer fits its memory) through the
    // completion callback.
    auto *gone = static_cast<struct client *>(*socket_context);
    *socket_context = nullptr;
    if (gone == nullptr)
        return;
    abandon_probe(ex, &gone->req);
    for (struct client **p = &ex->clients; *p != nullptr; p = &(*p)->next)
        if (*p == gone) {
            *p = gone->next;
            break;
        }
    free(gone);
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Called once the request line has come, with the URI as sent, before the
// library splits its query into parameters: the request's state begins
// here, and its URL is measured.
void *begin_request(void *cls, const char *uri, MHD_Connection *connection)
{
    struct client *c = client_of(connection);
    if (c == nullptr)
        return nullptr;  // the handler closes the connection
    request *req = &c->req;
    *req = request{};
    req->owner = static_cast<struct exporter *>(cls);
    req->escapes_valid = true;
    for (const char *p = strchr(uri, '%'); p != nullptr; p = strchr(p + 1, '%'))
        if (!is_hex(p[1]) || !is_hex(p[2])) {
            req->escapes_valid = false;
            break;
        }
    const char *query = strchr(uri, '?');
    size_t parameters = 0;
    if (query != nullptr)
        for (const char *p = query; p != nullptr && parameters <= PARAMETERS_MAX;
             p = strchr(p + 1, '&'))
            ++parameters;
    if (strlen(uri) > URL_MAX) {
        req->refusal = MHD_HTTP_URI_TOO_LONG;
        req->refusal_why = "the URL is longer than 16384 bytes";
    } else if (parameters > PARAMETERS_MAX) {
        req->refusal = MHD_HTTP_URI_TOO_LONG;
        req->refusal_why = "the URL has more than 256 parameters";
    }
    if (req->refusal != 0 && query != nullptr) {
        // The library keeps a record of each parameter in the connection's
        // memory, and a record that does not fit makes it close the
        // connection with no answer.  The URI points into the library's
        // buffer, which it splits at the '?' only after this call: cut
        // there, the refused query has no parameters, and the handler
        // answers the refusal.
        const_cast<char *>(query)[1] = '\0';
    }
    c->request_begun = true;
    return req;
}

void end_request(void *cls, MHD_Connection *connection, void **req_cls, MHD_RequestTerminationCode)
{
    auto *ex = static_cast<struct exporter *>(cls);
    if (auto *req = static_cast<request *>(*req_cls))
        abandon_probe(ex, req);
    *req_cls = nullptr;
    if (struct client *c = client_of(connection)) {
        c->answering = false;
        c->request_begun = false;
        c->answered_once = true;
        c->since_ms = statprobe::monotonic_ms();
    }
}

// The library answers some requests itself, before they reach the handler:
// a request line or headers beyond its memory (414, 431), or a malformed
// request (400, 505).  Its log is where it says so, each with its status:
// counted here by reason.  Nothing else it logs is kept.
// NOLINTNEXTLINE(cert-dcl50-cpp): the library's logger, printf-style
void count_library_refusal(void *cls, const char *format, va_list args)
{
    static const char refused[] = "Error processing request (HTTP response code is %u";
    if (strncmp(format, refused, sizeof refused - 1) != 0)
        return;
    auto *ex = static_cast<struct exporter *>(cls);
    const unsigned status = va_arg(args, unsigned);
    reject_reason reason = REJECT_BAD_REQUEST;
    if (status == MHD_HTTP_URI_TOO_LONG)
        reason = REJECT_URI_TOO_LONG;
    else if (status == MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE)
        reason = REJECT_HEADERS_TOO_LARGE;
    ++ex->metrics.rejected[reason];
}

struct head_size {
    size_t bytes;   // each field as "Name: value" and its line end
    size_t fields;  // header fields and cookies
};

MHD_Result measure_field(void *cls, MHD_ValueKind kind, const char *, size_t key_size, const char *,
                         size_t value_size)
{
    auto *size = static_cast<head_size *>(cls);
    ++size->fields;
    if (kind == MHD_HEADER_KIND)
        size->bytes += key_size + value_size + 4;
    return MHD_YES;
}

// Content-Length above 0, or any Transfer-Encoding.
bool has_body(MHD_Connection *connection)
{
    const char *length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const char *encoding =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    return encoding != nullptr || (length != nullptr && length[strspn(length, "0")] != '\0');
}

// What the head of a request says that refuses it at once: its URL or its
// headers beyond the limits, or a body on GET or HEAD (no body is read: a
// client that sends one slowly would hold the connection).  Answered with
// the connection's end, as the library cannot read on past what it was
// not asked to read.  Null when none.
const char *head_refusal(const request *req, MHD_Connection *connection, bool get, unsigned *status,
                         reject_reason *reason)
{
    if (req->refusal != 0) {
        *status = req->refusal;
        *reason = REJECT_URI_TOO_LONG;
        return req->refusal_why;
    }
    head_size size = {0, 0};
    MHD_get_connection_values_n(connection,
                                static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_COOKIE_KIND),
                                measure_field, &size);
    *status = MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE;
    *reason = REJECT_HEADERS_TOO_LARGE;
    if (size.bytes > HEADERS_MAX)
        return "the headers are longer than 16384 bytes";
    if (size.fields > FIELDS_MAX)
        return "more than 256 header fields and cookies";
    *status = MHD_HTTP_BAD_REQUEST;
    *reason = REJECT_BAD_REQUEST;
    if (get && has_body(connection))
        return "a GET or HEAD request carries no body";
    return nullptr;
}

// The whole request has come: its answer, or its probe.
MHD_Result answer_request(struct exporter *ex, request *req, MHD_Connection *connection,
                          const char *url, bool get)
{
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
                      "the exporter is shutting down", MHD_HTTP_HEADER_RETRY_AFTER, "1");
    if (home)
        return answer_home(ex, connection);
    if (metrics)
        return answer_metrics(ex, connection);
    return start_probe(ex, req, connection);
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
    struct client *c = client_of(connection);
    if (!req->headers_seen) {
        req->headers_seen = true;
        unsigned status = 0;
        reject_reason reason = REJECT_BAD_REQUEST;
        if (const char *why = head_refusal(req, connection, get, &status, &reason)) {
            if (c != nullptr)
                c->answering = true;
            return refuse(ex, connection, status, reason, why);
        }
        // A GET is answered at the next call, once the library has the
        // whole request: an answer queued now would close the connection,
        // as the library cannot know that no body follows.
        if (get)
            return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;  // a body nobody asked for
        return MHD_YES;
    }
    // Whole: from here the request deadline no longer holds it; an answer
    // that stalls is the library's timeout's.
    if (c != nullptr)
        c->answering = true;
    return answer_request(ex, req, connection, url, get);
}

// Shut down, not closed: the descriptor stays the library's, which reads
// the end of the connection and closes it in its own time.
void drop_client(struct client *c)
{
    shutdown(c->fd, SHUT_RDWR);
    c->dropped = true;
}

void check_abandoned(pollfd *ready, struct client **of, size_t count)
{
    if (poll(ready, count, 0) <= 0)
        return;
    for (size_t i = 0; i < count; ++i) {
        if ((ready[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
            continue;
        if (of[i]->peer_gone)
            drop_client(of[i]);
        else
            of[i]->peer_gone = true;
    }
}

// Drops the connections whose client has closed its side with its request
// unfinished.  The library can miss that end: when the last bytes and the
// end come together, it reads the bytes and waits for more, and the
// connection would hold its place to the request deadline at no cost to
// the client.  An end seen at one check is acted on at the next, so that a
// whole request that came with its end is read and answered in between.
void drop_abandoned_clients(struct exporter *ex)
{
    constexpr size_t BATCH = 128;
    pollfd ready[BATCH];
    struct client *of[BATCH];
    size_t count = 0;
    for (struct client *c = ex->clients; c != nullptr; c = c->next) {
        if (c->answering || c->dropped)
            continue;
        ready[count] = {c->fd, POLLRDHUP, 0};
        of[count++] = c;
        if (count == BATCH) {
            check_abandoned(ready, of, count);
            count = 0;
        }
    }
    if (count > 0)
        check_abandoned(ready, of, count);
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
        if (c->answering || c->dropped || now_ms - c->since_ms < limit_ms)
            continue;
        drop_client(c);
        // A connection that went quiet after its answers is no refusal;
        // one that began a request (its head or its body unfinished), or
        // never brought one, is.
        if (c->request_begun || !c->answered_once)
            ++ex->metrics.rejected[REJECT_HEADER_TIMEOUT];
    }
    drop_abandoned_clients(ex);
}

int start_http_server(struct exporter *ex, int listen_fd)
{
    const exporter_settings *s = ex->settings;
    // The library's log is taken first, so that it says nothing on its own.
    ex->daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        handle_request, ex, MHD_OPTION_EXTERNAL_LOGGER, count_library_refusal, ex,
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
