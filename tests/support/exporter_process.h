// statprobe-exporter as the tests run it: started on a loopback port of its
// own choosing (it logs the address it listens on), optionally in a mount
// namespace of its own with a resolv.conf or a hosts file of the test's;
// spoken to through http_client.h.  Every wait is bounded; the exporter is
// killed, if still running, when the object goes.
#ifndef STATPROBE_TEST_EXPORTER_PROCESS_H
#define STATPROBE_TEST_EXPORTER_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "child_process.h"
#include "http_client.h"

// Files seen in place of the system's, in the exporter's namespace only.
struct PrivateFiles {
    std::string resolv_conf;  // the text of /etc/resolv.conf, "" to keep it
    std::string hosts;        // the text of /etc/hosts, "" to keep it
};

class ExporterProcess {
public:
    explicit ExporterProcess(const std::vector<std::string> &options = {},
                             const PrivateFiles &files = {});
    ~ExporterProcess();
    ExporterProcess(const ExporterProcess &) = delete;
    ExporterProcess &operator=(const ExporterProcess &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // What it has logged so far.
    std::string log();
    // Sends signal and waits for the exporter to end; how it ended, with
    // the rest of its log in err.
    ProcessResult stop(int signal, int timeout_ms = 20000);

private:
    pid_t pid_ = -1;
    int log_fd_ = -1;
    int port_ = -1;
    std::string log_;
};

// "" where an exporter with private files can be started here (root, mount
// namespaces), else the reason, for a skip.
std::string private_files_unavailable();

// Waits until the exporter on port has count probes in flight, as its
// /metrics says (bounded).  Whether it did.
bool await_probes_in_flight(int port, int count, int timeout_ms = 10000);

#endif
