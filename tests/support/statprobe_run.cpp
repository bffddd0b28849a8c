#include "statprobe_run.h"

#include <gtest/gtest.h>

const std::string UNEXPECTED_MESSAGE = "unexpected response from tolvard after STAT cmd: ";

ProcessResult probe(const std::string &host, const std::string &port, int timeout_ms)
{
    return run_process({STATPROBE_BIN, host, port}, timeout_ms);
}

ProcessResult probe(const StatusServer &server, int timeout_ms)
{
    return probe("127.0.0.1", server.port_text(), timeout_ms);
}

void expect_no_crash(const ProcessResult &result)
{
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
}
