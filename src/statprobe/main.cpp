// statprobe [-4|-6] [-t SECONDS] [-v] [-f FORMAT [-w SECONDS] [-c SECONDS]]
// HOST PORT: asks a line-status server whether its line is up.  In the
// default format it prints the line's name and exits 0 when it is, and
// exits 1 otherwise; the plugin and prometheus formats say what happened
// as monitoring systems read it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <statprobe/status_report.h>

#include "output_format.h"
#include "status_query_internal.h"

namespace {

enum output_format { FORMAT_NAME, FORMAT_PLUGIN, FORMAT_PROMETHEUS };

// What the command line asks for.
struct probe_request {
    const char *host;
    const char *port;
    int families;          // a STATUS_FAMILY_ value
    int exchange_seconds;  // 0: the default limits
    bool verbose;
    output_format format;
    double warning;  // plugin thresholds in seconds; -1: not given
    double critical;
};

// A usage error's exit status: 3 (UNKNOWN) once the plugin format is
// chosen, as a monitoring core reads a check; 1 otherwise.
int usage_status(const probe_request *request)
{
    return request->format == FORMAT_PLUGIN ? PLUGIN_UNKNOWN : 1;
}

// The usage message; in the plugin format also the plugin line that says
// why, so that the core shows it.
int usage_error(const char *program, const probe_request *request, const char *why)
{
    if (request->format == FORMAT_PLUGIN) {
        printf("STATPROBE UNKNOWN - bad command line: %s\n", why);
        fflush(stdout);
    }
    fprintf(stderr, "usage: %s HOST PORT\n", program);
    return usage_status(request);
}

void print_help(const char *program)
{
    printf("usage: %s [-4|-6] [-t SECONDS] [-v] [-f FORMAT] [-w SECONDS] [-c SECONDS] HOST PORT\n"
           "Asks the line-status server at HOST and PORT whether its line is up, and\n"
           "prints the line's name when it is.\n"
           "\n"
           "  -4, --ipv4               connect to IPv4 addresses only\n"
           "  -6, --ipv6               connect to IPv6 addresses only\n"
           "  -t, --timeout=SECONDS    end the whole exchange, from the first connection\n"
           "                           attempt to QUIT, within SECONDS (1 to %d);\n"
           "                           without it the connection and each line from\n"
           "                           the server get %d seconds\n"
           "  -v, --verbose            on a failure, say on standard error where and why\n"
           "  -f, --format=FORMAT      name (the default): the line's name;\n"
           "                           plugin: one line and exit status 0 to 3 for a\n"
           "                           monitoring core (Nagios, Icinga, Naemon, Sensu);\n"
           "                           prometheus: the text exposition format\n"
           "  -w, --warning=SECONDS    plugin: WARNING when an UP took longer\n"
           "  -c, --critical=SECONDS   plugin: CRITICAL when an UP took longer\n"
           "      --help               print this help and exit\n"
           "      --version            print the version and exit\n"
           "\n"
           "Exit status: 0 when the line is up and its name was written to standard\n"
           "output; 1 otherwise.  In the prometheus format the same, the metrics being\n"
           "written in every case.  In the plugin format 0 OK, 1 WARNING, 2 CRITICAL,\n"
           "3 UNKNOWN (a bad command line, or the line could not be written).\n",
           program, statprobe::STATUS_MAX_EXCHANGE_SECONDS, statprobe::STATUS_DEFAULT_SECONDS);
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

// A threshold: decimal digits with at most one point ("2", "0.5", ".25"),
// up to a day.  Returns -1 for anything else.
double read_threshold(const char *text)
{
    double value = 0;
    double scale = 0;  // 0 before the point, then the place of the next digit
    bool digits = false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '.' && scale == 0) {
            scale = 0.1;
            continue;
        }
        if (*p < '0' || *p > '9')
            return -1;
        digits = true;
        if (scale == 0) {
            value = value * 10 + (*p - '0');
            if (value > statprobe::STATUS_MAX_EXCHANGE_SECONDS)
                return -1;
        } else {
            value += (*p - '0') * scale;
            scale /= 10;
        }
    }
    return digits && value <= statprobe::STATUS_MAX_EXCHANGE_SECONDS ? value : -1;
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
        {"verbose", no_argument, nullptr, 'v'},
        {"format", required_argument, nullptr, 'f'},
        {"warning", required_argument, nullptr, 'w'},
        {"critical", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, OPTION_HELP},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long's own line says what was wrong; the usage line follows.
    int c;
    while ((c = getopt_long(argc, argv, "+46t:vf:w:c:", options, nullptr)) != -1) {
        switch (c) {
        case '4':
            request->families = STATUS_FAMILY_IPV4;
            break;
        case '6':
            request->families = STATUS_FAMILY_IPV6;
            break;
        case 't':
            request->exchange_seconds = read_seconds(optarg);
            if (request->exchange_seconds == 0) {
                fprintf(stderr, "%s: SECONDS must be a whole number from 1 to %d: '%s'\n", argv[0],
                        statprobe::STATUS_MAX_EXCHANGE_SECONDS, optarg);
                return usage_error(argv[0], request, "-t SECONDS out of range");
            }
            break;
        case 'v':
            request->verbose = true;
            break;
        case 'f':
            if (strcmp(optarg, "name") == 0) {
                request->format = FORMAT_NAME;
            } else if (strcmp(optarg, "plugin") == 0) {
                request->format = FORMAT_PLUGIN;
            } else if (strcmp(optarg, "prometheus") == 0) {
                request->format = FORMAT_PROMETHEUS;
            } else {
                fprintf(stderr, "%s: FORMAT must be name, plugin or prometheus\n", argv[0]);
                return usage_error(argv[0], request, "unknown FORMAT");
            }
            break;
        case 'w':
        case 'c': {
            double &threshold = c == 'w' ? request->warning : request->critical;
            threshold = read_threshold(optarg);
            if (threshold < 0) {
                fprintf(stderr, "%s: SECONDS must be a decimal number from 0 to %d: '%s'\n",
                        argv[0], statprobe::STATUS_MAX_EXCHANGE_SECONDS, optarg);
                return usage_error(argv[0], request,
                                   c == 'w' ? "-w SECONDS out of range"
                                            : "-c SECONDS out of range");
            }
            break;
        }
        case OPTION_HELP:
            print_help(argv[0]);
            return fflush(stdout) == 0 ? 0 : 1;
        case OPTION_VERSION:
            printf("statprobe %s\n", STATPROBE_VERSION);
            return fflush(stdout) == 0 ? 0 : 1;
        default:
            return usage_error(argv[0], request, "unknown option or missing value");
        }
    }
    if ((request->warning >= 0 || request->critical >= 0) && request->format != FORMAT_PLUGIN) {
        fprintf(stderr, "%s: -w and -c apply to --format=plugin only\n", argv[0]);
        return usage_error(argv[0], request, "-w and -c need the plugin format");
    }
    if (argc - optind != 2)
        return usage_error(argv[0], request, "HOST and PORT expected");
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
// and its newline fit, as the report's room for the name says.
char output_buffer[sizeof(status_report::name)];

// Writes text whole to stream, which has had no output yet, in one write
// where the system takes it so.  False when it could not be written in
// full, with errno saying why.
bool write_whole(FILE *stream, const char *text, size_t length)
{
    setvbuf(stream, nullptr, _IONBF, 0);
    return fwrite(text, 1, length, stream) == length && fflush(stream) == 0;
}

// Writes what format makes (called as format(out, size), returning the
// length it needs, like snprintf) to stream: from the stack where it fits,
// else from the heap.
template <typename Format> bool write_formatted(FILE *stream, Format format)
{
    char local[4096];
    size_t length = format(local, sizeof local);
    if (length < sizeof local)
        return write_whole(stream, local, length);
    char *text = static_cast<char *>(malloc(length + 1));
    if (text == nullptr)
        return false;  // errno ENOMEM
    format(text, length + 1);
    bool written = write_whole(stream, text, length);
    free(text);
    return written;
}

// The -v message of an outcome, one line on stderr.
void say_what_happened(const probe_request *request, const status_report *report,
                       const plugin_limits *limits)
{
    write_formatted(stderr, [&](char *out, size_t size) {
        size_t length = format_verbose_line(report, limits, request->host, request->port, out,
                                            size > 0 ? size - 1 : 0);
        if (length + 1 < size) {
            out[length] = '\n';
            out[length + 1] = '\0';
        }
        return length + 1;
    });
}

// A result that could not be written: the output stage's failure, for -v.
void say_output_failed(const probe_request *request, const status_report *report,
                       const plugin_limits *limits, int error)
{
    if (!request->verbose)
        return;
    status_report failed = *report;
    failed.stage = STATUS_STAGE_OUTPUT;
    failed.cause = STATUS_CAUSE_SYSTEM_ERROR;
    failed.error = error;
    say_what_happened(request, &failed, limits);
}

// The default format: the name and a newline, exit 0, for an accepted UP.
int print_name(const probe_request *request, const status_report *report,
               const plugin_limits *limits)
{
    if (report->cause != STATUS_CAUSE_UP)
        return 1;
    // Exit 0 says that the name and a newline are on standard output: one
    // that cannot be written in full (output closed, full, or a pipe with
    // no reader) is a failure.
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    if (puts(report->name) >= 0 && fflush(stdout) == 0)
        return 0;
    say_output_failed(request, report, limits, errno);
    return 1;
}

// The plugin line and its state; UNKNOWN when the line could not be
// written, since then the core has nothing to show.
int print_plugin(const probe_request *request, const status_report *report,
                 const plugin_limits *limits)
{
    char line[PLUGIN_LINE_MAX + 1];
    size_t length = format_plugin_line(report, limits, request->host, request->port, line);
    line[length++] = '\n';
    if (write_whole(stdout, line, length))
        return plugin_state(report, limits);
    say_output_failed(request, report, limits, errno);
    return PLUGIN_UNKNOWN;
}

// The metrics text, in every outcome; the exit status is the name format's.
int print_prometheus(const probe_request *request, const status_report *report,
                     const plugin_limits *limits)
{
    bool written = write_formatted(stdout, [&](char *out, size_t size) {
        return format_prometheus_text(report, request->host, request->port, out, size);
    });
    if (!written)
        say_output_failed(request, report, limits, errno);
    return written && report->cause == STATUS_CAUSE_UP ? 0 : 1;
}

// The plugin thresholds, and the times the probe was allowed: -t for a
// stage and for the whole, or the default for each of the three stages
// that wait (the connection, the greeting, the answer).
plugin_limits limits_of(const probe_request *request)
{
    double exchange = request->exchange_seconds;
    double stage = exchange > 0 ? exchange : statprobe::STATUS_DEFAULT_SECONDS;
    return {request->warning, request->critical, stage, exchange > 0 ? exchange : 3 * stage};
}

}  // namespace

int main(int argc, char **argv)
{
    probe_request request = {nullptr, nullptr, STATUS_FAMILY_ANY, 0, false, FORMAT_NAME, -1, -1};
    int status = read_command_line(argc, argv, &request);
    if (status >= 0)
        return status;
    // A server that resets the connection must not kill us with SIGPIPE when
    // we say "QUIT": the write just fails, and the exit status stays ours.
    signal(SIGPIPE, SIG_IGN);

    status_report report;
    query_status_report(request.host, read_port(request.port), request.families,
                        request.exchange_seconds, &report);
    const plugin_limits limits = limits_of(&request);
    // The messages of old without -v; with it, one line that says more.
    if (!request.verbose)
        statprobe::print_query_messages(request.host, &report);
    else if (report.cause != STATUS_CAUSE_UP)
        say_what_happened(&request, &report, &limits);

    switch (request.format) {
    case FORMAT_PLUGIN:
        return print_plugin(&request, &report, &limits);
    case FORMAT_PROMETHEUS:
        return print_prometheus(&request, &report, &limits);
    default:
        return print_name(&request, &report, &limits);
    }
}
