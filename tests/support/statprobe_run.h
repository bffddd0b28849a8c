// The real statprobe binary as the tests run it: one probe under a
// deadline, and what every probe must show whatever its outcome.
#ifndef STATPROBE_TEST_STATPROBE_RUN_H
#define STATPROBE_TEST_STATPROBE_RUN_H

#include <string>
#include <vector>

#include "child_process.h"
#include "status_server.h"

// The start of statprobe's message for an answer it cannot understand; the
// answer line follows it as read.
extern const std::string UNEXPECTED_MESSAGE;

// Two 15-second reads and room to spare.
constexpr int PROBE_LIMIT_MS = 40000;

// statprobe HOST PORT, killed after timeout_ms.
ProcessResult probe(const std::string &host, const std::string &port,
                    int timeout_ms = PROBE_LIMIT_MS);

// statprobe 127.0.0.1 PORT against a scripted server.
ProcessResult probe(const StatusServer &server, int timeout_ms = PROBE_LIMIT_MS);

// A probe ends by itself, never by a signal or the test's deadline.
void expect_no_crash(const ProcessResult &result);

#endif
