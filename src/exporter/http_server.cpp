// The HTTP side: libmicrohttpd parses the requests, keeps the connection
// limits and sends the answers; this file holds each request to the size
// limits and to its deadline, decides what it gets, and hands a /probe
// request to the probe set (probe_set.cpp), which tells it the answer.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exporter.h"
#include "exporter_log.h"
#include "monotonic_clock.h"
#include "status_page.h"
#include "tls_session.h"
#include "web_access.h"

// Where a request stands with the web configuration's rate limit and
// passwords: it is judged once, though the library may call the handler
// for it again (as it does once a suspended connection is resumed).
// ACCESS_UNCHECKED: its checker ended before it answered, so the password
// was never judged: a failure of ours, not the client's.
enum access_state {
    ACCESS_UNJUDGED,
    ACCESS_CHECKING,
    ACCESS_GRANTED,
    ACCESS_DENIED,
    ACCESS_UNCHECKED
};

// One HTTP request, from its request line to its end.  It lives in its
// connection's client record, so that nothing a request holds can outlive
// the connection, whichever of the library's callbacks run for it.
struct http_request {
    bool escapes_valid;  // every '%' of the raw URI begins an escape
    bool headers_seen;
    // Found in the request line, before the library parses it further:
    // the status it is refused with (0: none) and why.
    unsigned refusal;
    const char *refusal_why;
    struct probe *probe;  // its probe while in flight, else null
    access_state access;
    auth_failure_reason failure;     // why, when ACCESS_DENIED
    unsigned long long auth_ticket;  // its password check's, while ACCESS_CHECKING
};

// One client connection, kept for its request deadline.
struct client {
    int fd;
    long long since_ms;  // opened, or its last answer sent: its request's start
    bool answering;      // its request is whole and answered, or its probe runs
    bool request_begun;  // its request line has come
    bool answered_once;  // it has had an answer before
    bool dropped;
    bool peer_gone;           // its client has closed its side
    struct http_request req;  // the request under way on it
    struct client *next;

    MHD_Connection *connection;
    struct tls_generation *tls;  // its TLS settings, held while it is open
};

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
    for (const auto &[name, text] : ex->web->config.headers)
        if (!text.empty())
            MHD_add_response_header(response, name.c_str(), text.c_str());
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
    const recent_probes *recent = probe_set_recent(ex->probes);
    size_t length = format_status_page(recent, STATPROBE_VERSION, nullptr, 0);
    char *page = static_cast<char *>(malloc(length + 1));
    if (page == nullptr)
        return MHD_NO;  // the library closes the connection
    format_status_page(recent, STATPROBE_VERSION, page, length + 1);
    MHD_Result queued =
        answer(ex, connection, MHD_HTTP_OK, "text/html; charset=utf-8", page, length);
    free(page);
    return queued;
}

MHD_Result answer_metrics(struct exporter *ex, MHD_Connection *connection)
{
    double workers_cpu_seconds = 0;
    probe_set_workers(ex->probes, &ex->metrics.workers, &workers_cpu_seconds);
    process_series process;
    read_process_series(workers_cpu_seconds, &process);
    char text[8192];
    size_t length =
        format_exporter_metrics(&ex->metrics, &process, STATPROBE_VERSION, text, sizeof text);
    if (length >= sizeof text)
        return MHD_NO;  // the series are fixed: never so long
    return answer(ex, connection, MHD_HTTP_OK, METRICS_TYPE, text, length);
}

// ---- /probe ----------------------------------------------------------------

