#include <statprobe/status_query.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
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

// The caller's copy of the name: a GLib allocation, as g_free expects, made
// so that exhausted memory is a null result rather than an abort.
char *copy_name(const char *name)
{
    size_t size = strlen(name) + 1;
    char *copy = static_cast<char *>(g_try_malloc(size));
    if (copy != nullptr)
        memcpy(copy, name, size);
    return copy;
}

// Reads the answer to "STAT\n".  Returns the name for an accepted "UP".
char *read_answer(const struct status_connection *conn)
{
    char line[STATUS_LINE_SIZE];
    if (read_status_line(conn, line) < 0)
        return nullptr;
    char *name;
    switch (statprobe::classify_status_answer(line, &name)) {
    case statprobe::STATUS_UP:
        return copy_name(name);
    case statprobe::STATUS_UNEXPECTED:
        // The line brings its own newline, as read.
        fprintf(stderr, "unexpected response from tolvard after STAT cmd: %s", line);
        return nullptr;
    default:
        return nullptr;
    }
}

void close_connection(struct status_connection *conn)
{
    fclose(conn->in);
    fclose(conn->out);
}

}  // namespace

namespace statprobe {

char *query_status_within(const char *host, int port, address_families families,
                          int exchange_seconds)
{
    struct host_addresses addresses;
    if (!resolve_host(&addresses, host, port, families))
        return nullptr;
    const long long start = monotonic_ms();
    const int connect_seconds = exchange_seconds > 0 ? exchange_seconds : STATUS_TIMEOUT;
    int sock = connect_first(&addresses, start + connect_seconds * 1000LL);
    release_host_addresses(&addresses);
    if (sock < 0)
        return nullptr;

    struct status_connection conn;
    conn.deadline_ms = exchange_seconds > 0 ? start + exchange_seconds * 1000LL : 0;
    if (!open_streams(&conn, sock))
        return nullptr;

    char greeting[STATUS_LINE_SIZE];
    if (read_status_line(&conn, greeting) < 0) {
        // No greeting: leave without a word, not even "QUIT".
        close_connection(&conn);
        return nullptr;
    }

    char *name = nullptr;
    if (is_ready_greeting(greeting)) {
        send_text(conn.out, "STAT\n");
        name = read_answer(&conn);
    }
    send_text(conn.out, "QUIT");
    close_connection(&conn);
    return name;
}

}  // namespace statprobe

char *query_line_status(const char *host, int port)
{
    return statprobe::query_status_within(host, port, statprobe::ADDRESSES_ANY, 0);
}
