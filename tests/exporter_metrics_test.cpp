// process_cpu_seconds_total counts every worker's CPU time, however many
// there are, and does not go back when one ends: until its process is
// reaped its time is read from its own /proc entry, after that it is among
// the exporter's reaped children's.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "exporter_metrics.h"
#include "worker_pool.h"

namespace {

constexpr double BURNED_SECONDS = 0.3;

// A child that spends BURNED_SECONDS of CPU, says so on a pipe and then
// waits to be killed; its CPU time then stays put.
pid_t start_burned_child()
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The forked child: plain calls only, ended by _exit or a signal.
        close(ready[0]);
        struct timespec used = {0, 0};
        do
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
        while (static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9 <
               BURNED_SECONDS);
        if (write(ready[1], "r", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    struct pollfd wait_for = {ready[0], POLLIN, 0};
    char byte = 0;
    bool burned = pid > 0 && poll(&wait_for, 1, 20000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!burned && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// The state letter of /proc/PID/stat: 'Z' once the process has ended and
// is not yet reaped.
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

TEST(ExporterCpu, EveryWorkerIsCountedBeyondTheFirst1024)
{
    pid_t child = start_burned_child();
    ASSERT_GT(child, 0);
    const double one = process_cpu_seconds(child);
    EXPECT_GE(one, BURNED_SECONDS - 0.02);
    // 1 500 workers, each the same process: each counts.
    std::vector<worker> workers(1500);
    worker_pool pool{};
    for (worker &w : workers) {
        w.pid = child;
        w.next = pool.all;
        pool.all = &w;
    }
    pool.count = static_cast<int>(workers.size());
    EXPECT_NEAR(worker_cpu_seconds(&pool), one * 1500, 1e-6);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST(ExporterCpu, AnEndedWorkerCountsUntilReapedAndAfter)
{
    pid_t child = start_burned_child();
    ASSERT_GT(child, 0);
    int channel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
    close(channel[1]);
    worker_pool pool{};
    pool.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    pool.max = 1;
    auto *w = static_cast<worker *>(calloc(1, sizeof(worker)));
    ASSERT_NE(w, nullptr);
    w->pid = child;
    w->channel = channel[0];
    pool.all = w;
    pool.count = 1;

    process_series series;
    read_process_series(worker_cpu_seconds(&pool), &series);
    const double before = series.cpu_seconds;
    stop_worker(&pool, w);  // killed; its channel closed
    for (int waited = 0; process_state(child) != 'Z' && waited < 20000; waited += 10)
        poll(nullptr, 0, 10);
    ASSERT_EQ(process_state(child), 'Z');
    read_process_series(worker_cpu_seconds(&pool), &series);
    const double ended = series.cpu_seconds;
    EXPECT_GE(ended, before) << "the ended worker's time was lost before it was reaped";

    reap_workers(&pool);
    EXPECT_EQ(pool.ended, nullptr);
    read_process_series(worker_cpu_seconds(&pool), &series);
    EXPECT_GE(series.cpu_seconds, ended) << "the reaped worker's time was lost";
    close(pool.epoll_fd);
}

}  // namespace