// Starts the probe of req, which the probe set reads from the request, and
// suspends its connection until the answer.
MHD_Result start_probe(struct exporter *ex, http_request *req, MHD_Connection *connection)
{
    if (!req->escapes_valid)
        return refuse(ex, connection, MHD_HTTP_BAD_REQUEST, REJECT_BAD_REQUEST,
                      "the URL holds a '%' that does not begin an escape (%XX)");
    const char *why = nullptr;
    switch (probe_set_start(ex->probes, connection, &req->probe, &why)) {
    case PROBE_STARTED:
        MHD_suspend_connection(connection);
        return MHD_YES;
    case PROBE_BAD_REQUEST:
        return refuse(ex, connection, MHD_HTTP_BAD_REQUEST, REJECT_BAD_REQUEST, why);
    case PROBE_TOO_MANY:
    case PROBE_NO_WORKER:
        break;
    }
    return refuse(ex, connection, MHD_HTTP_SERVICE_UNAVAILABLE, REJECT_OVERLOAD, why,
                  MHD_HTTP_HEADER_RETRY_AFTER, "1");
}

// ---- Health ----------------------------------------------------------------

bool is_health_path(const char *url)
{
    return strcmp(url, "/-/healthy") == 0 || strcmp(url, "/-/ready") == 0;
}

// As Prometheus servers answer them: healthy while the process serves at
// all; ready while it takes new probes, not once SIGTERM has come.
MHD_Result answer_health(struct exporter *ex, MHD_Connection *connection, const char *url)
{
    static const char healthy[] = "statprobe exporter is healthy.\n";
    static const char ready[] = "statprobe exporter is ready.\n";
    static const char draining[] = "statprobe exporter is shutting down.\n";
    if (strcmp(url, "/-/healthy") == 0)
        return answer(ex, connection, MHD_HTTP_OK, TEXT_TYPE, healthy, sizeof healthy - 1);
    if (ex->shutting_down)
        return answer(ex, connection, MHD_HTTP_SERVICE_UNAVAILABLE, TEXT_TYPE, draining,
                      sizeof draining - 1);
    return answer(ex, connection, MHD_HTTP_OK, TEXT_TYPE, ready, sizeof ready - 1);
}

// ---- Access: the web configuration's rate limit and passwords -------------

