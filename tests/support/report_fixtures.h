// Reports of the status query made by hand, for the tests of what reads
// them (the output formats and their consumers).
#ifndef STATPROBE_TEST_REPORT_FIXTURES_H
#define STATPROBE_TEST_REPORT_FIXTURES_H

#include <statprobe/status_report.h>

#include <cstring>
#include <string_view>

// Copies text into a report's field, as much as the field holds: a line
// from the network never holds more.  An empty view may have no data at
// all, which memcpy must not be given.
template <size_t N> void set_report_text(char (&field)[N], std::string_view text)
{
    size_t length = text.size() < N - 1 ? text.size() : N - 1;
    if (length > 0)  // an empty view may have no data at all
        memcpy(field, text.data(), length);
    field[length] = '\0';
}

inline status_report make_report(int stage, int cause, double elapsed)
{
    status_report report = {};
    report.stage = stage;
    report.cause = cause;
    report.elapsed = elapsed;
    return report;
}

// An accepted "UP".
inline status_report up_report(std::string_view name, long number = 42, double elapsed = 0.0123)
{
    status_report report = make_report(STATUS_STAGE_ANSWER, STATUS_CAUSE_UP, elapsed);
    set_report_text(report.name, name);
    report.number = number;
    return report;
}

// Any other end, with the server's line where the cause keeps one.
inline status_report failed_report(int stage, int cause, std::string_view line = {}, int error = 0,
                                   double elapsed = 0.5)
{
    status_report report = make_report(stage, cause, elapsed);
    set_report_text(report.line, line);
    report.error = error;
    return report;
}

#endif
