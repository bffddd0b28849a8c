// statprobe [-4|-6] [-t SECONDS] [-v] [-f FORMAT [-w SECONDS] [-c SECONDS]]
// [-l NAME=VALUE]... [-o FILE] HOST PORT: asks a line-status server whether
// its line is up.  In the default format it prints the line's name and
// exits 0 when it is, and exits 1 otherwise; the plugin and prometheus
// formats say what happened as monitoring systems read it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <statprobe/status_probe.h>
#include <statprobe/status_report.h>

#include "command_choices.h"
#include "output_format.h"
#include "result_output.h"

namespace {

// The plugin thresholds, and the times the probe was allowed: -t for a
// stage and for the whole, lookup included, or the default for each stage
// that waits (the lookup, then the connection, the greeting and the answer,
// whose three make the most that the performance data's time can be).
// Under -t a stage's end is told against the whole probe's time.
plugin_limits limits_of(const command_choices *choices, const status_query_result *details)
{
    double limit = static_cast<double>(choices->limit_ms) / 1000;
    double stage = limit > 0 ? limit : STATUS_STAGE_DEFAULT_SECONDS;
    return {choices->warning, choices->critical, stage, limit > 0 ? limit : 3 * stage,
            limit > 0 ? details->total_seconds : 0};
}

// The -v message of a report, one line on stderr.
void say_what_happened(const command_choices *choices, const status_report *report,
                       const plugin_limits *limits)
{
    write_formatted(
        [&](char *out, size_t size) {
            size_t length = format_verbose_line(report, limits, choices->host, choices->port, out,
                                                size > 0 ? size - 1 : 0);
            if (length + 1 < size) {
                out[length] = '\n';
                out[length + 1] = '\0';
            }
            return length + 1;
        },
        [](const char *text, size_t length) { return write_whole(stderr, text, length); });
}

// A result that could not be written: with -o always said, since nothing
// else shows it; on standard output the output stage's failure, for -v.
void say_output_failed(const command_choices *choices, const status_report *report,
                       const plugin_limits *limits, int error)
{
    if (choices->output != nullptr) {
        fprintf(stderr, "statprobe: cannot write %s: %s\n", choices->output, strerror(error));
        return;
    }
    if (!choices->verbose)
        return;
    status_report failed = *report;
    failed.stage = STATUS_STAGE_OUTPUT;
    failed.cause = STATUS_CAUSE_SYSTEM_ERROR;
    failed.error = error;
    say_what_happened(choices, &failed, limits);
}

// The default format: the name and a newline, exit 0, for an accepted UP.
// Exit 0 says that they were written in full: output closed, full, or a
// pipe with no reader is a failure.
int print_name(const command_choices *choices, const status_report *report,
               const plugin_limits *limits)
{
    if (report->cause != STATUS_CAUSE_UP)
        return 1;
    char line[sizeof report->name + 1];
    size_t length = strlen(report->name);
    memcpy(line, report->name, length);
    line[length++] = '\n';
    if (write_result(choices->output, line, length))
        return 0;
    say_output_failed(choices, report, limits, errno);
    return 1;
}

// The plugin line and its state; UNKNOWN when the line could not be
// written, since then the core has nothing to show.
int print_plugin(const command_choices *choices, const status_report *report,
                 const plugin_limits *limits)
{
    char line[PLUGIN_LINE_MAX + 1];
    size_t length = format_plugin_line(report, limits, choices->host, choices->port, line);
    line[length++] = '\n';
    if (write_result(choices->output, line, length))
        return plugin_state(report, limits);
    say_output_failed(choices, report, limits, errno);
    return PLUGIN_UNKNOWN;
}

// The metrics text, in every outcome: exit 0 exactly when all of it was
// written, since probe_success and statprobe_line_up carry the outcome, and
// a textfile recipe publishes what exits 0.
int print_prometheus(const command_choices *choices, const status_report *report,
                     const status_query_result *details, const plugin_limits *limits)
{
    // HOST is as long as the operand: the label takes it whole.
    char local[sizeof report->name + 16];
    const int port = read_port_operand(choices->port);
    size_t size = format_target(choices->host, port, nullptr, 0) + 1;
    char *target = size <= sizeof local ? local : static_cast<char *>(malloc(size));
    if (target == nullptr) {
        say_output_failed(choices, report, limits, errno);
        return 1;
    }
    format_target(choices->host, port, target, size);
    const metrics_context context = {target,
                                     choices->labels,
                                     choices->label_count,
                                     -1,
                                     ip_protocol_of_family(details->family),
                                     details->total_seconds};
    bool written = write_formatted(
        [&](char *out, size_t size) { return format_prometheus_text(report, &context, out, size); },
        [&](const char *text, size_t length) {
            return write_result(choices->output, text, length);
        });
    int error = errno;
    if (target != local)
        free(target);
    if (written)
        return 0;
    say_output_failed(choices, report, limits, error);
    return 1;
}

// The probe that the command line asked for, its result written; returns
// the exit status.
int probe_and_print(const command_choices &choices)
{
    // A server that resets the connection must not kill us with SIGPIPE when
    // we say "QUIT": the write just fails, and the exit status stays ours.
    // Ignored, it also spares the query the guard it keeps for its callers.
    signal(SIGPIPE, SIG_IGN);
    // We never ask for SIGALRM outside a line read, which sets its own
    // handler: one that a parent left pending is not our timeout, and one
    // sent from outside must not end the probe with a signal.
    signal(SIGALRM, SIG_IGN);

    struct status_query_options options = STATUS_QUERY_OPTIONS_INIT;
    options.families = choices.families;
    options.limit_ms = choices.limit_ms;
    options.sigpipe_ignored = 1;
    status_report report;
    struct status_query_result details = STATUS_QUERY_RESULT_INIT;
    // Only the metrics text and a limit of the whole probe need the
    // details, and only they pay for them.
    query_status_probe(choices.host, read_port_operand(choices.port), &options, &report,
                       choices.format == FORMAT_PROMETHEUS || choices.limit_ms > 0 ? &details
                                                                                   : nullptr);
    const plugin_limits limits = limits_of(&choices, &details);
    // The messages of old without -v; with it, one line that says more,
    // for every failure and for an UP that a threshold judged.
    if (!choices.verbose)
        print_status_messages(choices.host, &report);
    else if (report.cause != STATUS_CAUSE_UP || plugin_state(&report, &limits) != PLUGIN_OK)
        say_what_happened(&choices, &report, &limits);

    switch (choices.format) {
    case FORMAT_PLUGIN:
        return print_plugin(&choices, &report, &limits);
    case FORMAT_PROMETHEUS:
        return print_prometheus(&choices, &report, &details, &limits);
    default:
        return print_name(&choices, &report, &limits);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    command_choices choices = {nullptr, nullptr, STATUS_FAMILY_ANY, 0,       false, FORMAT_NAME,
                               -1,      -1,      nullptr,           nullptr, 0};
    int status = read_command_line(argc, argv, &choices);
    if (status < 0)
        status = probe_and_print(choices);
    // The room for -l's labels, the command line's one allocation.
    free(choices.labels);
    return status;
}
