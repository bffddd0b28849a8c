// status_server: a small scripted line-status server for demos and tests.
//
// Listens on 127.0.0.1 (or the --address given, IPv4 or IPv6), prints
// "port N" once it is ready, and for each client
// sends a greeting, waits for "STAT\n", sends an answer and waits for the
// client to leave.  After each connection it prints what the client sent as
// "received: TEXT" (C escapes for anything but printable ASCII).  It serves
// at most --connections clients and never lives longer than --lifetime
// seconds, so it always stops by itself: at its lifetime every wait ends,
// each connection still open is closed and reported like the others, and
// the server exits with status 0.  A line too long for the command line
// (argv) is taken from a file with --greeting-file or --answer-file.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "deadline.h"

namespace {

enum class Stage { NONE, CONNECT, GREETING, STAT, ANSWER };
enum class Ending { NONE, CLOSE, RESET, HANG, HALF_CLOSE };

struct Script {
    std::string address = "127.0.0.1";
    int port = 0;
    std::string greeting = "READY\r\n";
    std::string answer = "UP demo line:1\r\n";
    int greeting_delay_ms = 0;
    int answer_delay_ms = 0;
    int trickle_ms = 0;  // pause between single bytes; 0 sends lines whole
    Ending ending = Ending::NONE;
    Stage ending_stage = Stage::NONE;
    int connections = 1;
    int lifetime = 30;
};

using Clock = std::chrono::steady_clock;

std::mutex report_lock;
Clock::time_point end_of_life;  // set once, before any connection thread

// Waits for fd to be ready for events; false once the lifetime is over.
bool wait_ready(int fd, short events)
{
    for (;;) {
        struct pollfd pfd = {fd, events, 0};
        int left = ms_left(end_of_life);
        if (left == 0)
            return false;
        int ready = poll(&pfd, 1, left);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

void usage()
{
    fputs("usage: status_server [--address IP] [--port N] [--greeting TEXT] [--answer TEXT]\n"
          "  [--greeting-file PATH] [--answer-file PATH]\n"
          "  [--greeting-delay MS] [--answer-delay MS] [--trickle MS]\n"
          "  [--close|--reset|--hang|--half-close connect|greeting|stat|answer]\n"
          "  [--connections N] [--lifetime SECONDS]\n"
          "TEXT takes C escapes: \\n \\r \\t \\\\ \\0 \\xHH; a file is sent as it is\n"
          "--half-close: shut down the sending side, then listen to the end\n",
          stderr);
    exit(2);
}

std::string unescape(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p != '\\' || p[1] == '\0') {
            out += *p;
            continue;
        }
        switch (*++p) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case 'x': {
            char hex[3] = {p[1], p[1] ? p[2] : '\0', '\0'};
            out += static_cast<char>(strtol(hex, nullptr, 16));
            p += strlen(hex);
            break;
        }
        default:
            out += *p;
            break;
        }
    }
    return out;
}

std::string escape(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        char buf[8];
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// The whole file, byte for byte.
std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "status_server: cannot read %s\n", path);
        exit(2);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Stage parse_stage(const char *text)
{
    if (strcmp(text, "connect") == 0)
        return Stage::CONNECT;
    if (strcmp(text, "greeting") == 0)
        return Stage::GREETING;
    if (strcmp(text, "stat") == 0)
        return Stage::STAT;
    if (strcmp(text, "answer") == 0)
        return Stage::ANSWER;
    usage();
    return Stage::NONE;
}

// A whole non-negative decimal number, or the usage message.
int parse_count(const char *text)
{
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 0 || value > INT_MAX)
        usage();
    return static_cast<int>(value);
}

Script parse_args(int argc, char **argv)
{
    Script s;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc)
            usage();
        const char *val = argv[++i];
        if (opt == "--address")
            s.address = val;
        else if (opt == "--port")
            s.port = parse_count(val);
        else if (opt == "--greeting")
            s.greeting = unescape(val);
        else if (opt == "--answer")
            s.answer = unescape(val);
        else if (opt == "--greeting-file")
            s.greeting = read_file(val);
        else if (opt == "--answer-file")
            s.answer = read_file(val);
        else if (opt == "--greeting-delay")
            s.greeting_delay_ms = parse_count(val);
        else if (opt == "--answer-delay")
            s.answer_delay_ms = parse_count(val);
        else if (opt == "--trickle")
            s.trickle_ms = parse_count(val);
        else if (opt == "--close")
            s.ending = Ending::CLOSE, s.ending_stage = parse_stage(val);
        else if (opt == "--reset")
            s.ending = Ending::RESET, s.ending_stage = parse_stage(val);
        else if (opt == "--hang")
            s.ending = Ending::HANG, s.ending_stage = parse_stage(val);
        else if (opt == "--half-close")
            s.ending = Ending::HALF_CLOSE, s.ending_stage = parse_stage(val);
        else if (opt == "--connections")
            s.connections = parse_count(val);
        else if (opt == "--lifetime")
            s.lifetime = parse_count(val);
        else
            usage();
    }
    return s;
}

