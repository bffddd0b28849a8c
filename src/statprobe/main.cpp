// statprobe [-4|-6] [-t SECONDS] HOST PORT: asks a line-status server
// whether its line is up.  Prints the line's name and exits 0 when it is;
// exits 1 otherwise.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <glib.h>

#include "status_query_limits.h"

namespace {

// What the command line asks for.
struct probe_request {
    const char *host;
    const char *port;
    statprobe::address_families families;
    int exchange_seconds;  // 0: the default limits
};

void print_usage(const char *program)
{
    fprintf(stderr, "usage: %s HOST PORT\n", program);
}

void print_help(const char *program)
{
    printf("usage: %s [-4|-6] [-t SECONDS] HOST PORT\n"
           "Asks the line-status server at HOST and PORT whether its line is up, and\n"
           "prints the line's name when it is.\n"
           "\n"
           "  -4, --ipv4               connect to IPv4 addresses only\n"
           "  -6, --ipv6               connect to IPv6 addresses only\n"
           "  -t, --timeout=SECONDS    end the whole exchange, from the first connection\n"
           "                           attempt to QUIT, within SECONDS (1 to %d);\n"
           "                           without it the connection and each line from\n"
           "                           the server get %d seconds\n"
           "      --help               print this help and exit\n"
           "      --version            print the version and exit\n"
           "\n"
           "Exit status: 0 when the line is up and its name was written to standard\n"
           "output; 1 otherwise.\n",
           program, statprobe::STATUS_MAX_EXCHANGE_SECONDS, statprobe::STATUS_TIMEOUT);
}

// SECONDS: decimal digits alone, 1 to a day.  Returns 0 for anything else.
int read_seconds(const char *text)
{
    long value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        value = value * 10 + (*p - '0');
        if (value > statprobe::STATUS_MAX_EXCHANGE_SECONDS)
            return 0;
    }
    return static_cast<int>(value);
}

enum { OPTION_HELP = 256, OPTION_VERSION };

// Options before the operands, in the POSIX manner: the first operand ends
// them, so "HOST -1" still reads PORT -1.  Returns -1 when the request is
// complete, otherwise the exit status to end with now (help, version, or a
// usage error, each already printed).
int read_command_line(int argc, char **argv, probe_request *request)
{
    static const struct option options[] = {
        {"ipv4", no_argument, nullptr, '4'},
        {"ipv6", no_argument, nullptr, '6'},
        {"timeout", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, OPTION_HELP},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long's own line says what was wrong; the usage line follows.
    int c;
    while ((c = getopt_long(argc, argv, "+46t:", options, nullptr)) != -1) {
        switch (c) {
        case '4':
            request->families = statprobe::ADDRESSES_IPV4;
            break;
        case '6':
            request->families = statprobe::ADDRESSES_IPV6;
            break;
        case 't':
            request->exchange_seconds = read_seconds(optarg);
            if (request->exchange_seconds == 0) {
                fprintf(stderr, "%s: SECONDS must be a whole number from 1 to %d: '%s'\n", argv[0],
                        statprobe::STATUS_MAX_EXCHANGE_SECONDS, optarg);
                print_usage(argv[0]);
                return 1;
            }
            break;
        case OPTION_HELP:
            print_help(argv[0]);
            return fflush(stdout) == 0 ? 0 : 1;
        case OPTION_VERSION:
            printf("statprobe %s\n", STATPROBE_VERSION);
            return fflush(stdout) == 0 ? 0 : 1;
        default:
            print_usage(argv[0]);
            return 1;
        }
    }
    if (argc - optind != 2) {
        print_usage(argv[0]);
        return 1;
    }
    request->host = argv[optind];
    request->port = argv[optind + 1];
    return -1;
}

// PORT in the manner of strtol, clamped to the int range: where long is 32
// bits strtol itself stops there, and a wider long must not wrap instead, so
// that 2147483648 and beyond dial 65535 on every platform, not port 0.
int read_port(const char *text)
{
    long value = strtol(text, nullptr, 10);
    return static_cast<int>(
        std::clamp(value, static_cast<long>(INT_MIN), static_cast<long>(INT_MAX)));
}

// Standard output's buffer, given before the name is written: stdio then
// neither allocates one nor asks the system how large to make it.  The name
// and its newline fit (a line holds at most 254 characters).
char output_buffer[256];

}  // namespace

int main(int argc, char **argv)
{
    probe_request request = {nullptr, nullptr, statprobe::ADDRESSES_ANY, 0};
    int status = read_command_line(argc, argv, &request);
    if (status >= 0)
        return status;
    // A server that resets the connection must not kill us with SIGPIPE when
    // we say "QUIT": the write just fails, and the exit status stays ours.
    signal(SIGPIPE, SIG_IGN);

    char *name = statprobe::query_status_within(request.host, read_port(request.port),
                                                request.families, request.exchange_seconds);
    if (name == nullptr)
        return 1;
    // Exit 0 says that the name and a newline are on standard output: one
    // that cannot be written in full (output closed, full, or a pipe with
    // no reader) is a failure.
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    bool written = puts(name) >= 0 && fflush(stdout) == 0;
    g_free(name);
    return written ? 0 : 1;
}
