// Classifying the server's greeting and answer lines.
//
// Internal to the client: the status query uses these, and so does the fuzz
// target that drives them with arbitrary lines.  Not part of the public API.
#ifndef STATPROBE_STATUS_ANSWER_H
#define STATPROBE_STATUS_ANSWER_H

#include <statprobe/status_report.h>

// The library's objects share these across files, so they are global
// symbols of the archive: the namespace keeps them from clashing with a
// name in a program that links libstatprobe.a.
namespace statprobe {

// Whether the greeting line (text up to its first NUL) begins "READY".
bool is_ready_greeting(const char *line);

// Classifies an answer line, read as text up to its first NUL, without any
// I/O, by the report's causes: STATUS_CAUSE_UP (an accepted "UP"),
// STATUS_CAUSE_DOWN (begins "DOWN"), STATUS_CAUSE_REJECTED ("UP" with a
// negative number or nothing after the colon) or STATUS_CAUSE_UNEXPECTED
// (anything else, worth reporting as it is).  For an "UP" with a colon the
// first colon at or after offset 3 is overwritten with NUL.  For
// STATUS_CAUSE_UP, *name points at the name within the line and *number is
// the number (decimal, in the manner of strtol); otherwise *name is null and
// *number 0.  No byte past the text's NUL is read.
int classify_status_answer(char *line, char **name, long *number);

}  // namespace statprobe

#endif
