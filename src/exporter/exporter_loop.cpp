// The event loop: the HTTP server's sockets, the workers' channels and the
// signals, on one thread; it wakes for the next deadline the HTTP side or
// the probe set (probe_set.cpp) has.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "exporter.h"
#include "exporter_log.h"
#include "monotonic_clock.h"
#include "web_access.h"

namespace {

// How often connections are checked against their header deadline.
constexpr long long CLIENT_CHECK_MS = 250;

// After SIGTERM the probes in flight get this long to finish, whatever
// --max-timeout allows; those still running are then stopped and answered.
// A stop is so bounded in the program itself, with any options, within
// the service manager's TimeoutStopSec= (45 s in the packaged unit).
constexpr long long SHUTDOWN_DRAIN_MS = 30000;

// After SIGTERM and the last probe, the answers get this long to go out.
constexpr long long SHUTDOWN_FLUSH_MS = 1000;

void begin_shutdown(struct exporter *ex, int signal)
{
    if (ex->shutting_down)
        return;
    ex->shutting_down = true;
    probe_set_drain(ex->probes, statprobe::monotonic_ms() + SHUTDOWN_DRAIN_MS);
    stop_accepting(ex);
    log_event("info",
              "msg=\"stopping: no new connections; the probes in flight finish\" "
              "signal=%d in_flight=%d",
              signal, ex->metrics.in_flight);
}

void read_signals(struct exporter *ex)
{
    struct signalfd_siginfo info;
    while (read(ex->signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal = static_cast<int>(info.ssi_signo);
        if (signal == SIGCHLD)
            probe_set_reap(ex->probes);
        else if (signal == SIGTERM || signal == SIGINT)
            begin_shutdown(ex, signal);
        else if (signal == SIGHUP && ex->web->path.empty())
            log_event("info",
                      "msg=\"SIGHUP: no configuration file to read again; going on\" signal=%d",
                      signal);
        else if (signal == SIGHUP)
            web_access_reload(ex->web, "SIGHUP");
        else
            log_event("info", "msg=\"signal ignored\" signal=%d", signal);
    }
}

int connection_count(const struct exporter *ex)
{
    const MHD_DaemonInfo *info =
        MHD_get_daemon_info(ex->daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info != nullptr ? static_cast<int>(info->num_connections) : 0;
}

// One turn of the HTTP server.  At the connection limit the library takes
// its listening socket out of its epoll set, and puts it back only at the
// start of a later turn that finds it under the limit.  A turn whose
// connections end brings it under the limit; but nothing may then wake
// the loop for the next turn (no connection left to time out, no event
// from a socket outside the set), and it would wait for ever, the new
// connections queued unaccepted.  So such a turn is followed at once by
// another, which puts the socket back and accepts what waits.
void run_http_server(struct exporter *ex)
{
    const int before = connection_count(ex);
    MHD_run(ex->daemon);
    if (connection_count(ex) < before)
        MHD_run(ex->daemon);
}

void earliest(long long *wake_ms, long long when_ms)
{
    if (when_ms >= 0 && (*wake_ms < 0 || when_ms < *wake_ms))
        *wake_ms = when_ms;
}

}  // namespace

int run_exporter(struct exporter *ex)
{
    long long next_client_check = 0;
    long long quiet_since = -1;  // shutting down with no probe in flight
    for (;;) {
        long long now = statprobe::monotonic_ms();
        long long wake = probe_set_stop_late(ex->probes, now);
        earliest(&wake, web_access_check_files(ex->web, now));
        if (now >= next_client_check) {
            drop_slow_clients(ex, now);
            next_client_check = now + CLIENT_CHECK_MS;
        }
        if (has_clients(ex))
            earliest(&wake, next_client_check);
        MHD_UNSIGNED_LONG_LONG http_ms;
        if (MHD_get_timeout(ex->daemon, &http_ms) == MHD_YES)
            earliest(&wake, now + static_cast<long long>(http_ms));

        if (ex->shutting_down && ex->metrics.in_flight == 0) {
            if (quiet_since < 0)
                quiet_since = now;
            if (connection_count(ex) == 0 || now - quiet_since >= SHUTDOWN_FLUSH_MS)
                break;
            earliest(&wake, quiet_since + SHUTDOWN_FLUSH_MS);
        }

        struct epoll_event events[64];
        int timeout = wake < 0 ? -1 : static_cast<int>(wake > now ? wake - now : 0);
        int count = epoll_wait(ex->epoll_fd, events, 64, timeout);
        if (count < 0 && errno != EINTR) {
            log_event("error", "msg=\"epoll_wait failed\" errno=%d", errno);
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            unsigned long long source = events[i].data.u64;
            if (source == SOURCE_SIGNALS)
                read_signals(ex);
            else if (source == SOURCE_AUTH)
                finish_auth_checks(ex);
            else if (source != SOURCE_HTTP)
                probe_set_ready(ex->probes, &events[i]);
        }
        run_http_server(ex);
    }
    log_event("info", "msg=\"stopped\"");
    return 0;
}
