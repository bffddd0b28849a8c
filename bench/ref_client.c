/* Reference probe clients for measuring statprobe's start-up cost: the same
 * exchange (greeting, "STAT\n", answer, "QUIT") with raw read and write on a
 * socket, no stdio streams, no timeout: one read per line that arrives.  Built static (the floor),
 * dynamic, with GLib for the name, and with the C++ runtime loaded.  Numeric IPv4 host only; prints
 * the name of an "UP" answer and exits 0, else 1. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef REF_WITH_GLIB
#include <glib.h>
#endif

/* What has arrived and is not yet taken: one read(2) fills it with all the
 * socket holds, as a stdio stream or any fast client reads. */
static char input[4096];
static int input_start, input_end;

/* One line, LF included, into buf; leading white space skipped.  A read
 * happens only when no whole line is buffered. */
static int read_line(int fd, char *buf, int size)
{
    int n = 0;
    for (;;) {
        while (input_start < input_end) {
            char c = input[input_start++];
            if (n == 0 && (c == ' ' || (c >= '\t' && c <= '\r')))
                continue;
            if (n == size - 1)
                return -1;
            buf[n++] = c;
            if (c == '\n') {
                buf[n] = '\0';
                return n;
            }
        }
        ssize_t got = read(fd, input, sizeof input);
        if (got <= 0)
            return -1;
        input_start = 0;
        input_end = (int)got;
    }
}

int main(int argc, char **argv)
{
    struct sockaddr_in addr;
    char line[256];
    char *name = NULL;
    int fd;

    if (argc != 3)
        return 1;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)strtol(argv[2], NULL, 10));
    if (inet_aton(argv[1], &addr.sin_addr) == 0)
        return 1;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0)
        return 1;
    if (read_line(fd, line, sizeof line) < 0)
        return 1;
    if (strncmp(line, "READY", 5) == 0) {
        if (write(fd, "STAT\n", 5) == 5 && read_line(fd, line, sizeof line) > 0 &&
            strncmp(line, "UP", 2) == 0) {
            char *colon = strchr(line + 3, ':');
            if (colon != NULL && colon[1] != '\0' && strtol(colon + 1, NULL, 10) >= 0) {
                colon[0] = '\n'; /* the name and a newline, as statprobe prints it */
                colon[1] = '\0';
                name = line + 3;
            }
        }
    }
    if (write(fd, "QUIT", 4) != 4)
        name = NULL;
    close(fd);
    if (name == NULL)
        return 1;
#if defined(REF_WITH_GLIB)
    name = g_strdup(name);
    (void)!write(1, name, strlen(name));
    g_free(name);
#else
    (void)!write(1, name, strlen(name));
#endif
    return 0;
}
