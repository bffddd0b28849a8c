// Child processes under a deadline: a program run with its output captured,
// and a piece of the test run in a forked copy of the test process.  Every
// wait is bounded; what is still running at its deadline is killed.
#ifndef STATPROBE_TEST_CHILD_PROCESS_H
#define STATPROBE_TEST_CHILD_PROCESS_H

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

constexpr int CHILD_DEADLINE_MS = 40000;

struct ProcessResult {
    int exit_status = -1;  // -1 unless the process exited normally
    int signal = 0;        // the signal that ended it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Polls done every 10 ms until it holds or timeout_ms has passed; returns
// its last word.
template <typename Done> bool wait_until(Done done, int timeout_ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The first of names found as an executable in PATH or the system's
// program directories; "" when none is.
std::string find_program(const std::vector<std::string> &names);

// "exit N", "signal N" or "timed out": how a process ended, for messages
// and comparisons in one string.
std::string describe_end(const ProcessResult &result);

// A program started by start_process, or a body started by start_in_child,
// whose output is still to be collected.
struct RunningProcess {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    int fail_fd = -1;  // start_in_child: the child's failed checks
};

// How a parent less tidy than a shell may leave the process boundary to
// the program it starts.
struct ProcessBoundary {
    std::string closed;            // standard descriptors closed, as digits: "02"
    int out_fd = -1;               // standard output on this descriptor, not captured
    bool sigalrm_blocked = false;  // a signal mask survives fork and execve
    bool sigalrm_pending = false;  // with it blocked: one raised, pending across execve
};

// Starts argv[0] (a path, no search) with argv, standard input from
// /dev/null, standard output and error on pipes, then the boundary as
// given; throws when it cannot.
RunningProcess start_process(const std::vector<std::string> &argv,
                             const ProcessBoundary &boundary = {});

// Collects the output of every process and reaps them all; those still
// running after timeout_ms are killed.  Results are in the order given;
// failed checks of a child of start_in_child are recorded here.
std::vector<ProcessResult> finish_processes(const std::vector<RunningProcess> &running,
                                            int timeout_ms = CHILD_DEADLINE_MS);

// start_process and finish_processes for one program.
ProcessResult run_process(const std::vector<std::string> &argv, int timeout_ms = CHILD_DEADLINE_MS);

// Splits what a child wrote into the pieces that separator ends; the last
// piece need not be ended, and no empty piece follows a final separator.
std::vector<std::string> split_output(const std::string &text, char separator);

// Reads fd to its end; a test failure if it does not end within timeout_ms.
std::string read_to_end(int fd, int timeout_ms = CHILD_DEADLINE_MS);

// Reaps pid, a child of this process started by other means (the code
// under test), and tells how it ended; killed if still running after
// timeout_ms.  Its output is not this function's: out and err stay empty.
ProcessResult wait_for_process(pid_t pid, int timeout_ms = CHILD_DEADLINE_MS);

// Runs body in a forked child of this process, which must be
// single-threaded, and ends the child with _exit(body()) once its stdio
// buffers are flushed.  Whatever the child changes for the whole process
// (identity, limits, signal actions, descriptors) stays there; its standard
// output and error are captured.  A test failure recorded inside the child
// (EXPECT_*, ASSERT_*, ADD_FAILURE) is recorded in this process too, with
// its file and line.
ProcessResult run_in_child(const std::function<int()> &body, int timeout_ms = CHILD_DEADLINE_MS);

// run_in_child without the wait: the child runs beside this process (a
// writer that the test's reader paces, for instance) until
// finish_processes collects it.  Throws when it cannot fork.
RunningProcess start_in_child(const std::function<int()> &body);

#endif
