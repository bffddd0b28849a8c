// query_line_status: the query with the messages it has always printed and
// the name as a GLib allocation.  In a file of its own, so that a program
// that reads the report alone links nothing of GLib.
#include <statprobe/status_probe.h>
#include <statprobe/status_query.h>
#include <statprobe/status_report.h>

#include <cstring>
#include <glib.h>

#include "status_query_internal.h"

namespace {

// The caller's copy of the name: a GLib allocation, as g_free expects, made
// so that exhausted memory is a null result rather than an abort.
char *copy_name(const char *name)
{
    size_t size = strlen(name) + 1;
    char *copy = static_cast<char *>(g_try_malloc(size));
    if (copy != nullptr)
        memcpy(copy, name, size);
    return copy;
}

}  // namespace

namespace statprobe {

char *query_status_within(const char *host, int port, int families, long long limit_ms)
{
    struct status_query_options options = STATUS_QUERY_OPTIONS_INIT;
    options.families = families;
    options.limit_ms = limit_ms;
    struct status_report report;
    run_status_query(host, port, &options, &report, nullptr);
    print_status_messages(host, &report);
    return report.cause == STATUS_CAUSE_UP ? copy_name(report.name) : nullptr;
}

}  // namespace statprobe

char *query_line_status(const char *host, int port)
{
    return statprobe::query_status_within(host, port, STATUS_FAMILY_ANY, 0);
}
