/* libstatprobe from C: asks a line-status server about its line and says
 * how the exchange ended, where and why, within 10 seconds.
 *
 *   cc probe_report.c $(pkg-config --cflags --libs statprobe) -o probe_report
 *   ./probe_report 127.0.0.1 7150 */
#include <statprobe/status_report.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *stage_name(int stage)
{
    switch (stage) {
    case STATUS_STAGE_LOOKUP:
        return "lookup";
    case STATUS_STAGE_CONNECTION:
        return "connection";
    case STATUS_STAGE_GREETING:
        return "greeting";
    default:
        return "answer";
    }
}

static const char *cause_name(int cause)
{
    static const char *const names[] = {
        "?",      "up",       "down",      "unresolved", "refused",    "unreachable",  "timed out",
        "closed", "too long", "not ready", "rejected",   "unexpected", "system error",
    };
    return cause > 0 && cause <= STATUS_CAUSE_SYSTEM_ERROR ? names[cause] : "?";
}

/* The server's line is input from the network: only printable ASCII goes
 * to the terminal, every other byte as '?', the line end left out. */
static void print_server_line(const char *line)
{
    size_t length = strcspn(line, "\r\n");
    size_t i;
    for (i = 0; i < length; i++)
        putchar(line[i] >= 0x20 && line[i] < 0x7f ? line[i] : '?');
}

int main(int argc, char **argv)
{
    struct status_report report;
    if (argc != 3) {
        fprintf(stderr, "usage: probe_report HOST PORT\n");
        return 2;
    }
    if (query_status_report(argv[1], atoi(argv[2]), STATUS_FAMILY_ANY, 10, &report)) {
        printf("up: ");
        print_server_line(report.name);
        printf(", number %ld\n", report.number);
        return 0;
    }
    printf("%s: %s", stage_name(report.stage), cause_name(report.cause));
    if (report.error != 0)
        printf(" (%s)", strerror(report.error));
    if (report.line[0] != '\0') {
        printf(": ");
        print_server_line(report.line);
    }
    printf("\n");
    return 1;
}
