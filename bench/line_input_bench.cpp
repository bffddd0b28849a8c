// fetch_line_timed per line, on a file stream and on a pipe, beside fgets
// and beside a reference loop that makes the same five guard system calls
// (two sigaction, two alarm, and one sigprocmask: the reference's in
// sigsetjmp, the read's where it takes the caller's mask) around a plain
// getc_unlocked loop.  The guard's system calls are the floor
// per line; a caller that keeps SIGALRM blocked pays a sixth, to get its
// mask back.  bench/line_input_syscalls.sh counts them with strace, running
// each benchmark for a fixed number of reads (--reads=N).
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <statprobe/line_input.h>

namespace {

const int LINE_SIZE = 256;

// Lines of 0 to 254 characters and an LF, 1 MiB in all.
std::string make_lines()
{
    std::string text;
    unsigned seed = 12345;
    while (text.size() < (1u << 20)) {
        seed = seed * 1103515245u + 12345u;
        text.append((seed >> 16) % 255, static_cast<char>('a' + seed % 26));
        text += '\n';
    }
    return text;
}

sigjmp_buf reference_jump;
struct sigaction reference_saved;
void reference_fire(int)
{
    siglongjmp(reference_jump, 1);
}

int reference_read(FILE *stream, char *buf, int size, int timeout, int)
{
    if (sigsetjmp(reference_jump, 1) != 0)
        return LINE_TIMEOUT;
    struct sigaction action = {};
    action.sa_handler = reference_fire;
    sigaction(SIGALRM, &action, &reference_saved);
    alarm(static_cast<unsigned>(timeout));
    int n = 0;
    int c;
    while ((c = getc_unlocked(stream)) != EOF && c != '\n' && n < size - 2)
        buf[n++] = static_cast<char>(c);
    buf[n++] = '\n';
    buf[n] = '\0';
    alarm(0);
    sigaction(SIGALRM, &reference_saved, nullptr);
    return c == EOF ? LINE_EOF : n;
}

int fgets_read(FILE *stream, char *buf, int size, int, int)
{
    return fgets(buf, size, stream) != nullptr ? 1 : LINE_EOF;
}

using LineReader = int (*)(FILE *, char *, int, int, int);

// A file stream, rewound at its end; with sigalrm_blocked, read by a caller
// that keeps SIGALRM blocked.
void on_file(benchmark::State &state, LineReader reader, bool sigalrm_blocked)
{
    static const std::string text = make_lines();
    FILE *stream = tmpfile();
    fwrite(text.data(), 1, text.size(), stream);
    rewind(stream);
    sigset_t alarm_only, caller_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(sigalrm_blocked ? SIG_BLOCK : SIG_UNBLOCK, &alarm_only, &caller_mask);
    char buf[LINE_SIZE];
    for (auto _ : state) {
        if (reader(stream, buf, LINE_SIZE, 15, 0) == LINE_EOF) {
            rewind(stream);
            reader(stream, buf, LINE_SIZE, 15, 0);
        }
        benchmark::DoNotOptimize(buf);
    }
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    fclose(stream);
}

// A pipe fed by a writer process that repeats the lines until the reader
// closes its end.
void on_pipe(benchmark::State &state, LineReader reader)
{
    static const std::string text = make_lines();
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    pid_t writer = fork();
    if (writer == 0) {
        close(fds[0]);
        for (;;)
            for (size_t done = 0; done < text.size();) {
                ssize_t n = write(fds[1], text.data() + done, text.size() - done);
                if (n <= 0)
                    _exit(0);
                done += static_cast<size_t>(n);
            }
    }
    close(fds[1]);
    FILE *stream = fdopen(fds[0], "r");
    char buf[LINE_SIZE];
    for (auto _ : state) {
        if (reader(stream, buf, LINE_SIZE, 15, 0) == LINE_EOF)
            state.SkipWithError("writer ended");
        benchmark::DoNotOptimize(buf);
    }
    fclose(stream);
    kill(writer, SIGTERM);
    waitpid(writer, nullptr, 0);
}

// --reads=N, taken out of the arguments: every benchmark runs exactly N
// reads, once.  0 when not given.
long take_reads_option(int *argc, char **argv)
{
    long reads = 0;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (strncmp(argv[i], "--reads=", 8) == 0)
            reads = strtol(argv[i] + 8, nullptr, 10);
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    return reads;
}

}  // namespace

int main(int argc, char **argv)
{
    long reads = take_reads_option(&argc, argv);
    const struct {
        const char *name;
        LineReader reader;
        bool sigalrm_blocked;
    } on_files[] = {
        {"on_file/fgets", fgets_read, false},
        {"on_file/guard_reference", reference_read, false},
        {"on_file/fetch_line_timed", fetch_line_timed, false},
        {"on_file/fetch_line_timed_sigalrm_blocked", fetch_line_timed, true},
    };
    const struct {
        const char *name;
        LineReader reader;
    } on_pipes[] = {
        {"on_pipe/fgets", fgets_read},
        {"on_pipe/guard_reference", reference_read},
        {"on_pipe/fetch_line_timed", fetch_line_timed},
    };
    std::vector<benchmark::internal::Benchmark *> registered;
    for (const auto &b : on_files)
        registered.push_back(
            benchmark::RegisterBenchmark(b.name, on_file, b.reader, b.sigalrm_blocked));
    for (const auto &b : on_pipes)
        registered.push_back(benchmark::RegisterBenchmark(b.name, on_pipe, b.reader));
    if (reads > 0)
        for (benchmark::internal::Benchmark *b : registered)
            b->Iterations(reads);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
