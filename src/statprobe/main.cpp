// statprobe HOST PORT: asks a line-status server whether its line is up.
// Prints the line's name and exits 0 when it is; exits 1 otherwise.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <glib.h>

#include <statprobe/status_query.h>

namespace {

// PORT in the manner of strtol, clamped to the int range: where long is 32
// bits strtol itself stops there, and a wider long must not wrap instead, so
// that 2147483648 and beyond dial 65535 on every platform, not port 0.
int read_port(const char *text)
{
    long value = strtol(text, nullptr, 10);
    return static_cast<int>(
        std::clamp(value, static_cast<long>(INT_MIN), static_cast<long>(INT_MAX)));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 1;
    }
    // A server that resets the connection must not kill us with SIGPIPE when
    // we say "QUIT": the write just fails, and the exit status stays ours.
    signal(SIGPIPE, SIG_IGN);

    char *name = query_line_status(argv[1], read_port(argv[2]));
    if (name == nullptr)
        return 1;
    // Exit 0 says that the name and a newline are on standard output: one
    // that cannot be written in full (output closed, full, or a pipe with
    // no reader) is a failure.
    bool written = puts(name) >= 0 && fflush(stdout) == 0;
    g_free(name);
    return written ? 0 : 1;
}
