// Starting /bin/true on a pipe and reaping it: spawn_pipe against
// posix_spawn, popen, and a fork that closes descriptors one by one, each at
// the open-files limit given as the argument.
//
// The machine's hard limit may be below the limits worth measuring (a
// million is common in containers), so this program decides what
// sysconf(_SC_OPEN_MAX) reports: it is linked with --wrap=sysconf, which
// sends this program's calls of sysconf, those of the launcher's library
// included, to __wrap_sysconf below.  The C library's own calls, and the
// launcher as other programs link it, are untouched.
#include <statprobe/spawn_pipe.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long bench_open_max = 0;  // 0: report the real limit

char *const TRUE_ARGV[] = {const_cast<char *>("/bin/true"), nullptr};

void drain_fd(int fd)
{
    char buf[512];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

void reap(benchmark::State &state, pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        state.SkipWithError("the child did not run /bin/true");
}

void BM_posix_spawn(benchmark::State &state)
{
    bench_open_max = state.range(0);
    for (auto _ : state) {
        int ends[2];
        if (pipe(ends) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        posix_spawn_file_actions_addclose(&actions, ends[1]);
        pid_t pid = 0;
        int failed = posix_spawn(&pid, "/bin/true", &actions, nullptr, TRUE_ARGV, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        drain_fd(ends[0]);
        close(ends[0]);
        if (failed) {
            state.SkipWithError("posix_spawn");
            break;
        }
        reap(state, pid);
    }
}

void BM_popen(benchmark::State &state)
{
    bench_open_max = state.range(0);
    for (auto _ : state) {
        FILE *stream = popen("/bin/true", "r");
        if (stream == nullptr) {
            state.SkipWithError("popen");
            break;
        }
        drain_fd(fileno(stream));
        if (pclose(stream) != 0)
            state.SkipWithError("the child did not run /bin/true");
    }
}

// Closes every descriptor below the limit but keep, one call each.
void close_each_but(int keep)
{
    long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 0; fd < limit; ++fd) {
        if (fd != keep)
            close(static_cast<int>(fd));
    }
}

// The same with one close_range on each side of keep.
void close_ranges_but(int keep)
{
    auto limit = static_cast<unsigned>(sysconf(_SC_OPEN_MAX));
    if (keep > 0)
        syscall(SYS_close_range, 0u, static_cast<unsigned>(keep) - 1, 0u);
    syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, limit - 1, 0u);
}

// A bare fork-based launch of /bin/true on a pipe: the child sweeps its
// descriptors with sweep, then dup2 and execve; no word splitting, no
// allocation, no stream.
void fork_and_exec(benchmark::State &state, void (*sweep)(int keep))
{
    bench_open_max = state.range(0);
    for (auto _ : state) {
        int ends[2];
        if (pipe(ends) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            sweep(ends[1]);
            dup2(ends[1], 1);
            execve("/bin/true", TRUE_ARGV, environ);
            _exit(127);
        }
        close(ends[1]);
        drain_fd(ends[0]);
        close(ends[0]);
        if (pid < 0) {
            state.SkipWithError("fork");
            break;
        }
        reap(state, pid);
    }
}

void BM_fork_close_loop(benchmark::State &state)
{
    fork_and_exec(state, close_each_but);
}

// The floor of any fork-based launcher.
void BM_fork_close_range(benchmark::State &state)
{
    fork_and_exec(state, close_ranges_but);
}

void BM_spawn_pipe(benchmark::State &state)
{
    bench_open_max = state.range(0);
    for (auto _ : state) {
        pid_t pid = 0;
        FILE *stream = spawn_pipe("/bin/true", "r", environ, &pid);
        if (stream == nullptr) {
            state.SkipWithError("spawn_pipe");
            break;
        }
        drain_fd(fileno(stream));
        fclose(stream);
        reap(state, pid);
    }
}

// The parent waits for the child, so wall-clock time is what counts.
#define SPAWN_BENCH(fn)                                                                            \
    BENCHMARK(fn)->Arg(20000)->Arg(1048576)->UseRealTime()->Unit(benchmark::kMillisecond)

SPAWN_BENCH(BM_posix_spawn);
SPAWN_BENCH(BM_popen);
SPAWN_BENCH(BM_fork_close_loop);
SPAWN_BENCH(BM_fork_close_range);
SPAWN_BENCH(BM_spawn_pipe);

}  // namespace

extern "C" long __real_sysconf(int name);

extern "C" long __wrap_sysconf(int name)
{
    if (name == _SC_OPEN_MAX && bench_open_max > 0)
        return bench_open_max;
    return __real_sysconf(name);
}

BENCHMARK_MAIN();
