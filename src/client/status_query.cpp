#include <statprobe/status_query.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "status_answer.h"
#include <statprobe/inet_address.h>
#include <statprobe/line_input.h>

namespace {

constexpr int STATUS_LINE_SIZE = 256;
constexpr int STATUS_TIMEOUT = 15;

// A TCP connection with a write stream on the socket and a read stream on a
// duplicate of it, so that each stream owns (and closes) its own descriptor.
struct status_connection {
    FILE *in;
    FILE *out;
};

// The lowest descriptor the connection may take.  A parent may leave 0, 1
// or 2 closed; a socket there would carry a diagnostic or the name into the
// connection.
constexpr int STATUS_LOWEST_FD = STDERR_FILENO + 1;

// A TCP socket on a descriptor above the standard ones.  It costs a call
// only when the socket landed among them.
int open_socket()
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0 || sock >= STATUS_LOWEST_FD)
        return sock;
    int moved = fcntl(sock, F_DUPFD, STATUS_LOWEST_FD);
    close(sock);
    return moved;
}

// Returns 1 with both streams open, or 0 with nothing left open.
int open_connection(struct status_connection *conn, const char *host, int port)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    if (!make_inet_address(&addr, host, port))
        return 0;

    int sock = open_socket();
    if (sock < 0)
        return 0;
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
        goto fail_socket;
    {
        // The duplicate, like the socket, above the standard descriptors.
        int dup_sock = fcntl(sock, F_DUPFD, STATUS_LOWEST_FD);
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
    }
    return 1;

fail_socket:
    close(sock);
    return 0;
}

void send_text(FILE *out, const char *text)
{
    fputs(text, out);
    fflush(out);
}

// Reads the answer to "STAT\n".  Returns the name for an accepted "UP".
char *read_answer(FILE *in)
{
    char line[STATUS_LINE_SIZE];
    if (fetch_line_timed(in, line, sizeof line, STATUS_TIMEOUT, LINE_SKIP_SPACE) < 0)
        return nullptr;
    char *name;
    switch (statprobe::classify_status_answer(line, &name)) {
    case statprobe::STATUS_UP:
        return g_strdup(name);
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

char *query_line_status(const char *host, int port)
{
    struct status_connection conn;
    if (!open_connection(&conn, host, port))
        return nullptr;

    char greeting[STATUS_LINE_SIZE];
    if (fetch_line_timed(conn.in, greeting, sizeof greeting, STATUS_TIMEOUT, LINE_SKIP_SPACE) < 0) {
        // No greeting: leave without a word, not even "QUIT".
        close_connection(&conn);
        return nullptr;
    }

    char *name = nullptr;
    if (statprobe::is_ready_greeting(greeting)) {
        send_text(conn.out, "STAT\n");
        name = read_answer(conn.in);
    }
    send_text(conn.out, "QUIT");
    close_connection(&conn);
    return name;
}
