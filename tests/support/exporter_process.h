// statprobe-exporter as the tests run it: started on a loopback port of its
// own choosing (it logs the address it listens on), optionally in a mount
// namespace of its own with a resolv.conf or a hosts file of the test's;
// and a small HTTP client for it.  Every wait is bounded; the exporter is
// killed, if still running, when the object goes.
#ifndef STATPROBE_TEST_EXPORTER_PROCESS_H
#define STATPROBE_TEST_EXPORTER_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "child_process.h"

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

struct HttpAnswer {
    int status = -1;   // -1: no answer
    std::string head;  // the status line and headers
    std::string body;
    double seconds = 0;  // from the request sent to the answer's end
    // The value of header name (case as sent), "" when absent.
    std::string header(const std::string &name) const;
};

// Sends request (the whole request, bytes as they are) to 127.0.0.1:port
// and reads the answer until the server closes, bounded by timeout_ms.
HttpAnswer http_exchange(int port, const std::string &request, int timeout_ms = 20000);

// GET path with HTTP/1.1, Connection: close, and the extra header lines.
HttpAnswer http_get(int port, const std::string &path, const std::vector<std::string> &headers = {},
                    int timeout_ms = 20000);

// A connected socket to 127.0.0.1:port; the caller closes it.
int connect_loopback(int port);

// The value of the sample of metric whose labels are exactly labels ("" for
// none), in a text exposition; "" when there is none.
std::string sample_value(const std::string &text, const std::string &metric,
                         const std::string &labels = "");

#endif
