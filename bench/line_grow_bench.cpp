// The growing timed line read against what a caller would otherwise write:
// one 64 MiB line at steps 256 and 4096 beside a plain linear-growth realloc
// loop with no guard, the same loop holding SIGALRM off with sigprocmask
// around every realloc, and getline; then 256-byte-bounded lines on a file
// and on a pipe beside getline.  The time column is wall time; the counters
// are this process's user and system time per iteration, from getrusage.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <statprobe/line_input.h>

namespace {

const size_t LONG_LINE_BYTES = 64u << 20;
const size_t SHORT_LINES_BYTES = 16u << 20;

char long_line_path[] = "/tmp/line_grow_bench_long.XXXXXX";
char short_lines_path[] = "/tmp/line_grow_bench_short.XXXXXX";
bool long_line_made = false;
bool short_lines_made = false;
std::string short_lines;  // the same text, for the pipe's writer

// 64 MiB of 'x' and an LF.
bool write_long_line()
{
    int fd = mkstemp(long_line_path);
    if (fd < 0)
        return false;
    long_line_made = true;
    std::string chunk(1 << 20, 'x');
    bool ok = true;
    for (size_t done = 0; ok && done < LONG_LINE_BYTES; done += chunk.size())
        ok = write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
    ok = ok && write(fd, "\n", 1) == 1;
    close(fd);
    return ok;
}

// Lines of 0 to 254 characters and an LF: each fits a 256-byte buffer.
bool write_short_lines()
{
    unsigned seed = 12345;
    while (short_lines.size() < SHORT_LINES_BYTES) {
        seed = seed * 1103515245u + 12345u;
        short_lines.append((seed >> 16) % 255, static_cast<char>('a' + seed % 26));
        short_lines += '\n';
    }
    int fd = mkstemp(short_lines_path);
    if (fd < 0)
        return false;
    short_lines_made = true;
    bool ok = write(fd, short_lines.data(), short_lines.size()) == ssize_t(short_lines.size());
    close(fd);
    return ok;
}

double cpu_seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// User and system time of the work between start() and stop(), summed over
// the iterations and reported per iteration.
struct CpuMeter {
    rusage before = {};
    double user = 0, sys = 0;

    void start() { getrusage(RUSAGE_SELF, &before); }
    void stop()
    {
        rusage after;
        getrusage(RUSAGE_SELF, &after);
        user += cpu_seconds(after.ru_utime) - cpu_seconds(before.ru_utime);
        sys += cpu_seconds(after.ru_stime) - cpu_seconds(before.ru_stime);
    }
    void report(benchmark::State &state) const
    {
        using benchmark::Counter;
        state.counters["user_s"] = Counter(user, Counter::kAvgIterations);
        state.counters["sys_s"] = Counter(sys, Counter::kAvgIterations);
        state.counters["cpu_s"] = Counter(user + sys, Counter::kAvgIterations);
    }
};

// --- One long line -----------------------------------------------------------

// What a caller would write without the library: the same character loop,
// enlarging by step bytes, optionally with SIGALRM held off around realloc.
int read_line_linear(FILE *stream, char **bufp, int *sizep, bool hold_alarm)
{
    const int step = *sizep;
    sigset_t alarm_only, old_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    if (*bufp == nullptr)
        *bufp = static_cast<char *>(malloc(size_t(step)));
    int count = 0;
    int c;
    while ((c = getc_unlocked(stream)) != EOF) {
        if (count + 2 > *sizep) {
            if (hold_alarm)
                sigprocmask(SIG_BLOCK, &alarm_only, &old_mask);
            *bufp = static_cast<char *>(realloc(*bufp, size_t(*sizep) + size_t(step)));
            *sizep += step;
            if (hold_alarm)
                sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        }
        (*bufp)[count++] = char(c);
        if (c == '\n')
            break;
    }
    (*bufp)[count] = '\0';
    return c == EOF ? LINE_EOF : count;
}

enum class LongReader { grow, linear, linear_sigprocmask, getline };

void read_long_line(benchmark::State &state, LongReader reader)
{
    CpuMeter meter;
    for (auto _ : state) {
        FILE *stream = fopen(long_line_path, "r");
        if (stream == nullptr) {
            state.SkipWithError("cannot open the long line");
            return;
        }
        char *buf = nullptr;
        int size = int(state.range(0));
        size_t capacity = 0;
        long count = 0;
        meter.start();
        switch (reader) {
        case LongReader::grow:
            count = fetch_line_timed_grow(stream, &buf, &size, 60, 0);
            break;
        case LongReader::linear:
            count = read_line_linear(stream, &buf, &size, false);
            break;
        case LongReader::linear_sigprocmask:
            count = read_line_linear(stream, &buf, &size, true);
            break;
        case LongReader::getline:
            count = getline(&buf, &capacity, stream);
            break;
        }
        free(buf);
        meter.stop();
        fclose(stream);
        if (count != long(LONG_LINE_BYTES + 1)) {
            state.SkipWithError("wrong line length");
            return;
        }
    }
    meter.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(LONG_LINE_BYTES + 1));
}

