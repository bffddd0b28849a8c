#include <statprobe/status_probe.h>
#include <statprobe/status_report.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "allowed_networks.h"
#include "fd_above_stderr.h"
#include "host_connect.h"
#include "line_input_internal.h"
#include "monotonic_clock.h"
#include "query_events.h"
#include "status_answer.h"
#include "status_query_internal.h"
#include <statprobe/line_input.h>

namespace {

using statprobe::STATUS_LINE_SIZE;

// The streams' buffers.  The query gives them its own storage before the
// first read or write, so that stdio neither allocates inside a timed read
// (where the alarm may jump out of the allocator) nor asks the system how
// large a buffer to make.  A read takes what has arrived, up to this much;
// the writes are "STAT\n" and "QUIT", flushed at once.
constexpr size_t STATUS_IN_BUFFER_SIZE = 1024;
constexpr size_t STATUS_OUT_BUFFER_SIZE = 16;

// A TCP connection with a write stream on the socket and a read stream on a
// duplicate of it, so that each stream owns (and closes) its own descriptor.
// The streams' buffers live here, for as long as the streams do.
struct status_connection {
    FILE *in;
    FILE *out;
    long long deadline_ms;                  // of the whole exchange; 0 where each line has its own
    bool sigpipe_ignored;                   // by the caller: the writes need no guard
    int reset;                              // ECONNRESET: reset before we saw it made
    const status_query_options *options;    // whom to tell of the stages entered
    const statprobe::query_events *events;  // and of the lines read
    char in_buffer[STATUS_IN_BUFFER_SIZE];
    char out_buffer[STATUS_OUT_BUFFER_SIZE];
};

// Opens both streams over sock, which they then own.  Returns 1, or 0 with
// sock and everything else closed.
int open_streams(struct status_connection *conn, int sock)
{
    int dup_sock = fcntl(sock, F_DUPFD_CLOEXEC, statprobe::LOWEST_PRIVATE_FD);
    if (dup_sock < 0)
        goto fail_socket;
    conn->out = fdopen(sock, "w");
    if (conn->out == nullptr) {
        close(dup_sock);
        goto fail_socket;
    }
    conn->in = fdopen(dup_sock, "r");
    if (conn->in == nullptr) {
        close(dup_sock);
        fclose(conn->out);  // closes sock
        return 0;
    }
    // Fresh streams with nothing read or written: setvbuf cannot fail here.
    setvbuf(conn->out, conn->out_buffer, _IOFBF, sizeof conn->out_buffer);
    setvbuf(conn->in, conn->in_buffer, _IOFBF, sizeof conn->in_buffer);
    return 1;

fail_socket:
    close(sock);
    return 0;
}

// Reads one line into line: within the exchange's time left, to the
// millisecond, or within STATUS_STAGE_DEFAULT_SECONDS.  Once the deadline has
// passed no read starts: a limit of 0 would be none at all.
int read_status_line(const struct status_connection *conn, char *line)
{
    long long ms = STATUS_STAGE_DEFAULT_SECONDS * 1000LL;
    if (conn->deadline_ms != 0) {
        ms = conn->deadline_ms - statprobe::monotonic_ms();
        if (ms <= 0)
            return LINE_TIMEOUT;
    }
    int result =
        statprobe::fetch_line_within(conn->in, line, STATUS_LINE_SIZE, ms, LINE_SKIP_SPACE);
    // Told once the timed read is over: the callback never runs under its
    // alarm.
    if (result > 0)
        statprobe::tell_event(conn->events, STATUS_EVENT_LINE, nullptr, 0, 0, line,
                              static_cast<size_t>(result));
    return result;
}

// Whether text went out whole; errno says why not.
bool send_text(FILE *out, const char *text)
{
    return fputs(text, out) >= 0 && fflush(out) == 0;
}

void close_connection(struct status_connection *conn)
{
    fclose(conn->in);
    fclose(conn->out);
}

// A report with nothing found yet: no name, no number, no line, no time.
void clear_report(struct status_report *report)
{
    report->error = 0;
    report->elapsed = 0;
    report->number = 0;
    report->name[0] = '\0';
    report->line[0] = '\0';
}

void set_end(struct status_report *report, int stage, int cause, int error)
{
    report->stage = stage;
    report->cause = cause;
    report->error = error;
}

// A connection that was not made, by the cause connect_first gives.
int connection_cause(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return STATUS_CAUSE_REFUSED;
    case ETIMEDOUT:
        return STATUS_CAUSE_TIMED_OUT;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return STATUS_CAUSE_UNREACHABLE;
    default:
        return STATUS_CAUSE_SYSTEM_ERROR;
    }
}

