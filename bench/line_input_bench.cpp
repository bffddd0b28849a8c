// fetch_line_timed per line, on a file stream and on a pipe, beside fgets
// and beside a reference loop that makes the same five guard system calls
// (the mask saved by sigsetjmp, two sigaction, two alarm) around a plain
// getc_unlocked loop.  The guard's system calls are the floor per line.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "line_input.h"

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

// A file stream, rewound at its end.
void on_file(benchmark::State &state, LineReader reader)
{
    static const std::string text = make_lines();
    FILE *stream = tmpfile();
    fwrite(text.data(), 1, text.size(), stream);
    rewind(stream);
    char buf[LINE_SIZE];
    for (auto _ : state) {
        if (reader(stream, buf, LINE_SIZE, 15, 0) == LINE_EOF) {
            rewind(stream);
            reader(stream, buf, LINE_SIZE, 15, 0);
        }
        benchmark::DoNotOptimize(buf);
    }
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

}  // namespace

BENCHMARK_CAPTURE(on_file, fgets, fgets_read);
BENCHMARK_CAPTURE(on_file, guard_reference, reference_read);
BENCHMARK_CAPTURE(on_file, fetch_line_timed, fetch_line_timed);
BENCHMARK_CAPTURE(on_pipe, fgets, fgets_read);
BENCHMARK_CAPTURE(on_pipe, guard_reference, reference_read);
BENCHMARK_CAPTURE(on_pipe, fetch_line_timed, fetch_line_timed);

BENCHMARK_MAIN();
