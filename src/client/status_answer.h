// Classifying the server's greeting and answer lines.
//
// Internal to the client: the status query uses these, and so does the fuzz
// target that drives them with arbitrary lines.  Not part of the public API.
#ifndef STATPROBE_STATUS_ANSWER_H
#define STATPROBE_STATUS_ANSWER_H

// The library's objects share these across files, so they are global
// symbols of the archive: the namespace keeps them from clashing with a
// name in a program that links libstatprobe.a.
namespace statprobe {

// What an answer to "STAT\n" means.
constexpr int STATUS_DOWN = 1;        // begins "DOWN": no name
constexpr int STATUS_UP = 2;          // an accepted "UP": the name is given
constexpr int STATUS_REJECTED = 3;    // "UP" with a negative number or nothing after the colon
constexpr int STATUS_UNEXPECTED = 4;  // anything else: worth reporting, line unchanged

// Whether the greeting line (text up to its first NUL) begins "READY".
bool is_ready_greeting(const char *line);

// Classifies an answer line, read as text up to its first NUL, without any
// I/O.  For STATUS_UP and STATUS_REJECTED the first colon at or after offset
// 3 is overwritten with NUL; *name is set to the name within the line for
// STATUS_UP, to null otherwise.  No byte past the text's NUL is read.
int classify_status_answer(char *line, char **name);

}  // namespace statprobe

#endif
