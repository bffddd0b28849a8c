// statprobe's command line: options in the POSIX manner before HOST and
// PORT, each checked, every error said before the first is acted on.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <statprobe/status_probe.h>
#include <statprobe/status_report.h>

#include "command_choices.h"
#include "decimal_seconds.h"
#include "output_format.h"

namespace {

constexpr long long MS_PER_SECOND = 1000;
constexpr long long MICROS_PER_SECOND = 1000000;

// What reading the command line has found wrong so far: the first error
// is the one the plugin line shows; every one is said on stderr at once.
struct usage_state {
    const char *program;
    const char *first_error;
    bool plugin_asked;  // -f plugin anywhere: the errors are UNKNOWN
};

void usage_fault(usage_state *state, const char *why)
{
    if (state->first_error == nullptr)
        state->first_error = why;
}

void print_help(const char *program)
{
    printf("usage: %s [-4|-6] [-t SECONDS] [-v] [-f FORMAT] [-w SECONDS] [-c SECONDS]"
           " [-l NAME=VALUE]... [-o FILE] HOST PORT\n"
           "Asks the line-status server at HOST and PORT whether its line is up, and\n"
           "prints the line's name when it is.\n"
           "\n"
           "  -4, --ipv4               connect to IPv4 addresses only\n"
           "  -6, --ipv6               connect to IPv6 addresses only\n"
           "  -t, --timeout=SECONDS    end the whole exchange, from the first connection\n"
           "                           attempt to QUIT, within SECONDS (0.1 to %d,\n"
           "                           decimals allowed); without it the connection and\n"
           "                           each line from the server get %d seconds\n"
           "  -v, --verbose            on a failure, say on standard error where and why\n"
           "  -f, --format=FORMAT      name (the default): the line's name;\n"
           "                           plugin: one line and exit status 0 to 3 for a\n"
           "                           monitoring core (Nagios, Icinga, Naemon, Sensu);\n"
           "                           prometheus: the text exposition format\n"
           "  -w, --warning=SECONDS    plugin: WARNING when an UP took longer\n"
           "  -c, --critical=SECONDS   plugin: CRITICAL when an UP took longer\n"
           "  -l, --label=NAME=VALUE   prometheus: a label of your own on every series\n"
           "  -o, --output=FILE        write the result to FILE, whole or not at all\n"
           "                           (a temporary file renamed over it, mode 0644)\n"
           "      --help               print this help and exit\n"
           "      --version            print the version and exit\n"
           "\n"
           "Exit status: 0 when the line is up and its name was written; 1 otherwise.\n"
           "In the prometheus format 0 when the whole text was written, whatever the\n"
           "line's state (probe_success and statprobe_line_up carry it), 1 when it\n"
           "could not be.  In the plugin format 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN\n"
           "(a bad command line, or the line could not be written).\n",
           program, STATUS_LIMIT_MAX_SECONDS, STATUS_STAGE_DEFAULT_SECONDS);
}

// -t, kept to the millisecond and -w and -c to the microsecond: digits
// beyond are dropped, so that a limit is never longer than asked.
void read_limit(const char *text, command_choices *choices, usage_state *state)
{
    statprobe::decimal_seconds limit;
    if (!statprobe::read_decimal_seconds(text, strlen(text), statprobe::SECONDS_PLACES_MS,
                                         STATUS_LIMIT_MAX_SECONDS * MS_PER_SECOND, &limit) ||
        limit.units < MS_PER_SECOND / 10) {
        fprintf(stderr, "%s: SECONDS must be a decimal number from 0.1 to %d: '%s'\n",
                state->program, STATUS_LIMIT_MAX_SECONDS, text);
        usage_fault(state, "-t SECONDS out of range");
        return;
    }
    choices->limit_ms = limit.units;
}

void read_threshold(int option, const char *text, command_choices *choices, usage_state *state)
{
    statprobe::decimal_seconds threshold;
    double &seconds = option == 'w' ? choices->warning : choices->critical;
    if (statprobe::read_decimal_seconds(text, strlen(text), statprobe::SECONDS_PLACES_US,
                                        STATUS_LIMIT_MAX_SECONDS * MICROS_PER_SECOND, &threshold)) {
        seconds = static_cast<double>(threshold.units) / MICROS_PER_SECOND;
        return;
    }
    fprintf(stderr, "%s: SECONDS must be a decimal number from 0 to %d: '%s'\n", state->program,
            STATUS_LIMIT_MAX_SECONDS, text);
    usage_fault(state, option == 'w' ? "-w SECONDS out of range" : "-c SECONDS out of range");
}

void read_format(const char *text, command_choices *choices, usage_state *state)
{
    if (strcmp(text, "name") == 0) {
        choices->format = FORMAT_NAME;
    } else if (strcmp(text, "plugin") == 0) {
        choices->format = FORMAT_PLUGIN;
        state->plugin_asked = true;
    } else if (strcmp(text, "prometheus") == 0) {
        choices->format = FORMAT_PROMETHEUS;
    } else {
        fprintf(stderr, "%s: FORMAT must be name, plugin or prometheus\n", state->program);
        usage_fault(state, "unknown FORMAT");
    }
}

// Whether a label of this name is in the choices already.
bool has_label(const command_choices *choices, const char *label, size_t name_length)
{
    for (size_t i = 0; i < choices->label_count; ++i) {
        const char *other = choices->labels[i];
        if (other != nullptr && strncmp(other, label, name_length + 1) == 0)
            return true;
    }
    return false;
}

// -l NAME=VALUE, kept as given; labels has room for one per argument.
void read_label(const char *text, command_choices *choices, usage_state *state)
{
    const char *equals = strchr(text, '=');
    size_t name_length = equals != nullptr ? static_cast<size_t>(equals - text) : 0;
    if (equals == nullptr || !is_label_name(std::string_view(text, name_length))) {
        fprintf(stderr,
                "%s: -l takes NAME=VALUE, NAME of letters, digits and '_', not beginning with "
                "a digit or \"__\", and not target or name: '%s'\n",
                state->program, text);
        usage_fault(state, "bad -l NAME=VALUE");
    } else if (has_label(choices, text, name_length)) {
        fprintf(stderr, "%s: label given twice: '%s'\n", state->program, text);
        usage_fault(state, "a label given twice");
    } else if (choices->labels != nullptr) {
        choices->labels[choices->label_count++] = text;
    } else {
        usage_fault(state, "out of memory");
    }
}

enum { OPTION_HELP = 256, OPTION_VERSION };

// The usage message; in the plugin format also the plugin line that says
// why, so that the core shows it.  Returns the exit status: 3 (UNKNOWN)
// where the plugin format was asked for, as a monitoring core reads a
// check; 1 otherwise.
int usage_error(const usage_state *state)
{
    if (state->plugin_asked) {
        printf("STATPROBE UNKNOWN - bad command line: %s\n", state->first_error);
        fflush(stdout);
    }
    fprintf(stderr, "usage: %s HOST PORT\n", state->program);
    return state->plugin_asked ? PLUGIN_UNKNOWN : 1;
}

}  // namespace

