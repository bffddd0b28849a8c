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
#include <statprobe/status_report.h>

#include "output_format.h"
#include "probe_request.h"
#include "result_output.h"
#include "status_query_internal.h"

namespace {

// The plugin thresholds, and the times the probe was allowed: -t for a
// stage and for the whole, lookup included, or the default for each stage
// that waits (the lookup, then the connection, the greeting and the answer,
// whose three make the most that the performance data's time can be).
// Under -t a stage's end is told against the whole probe's time.
plugin_limits limits_of(const probe_request *request, const statprobe::query_details *details)
{
    double limit = static_cast<double>(request->limit_ms) / 1000;
    double stage = limit > 0 ? limit : statprobe::STATUS_DEFAULT_SECONDS;
    return {request->warning, request->critical, stage, limit > 0 ? limit : 3 * stage,
            limit > 0 ? details->total_seconds : 0};
}

// The -v message of a report, one line on stderr.
void say_what_happened(const probe_request *request, const status_report *report,
                       const plugin_limits *limits)
{
    write_formatted(
        [&](char *out, size_t size) {
            size_t length = format_verbose_line(report, limits, request->host, request->port, out,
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
void say_output_failed(const probe_request *request, const status_report *report,
                       const plugin_limits *limits, int error)
{
    if (request->output != nullptr) {
        fprintf(stderr, "statprobe: cannot write %s: %s\n", request->output, strerror(error));
        return;
    }
    if (!request->verbose)
        return;
    status_report failed = *report;
    failed.stage = STATUS_STAGE_OUTPUT;
    failed.cause = STATUS_CAUSE_SYSTEM_ERROR;
    failed.error = error;
    say_what_happened(request, &failed, limits);
}

// The default format: the name and a newline, exit 0, for an accepted UP.
// Exit 0 says that they were written in full: output closed, full, or a
// pipe with no reader is a failure.
int print_name(const probe_request *request, const status_report *report,
               const plugin_limits *limits)
{
    if (report->cause != STATUS_CAUSE_UP)
        return 1;
    char line[sizeof report->name + 1];
    size_t length = strlen(report->name);
    memcpy(line, report->name, length);
    line[length++] = '\n';
    if (write_result(request->output, line, length))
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
    if (write_result(request->output, line, length))
        return plugin_state(report, limits);
    say_output_failed(request, report, limits, errno);
    return PLUGIN_UNKNOWN;
}

// The metrics text, in every outcome: exit 0 exactly when all of it was
// written, since probe_success and statprobe_line_up carry the outcome, and
// a textfile recipe publishes what exits 0.
int print_prometheus(const probe_request *request, const status_report *report,
                     const statprobe::query_details *details, const plugin_limits *limits)
{
    // HOST is as long as the operand: the label takes it whole.
    char local[sizeof report->name + 16];
    const int port = read_port(request->port);
    size_t size = format_target(request->host, port, nullptr, 0) + 1;
    char *target = size <= sizeof local ? local : static_cast<char *>(malloc(size));
    if (target == nullptr) {
        say_output_failed(request, report, limits, errno);
        return 1;
    }
    format_target(request->host, port, target, size);
    const metrics_context context = {target, request->labels,      request->label_count,
                                     -1,     details->ip_protocol, details->total_seconds};
    bool written = write_formatted(
        [&](char *out, size_t size) { return format_prometheus_text(report, &context, out, size); },
        [&](const char *text, size_t length) {
            return write_result(request->output, text, length);
        });
    int error = errno;
    if (target != local)
        free(target);
    if (written)
        return 0;
    say_output_failed(request, report, limits, error);
    return 1;
}

// The probe that the command line asked for, its result written; returns
// the exit status.
int run_probe(const probe_request &request)
{
    // A server that resets the connection must not kill us with SIGPIPE when
    // we say "QUIT": the write just fails, and the exit status stays ours.
    // Ignored, it also spares the query the guard it keeps for its callers.
    signal(SIGPIPE, SIG_IGN);
    // We never ask for SIGALRM outside a line read, which sets its own
    // handler: one that a parent left pending is not our timeout, and one
    // sent from outside must not end the probe with a signal.
    signal(SIGALRM, SIG_IGN);

    const statprobe::query_plan plan = {static_cast<statprobe::address_families>(request.families),
                                        request.limit_ms, true, nullptr, nullptr};
    status_report report;
    statprobe::query_details details = {0, 0, 0};
    // Only the metrics text and a limit of the whole probe need the
    // details, and only they pay for them.
    statprobe::run_status_query(
        request.host, read_port(request.port), &plan, &report,
        request.format == FORMAT_PROMETHEUS || request.limit_ms > 0 ? &details : nullptr);
    const plugin_limits limits = limits_of(&request, &details);
    // The messages of old without -v; with it, one line that says more,
    // for every failure and for an UP that a threshold judged.
    if (!request.verbose)
        statprobe::print_query_messages(request.host, &report);
    else if (report.cause != STATUS_CAUSE_UP || plugin_state(&report, &limits) != PLUGIN_OK)
        say_what_happened(&request, &report, &limits);

    switch (request.format) {
    case FORMAT_PLUGIN:
        return print_plugin(&request, &report, &limits);
    case FORMAT_PROMETHEUS:
        return print_prometheus(&request, &report, &details, &limits);
    default:
        return print_name(&request, &report, &limits);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    probe_request request = {nullptr, nullptr, STATUS_FAMILY_ANY, 0,       false, FORMAT_NAME,
                             -1,      -1,      nullptr,           nullptr, 0};
    int status = read_command_line(argc, argv, &request);
    if (status < 0)
        status = run_probe(request);
    // The room for -l's labels, the command line's one allocation.
    free(request.labels);
    return status;
}
