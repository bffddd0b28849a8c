// The scripted status server of tools/ as a test fixture, and a loopback
// port that refuses connections.
#ifndef STATPROBE_TEST_STATUS_SERVER_H
#define STATPROBE_TEST_STATUS_SERVER_H

#include <cstddef>
#include <string>
#include <vector>

#include "child_process.h"

// The server, started with the given options on a port that it binds
// itself and reports; killed, if still running, when the object goes.  It
// also ends by itself at its lifetime (--lifetime, 30 s unless given).
class StatusServer {
public:
    explicit StatusServer(const std::vector<std::string> &options);
    ~StatusServer();
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    // What the next client to finish sent, as the server escapes it
    // (\n, \r, \t, \\, \xHH); "<none>" if no client finished in time.
    std::string next_received(int timeout_ms = 20000);
    // Waits for the server to end by itself and returns how it ended, with
    // the output not yet taken by next_received.
    ProcessResult finish(int timeout_ms = CHILD_DEADLINE_MS);

private:
    bool read_line(std::string &line, int timeout_ms);
    RunningProcess process_;
    int port_ = -1;
    std::string pending_;
};

// A loopback TCP port bound for the object's lifetime and never listened
// on: a connection to it is refused, and nothing else can take the port
// meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = -1;
};

// count bytes cycling through the six white-space bytes of the C locale,
// for server scripts that pad a line with what a reader must skip.
std::string white_space(size_t count);

#endif