// Sleeps ms, or to the end of the lifetime if that comes first.
void sleep_ms(int ms)
{
    ms = std::min(ms, ms_left(end_of_life));
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void send_text(int fd, const std::string &text, int delay_ms, int trickle_ms)
{
    if (delay_ms > 0)
        sleep_ms(delay_ms);
    if (trickle_ms <= 0) {
        size_t done = 0;
        while (done < text.size()) {
            if (!wait_ready(fd, POLLOUT))
                return;
            ssize_t n =
                send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
        return;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (i > 0)
            sleep_ms(trickle_ms);
        if (!wait_ready(fd, POLLOUT) || send(fd, &text[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)
            return;
    }
}

// Reads what the client sends into received; stops at end of input, on an
// error, at the end of the lifetime, or once received holds `until` (when
// given).  Returns false at the end of the connection.
bool receive(int fd, std::string &received, const char *until)
{
    char buf[4096];
    for (;;) {
        if (until && received.find(until) != std::string::npos)
            return true;
        if (!wait_ready(fd, POLLIN))
            return false;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        received.append(buf, static_cast<size_t>(n));
    }
}

// Ends the connection as the script asks at this stage.  Returns true when
// the connection is over (or only listens from now on).
bool end_here(int fd, const Script &s, Stage stage, std::string &received)
{
    if (s.ending_stage != stage)
        return false;
    switch (s.ending) {
    case Ending::RESET: {
        struct linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        break;
    }
    case Ending::HALF_CLOSE:
        shutdown(fd, SHUT_WR);  // the client reads end of input from here on
        receive(fd, received, nullptr);
        break;
    case Ending::HANG:
        receive(fd, received, nullptr);
        break;
    case Ending::CLOSE:
    case Ending::NONE:
        break;
    }
    return true;
}

void serve(int fd, const Script &s)
{
    std::string received;
    if (!end_here(fd, s, Stage::CONNECT, received)) {
        send_text(fd, s.greeting, s.greeting_delay_ms, s.trickle_ms);
        if (!end_here(fd, s, Stage::GREETING, received) && receive(fd, received, "STAT\n") &&
            !end_here(fd, s, Stage::STAT, received)) {
            send_text(fd, s.answer, s.answer_delay_ms, s.trickle_ms);
            if (!end_here(fd, s, Stage::ANSWER, received))
                receive(fd, received, nullptr);
        }
    }
    close(fd);
    {
        std::lock_guard<std::mutex> hold(report_lock);
        printf("received: %s\n", escape(received).c_str());
        fflush(stdout);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Script script = parse_args(argc, argv);
    end_of_life = Clock::now() + std::chrono::seconds(script.lifetime);
    signal(SIGPIPE, SIG_IGN);

    union {
        sockaddr any;
        sockaddr_in ipv4;
        sockaddr_in6 ipv6;
    } addr = {};
    socklen_t len = sizeof addr.ipv4;
    addr.ipv4.sin_family = AF_INET;
    if (inet_pton(AF_INET, script.address.c_str(), &addr.ipv4.sin_addr) != 1) {
        addr.ipv6.sin6_family = AF_INET6;
        len = sizeof addr.ipv6;
        if (inet_pton(AF_INET6, script.address.c_str(), &addr.ipv6.sin6_addr) != 1)
            usage();
    }
    // The port sits at the same place in both forms.
    addr.ipv4.sin_port = htons(static_cast<uint16_t>(script.port));

    int listener = socket(addr.any.sa_family, SOCK_STREAM, 0);
    if (listener < 0) {
        perror("status_server: socket");
        return 1;
    }
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, &addr.any, len) != 0 || listen(listener, 512) != 0 ||
        getsockname(listener, &addr.any, &len) != 0) {
        perror("status_server");
        return 1;
    }
    printf("port %d\n", ntohs(addr.ipv4.sin_port));
    fflush(stdout);

    std::vector<std::thread> connections;
    while (static_cast<int>(connections.size()) < script.connections &&
           wait_ready(listener, POLLIN)) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            perror("status_server: accept");
            break;
        }
        connections.emplace_back(serve, fd, std::cref(script));
    }
    close(listener);
    for (std::thread &connection : connections)
        connection.join();
    return 0;
}
