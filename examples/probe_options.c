/* libstatprobe from C, with the query's options: asks a line-status server
 * about its line within 2.5 seconds, lookup included, and says where and
 * why the exchange ended, over which family, and what the lookup and the
 * connection took.
 *
 *   cc probe_options.c $(pkg-config --cflags --libs statprobe) -o probe_options
 *   ./probe_options 127.0.0.1 7150 */
#include <statprobe/status_probe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *stage_name(int stage)
{
    static const char *const names[] = {"?", "lookup", "connection", "greeting", "answer"};
    return stage > 0 && stage <= STATUS_STAGE_ANSWER ? names[stage] : "?";
}

static const char *cause_name(int cause)
{
    static const char *const names[] = {
        "?",           "up",         "down",         "unresolved",  "refused",
        "unreachable", "timed out",  "closed",       "too long",    "not ready",
        "rejected",    "unexpected", "system error", "not allowed", "name service failed",
    };
    return cause > 0 && cause <= STATUS_CAUSE_NAME_SERVICE_FAILED ? names[cause] : "?";
}

static const char *family_name(int family)
{
    return family == STATUS_FAMILY_IPV4 ? "IPv4" : family == STATUS_FAMILY_IPV6 ? "IPv6" : "none";
}

/* The server's text is input from the network: only printable ASCII goes
 * to the terminal, every other byte as '?', the line end left out. */
static void print_server_text(const char *text)
{
    size_t length = strcspn(text, "\r\n");
    size_t i;
    for (i = 0; i < length; i++)
        putchar(text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?');
}

int main(int argc, char **argv)
{
    struct status_query_options options = STATUS_QUERY_OPTIONS_INIT;
    struct status_query_result result = STATUS_QUERY_RESULT_INIT;
    struct status_report report;
    int up;
    if (argc != 3) {
        fprintf(stderr, "usage: probe_options HOST PORT\n");
        return 2;
    }
    options.limit_ms = 2500;
    up = query_status_probe(argv[1], atoi(argv[2]), &options, &report, &result);
    printf("stage: %s, cause: %s", stage_name(report.stage), cause_name(report.cause));
    if (report.error != 0)
        printf(" (%s)", strerror(report.error));
    if (up) {
        printf(": ");
        print_server_text(report.name);
        printf(", number %ld", report.number);
    } else if (report.line[0] != '\0') {
        printf(": ");
        print_server_text(report.line);
    }
    printf("\nfamily: %s, lookup: %.3f s, connection: %.3f s\n", family_name(result.family),
           result.lookup_seconds, result.connection_seconds);
    return up ? 0 : 1;
}
