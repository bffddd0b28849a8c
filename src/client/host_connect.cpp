#include "host_connect.h"

#include "allowed_networks.h"
#include "fd_above_stderr.h"
#include "monotonic_clock.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using statprobe::host_address;

// A non-blocking, close-on-exec socket for address, above the standard
// descriptors.
int open_socket(const host_address *address)
{
    return statprobe::move_above_stderr(
        socket(address->any.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Starts a connection to address.  Returns its socket, with *connected
// telling whether it is already made; or -1, with nothing open and *error
// set, when the attempt failed at once (no socket, refused, unreachable).
int start_attempt(const host_address *address, bool *connected, int *error)
{
    int sock = open_socket(address);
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

// Whether the attempt on sock connected; if not, *error says why.
bool attempt_succeeded(int sock, int *error)
{
    int result = 0;
    socklen_t length = sizeof result;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &result, &length) != 0)
        result = errno;
    if (result != 0)
        *error = result;
    return result == 0;
}

// The streams over the socket read and write in blocking mode: the read
// waits under the line's alarm, not in a loop of its own.
int make_blocking(int sock)
{
    int off = 0;
    return ioctl(sock, FIONBIO, &off);
}

// The attempts under way, each a socket that poll watches for the end of
// its connect.
struct attempts {
    struct pollfd *pending;
    int count;
};

// Closes every attempt but the one at index keep (none when -1).
void close_attempts(attempts *under_way, int keep)
{
    for (int i = 0; i < under_way->count; ++i)
        if (i != keep)
            close(under_way->pending[i].fd);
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
        if (attempt_succeeded(attempt->fd, error))
            return i;
        close(attempt->fd);
        *attempt = under_way->pending[--under_way->count];
        *failed = true;
    }
    return -1;
}

// The race itself over room for one attempt per address.  Returns the
// socket that connected, or -1 with *error the cause: ETIMEDOUT when the
// deadline passed, otherwise that of the last attempt to fail.
int race_attempts(const statprobe::host_addresses *list, long long deadline_ms, attempts *under_way,
                  int *error)
{
    int next = 0;
    long long next_start = 0;  // the first attempt starts at once
    for (;;) {
        const long long now = statprobe::monotonic_ms();
        if (now >= deadline_ms) {
            *error = ETIMEDOUT;
            return -1;
        }
        if (next < list->count && (under_way->count == 0 || now >= next_start)) {
            if (!statprobe::address_allowed(&list->items[next])) {
                // Outside the allowed networks: no attempt, and the next
                // address at once.
                ++next;
                *error = EACCES;
                continue;
            }
            bool connected = false;
            int sock = start_attempt(&list->items[next++], &connected, error);
            if (sock >= 0 && connected)
                return sock;
            if (sock >= 0) {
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
            close_attempts(under_way, won);
            return sock;
        }
        if (failed)
            next_start = now;  // a failure lets the next address start at once
    }
}

}  // namespace

namespace statprobe {

int connect_first(const host_addresses *list, long long deadline_ms)
{
    // A single address, the common case, needs no allocation.
    struct pollfd single;
    attempts under_way = {&single, 0};
    if (list->count > 1) {
        under_way.pending =
            static_cast<struct pollfd *>(malloc(sizeof single * static_cast<size_t>(list->count)));
        if (under_way.pending == nullptr)
            return -1;  // errno ENOMEM
    }
    int error = 0;
    int sock = race_attempts(list, deadline_ms, &under_way, &error);
    close_attempts(&under_way, -1);
    if (under_way.pending != &single)
        free(under_way.pending);
    if (sock >= 0 && make_blocking(sock) != 0) {
        error = errno;
        close(sock);
        sock = -1;
    }
    if (sock < 0)
        errno = error;
    return sock;
}

}  // namespace statprobe
