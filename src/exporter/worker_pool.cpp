#include "worker_pool.h"

#include "close_inherited.h"
#include "exporter_metrics.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---- The worker: a forked child ------------------------------------------
// A copy of the exporter made by fork while the exporter has one thread
// (the HTTP server runs in the exporter's own loop, on no thread of its
// own), so no lock can be held by a thread that is not there, and the
// worker may call what it likes: the resolver, stdio, the allocator.  It
// leaves the exporter's state alone, closes every descriptor but its
// channel and the standard ones, and ends only through _exit, so that no
// handler at exit of the exporter's runs twice.

// The worker's channel, moved here before the others are closed.
constexpr int WORKER_CHANNEL_FD = 3;

// A worker takes the signals as a single probe does: SIGPIPE ignored, so a
// server that resets the connection cannot end it at "QUIT"; SIGTERM,
// SIGINT, SIGHUP, SIGUSR1 and SIGUSR2 ignored too, since a service manager
// or a terminal sends them to every process of the exporter, which lets
// the probes under way finish (and takes the others) before it ends the
// workers itself.  Nothing blocked.
void take_worker_signals()
{
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    static const int ignored[] = {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};
    for (int number : ignored)
        sigaction(number, &ignore, nullptr);
    struct sigaction standard;
    memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// fd_limit: the open-files limit, taken before the fork, as far as the
// close of inherited descriptors goes where the kernel lacks close_range.
[[noreturn]] void run_worker(int channel, pid_t exporter, long fd_limit, probe_progress *progress,
                             probe_log *log)
{
    // A worker outlives no exporter, however that ends.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != exporter)
        _exit(1);
    if (channel != WORKER_CHANNEL_FD && dup2(channel, WORKER_CHANNEL_FD) < 0)
        _exit(1);
    statprobe::close_inherited_from(WORKER_CHANNEL_FD + 1, fd_limit);
    fcntl(WORKER_CHANNEL_FD, F_SETFD, FD_CLOEXEC);
    take_worker_signals();

    for (;;) {
        probe_order order;
        ssize_t got = recv(WORKER_CHANNEL_FD, &order, sizeof order, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // The exporter closed the channel (idle too long, or the end), or
        // sent what is no order.
        if (got != static_cast<ssize_t>(sizeof order))
            _exit(0);
        order.target.host[sizeof order.target.host - 1] = '\0';
        probe_result result;
        query_for_order(&order, &result, progress, log);
        if (send(WORKER_CHANNEL_FD, &result, sizeof result, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof result))
            _exit(0);
    }
}
// ---- end of the worker's code ----------------------------------------------

// The wait statuses of the workers that reap_workers reaped last, so that
// the exporter can tell how a worker that ended without a result ended,
// whichever of its channel's end and SIGCHLD it heard first.
struct ended_worker {
    pid_t pid;
    int status;
};
constexpr int ENDED_KEPT = 64;
ended_worker ended[ENDED_KEPT];
int ended_next = 0;

void note_ended(pid_t pid, int status)
{
    ended[ended_next] = {pid, status};
    ended_next = (ended_next + 1) % ENDED_KEPT;
}

void forget_idle(worker_pool *pool, const worker *gone)
{
    for (worker **p = &pool->idle; *p != nullptr; p = &(*p)->next_idle)
        if (*p == gone) {
            *p = gone->next_idle;
            return;
        }
}

void end_worker(worker_pool *pool, worker *w, bool kill_it)
{
    for (worker **p = &pool->all; *p != nullptr; p = &(*p)->next)
        if (*p == w) {
            *p = w->next;
            break;
        }
    // A reaped worker's pid may already be another process's.
    if (kill_it && !w->reaped)
        kill(w->pid, SIGKILL);
    epoll_ctl(pool->epoll_fd, EPOLL_CTL_DEL, w->channel, nullptr);
    close(w->channel);
    munmap(w->progress, sizeof *w->progress);
    munmap(w->log, sizeof *w->log);
    w->channel = -1;
    w->probe = nullptr;
    --pool->count;
    if (w->reaped) {
        free(w);
        return;
    }
    // Kept until its process is reaped: until then its CPU time is counted
    // from its own /proc entry, after that in the exporter's children's.
    w->next = pool->ended;
    pool->ended = w;
}

void forget_ended(worker_pool *pool, pid_t pid)
{
    for (worker **p = &pool->ended; *p != nullptr; p = &(*p)->next)
        if ((*p)->pid == pid) {
            worker *gone = *p;
            *p = gone->next;
            free(gone);
            return;
        }
}

worker *start_worker(worker_pool *pool, struct probe *probe)
{
    auto *w = static_cast<worker *>(calloc(1, sizeof(worker)));
    if (w == nullptr)
        return nullptr;
    void *shared = mmap(nullptr, sizeof(probe_progress), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        free(w);
        return nullptr;
    }
    w->progress = new (shared) probe_progress();
    // The log's pages cost memory only once a debug probe writes them.
    void *log =
        mmap(nullptr, sizeof(probe_log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int ends[2];
    // Message boundaries kept: one order, one result, each read whole.
    if (log == MAP_FAILED || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        int error = errno;
        if (log != MAP_FAILED)
            munmap(log, sizeof(probe_log));
        munmap(w->progress, sizeof *w->progress);
        free(w);
        errno = error;
        return nullptr;
    }
    w->log = new (log) probe_log;  // the text is left untouched: mmap zeroed it
    const pid_t exporter = getpid();
    const long fd_limit = sysconf(_SC_OPEN_MAX);
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        run_worker(ends[1], exporter, fd_limit, w->progress, w->log);
    }
    int error = errno;
    close(ends[1]);
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.ptr = w;
    if (pid < 0 || epoll_ctl(pool->epoll_fd, EPOLL_CTL_ADD, ends[0], &event) != 0) {
        error = pid < 0 ? error : errno;
        if (pid > 0)
            kill(pid, SIGKILL);  // reaped with the others
        close(ends[0]);
        munmap(w->log, sizeof *w->log);
        munmap(w->progress, sizeof *w->progress);
        free(w);
        errno = error;
        return nullptr;
    }
    w->pid = pid;
    w->channel = ends[0];
    w->probe = probe;
    w->next = pool->all;
    pool->all = w;
    ++pool->count;
    return w;
}

}  // namespace

worker *take_worker(worker_pool *pool, struct probe *probe)
{
    worker *w = pool->idle;
    if (w != nullptr) {
        pool->idle = w->next_idle;
        w->next_idle = nullptr;
        w->probe = probe;
        return w;
    }
    if (pool->count >= pool->max) {
        errno = EAGAIN;
        return nullptr;
    }
    return start_worker(pool, probe);
}

int send_order(const worker *w, const probe_order *order)
{
    // Cleared before the worker has the order, so nothing of the last probe
    // is read as this one's.
    w->progress->lookup_start_us.store(0, std::memory_order_relaxed);
    w->progress->connection_start_us.store(0, std::memory_order_relaxed);
    w->progress->stage.store(0, std::memory_order_release);
    if (order->debug != 0)
        clear_probe_log(w->log);
    return send(w->channel, order, sizeof *order, MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sizeof *order);
}

int receive_result(const worker *w, probe_result *result)
{
    ssize_t got;
    do {
        got = recv(w->channel, result, sizeof *result, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof *result))
        return 0;
    result->report.name[sizeof result->report.name - 1] = '\0';
    result->report.line[sizeof result->report.line - 1] = '\0';
    return 1;
}

void return_worker(worker_pool *pool, worker *w, long long now_ms)
{
    w->probe = nullptr;
    w->idle_since_ms = now_ms;
    w->next_idle = pool->idle;
    pool->idle = w;
}

void stop_worker(worker_pool *pool, worker *w)
{
    forget_idle(pool, w);
    end_worker(pool, w, true);
}

long long retire_idle_workers(worker_pool *pool, long long now_ms, long long idle_ms)
{
    // The list runs from the most recently used: the oldest are at its end.
    long long next_due = -1;
    worker **p = &pool->idle;
    while (*p != nullptr) {
        worker *w = *p;
        if (now_ms - w->idle_since_ms >= idle_ms) {
            *p = w->next_idle;
            end_worker(pool, w, false);  // the closed channel ends it
            continue;
        }
        long long due = w->idle_since_ms + idle_ms;
        if (next_due < 0 || due < next_due)
            next_due = due;
        p = &w->next_idle;
    }
    return next_due;
}

double worker_cpu_seconds(const worker_pool *pool)
{
    double seconds = 0;
    for (const worker *w = pool->all; w != nullptr; w = w->next)
        if (!w->reaped)
            seconds += process_cpu_seconds(w->pid);
    for (const worker *w = pool->ended; w != nullptr; w = w->next)
        seconds += process_cpu_seconds(w->pid);
    return seconds;
}

void reap_workers(worker_pool *pool)
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        note_ended(pid, status);
        // A worker still in the pool (its channel's end not yet heard) is
        // marked; one already ended is forgotten.
        worker *w = pool->all;
        while (w != nullptr && w->pid != pid)
            w = w->next;
        if (w != nullptr)
            w->reaped = true;
        else
            forget_ended(pool, pid);
    }
}

