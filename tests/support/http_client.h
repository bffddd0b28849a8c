// HTTP as the tests speak it to the servers they start on loopback (the
// exporter, a node exporter, a Prometheus server): requests sent as bytes,
// answers read within a deadline, and the samples of the metrics text they
// serve.  The one client of the test programs; every wait is bounded.
#ifndef STATPROBE_TEST_HTTP_CLIENT_H
#define STATPROBE_TEST_HTTP_CLIENT_H

#include <functional>
#include <string>
#include <vector>

struct HttpAnswer {
    int status = -1;   // -1: no answer
    std::string head;  // the status line and headers
    std::string body;
    double seconds = 0;  // from the request sent to the answer's end
    bool whole = false;  // the answer ended (its length, or the server's close) in time
    // The value of header name (case as sent), "" when absent.
    std::string header(const std::string &name) const;
};

// A connected socket to 127.0.0.1:port, -1 when none; the caller closes it.
int connect_loopback(int port);

// Sends all of text on fd (without SIGPIPE).  False when the peer took
// less.
bool send_all(int fd, const std::string &text);

// Reads one answer from fd, which stays open: its head, then as many bytes
// of body as its Content-Length says (or what comes until the server
// closes), within timeout_ms.
HttpAnswer read_answer(int fd, int timeout_ms = 20000);

// Sends request (the whole request, bytes as they are) to 127.0.0.1:port
// and reads the answer until the server closes, bounded by timeout_ms.
// With server_gone, the wait is cut short once it says the server has
// ended (asked every 100 ms while nothing comes).
HttpAnswer http_exchange(int port, const std::string &request, int timeout_ms = 20000,
                         const std::function<bool()> &server_gone = {});

// GET path with HTTP/1.1, Connection: close, and the extra header lines.
HttpAnswer http_get(int port, const std::string &path, const std::vector<std::string> &headers = {},
                    int timeout_ms = 20000);

// The samples of a metrics text whose name is metric, each line as served
// ("name{labels} value"), in order.
std::vector<std::string> metric_samples(const std::string &text, const std::string &metric);

// The value of the sample of metric whose labels are exactly labels ("" for
// none), in a metrics text; "" when there is none.
std::string sample_value(const std::string &text, const std::string &metric,
                         const std::string &labels = "");

#endif