int read_command_line(int argc, char **argv, command_choices *choices)
{
    static const struct option options[] = {
        {"ipv4", no_argument, nullptr, '4'},
        {"ipv6", no_argument, nullptr, '6'},
        {"timeout", required_argument, nullptr, 't'},
        {"verbose", no_argument, nullptr, 'v'},
        {"format", required_argument, nullptr, 'f'},
        {"warning", required_argument, nullptr, 'w'},
        {"critical", required_argument, nullptr, 'c'},
        {"label", required_argument, nullptr, 'l'},
        {"output", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, OPTION_HELP},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    usage_state state = {argv[0], nullptr, false};
    // The whole line is read before an error is acted on, so that one
    // that comes before "-f plugin" still gets the plugin line.
    // getopt_long's own line says what was wrong; the usage line follows.
    int c;
    while ((c = getopt_long(argc, argv, "+46t:vf:w:c:l:o:", options, nullptr)) != -1) {
        switch (c) {
        case '4':
            choices->families = STATUS_FAMILY_IPV4;
            break;
        case '6':
            choices->families = STATUS_FAMILY_IPV6;
            break;
        case 't':
            read_limit(optarg, choices, &state);
            break;
        case 'v':
            choices->verbose = true;
            break;
        case 'f':
            read_format(optarg, choices, &state);
            break;
        case 'w':
        case 'c':
            read_threshold(c, optarg, choices, &state);
            break;
        case 'l':
            if (choices->labels == nullptr)
                choices->labels =
                    static_cast<const char **>(calloc(static_cast<size_t>(argc), sizeof(char *)));
            read_label(optarg, choices, &state);
            break;
        case 'o':
            choices->output = optarg;
            break;
        case OPTION_HELP:
            print_help(argv[0]);
            return fflush(stdout) == 0 ? 0 : 1;
        case OPTION_VERSION:
            printf("statprobe %s\n", STATPROBE_VERSION);
            return fflush(stdout) == 0 ? 0 : 1;
        default:
            usage_fault(&state, "unknown option or missing value");
            break;
        }
    }
    if ((choices->warning >= 0 || choices->critical >= 0) && choices->format != FORMAT_PLUGIN) {
        fprintf(stderr, "%s: -w and -c apply to --format=plugin only\n", argv[0]);
        usage_fault(&state, "-w and -c need the plugin format");
    }
    if (choices->label_count > 0 && choices->format != FORMAT_PROMETHEUS) {
        fprintf(stderr, "%s: -l applies to --format=prometheus only\n", argv[0]);
        usage_fault(&state, "-l needs the prometheus format");
    }
    if (argc - optind != 2)
        usage_fault(&state, "HOST and PORT expected");
    if (state.first_error != nullptr)
        return usage_error(&state);
    choices->host = argv[optind];
    choices->port = argv[optind + 1];
    return -1;
}

// Where long is 32 bits strtol itself stops at the int range, and a wider
// long must not wrap instead, so that 2147483648 and beyond dial 65535 on
// every platform, not port 0.
int read_port_operand(const char *text)
{
    long value = strtol(text, nullptr, 10);
    return static_cast<int>(
        std::clamp(value, static_cast<long>(INT_MIN), static_cast<long>(INT_MAX)));
}