int worker_end_status(worker *w)
{
    // The channel ends as the process exits, a moment before it can be
    // reaped: a short wait, bounded, for a process already on its way out.
    int status;
    for (int waited = 0; waited < 20; ++waited) {
        if (w->reaped)
            break;
        pid_t pid = waitpid(w->pid, &status, WNOHANG);
        if (pid == w->pid) {
            w->reaped = true;
            return status;
        }
        if (pid < 0)
            break;  // reaped already, by reap_workers
        poll(nullptr, 0, 1);
    }
    // The newest note first: a pid may have been used before.
    for (int i = 1; i <= ENDED_KEPT; ++i) {
        const ended_worker &e = ended[(ended_next - i + ENDED_KEPT) % ENDED_KEPT];
        if (e.pid == w->pid)
            return e.status;
    }
    return -1;
}

void close_worker_pool(worker_pool *pool, int wait_ms)
{
    while (pool->idle != nullptr) {
        worker *w = pool->idle;
        pool->idle = w->next_idle;
        end_worker(pool, w, false);
    }
    // The workers read the end of their channels and leave; a worker stuck
    // in a lookup is killed when the time is up.
    for (int waited = 0; waited < wait_ms; waited += 10) {
        reap_workers(pool);
        if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD)
            break;
        poll(nullptr, 0, 10);
    }
    // Past the wait, what is left ends with the exporter (PR_SET_PDEATHSIG).
    while (pool->ended != nullptr) {
        worker *w = pool->ended;
        pool->ended = w->next;
        free(w);
    }
}
