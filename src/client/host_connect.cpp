#include "host_connect.h"

#include "allowed_networks.h"
#include "fd_above_stderr.h"
#include "monotonic_clock.h"
#include "query_events.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using statprobe::host_address;
using statprobe::query_events;

double seconds_since(long long start_us)
{
    return static_cast<double>(statprobe::monotonic_us() - start_us) / 1e6;
}

// A close-on-exec socket for address above the standard descriptors,
// non-blocking where flags says so.
int open_socket(const host_address *address, int flags)
{
    return statprobe::move_above_stderr(
        socket(address->any.sa_family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
}

// Starts a connection to address.  Returns its socket, with *connected
// telling whether it is already made; or -1, with nothing open and *error
// set, when the attempt failed at once (no socket, refused, unreachable).
int start_attempt(const host_address *address, bool *connected, int *error)
{
    int sock = open_socket(address, SOCK_NONBLOCK);
    if (sock < 0) {
        *error = errno;
        return -1;
    }
    *connected = connect(sock, &address->any, statprobe::host_address_length(address)) == 0;
    // An interrupted connect goes on by itself, like one in progress.
    if (*connected || errno == EINPROGRESS || errno == EINTR)
        return sock;
    *error = errno;
    close(sock);
    return -1;
}

// Whether the attempt on sock connected; if not, *error says why.  A reset
// is the server's doing after it accepted (a refusal would be
// ECONNREFUSED): the connection was made, and what the server sent before
// the reset is still there to read; *error says ECONNRESET all the same.
bool attempt_succeeded(int sock, int *error)
{
    int result = 0;
    socklen_t length = sizeof result;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &result, &length) != 0)
        result = errno;
    *error = result;
    return result == 0 || result == ECONNRESET;
}

// Whether a failed attempt's cause is the system's own (no descriptor, no
// memory, ...) rather than the network's answer or its silence.
bool is_local_failure(int error)
{
    switch (error) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case ETIMEDOUT:
    case EACCES:
        return false;
    default:
        return true;
    }
}

// The streams over the socket read and write in blocking mode: the read
// waits under the line's alarm, not in a loop of its own.
int make_blocking(int sock)
{
    int off = 0;
    return ioctl(sock, FIONBIO, &off);
}

// What an attempt under way is to its caller: which address, since when.
struct attempt_of {
    const host_address *address;
    long long start_us;
};

// The attempts under way, each a socket that poll watches for the end of
// its connect, and beside it (same index) what it is.
struct attempts {
    struct pollfd *pending;
    attempt_of *of;
    int count;
    const query_events *events;
};

// Closes every attempt but the one at index keep (none when -1), telling
// each one's end as error.
void close_attempts(attempts *under_way, int keep, int error)
{
    for (int i = 0; i < under_way->count; ++i)
        if (i != keep) {
            close(under_way->pending[i].fd);
            tell_attempt(under_way->events, under_way->of[i].address,
                         seconds_since(under_way->of[i].start_us), error);
        }
    under_way->count = 0;
}

// Looks at the attempts that poll reported.  Returns the index of one that
// connected, or -1 after closing and dropping those that failed, with
// *error set to the last one's cause.
int settle_attempts(attempts *under_way, bool *failed, int *error)
{
    for (int i = 0; i < under_way->count;) {
        struct pollfd *attempt = &under_way->pending[i];
        if (attempt->revents == 0) {
            ++i;
            continue;
        }
        const attempt_of *of = &under_way->of[i];
        const bool made = attempt_succeeded(attempt->fd, error);
        tell_attempt(under_way->events, of->address, seconds_since(of->start_us),
                     made ? 0 : *error);
        if (made)
            return i;
        close(attempt->fd);
        --under_way->count;
        *attempt = under_way->pending[under_way->count];
        under_way->of[i] = under_way->of[under_way->count];
        *failed = true;
    }
    return -1;
}

// The race itself over room for one attempt per address.  Returns the
// socket that connected, or -1 with *error the cause: ETIMEDOUT when the
// deadline passed, otherwise that of the last attempt to fail.
int race_attempts(const statprobe::host_addresses *list, const statprobe::allowed_networks *allowed,
                  long long deadline_ms, attempts *under_way, int *error)
{
    int next = 0;
    long long next_start = 0;  // the first attempt starts at once
    int local_error = 0;       // an attempt that the system itself failed
    bool attempted = false;    // an address inside the allowed networks was tried
    for (;;) {
        const long long now = statprobe::monotonic_ms();
        if (now >= deadline_ms) {
            // The limit ended the race; but where the system refused an
            // attempt (no descriptor left, say), that is what happened.
            *error = local_error != 0 ? local_error : ETIMEDOUT;
            return -1;
        }
        if (next < list->count && (under_way->count == 0 || now >= next_start)) {
            const host_address *address = &list->items[next];
            if (!statprobe::address_allowed(allowed, address)) {
                // Outside the allowed networks: no attempt, and the next
                // address at once.  An attempt's own cause outranks it.
                statprobe::tell_event(under_way->events, STATUS_EVENT_NOT_ALLOWED, address, 0, 0,
                                      nullptr, 0);
                ++next;
                if (!attempted)
                    *error = statprobe::CONNECT_NOT_ALLOWED;
                continue;
            }
            attempted = true;
            ++next;
            bool connected = false;
            const long long start_us = statprobe::monotonic_us();
            int sock = start_attempt(address, &connected, error);
            if (sock >= 0 && connected) {
                tell_attempt(under_way->events, address, seconds_since(start_us), 0);
                *error = 0;
                return sock;
            }
            if (sock < 0) {
                tell_attempt(under_way->events, address, seconds_since(start_us), *error);
                if (is_local_failure(*error))
                    local_error = *error;
            } else {
                under_way->of[under_way->count] = {address, start_us};
                under_way->pending[under_way->count++] = {sock, POLLOUT, 0};
                next_start = now + statprobe::CONNECT_ATTEMPT_DELAY_MS;
            }
            continue;  // one that failed at once: the next one now
        }
        if (under_way->count == 0)
            return -1;  // every address tried

        long long until = deadline_ms;
        if (next < list->count && next_start < until)
            until = next_start;
        int ready = poll(under_way->pending, static_cast<nfds_t>(under_way->count),
                         static_cast<int>(until - now));
        if (ready < 0 && errno != EINTR) {
            *error = errno;
            return -1;
        }
        if (ready <= 0)
            continue;
        bool failed = false;
        int won = settle_attempts(under_way, &failed, error);
        if (won >= 0) {
            int sock = under_way->pending[won].fd;
            close_attempts(under_way, won, ECANCELED);
            return sock;
        }
        if (failed)
            next_start = now;  // a failure lets the next address start at once
    }
}