// The client's address, for the log.
std::string client_address(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char host[NI_MAXHOST] = "unknown";
    if (info != nullptr && info->client_addr != nullptr)
        getnameinfo(info->client_addr,
                    info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                             : sizeof(sockaddr_in),
                    host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    return host;
}

MHD_Result refuse_credentials(struct exporter *ex, http_request *req, MHD_Connection *connection)
{
    web_access_refused(ex->web, client_address(connection).c_str(), req->failure);
    return refuse(
        ex, connection, MHD_HTTP_UNAUTHORIZED, REJECT_UNAUTHORIZED,
        "unauthorized: basic authentication with a configured user and password is needed",
        MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic");
}

// The password check of a request: passed (from the table of pairs that
// passed), refused, or given to a checker process while the connection is
// suspended.  The password is cleared as soon as it is handed on.
MHD_Result check_password(struct exporter *ex, http_request *req, MHD_Connection *connection,
                          bool *granted)
{
    struct web_access *web = ex->web;
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(connection, &password);
    const size_t length = password != nullptr ? strlen(password) : 0;
    req->failure = AUTH_FAILURE_NO_CREDENTIALS;
    if (user != nullptr && password != nullptr) {
        req->failure = AUTH_FAILURE_UNKNOWN_USER;
        for (const auto &pair : web->config.users)
            if (pair.first == user)
                req->failure = AUTH_FAILURE_WRONG_PASSWORD;
    }
    const unsigned long long ticket = ++web->next_ticket;
    int fd = -1;
    const auth_verdict verdict =
        basic_auth_start(&web->auth, web->config.users, user, password, length, ticket, &fd);
    if (password != nullptr) {
        explicit_bzero(password, length);
        MHD_free(password);
    }
    if (user != nullptr)
        MHD_free(user);
    switch (verdict) {
    case AUTH_PASS:
        req->access = ACCESS_GRANTED;
        if (!web->logged.empty())
            web_access_passed(web, client_address(connection).c_str());
        *granted = true;
        return MHD_YES;
    case AUTH_REFUSED:
        req->access = ACCESS_DENIED;
        return refuse_credentials(ex, req, connection);
    case AUTH_BUSY:
        return refuse(ex, connection, MHD_HTTP_TOO_MANY_REQUESTS, REJECT_AUTH_BUSY,
                      "too many password checks under way; try again", MHD_HTTP_HEADER_RETRY_AFTER,
                      "1");
    case AUTH_CHECKING:
        break;
    }
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = SOURCE_AUTH;
    if (epoll_ctl(ex->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST)
        log_event("error", "msg=\"cannot watch a password checker\" errno=%d", errno);
    req->access = ACCESS_CHECKING;
    req->auth_ticket = ticket;
    MHD_suspend_connection(connection);
    return MHD_YES;
}

// Whether a whole request may go on to its answer, by the rate limit and
// the passwords, on every path: when not, *result is what the handler
// returns (the refusal queued, or the connection suspended for a check).
bool admit_request(struct exporter *ex, http_request *req, MHD_Connection *connection,
                   MHD_Result *result)
{
    struct web_access *web = ex->web;
    *result = MHD_YES;
    switch (req->access) {
    case ACCESS_GRANTED:
        return true;
    case ACCESS_DENIED:
        *result = refuse_credentials(ex, req, connection);
        return false;
    case ACCESS_CHECKING:
        return false;  // resumed before its check ended: not by this file
    case ACCESS_UNCHECKED:
        *result = refuse(ex, connection, MHD_HTTP_SERVICE_UNAVAILABLE, REJECT_AUTH_BUSY,
                         "the password check could not be made; try again",
                         MHD_HTTP_HEADER_RETRY_AFTER, "1");
        return false;
    case ACCESS_UNJUDGED:
        break;
    }
    long long retry_after_s = 0;
    if (!web_access_take(web, statprobe::monotonic_us() * 1000, &retry_after_s)) {
        char seconds[24];
        snprintf(seconds, sizeof seconds, "%lld", retry_after_s);
        *result =
            refuse(ex, connection, MHD_HTTP_TOO_MANY_REQUESTS, REJECT_RATE_LIMITED,
                   "too many requests: past the rate limit", MHD_HTTP_HEADER_RETRY_AFTER, seconds);
        return false;
    }
    if (web->config.users.empty()) {
        req->access = ACCESS_GRANTED;
        return true;
    }
    bool granted = false;
    *result = check_password(ex, req, connection, &granted);
    return granted;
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
void abandon_probe(struct exporter *ex, http_request *req)
{
    if (req->probe != nullptr)
        probe_set_abandon(ex->probes, req->probe);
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
        c->connection = connection;
        if (ex->web->tls) {
            // Before its handshake: the TLS settings in force now.
            const MHD_ConnectionInfo *tls =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
            c->tls = tls_session_started(tls != nullptr ? tls->tls_session : nullptr);
        }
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
    tls_session_closed(gone->tls);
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
void *begin_request(void *, const char *uri, MHD_Connection *connection)
{
    struct client *c = client_of(connection);
    if (c == nullptr)
        return nullptr;  // the handler closes the connection
    http_request *req = &c->req;
    *req = http_request{};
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
    if (auto *req = static_cast<http_request *>(*req_cls))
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
const char *head_refusal(const http_request *req, MHD_Connection *connection, bool get,
                         unsigned *status, reject_reason *reason)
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
MHD_Result answer_request(struct exporter *ex, http_request *req, MHD_Connection *connection,
                          const char *url, bool get)
{
    bool home = strcmp(url, "/") == 0;
    bool metrics = strcmp(url, "/metrics") == 0;
    bool probe = strcmp(url, "/probe") == 0;
    bool health = is_health_path(url);
    if (!home && !metrics && !probe && !health)
        return refuse(ex, connection, MHD_HTTP_NOT_FOUND, REJECT_NOT_FOUND, "no such page");
    if (!get)
        return refuse(ex, connection, MHD_HTTP_METHOD_NOT_ALLOWED, REJECT_METHOD,
                      "only GET and HEAD are served", MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (health)
        return answer_health(ex, connection, url);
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
    auto *req = static_cast<http_request *>(*req_cls);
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
    MHD_Result refused;
    if (!admit_request(ex, req, connection, &refused))
        return refused;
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

void answer_probe(struct exporter *ex, MHD_Connection *connection, const char *body, size_t length,
                  const char *content_type)
{
    if (body != nullptr)
        answer(ex, connection, MHD_HTTP_OK, content_type != nullptr ? content_type : METRICS_TYPE,
               body, length);
    // Without a queued answer the resumed connection is closed.
    MHD_resume_connection(connection);
}

void finish_auth_checks(struct exporter *ex)
{
    for (auto &checker : ex->web->auth.checkers) {
        unsigned long long ticket = 0;
        bool passed = false;
        bool unanswered = false;
        // An idle checker's channel is read too: one that ended is so
        // closed (and leaves the loop's watch) rather than left readable.
        if (checker.pid == 0 ||
            !basic_auth_finish(&ex->web->auth, checker.fd, &ticket, &passed, &unanswered))
            continue;
        if (unanswered)
            log_event("error", "msg=\"a password checker ended before its answer\"");
        for (struct client *c = ex->clients; c != nullptr; c = c->next) {
            http_request *req = &c->req;
            if (req->access != ACCESS_CHECKING || req->auth_ticket != ticket)
                continue;
            req->access = passed ? ACCESS_GRANTED : unanswered ? ACCESS_UNCHECKED : ACCESS_DENIED;
            if (passed)
                web_access_passed(ex->web, client_address(c->connection).c_str());
            // The library calls the handler again, which answers.
            MHD_resume_connection(c->connection);
            break;
        }
    }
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

bool has_clients(const struct exporter *ex)
{
    return ex->clients != nullptr;
}

int start_http_server(struct exporter *ex, int listen_fd)
{
    const exporter_settings *s = ex->settings;
    // With TLS, the library starts with the settings read at start; each
    // connection is then given those in force when it opens
    // (notice_connection).  It reads these texts as it starts only; kept
    // all the same while it runs.
    static std::string cert, key, priorities;
    MHD_OptionItem tls[] = {{MHD_OPTION_END, 0, nullptr},
                            {MHD_OPTION_END, 0, nullptr},
                            {MHD_OPTION_END, 0, nullptr},
                            {MHD_OPTION_END, 0, nullptr}};
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (ex->web->tls) {
        cert = ex->web->config.tls.cert_pem;
        key = ex->web->config.tls.key_pem;
        priorities = ex->web->config.tls.priorities;
        tls[0] = {MHD_OPTION_HTTPS_MEM_CERT, 0, cert.data()};
        tls[1] = {MHD_OPTION_HTTPS_MEM_KEY, 0, key.data()};
        tls[2] = {MHD_OPTION_HTTPS_PRIORITIES, 0, priorities.data()};
        flags |= MHD_USE_TLS;
    }
    // The library's log is taken first, so that it says nothing on its own.
    ex->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, handle_request, ex, MHD_OPTION_EXTERNAL_LOGGER,
        count_library_refusal, ex, MHD_OPTION_ARRAY, tls, MHD_OPTION_LISTEN_SOCKET, listen_fd,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(s->max_connections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(s->max_connections_per_client),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(s->header_timeout_s),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, MHD_OPTION_NOTIFY_CONNECTION,
        notice_connection, ex, MHD_OPTION_URI_LOG_CALLBACK, begin_request, ex,
        MHD_OPTION_NOTIFY_COMPLETED, end_request, ex, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1,
        MHD_OPTION_END);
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
