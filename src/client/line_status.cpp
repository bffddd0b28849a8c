// query_line_status: the query with its two messages and a GLib copy of the
// name.  It lives apart from the query itself (status_query.cpp) so that
// the archive's member for the query refers to nothing of GLib: a program
// that reads only the report, statprobe among them, links no GLib at all.
#include <statprobe/status_query.h>
#include <statprobe/status_report.h>

#include <cstring>
#include <glib.h>

#include "status_query_limits.h"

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

char *query_status_within(const char *host, int port, address_families families,
                          int exchange_seconds)
{
    struct status_report report;
    run_status_query(host, port, families, exchange_seconds, &report);
    print_status_messages(host, &report);
    return report.cause == STATUS_CAUSE_UP ? copy_name(report.name) : nullptr;
}

}  // namespace statprobe

char *query_line_status(const char *host, int port)
{
    return statprobe::query_status_within(host, port, statprobe::ADDRESSES_ANY, 0);
}