// A line read that yielded no line (result < 0) ends the query at stage.
void set_read_failure(struct status_report *report, const struct status_connection *conn, int stage,
                      int result)
{
    switch (result) {
    case LINE_TIMEOUT:
        set_end(report, stage, STATUS_CAUSE_TIMED_OUT, 0);
        break;
    case LINE_TOO_LONG:
        set_end(report, stage, STATUS_CAUSE_TOO_LONG, 0);
        break;
    default:
        // End of input, or a read error (a reset) with its errno; a reset
        // that the connection's own check saw first reads as the end of
        // input after what the server sent.
        set_end(report, stage, STATUS_CAUSE_CLOSED, ferror(conn->in) ? errno : conn->reset);
        break;
    }
}

// The server's line as read, up to its first NUL, into the report, which
// has room for any line the buffer holds.
void keep_line(struct status_report *report, const char *line)
{
    static_assert(sizeof report->line >= STATUS_LINE_SIZE);
    memcpy(report->line, line, strlen(line) + 1);
}

// Reads the answer to "STAT\n" and says what it meant.
void read_answer(const struct status_connection *conn, struct status_report *report)
{
    char line[STATUS_LINE_SIZE];
    int result = read_status_line(conn, line);
    if (result < 0) {
        set_read_failure(report, conn, STATUS_STAGE_ANSWER, result);
        return;
    }
    // Kept before classifying, which cuts the line at its colon.
    keep_line(report, line);
    char *name;
    long number;
    int cause = statprobe::classify_status_answer(line, &name, &number);
    if (cause == STATUS_CAUSE_UP) {
        static_assert(sizeof report->name >= STATUS_LINE_SIZE);
        memcpy(report->name, name, strlen(name) + 1);
        report->number = number;
    }
    // Only what was not understood is worth showing.
    if (cause == STATUS_CAUSE_UP || cause == STATUS_CAUSE_DOWN)
        report->line[0] = '\0';
    set_end(report, STATUS_STAGE_ANSWER, cause, 0);
}

// A write to a connection that the server has reset raises SIGPIPE, which
// would end a caller that has not ignored it.  The guard blocks it across
// the writes and takes back the one they raised, leaving one of the
// caller's own (pending, blocked or ignored) as it was.
struct sigpipe_guard {
    bool active;
    bool was_pending;  // a SIGPIPE of the caller's, pending before ours
    sigset_t saved_mask;
};

void sigpipe_block(sigpipe_guard *guard, bool caller_ignores)
{
    guard->active = !caller_ignores;
    if (!guard->active)
        return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_only, &guard->saved_mask);
    sigset_t pending;
    sigpending(&pending);
    guard->was_pending = sigismember(&pending, SIGPIPE) == 1;
}

void sigpipe_restore(const sigpipe_guard *guard)
{
    if (!guard->active)
        return;
    sigset_t pending;
    sigpending(&pending);
    if (!guard->was_pending && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const struct timespec now = {0, 0};
        int error = errno;
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
        errno = error;
    }
    sigprocmask(SIG_SETMASK, &guard->saved_mask, nullptr);
}

// Tells the caller of a stage entered, where it asked.
void enter(const status_query_options *options, int stage)
{
    if (options->on_stage != nullptr)
        options->on_stage(stage, options->stage_context);
}

// The exchange over an open connection: greeting, request, answer, goodbye.
void exchange(struct status_connection *conn, struct status_report *report)
{
    enter(conn->options, STATUS_STAGE_GREETING);
    char greeting[STATUS_LINE_SIZE];
    int result = read_status_line(conn, greeting);
    if (result < 0) {
        // No greeting: leave without a word, not even "QUIT".
        set_read_failure(report, conn, STATUS_STAGE_GREETING, result);
        return;
    }
    sigpipe_guard guard;
    sigpipe_block(&guard, conn->sigpipe_ignored);
    if (statprobe::is_ready_greeting(greeting)) {
        // A reset that arrived after the greeting ends this write, and the
        // answer's read then meets only the end of input.
        if (!send_text(conn->out, "STAT\n") && errno == ECONNRESET)
            conn->reset = ECONNRESET;
        enter(conn->options, STATUS_STAGE_ANSWER);
        read_answer(conn, report);
    } else {
        keep_line(report, greeting);
        set_end(report, STATUS_STAGE_GREETING, STATUS_CAUSE_NOT_READY, 0);
    }
    send_text(conn->out, "QUIT");
    sigpipe_restore(&guard);
}

