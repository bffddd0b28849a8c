// Test helpers: run a program with its output captured, and the scripted
// status server from tools/.  Every wait is bounded.
#ifndef STATPROBE_TEST_PROCESS_H
#define STATPROBE_TEST_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessResult {
    int exit_status = -1;  // -1 unless the program exited normally
    int signal = 0;        // the signal that ended it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with argv, no standard input, and captures standard
// output and error.  A program still running after timeout_ms is killed.
ProcessResult run_process(const std::vector<std::string> &argv, int timeout_ms = 40000);

// A program started by start_process whose output is still to be collected.
struct RunningProcess {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

// Starts argv as run_process does, without waiting for it.
RunningProcess start_process(const std::vector<std::string> &argv);

// Collects the output of every process and reaps them all; those still
// running after timeout_ms are killed.  Results are in the order given.
std::vector<ProcessResult> finish_processes(const std::vector<RunningProcess> &running,
                                            int timeout_ms = 40000);

// The scripted status server, started with the given options on a port of
// its own choice; killed, if still running, when the object goes.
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

private:
    bool read_line(std::string &line, int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int port_ = -1;
    std::string pending_;
};

// A loopback TCP port that nothing listens on.
int unused_port();

// Number of descriptors open in this process.
int count_open_fds();

#endif
