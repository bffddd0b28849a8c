// statprobe HOST PORT: asks a line-status server whether its line is up.
// Prints the line's name and exits 0 when it is; exits 1 otherwise.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <glib.h>

#include "status_query.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 1;
    }
    // A server that resets the connection must not kill us with SIGPIPE when
    // we say "QUIT": the write just fails, and the exit status stays ours.
    signal(SIGPIPE, SIG_IGN);

    int port = static_cast<int>(strtol(argv[2], nullptr, 10));
    char *name = query_line_status(argv[1], port);
    if (name == nullptr)
        return 1;
    puts(name);
    g_free(name);
    return 0;
}