// A lookup that found no address ends the query at its stage.
void set_lookup_failure(struct status_report *report, statprobe::lookup_outcome outcome, int error)
{
    switch (outcome) {
    case statprobe::LOOKUP_NO_ADDRESS:
        set_end(report, STATUS_STAGE_LOOKUP, STATUS_CAUSE_UNRESOLVED, 0);
        break;
    case statprobe::LOOKUP_TIMED_OUT:
        set_end(report, STATUS_STAGE_LOOKUP, STATUS_CAUSE_TIMED_OUT, 0);
        break;
    case statprobe::LOOKUP_TEMPORARY:
        set_end(report, STATUS_STAGE_LOOKUP, STATUS_CAUSE_NAME_SERVICE_FAILED, EAGAIN);
        break;
    case statprobe::LOOKUP_FAILED:
        set_end(report, STATUS_STAGE_LOOKUP, STATUS_CAUSE_NAME_SERVICE_FAILED, 0);
        break;
    default:
        set_end(report, STATUS_STAGE_LOOKUP, STATUS_CAUSE_SYSTEM_ERROR, error);
        break;
    }
}

// The family of the connected socket's address, as a STATUS_FAMILY_ value.
int socket_family(int sock)
{
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&address), &length) != 0)
        return STATUS_FAMILY_ANY;
    return address.ss_family == AF_INET6 ? STATUS_FAMILY_IPV6 : STATUS_FAMILY_IPV4;
}

double seconds_between(long long start_us, long long end_us)
{
    return static_cast<double>(end_us - start_us) / 1e6;
}

}  // namespace

namespace statprobe {

void run_status_query(const char *host, int port, const struct status_query_options *options,
                      struct status_report *report, struct status_query_result *result)
{
    const long long limit_ms = options->limit_ms;
    clear_report(report);
    if (result != nullptr)
        *result = STATUS_QUERY_RESULT_INIT;

    // The deadlines count in whole milliseconds from the first one at or
    // after the start, so that a limit that ends the probe has always run
    // its full length: a whole time short of the limit then says that the
    // system gave up first, never that our own limit did.  A limit of the
    // caller's covers the whole query, the lookup included.
    const long long start_us = monotonic_us();
    const long long start = (start_us + 999) / 1000;
    const long long deadline = limit_ms > 0 ? start + limit_ms : 0;
    enter(options, STATUS_STAGE_LOOKUP);
    struct host_addresses addresses;
    lookup_outcome found =
        resolve_host(&addresses, host, port, options->families,
                     deadline != 0 ? deadline : start + STATUS_STAGE_DEFAULT_SECONDS * 1000LL);
    const long long connect_us = monotonic_us();
    if (result != nullptr)
        result->lookup_seconds = seconds_between(start_us, connect_us);
    if (found != LOOKUP_FOUND) {
        set_lookup_failure(report, found, errno);
        if (result != nullptr)
            result->total_seconds = result->lookup_seconds;
        return;
    }
    const query_events events = {options->on_event, options->event_context};
    for (int i = 0; i < addresses.count; ++i)
        tell_event(&events, STATUS_EVENT_ADDRESS, &addresses.items[i],
                   seconds_between(start_us, connect_us), 0, nullptr, 0);
    const long long connect_start = (connect_us + 999) / 1000;
    int reset = 0;
    enter(options, STATUS_STAGE_CONNECTION);
    const allowed_networks allowed = {options->allowed, options->allowed_count};
    int sock = connect_first(&addresses, &allowed,
                             deadline != 0 ? deadline
                                           : connect_start + STATUS_STAGE_DEFAULT_SECONDS * 1000LL,
                             &reset, &events);
    int error = errno;
    release_host_addresses(&addresses);
    if (result != nullptr) {
        result->connection_seconds = seconds_between(connect_us, monotonic_us());
        if (sock >= 0)
            result->family = socket_family(sock);
    }

