#include <statprobe/status_report.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "host_connect.h"
#include "status_answer.h"
#include "status_query_limits.h"
#include <statprobe/line_input.h>

namespace {

constexpr int STATUS_LINE_SIZE = 256;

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
    long long deadline_ms;  // of the whole exchange; 0 where each line has its own
    char in_buffer[STATUS_IN_BUFFER_SIZE];
    char out_buffer[STATUS_OUT_BUFFER_SIZE];
};

// The lowest descriptor the duplicate may take, like the socket: above the
// standard descriptors.
constexpr int STATUS_LOWEST_FD = STDERR_FILENO + 1;

// Opens both streams over sock, which they then own.  Returns 1, or 0 with
// sock and everything else closed.
int open_streams(struct status_connection *conn, int sock)
{
    int dup_sock = fcntl(sock, F_DUPFD_CLOEXEC, STATUS_LOWEST_FD);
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

// Reads one line into line: within the exchange's time left, rounded up
// to the alarm's whole seconds, or within STATUS_TIMEOUT.
int read_status_line(const struct status_connection *conn, char *line)
{
    int seconds = statprobe::STATUS_TIMEOUT;
    if (conn->deadline_ms != 0) {
        long long left = conn->deadline_ms - statprobe::monotonic_ms();
        if (left <= 0)
            return LINE_TIMEOUT;
        seconds = static_cast<int>((left + 999) / 1000);
    }
    return fetch_line_timed(conn->in, line, STATUS_LINE_SIZE, seconds, LINE_SKIP_SPACE);
}

void send_text(FILE *out, const char *text)
{
    fputs(text, out);
    fflush(out);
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
        // End of input, or a read error (a reset) with its errno.
        set_end(report, stage, STATUS_CAUSE_CLOSED, ferror(conn->in) ? errno : 0);
        break;
    }
}

// The server's line as read, up to its first NUL, into the report.
void keep_line(struct status_report *report, const char *line)
{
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
    switch (statprobe::classify_status_answer(line, &name)) {
    case statprobe::STATUS_UP: {
        size_t length = strlen(name);
        memcpy(report->name, name, length + 1);
        report->number = strtol(name + length + 1, nullptr, 10);
        report->line[0] = '\0';
        set_end(report, STATUS_STAGE_ANSWER, STATUS_CAUSE_UP, 0);
        return;
    }
    case statprobe::STATUS_DOWN:
        report->line[0] = '\0';
        set_end(report, STATUS_STAGE_ANSWER, STATUS_CAUSE_DOWN, 0);
        return;
    case statprobe::STATUS_REJECTED:
        set_end(report, STATUS_STAGE_ANSWER, STATUS_CAUSE_REJECTED, 0);
        return;
    default:
        set_end(report, STATUS_STAGE_ANSWER, STATUS_CAUSE_UNEXPECTED, 0);
        return;
    }
}

// The exchange over an open connection: greeting, request, answer, goodbye.
void exchange(struct status_connection *conn, struct status_report *report)
{
    char greeting[STATUS_LINE_SIZE];
    int result = read_status_line(conn, greeting);
    if (result < 0) {
        // No greeting: leave without a word, not even "QUIT".
        set_read_failure(report, conn, STATUS_STAGE_GREETING, result);
        return;
    }
    if (statprobe::is_ready_greeting(greeting)) {
        send_text(conn->out, "STAT\n");
        read_answer(conn, report);
    } else {
        keep_line(report, greeting);
        set_end(report, STATUS_STAGE_GREETING, STATUS_CAUSE_NOT_READY, 0);
    }
    send_text(conn->out, "QUIT");
}

}  // namespace

namespace statprobe {

void run_status_query(const char *host, int port, address_families families, int exchange_seconds,
                      struct status_report *report)
{
    clear_report(report);

    struct host_addresses addresses;
    int found = resolve_host(&addresses, host, port, families);
    if (found <= 0) {
        set_end(report, STATUS_STAGE_LOOKUP,
                found == 0 ? STATUS_CAUSE_UNRESOLVED : STATUS_CAUSE_SYSTEM_ERROR,
                found == 0 ? 0 : errno);
        return;
    }
    const long long start_us = monotonic_us();
    const long long start = start_us / 1000;
    const int connect_seconds = exchange_seconds > 0 ? exchange_seconds : STATUS_TIMEOUT;
    int sock = connect_first(&addresses, start + connect_seconds * 1000LL);
    int error = errno;
    release_host_addresses(&addresses);

    struct status_connection conn;
    conn.deadline_ms = exchange_seconds > 0 ? start + exchange_seconds * 1000LL : 0;
    if (sock < 0) {
        set_end(report, STATUS_STAGE_CONNECTION, connection_cause(error), error);
    } else if (!open_streams(&conn, sock)) {
        set_end(report, STATUS_STAGE_CONNECTION, STATUS_CAUSE_SYSTEM_ERROR, errno);
    } else {
        exchange(&conn, report);
        close_connection(&conn);
    }
    report->elapsed = static_cast<double>(monotonic_us() - start_us) / 1e6;
}

void print_status_messages(const char *host, const struct status_report *report)
{
    if (report->cause == STATUS_CAUSE_UNRESOLVED)
        fprintf(stderr, "local address '%s' unknown. (deleting)\n", host);
    else if (report->cause == STATUS_CAUSE_UNEXPECTED)
        // The line brings its own newline, as read.
        fprintf(stderr, "unexpected response from tolvard after STAT cmd: %s", report->line);
}

}  // namespace statprobe

int query_status_report(const char *host, int port, int families, int seconds,
                        struct status_report *report)
{
    static_assert(STATUS_FAMILY_ANY == static_cast<int>(statprobe::ADDRESSES_ANY) &&
                  STATUS_FAMILY_IPV4 == static_cast<int>(statprobe::ADDRESSES_IPV4) &&
                  STATUS_FAMILY_IPV6 == static_cast<int>(statprobe::ADDRESSES_IPV6));
    if (host == nullptr || families < STATUS_FAMILY_ANY || families > STATUS_FAMILY_IPV6 ||
        seconds < 0 || seconds > statprobe::STATUS_MAX_EXCHANGE_SECONDS) {
        clear_report(report);
        set_end(report, STATUS_STAGE_LOOKUP, STATUS_CAUSE_SYSTEM_ERROR, EINVAL);
        return 0;
    }
    statprobe::run_status_query(host, port, static_cast<statprobe::address_families>(families),
                                seconds, report);
    return report->cause == STATUS_CAUSE_UP;
}