// The race over room for one attempt per address, the winner put back in
// blocking mode.
int connect_raced(const statprobe::host_addresses *list, const statprobe::allowed_networks *allowed,
                  long long deadline_ms, const query_events *events, int *error)
{
    // One block: what each attempt is, then the sockets poll watches.
    const size_t count = static_cast<size_t>(list->count);
    void *room = malloc((sizeof(attempt_of) + sizeof(struct pollfd)) * count);
    if (room == nullptr) {
        *error = errno;  // ENOMEM
        return -1;
    }
    auto *of = static_cast<attempt_of *>(room);
    attempts under_way = {reinterpret_cast<struct pollfd *>(of + count), of, 0, events};
    int sock = race_attempts(list, allowed, deadline_ms, &under_way, error);
    close_attempts(&under_way, -1, *error);
    free(room);
    if (sock >= 0 && make_blocking(sock) != 0) {
        *error = errno;
        close(sock);
        sock = -1;
    }
    return sock;
}

// Waits until deadline_ms for the end of a connect that a signal
// interrupted: the connection goes on by itself.
bool await_connection(int sock, long long deadline_ms, int *error)
{
    struct pollfd attempt = {sock, POLLOUT, 0};
    for (;;) {
        const long long left = deadline_ms - statprobe::monotonic_ms();
        if (left <= 0) {
            *error = ETIMEDOUT;
            return false;
        }
        int ready = poll(&attempt, 1, static_cast<int>(left));
        if (ready > 0)
            return attempt_succeeded(sock, error);
        if (ready < 0 && errno != EINTR) {
            *error = errno;
            return false;
        }
    }
}

// A single address has nothing to race: one blocking connect, bounded by
// the socket's send timeout, which Linux applies to a connect as well (it
// then fails with EINPROGRESS).  That spares the non-blocking attempt's
// poll, its SO_ERROR and the switch back to blocking mode.  The timeout
// stays on the socket; it could bound only a write that waits for room,
// and the query writes nine bytes in all.
int try_alone(const host_address *address, long long left, long long deadline_ms, int *error)
{
    int sock = open_socket(address, 0);
    if (sock < 0) {
        *error = errno;
        return -1;
    }
    const struct timeval limit = {static_cast<time_t>(left / 1000),
                                  static_cast<suseconds_t>(left % 1000 * 1000)};
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
        connect(sock, &address->any, statprobe::host_address_length(address)) == 0)
        return sock;
    if (errno == EINTR) {
        if (await_connection(sock, deadline_ms, error))
            return sock;
    } else {
        *error = errno == EINPROGRESS ? ETIMEDOUT : errno;
    }
    close(sock);
    return -1;
}

int connect_alone(const host_address *address, const statprobe::allowed_networks *allowed,
                  long long deadline_ms, const query_events *events, int *error)
{
    const long long left = deadline_ms - statprobe::monotonic_ms();
    if (left <= 0) {
        *error = ETIMEDOUT;
        return -1;
    }
    if (!statprobe::address_allowed(allowed, address)) {
        statprobe::tell_event(events, STATUS_EVENT_NOT_ALLOWED, address, 0, 0, nullptr, 0);
        *error = statprobe::CONNECT_NOT_ALLOWED;
        return -1;
    }
    const long long start_us = statprobe::monotonic_us();
    int sock = try_alone(address, left, deadline_ms, error);
    tell_attempt(events, address, seconds_since(start_us), sock >= 0 ? 0 : *error);
    return sock;
}

}  // namespace

namespace statprobe {

int connect_first(const host_addresses *list, const allowed_networks *allowed,
                  long long deadline_ms, int *reset, const query_events *events)
{
    int error = 0;
    int sock = list->count == 1
                   ? connect_alone(&list->items[0], allowed, deadline_ms, events, &error)
                   : connect_raced(list, allowed, deadline_ms, events, &error);
    if (sock < 0)
        errno = error;
    *reset = sock >= 0 ? error : 0;
    return sock;
}

}  // namespace statprobe
