/*
 * Sends requests to a loopback server and reads the answers under a deadline, then picks samples
 * out of metrics text. http_get builds a request and passes it to http_exchange, which connects,
 * sends, and lets receive collect bytes until the server closes. read_answer uses the same receive
 * on a connection that may stay open, so there Content-Length decides where to stop. parse_answer
 * splits whatever came, even when time ran out, into status, head and body.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child_process.h"
#include "deadline.h"

namespace {

using Clock = std::chrono::steady_clock;

// The status, head and body of the raw bytes of an answer.
void parse_answer(const std::string &raw, HttpAnswer &answer)
{
    if (raw.compare(0, 9, "HTTP/1.1 ") == 0 || raw.compare(0, 9, "HTTP/1.0 ") == 0)
        answer.status = static_cast<int>(strtol(raw.c_str() + 9, nullptr, 10));
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) {
        // Of the four bytes that end the head, two stay with it, so that the last header ends in a
        // line break like the others.
        answer.head = raw.substr(0, head_end + 2);
        answer.body = raw.substr(head_end + 4);
    }
}

// Waits for fd to be readable until deadline, in slices of 100 ms while
// server_gone is given, so that a server that has ended ends the wait.
bool readable(int fd, Clock::time_point deadline, const std::function<bool()> &server_gone)
{
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        int left = ms_left(deadline);
        if (left == 0)
            return false;
        int slice = server_gone && left > 100 ? 100 : left;
        // Data is looked for before server_gone is asked, so an answer the server sent just before
        // ending is still read. With 250 ms left the slices are 100, 100 and 50.
        int count = poll(&ready, 1, slice);
        if (count > 0)
            return true;
        if (count < 0 && errno != EINTR)
            return false;
        if (server_gone && server_gone())
            return false;
    }
}

// An answer read from fd within timeout_ms of start: to the server's close,
// or with by_length only as far as its Content-Length says, where it says.
HttpAnswer receive(int fd, Clock::time_point start, int timeout_ms, bool by_length,
                   const std::function<bool()> &server_gone)
{
    HttpAnswer answer;
    auto deadline = start + std::chrono::milliseconds(timeout_ms);
    std::string raw;
    size_t wanted = std::string::npos;  // the head and the body, once the head says
    // Without a known length wanted stays at npos, and the loop runs until the close, an error or
    // the deadline.
    while (raw.size() < wanted) {
        if (!readable(fd, deadline, server_gone))
            break;
        char block[65536];
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            answer.whole = n == 0;
            break;
        }
        raw.append(block, static_cast<size_t>(n));
        size_t head_end = raw.find("\r\n\r\n");
        if (by_length && wanted == std::string::npos && head_end != std::string::npos) {
            answer.head = raw.substr(0, head_end + 2);
            std::string length = answer.header("Content-Length");
            // A blank line at offset 80 and a length of 13 make wanted 80 + 4 + 13 = 97 bytes.
            if (!length.empty())
                wanted = head_end + 4 + strtoul(length.c_str(), nullptr, 10);
        }
    }
    if (raw.size() >= wanted)
        answer.whole = true;
    parse_answer(raw, answer);
    answer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return answer;
}

}  // namespace

std::string HttpAnswer::header(const std::string &name) const
{
    // The leading line break ties the name to the start of a line, so asking for Length does not
    // match Content-Length.
    std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos)
        return "";
    size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

HttpAnswer read_answer(int fd, int timeout_ms)
{
    return receive(fd, Clock::now(), timeout_ms, true, {});
}

HttpAnswer http_exchange(int port, const std::string &request, int timeout_ms,
                         const std::function<bool()> &server_gone)
{
    // Taken before connecting, so that connecting and sending use up part of timeout_ms and count
    // in seconds.
    auto start = Clock::now();
    int fd = connect_loopback(port);
    if (fd < 0)
        return {};
    send_all(fd, request);  // the server may answer before it reads everything
    HttpAnswer answer = receive(fd, start, timeout_ms, false, server_gone);
    close(fd);
    return answer;
}

HttpAnswer http_get(int port, const std::string &path, const std::vector<std::string> &headers,
                    int timeout_ms)
{
    // Connection: close is what makes the server end the connection, which http_exchange waits
    // for.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto &line : headers)
        request += line + "\r\n";
    return http_exchange(port, request + "\r\n", timeout_ms);
}

std::vector<std::string> metric_samples(const std::string &text, const std::string &metric)
{
    std::vector<std::string> samples;
    // The character after the name must open the labels or precede the value, so http_requests
    // does not match http_requests_total.
    for (const auto &line : split_output(text, '\n'))
        if (line.compare(0, metric.size(), metric) == 0 && line.size() > metric.size() &&
            (line[metric.size()] == '{' || line[metric.size()] == ' '))
            samples.push_back(line);
    return samples;
}

std::string sample_value(const std::string &text, const std::string &metric,
                         const std::string &labels)
{
    // The labels are compared as text, so their order counts. With none given, the key for up is
    // the name and a space, which passes over samples such as up{job="a"} 1.
    const std::string key = metric + (labels.empty() ? "" : "{" + labels + "}") + " ";
    for (const auto &sample : metric_samples(text, metric))
        if (sample.compare(0, key.size(), key) == 0)
            return sample.substr(key.size());
    return "";
}