void BM_LongLine_Grow(benchmark::State &state)
{
    read_long_line(state, LongReader::grow);
}
void BM_LongLine_LinearRealloc(benchmark::State &state)
{
    read_long_line(state, LongReader::linear);
}
void BM_LongLine_LinearReallocSigprocmask(benchmark::State &state)
{
    read_long_line(state, LongReader::linear_sigprocmask);
}
void BM_LongLine_Getline(benchmark::State &state)
{
    read_long_line(state, LongReader::getline);
}

// --- Many short lines ------------------------------------------------------------

enum class ShortReader { grow, fixed, getline };

// Reads every line of stream; returns the characters read, or -1 on a
// result other than a line or the end.
long read_all_lines(FILE *stream, ShortReader reader)
{
    char *buf = static_cast<char *>(malloc(256));
    int size = 256;
    size_t capacity = 256;
    long total = 0;
    for (;;) {
        long count;
        if (reader == ShortReader::grow)
            count = fetch_line_timed_grow(stream, &buf, &size, 15, 0);
        else if (reader == ShortReader::fixed)
            count = fetch_line_timed(stream, buf, 256, 15, 0);
        else
            count = getline(&buf, &capacity, stream);
        if (count <= 0)
            break;
        total += count;
    }
    free(buf);
    return total;
}

// A child that writes the short lines into the pipe and ends.
pid_t start_writer(int fd, int other_end)
{
    pid_t pid = fork();
    if (pid == 0) {
        close(other_end);
        size_t done = 0;
        while (done < short_lines.size()) {
            ssize_t n = write(fd, short_lines.data() + done, short_lines.size() - done);
            if (n <= 0)
                _exit(1);
            done += size_t(n);
        }
        _exit(0);
    }
    return pid;
}

void read_short_lines(benchmark::State &state, ShortReader reader, bool pipe_stream)
{
    CpuMeter meter;
    for (auto _ : state) {
        FILE *stream = nullptr;
        pid_t writer = -1;
        if (pipe_stream) {
            int fds[2];
            if (pipe(fds) != 0) {
                state.SkipWithError("pipe");
                return;
            }
            writer = start_writer(fds[1], fds[0]);
            close(fds[1]);
            stream = fdopen(fds[0], "r");
        } else {
            stream = fopen(short_lines_path, "r");
        }
        if (stream == nullptr) {
            state.SkipWithError("cannot open the short lines");
            return;
        }
        meter.start();
        long total = read_all_lines(stream, reader);
        meter.stop();
        fclose(stream);
        if (writer > 0)
            waitpid(writer, nullptr, 0);
        if (total != long(short_lines.size())) {
            state.SkipWithError("lines lost");
            return;
        }
    }
    meter.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(short_lines.size()));
}

void BM_ShortLines_File_Grow(benchmark::State &state)
{
    read_short_lines(state, ShortReader::grow, false);
}
void BM_ShortLines_File_Fixed(benchmark::State &state)
{
    read_short_lines(state, ShortReader::fixed, false);
}
void BM_ShortLines_File_Getline(benchmark::State &state)
{
    read_short_lines(state, ShortReader::getline, false);
}
void BM_ShortLines_Pipe_Grow(benchmark::State &state)
{
    read_short_lines(state, ShortReader::grow, true);
}
void BM_ShortLines_Pipe_Fixed(benchmark::State &state)
{
    read_short_lines(state, ShortReader::fixed, true);
}
void BM_ShortLines_Pipe_Getline(benchmark::State &state)
{
    read_short_lines(state, ShortReader::getline, true);
}

}  // namespace

// Step 256 and 4096 side by side; getline ignores the step.
BENCHMARK(BM_LongLine_Grow)
    ->Arg(256)
    ->Arg(4096)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLine_LinearRealloc)
    ->Arg(256)
    ->Arg(4096)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLine_LinearReallocSigprocmask)
    ->Arg(256)
    ->Arg(4096)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLine_Getline)->Arg(0)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ShortLines_File_Grow)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLines_File_Fixed)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLines_File_Getline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLines_Pipe_Grow)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLines_Pipe_Fixed)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLines_Pipe_Getline)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    int status = 0;
    if (write_long_line() && write_short_lines())
        benchmark::RunSpecifiedBenchmarks();
    else
        status = 1;
    benchmark::Shutdown();
    if (long_line_made)
        unlink(long_line_path);
    if (short_lines_made)
        unlink(short_lines_path);
    return status;
}
