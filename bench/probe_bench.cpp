// Whole-process cost of one probe: statprobe and the reference clients each
// run against one local status server, side by side in one run.  Run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N so
// that drift in the machine's speed spreads evenly over the clients.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int server_port = 0;
pid_t server_pid = -1;

void start_server()
{
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(2);
        close(fds[0]);
        execl(STATUS_SERVER_BIN, STATUS_SERVER_BIN, "--connections", "100000000", "--lifetime",
              "900", "--answer", "UP bench line:1\\r\\n", nullptr);
        _exit(127);
    }
    server_pid = pid;
    close(fds[1]);
    FILE *out = fdopen(fds[0], "r");
    char line[64];
    if (out == nullptr || fgets(line, sizeof line, out) == nullptr ||
        strncmp(line, "port ", 5) != 0)
        abort();
    server_port = static_cast<int>(strtol(line + 5, nullptr, 10));
    // The server's reports go unread; it writes little, and a full pipe
    // only matters after some 60000 probes.
}

void run_probe(benchmark::State &state, const char *path)
{
    std::string port = std::to_string(server_port);
    char *argv[] = {const_cast<char *>(path), const_cast<char *>("127.0.0.1"),
                    const_cast<char *>(port.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        int status;
        if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("probe failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

BENCHMARK_CAPTURE(run_probe, ref_static_raw, REF_STATIC)->UseRealTime();
BENCHMARK_CAPTURE(run_probe, ref_dynamic_libc, REF_DYNAMIC)->UseRealTime();
BENCHMARK_CAPTURE(run_probe, ref_dynamic_glib, REF_GLIB)->UseRealTime();
BENCHMARK_CAPTURE(run_probe, ref_dynamic_glib_cxx, REF_CXX)->UseRealTime();
BENCHMARK_CAPTURE(run_probe, statprobe, STATPROBE_BIN)->UseRealTime();
BENCHMARK_CAPTURE(run_probe, statprobe_static_glib, STATPROBE_STATIC_GLIB)->UseRealTime();
BENCHMARK_CAPTURE(run_probe, statprobe_shared, STATPROBE_SHARED)->UseRealTime();
BENCHMARK_CAPTURE(run_probe, lib_client_static, LIB_CLIENT_STATIC)->UseRealTime();
BENCHMARK_CAPTURE(run_probe, lib_client_shared, LIB_CLIENT_SHARED)->UseRealTime();

int main(int argc, char **argv)
{
    start_server();
    benchmark::Initialize(&argc, argv);
    // Other clients to run beside these, given as NAME=PATH (a packaged
    // statprobe, say).
    for (int i = 1; i < argc; ++i) {
        const char *equals = strchr(argv[i], '=');
        if (equals == nullptr || equals == argv[i] || equals[1] == '\0') {
            fprintf(stderr, "probe_bench: expected NAME=PATH, not '%s'\n", argv[i]);
            return 2;
        }
        std::string name =
            "run_probe/" + std::string(argv[i], static_cast<size_t>(equals - argv[i]));
        benchmark::RegisterBenchmark(name.c_str(), run_probe, equals + 1)->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(server_pid, SIGTERM);
    waitpid(server_pid, nullptr, 0);
    return 0;
}