    struct status_connection conn;
    conn.deadline_ms = deadline;
    conn.sigpipe_ignored = options->sigpipe_ignored != 0;
    conn.reset = reset;
    conn.options = options;
    conn.events = &events;
    if (sock < 0 && error == CONNECT_NOT_ALLOWED) {
        set_end(report, STATUS_STAGE_CONNECTION, STATUS_CAUSE_NOT_ALLOWED, 0);
    } else if (sock < 0) {
        set_end(report, STATUS_STAGE_CONNECTION, connection_cause(error), error);
    } else if (!open_streams(&conn, sock)) {
        set_end(report, STATUS_STAGE_CONNECTION, STATUS_CAUSE_SYSTEM_ERROR, errno);
    } else {
        exchange(&conn, report);
        close_connection(&conn);
    }
    const long long end_us = monotonic_us();
    report->elapsed = seconds_between(connect_us, end_us);
    if (result != nullptr)
        result->total_seconds = seconds_between(start_us, end_us);
}

void print_unknown_host(const char *host)
{
    fprintf(stderr, "local address '%s' unknown. (deleting)\n", host);
}

}  // namespace statprobe

void print_status_messages(const char *host, const struct status_report *report)
{
    // Every way the name service gave no address is the unknown host of
    // old: a name that does not exist, no answer in time, a failure.
    if (report->stage == STATUS_STAGE_LOOKUP && report->cause != STATUS_CAUSE_SYSTEM_ERROR)
        statprobe::print_unknown_host(host);
    else if (report->cause == STATUS_CAUSE_UNEXPECTED)
        // The line brings its own newline, as read.
        fprintf(stderr, "unexpected response from tolvard after STAT cmd: %s", report->line);
}

namespace {

// A caller's record that says its size in its first field: copied into
// *ours, a record of this release's own size already holding the defaults,
// as far as both reach.  False for a size short of the size field, or one
// longer than ours with a byte past ours that is not 0: a field of a later
// release that this one would ignore.
bool read_sized_record(void *ours, size_t our_size, const void *theirs)
{
    size_t their_size;
    memcpy(&their_size, theirs, sizeof their_size);
    if (their_size < sizeof their_size)
        return false;
    const auto *bytes = static_cast<const unsigned char *>(theirs);
    // The caller's record holds their_size bytes, as its size field says;
    // the analyser, seeing callers with records of our own size, cannot know.
    for (size_t i = our_size; i < their_size; ++i)
        if (bytes[i] != 0)  // NOLINT(clang-analyzer-core.UndefinedBinaryOperatorResult)
            return false;
    memcpy(ours, theirs, their_size < our_size ? their_size : our_size);
    return true;
}

bool options_valid(const status_query_options *options)
{
    if (options->families < STATUS_FAMILY_ANY || options->families > STATUS_FAMILY_IPV6 ||
        options->limit_ms < 0 || options->limit_ms > STATUS_LIMIT_MAX_SECONDS * 1000LL)
        return false;
    if (options->allowed_count > 0 && options->allowed == nullptr)
        return false;
    for (size_t i = 0; i < options->allowed_count; ++i)
        if (!statprobe::network_valid(&options->allowed[i]))
            return false;
    return true;
}

// A query refused for its arguments: a report that says so, before any
// lookup.
int refuse_arguments(struct status_report *report)
{
    clear_report(report);
    set_end(report, STATUS_STAGE_LOOKUP, STATUS_CAUSE_SYSTEM_ERROR, EINVAL);
    return 0;
}

}  // namespace

int query_status_probe(const char *host, int port, const struct status_query_options *options,
                       struct status_report *report, struct status_query_result *result)
{
    if (report == nullptr) {
        errno = EINVAL;
        return 0;
    }
    struct status_query_options known = STATUS_QUERY_OPTIONS_INIT;
    if (options != nullptr && !read_sized_record(&known, sizeof known, options))
        return refuse_arguments(report);
    known.size = sizeof known;
    size_t result_size = 0;
    if (result != nullptr) {
        memcpy(&result_size, result, sizeof result_size);
        if (result_size < sizeof result_size)
            return refuse_arguments(report);
    }
    if (host == nullptr || !options_valid(&known))
        return refuse_arguments(report);
    struct status_query_result found;
    statprobe::run_status_query(host, port, &known, report, result != nullptr ? &found : nullptr);
    if (result != nullptr) {
        // As much as the caller has room for; its size stays its own.
        found.size = result_size;
        memcpy(result, &found, result_size < sizeof found ? result_size : sizeof found);
    }
    return report->cause == STATUS_CAUSE_UP;
}

int query_status_report(const char *host, int port, int families, int seconds,
                        struct status_report *report)
{
    if (report == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (seconds < 0 || seconds > STATUS_LIMIT_MAX_SECONDS)
        return refuse_arguments(report);
    struct status_query_options options = STATUS_QUERY_OPTIONS_INIT;
    options.families = families;
    options.limit_ms = seconds * 1000LL;
    return query_status_probe(host, port, &options, report, nullptr);
}
