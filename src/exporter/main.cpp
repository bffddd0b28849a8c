// statprobe-exporter: the command line, the listening socket, the process
// boundary and the signals; then the exporter's loop.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <statprobe/status_probe.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exporter.h"
#include "exporter_log.h"
#include "probe_query.h"
#include "probe_request.h"
#include "web_access.h"

namespace {

// The default address: loopback only, so that nothing outside the machine
// can make it connect anywhere until the operator says so.  Port 10150:
// the range Prometheus once set aside for exporters (9100 to 9999) is
// fully allocated, and its list of default ports goes on above 10000; this
// one is claimed by no exporter there (docs/design.md says more).
constexpr const char *DEFAULT_LISTEN_ADDRESS = "127.0.0.1:10150";

// The other options' defaults, which --help prints from here.
constexpr int DEFAULT_MAX_CONNECTIONS = 1024;
constexpr int DEFAULT_MAX_CONNECTIONS_PER_CLIENT = 256;
constexpr int DEFAULT_HEADER_TIMEOUT_S = 10;
constexpr long long DEFAULT_TIMEOUT_OFFSET_MS = 500;
constexpr long long DEFAULT_MAX_TIMEOUT_MS = 30000;
constexpr int DEFAULT_MAX_CONCURRENT = 256;

// Sizes the allowed array; a further --allow is refused as an error instead of being dropped
// silently.
constexpr int MAX_ALLOWED = 64;
// Asked of listen; Linux cuts it to net.core.somaxconn if that is lower.
constexpr int LISTEN_BACKLOG = 1024;

// Descriptors the exporter keeps beside its connections and workers: the
// standard three, epoll twice (ours and the server's), the signals, the
// server's wake-up, the listening socket, and room for /proc reads.
constexpr int RESERVED_FDS = 16;

// Filled in two steps: main sets the defaults, then read_command_line overwrites what the options
// name. The strings are pointers into argv or constants, not copies.
struct command_line {
    const char *listen_address;
    bool systemd_socket;
    const char *web_config_file;  // null: none
    // main hands out pointers to this and to its probes member, so the structure has to stay in
    // place as long as the exporter runs.
    exporter_settings settings;
    // Entries from 0 up to allowed_count are the ones given; the rest stay zeroed.
    struct status_network allowed[MAX_ALLOWED];
    int allowed_count;
};

void print_help(const char *program)
{
    printf("usage: %s [OPTION...]\n"
           "Serves /probe?target=HOST:PORT for Prometheus: asks the line-status server at\n"
           "HOST:PORT whether its line is up, within the scrape's timeout, and answers\n"
           "with the probe's series.  /metrics has the exporter's own.\n"
           "\n"
           "  --web.listen-address=ADDRESS  HOST:PORT, [IPv6]:PORT or :PORT (every\n"
           "                              address) to listen on (default %s)\n"
           "  --web.systemd-socket        listen on the socket systemd passes instead\n"
           "  --web.config.file=FILE      TLS, basic authentication, response headers and\n"
           "                              a rate limit, in the web configuration format\n"
           "                              of Prometheus's exporters; read again on SIGHUP\n"
           "                              and when it changes (default: none, plain HTTP)\n"
           "  --web.max-connections=N     HTTP connections at once (default %d)\n"
           "  --web.max-connections-per-client=N\n"
           "                              from one client address (default %d)\n"
           "  --web.header-timeout=SECONDS  a connection must bring a whole request\n"
           "                              within SECONDS of opening or of its last\n"
           "                              answer; an answer that stalls as long is\n"
           "                              dropped (default %d)\n"
           "  --timeout-offset=SECONDS    taken off the scrape's timeout (default %g)\n"
           "  --max-timeout=SECONDS       the longest any probe may take (default %g)\n"
           "  --max-concurrent=N          probes in flight at once (default %d)\n"
           "  --allow=CIDR                connect only to addresses in CIDR (repeatable;\n"
           "                              default: anywhere)\n"
           "  --help                      print this help and exit\n"
           "  --version                   print the version and exit\n",
           program, DEFAULT_LISTEN_ADDRESS, DEFAULT_MAX_CONNECTIONS,
           DEFAULT_MAX_CONNECTIONS_PER_CLIENT, DEFAULT_HEADER_TIMEOUT_S,
           static_cast<double>(DEFAULT_TIMEOUT_OFFSET_MS) / 1000,
           static_cast<double>(DEFAULT_MAX_TIMEOUT_MS) / 1000, DEFAULT_MAX_CONCURRENT);
}

// Numbered from 256, above any character, so that no option can be mistaken for the '?' that
// getopt_long returns on an error.
enum {
    OPTION_LISTEN = 256,
    OPTION_SYSTEMD_SOCKET,
    OPTION_WEB_CONFIG,
    OPTION_MAX_CONNECTIONS,
    OPTION_PER_CLIENT,
    OPTION_HEADER_TIMEOUT,
    OPTION_TIMEOUT_OFFSET,
    OPTION_MAX_TIMEOUT,
    OPTION_MAX_CONCURRENT,
    OPTION_ALLOW,
    OPTION_HELP,
    OPTION_VERSION
};

// Returns -1 when the command line is complete, else the exit status.
int read_command_line(int argc, char **argv, command_line *cl)
{
    // With a null flag in each row, getopt_long returns the row's last value, which the switch
    // tests. The row of zeros marks the end of the table and has to stay last.
    static const struct option options[] = {
        {"web.listen-address", required_argument, nullptr, OPTION_LISTEN},
        {"web.systemd-socket", no_argument, nullptr, OPTION_SYSTEMD_SOCKET},
        {"web.config.file", required_argument, nullptr, OPTION_WEB_CONFIG},
        {"web.max-connections", required_argument, nullptr, OPTION_MAX_CONNECTIONS},
        {"web.max-connections-per-client", required_argument, nullptr, OPTION_PER_CLIENT},
        {"web.header-timeout", required_argument, nullptr, OPTION_HEADER_TIMEOUT},
        {"timeout-offset", required_argument, nullptr, OPTION_TIMEOUT_OFFSET},
        {"max-timeout", required_argument, nullptr, OPTION_MAX_TIMEOUT},
        {"max-concurrent", required_argument, nullptr, OPTION_MAX_CONCURRENT},
        {"allow", required_argument, nullptr, OPTION_ALLOW},
        {"help", no_argument, nullptr, OPTION_HELP},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    exporter_settings &s = cl->settings;
    int c;
    // The empty string means there are no one-letter options; it has no leading colon, so
    // getopt_long prints its own message for an unknown option or a missing value.
    while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        // Null while the option is good, a message when its value is refused, and an empty string
        // when the message is already out.
        const char *bad = nullptr;
        statprobe::decimal_seconds seconds;
        switch (c) {
        case OPTION_LISTEN:
            cl->listen_address = optarg;
            break;
        case OPTION_SYSTEMD_SOCKET:
            cl->systemd_socket = true;
            break;
        case OPTION_WEB_CONFIG:
            // An empty value, as in "--web.config.file=", counts as no file, so a start script can
            // pass a blank variable.
            cl->web_config_file = *optarg != '\0' ? optarg : nullptr;
            break;
        case OPTION_MAX_CONNECTIONS:
            // A result of 0 is taken as a refusal, which works because 0 is outside every range
            // asked for here. The setting is then left at 0, but the function returns 2 before
            // anyone uses it.
            if ((s.max_connections = read_count(optarg, strlen(optarg), 1000000)) == 0)
                bad = "--web.max-connections must be a whole number from 1 to 1000000";
            break;
        case OPTION_PER_CLIENT:
            if ((s.max_connections_per_client = read_count(optarg, strlen(optarg), 1000000)) == 0)
                bad = "--web.max-connections-per-client must be a whole number from 1 to 1000000";
            break;
        case OPTION_HEADER_TIMEOUT:
            if ((s.header_timeout_s = read_count(optarg, strlen(optarg), 3600)) == 0)
                bad = "--web.header-timeout must be a whole number of seconds from 1 to 3600";
            break;
        case OPTION_TIMEOUT_OFFSET:
            // The offset is rounded up to a whole millisecond: units of 500 with beyond set become
            // 501. More is taken off the scrape's timeout that way, not less. Zero is accepted
            // here, unlike for --max-timeout.
            if (!parse_seconds_ms(optarg, strlen(optarg), &seconds))
                bad = "--timeout-offset must be a decimal number of seconds";
            else
                s.probes.timeout_offset_ms = seconds.units + (seconds.beyond ? 1 : 0);
            break;
        case OPTION_MAX_TIMEOUT:
            // Rounded down, the other way from the offset, so that the ceiling is not above what
            // was asked: units of 2000 with beyond set stay 2000. A value that comes to less than
            // one millisecond is refused, as it would leave no time at all.
            if (!parse_seconds_ms(optarg, strlen(optarg), &seconds) || seconds.units < 1)
                bad = "--max-timeout must be a decimal number of seconds above 0";
            else
                s.probes.max_timeout_ms = seconds.units;
            break;
        case OPTION_MAX_CONCURRENT:
            if ((s.probes.max_concurrent = read_count(optarg, strlen(optarg), 65536)) == 0)
                bad = "--max-concurrent must be a whole number from 1 to 65536";
            break;
        case OPTION_ALLOW:
            // The test for a full array has to come first, since the next branch writes to the
            // slot at allowed_count. That branch counts the slot even when parsing fails, which
            // does not matter because the function then returns 2.
            if (cl->allowed_count == MAX_ALLOWED)
                bad = "too many --allow networks";
            else if (!parse_status_network(optarg, &cl->allowed[cl->allowed_count++]))
                bad = "--allow must be an IPv4 or IPv6 network: ADDRESS/PREFIX";
            break;
        case OPTION_HELP:
            print_help(argv[0]);
            // The status depends on the flush: output to a full disk or a closed descriptor gives
            // 1, not 0. Returning at once also means that options after --help are not looked at.
            return fflush(stdout) == 0 ? 0 : 1;
        case OPTION_VERSION:
            printf("statprobe-exporter %s\n", STATPROBE_VERSION);
            return fflush(stdout) == 0 ? 0 : 1;
        default:
            bad = "";  // getopt_long said what
            break;
        }
        // The first bad option ends the reading with status 2, the same as for a stray operand,
        // while failures later in main give 1.
        if (bad != nullptr) {
            if (*bad != '\0')
                fprintf(stderr, "%s: %s\n", argv[0], bad);
            fprintf(stderr, "Try '%s --help'.\n", argv[0]);
            return 2;
        }
    }
    // GNU getopt_long moves operands behind the options, unless POSIXLY_CORRECT is set, so "x
    // --help" still prints the help and an operand is reported once every option has been read.
    if (optind < argc) {
        fprintf(stderr, "%s: no operands are taken: '%s'\nTry '%s --help'.\n", argv[0],
                argv[optind], argv[0]);
        return 2;
    }
    return -1;
}

// Descriptors 0, 1 and 2 open, so that no socket of ours lands there and
// takes a log line.
bool open_standard_descriptors()
{
    // Going upwards matters: open returns the lowest free number, so once the lower ones are known
    // to be open, /dev/null lands on fd itself. With 0 open and 1 closed, open returns 1.
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        // F_GETFD changes nothing and fails on a number that is not open, which makes it a plain
        // test.
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0)
            return false;
        // Another number means that the order relied on above did not hold, so the start is given
        // up instead of leaving a gap.
        if (null_fd != fd) {
            close(null_fd);
            return false;
        }
    }
    return true;
}

// Every descriptor the hard limit allows: connections and workers need
// them.  Returns the soft limit now in force.
long raise_descriptor_limit()
{
    struct rlimit files;
    // Without an answer from the kernel, the usual Linux soft limit is assumed.
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 1024;
    if (files.rlim_cur < files.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. The result of
        // setrlimit is not tested; reading the limit again gives the figure in force whether or
        // not the raise took effect.
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    // RLIM_INFINITY does not fit a long, and main does arithmetic with the result, so no limit is
    // reported as 1048576.
    return files.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(files.rlim_cur);
}

// ADDRESS as HOST:PORT, [IPv6]:PORT or :PORT, into a bound, listening,
// close-on-exec socket.  Returns it, or -1 with the reason in *why.
int listen_on(const char *address, const char **why)
{
    // The last colon divides host from port, as an IPv6 address has colons of its own. That is why
    // such an address needs brackets: without them its last group would be read as the port.
    const char *colon = strrchr(address, ':');
    if (colon == nullptr || colon[1] == '\0') {
        *why = "the listen address needs a port: HOST:PORT";
        return -1;
    }
    char host[256];
    size_t host_length = static_cast<size_t>(colon - address);
    const char *host_start = address;
    // The brackets are taken off because getaddrinfo does not accept them: "[::1]:10150" has a
    // host length of 5, which becomes 3 for "::1".
    if (host_length >= 2 && address[0] == '[' && address[host_length - 1] == ']') {
        ++host_start;
        host_length -= 2;
    }
    // Equal is too long as well, since the copy needs a byte for its terminator: 255 characters
    // are the most that fit.
    if (host_length >= sizeof host) {
        *why = "the listen address is too long";
        return -1;
    }
    memcpy(host, host_start, host_length);
    host[host_length] = '\0';

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE turns a null host into the wildcard address instead of loopback. AI_NUMERICSERV
    // wants the port in digits, so a service name such as "http" is refused.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    // With no host, one IPv6 wildcard socket is asked for, which also takes IPv4 clients once
    // IPV6_V6ONLY is turned off below.
    hints.ai_family = host_length == 0 ? AF_INET6 : AF_UNSPEC;
    struct addrinfo *found = nullptr;
    int error = getaddrinfo(host_length == 0 ? nullptr : host, colon + 1, &hints, &found);
    if (error != 0 && host_length == 0) {
        hints.ai_family = AF_INET;  // no IPv6 here: every IPv4 address
        error = getaddrinfo(nullptr, colon + 1, &hints, &found);
    }
    if (error != 0) {
        *why = "the listen address does not resolve";
        return -1;
    }
    // The first address found is the one used: a name with several addresses gets a listener on
    // one of them.
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    int off = 0;
    if (fd >= 0) {
        // Lets a restarted exporter bind again while connections of the previous one are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Has to come before bind. The default follows the net.ipv6.bindv6only sysctl, so it is
        // set outright; an IPv6 address given by name or number keeps the system's setting.
        if (found->ai_family == AF_INET6 && host_length == 0)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // The tests stop at the first call that fails, so errno below belongs to that call. The reason
    // is taken before close, which could change errno.
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
        *why = strerror(errno);
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// The socket systemd passes (LISTEN_FDS, LISTEN_PID): descriptor 3.
int systemd_socket(const char **why)
{
    // LISTEN_PID has to be this process: the variables can be inherited from a parent for which
    // the sockets were meant.
    const char *pid = getenv("LISTEN_PID");
    const char *fds = getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || strtol(pid, nullptr, 10) != getpid() ||
        strtol(fds, nullptr, 10) < 1) {
        *why = "--web.systemd-socket: no socket passed (LISTEN_PID, LISTEN_FDS)";
        return -1;
    }
    // Removed from the environment so that a process started later does not take them as its own.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    int listening = 0;
    socklen_t length = sizeof listening;
    // SO_ACCEPTCONN is nonzero once listen has been called on the socket; the call itself fails if
    // descriptor 3 is closed or is no socket.
    if (getsockopt(3, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
        *why = "--web.systemd-socket: descriptor 3 is no listening socket";
        return -1;
    }
    // Brings the descriptor to the state listen_on gives its own: it had to survive systemd's
    // exec, but must not pass on through ours, and accepting must not block the loop.
    fcntl(3, F_SETFD, FD_CLOEXEC);
    fcntl(3, F_SETFL, fcntl(3, F_GETFL) | O_NONBLOCK);
    return 3;
}

// Asks the socket for its address instead of printing the option, so the entry is right for a
// systemd socket too, and shows the port the kernel chose when port 0 was asked for. What cannot
// be found out stays "?".
void log_listening(int fd)
{
    union {
        struct sockaddr any;
        struct sockaddr_in ipv4;
        struct sockaddr_in6 ipv6;
    } address;
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    if (getsockname(fd, &address.any, &length) == 0)
        getnameinfo(&address.any, length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV);
    // A numeric host holds a colon just when it is IPv6, and then needs brackets to keep the port
    // apart.
    bool ipv6 = strchr(host, ':') != nullptr;
    log_event("info", "msg=\"listening\" version=%s address=%s%s%s:%s", STATPROBE_VERSION,
              ipv6 ? "[" : "", host, ipv6 ? "]" : "", port);
}

// SIGTERM, SIGINT and SIGCHLD come through a descriptor that the loop
// watches, blocked otherwise; so do SIGHUP, SIGUSR1 and SIGUSR2, whose
// default would end the exporter with its probes unanswered.  SIGPIPE is
// ignored, so a client gone away cannot end the exporter.
int take_signals()
{
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    static const int taken[] = {SIGTERM, SIGINT, SIGCHLD, SIGHUP, SIGUSR1, SIGUSR2};
    for (int number : taken)
        sigaddset(&set, number);
    // Blocking comes first, because a signal that is not blocked is delivered in the ordinary way
    // and would not wait for the descriptor. The mask passes to threads and child processes, so a
    // child starts with these signals blocked until it changes that.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// A system call that failed before the exporter could listen: what failed,
// and errno.
void log_start_failure(const char *what)
{
    // Saved before anything else runs, since a later call could overwrite errno. Callers, for the
    // same reason, log before they close anything.
    const int error = errno;
    log_event("error", "msg=\"%s\" errno=%d reason=\"%s\"", what, error, strerror(error));
}

// Registers fd for reading, level-triggered: it is reported again for as long as input is left.
// The kernel hands source back with each event, which is how the loop can tell the descriptors
// apart.
bool watch(int epoll_fd, int fd, unsigned long long source)
{
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.u64 = source;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

// Runs the start in order: options, standard descriptors, limits, web configuration, signals,
// event loop, probe set, listening socket, HTTP server. Each step relies on earlier ones, and one
// that fails returns 1 before the loop begins. run_exporter then holds control until shutdown, and
// its result is the exit status.
int main(int argc, char **argv)
{
    // Static storage starts zeroed, so the fields not set below already mean no systemd socket, no
    // web configuration and no networks.
    static command_line cl;
    cl.listen_address = DEFAULT_LISTEN_ADDRESS;
    // Matched by position, so this list has to follow the order of the fields in exporter_settings
    // and its probes member.
    cl.settings = {DEFAULT_MAX_CONNECTIONS,
                   DEFAULT_MAX_CONNECTIONS_PER_CLIENT,
                   DEFAULT_HEADER_TIMEOUT_S,
                   {DEFAULT_TIMEOUT_OFFSET_MS, DEFAULT_MAX_TIMEOUT_MS, DEFAULT_MAX_CONCURRENT}};
    int status = read_command_line(argc, argv, &cl);
    if (status >= 0)
        return status;
    // Has to come before any other descriptor is opened. It fails without a message, as standard
    // error may be the one that is missing.
    if (!open_standard_descriptors())
        return 1;

    const long fd_limit = raise_descriptor_limit();
    exporter_settings &s = cl.settings;
    // Every connection and every worker's channel needs a descriptor.
    long room = fd_limit - RESERVED_FDS - s.probes.max_concurrent;
    // With the default of 256 probes, a limit of 272 leaves 0 and ends the start, while 273 leaves
    // room for one connection.
    if (room < 1) {
        log_event("error", "msg=\"too few descriptors for --max-concurrent\" limit=%ld", fd_limit);
        return 1;
    }
    // Connections give way, not probes: with a limit of 1024 and the default 256 probes, room is
    // 1024 - 16 - 256 = 752, and the default of 1024 connections is cut to that.
    if (s.max_connections > room) {
        log_event("warn",
                  "msg=\"fewer connections than asked: the descriptor limit\" "
                  "max_connections=%ld",
                  room);
        // The cast loses nothing, as room is below an int here and at least 1.
        s.max_connections = static_cast<int>(room);
    }
    // Handed over before the server starts, so the networks are in place before the first request
    // can ask for a probe.
    allow_probe_networks(cl.allowed, static_cast<size_t>(cl.allowed_count));

    static struct exporter ex;
    ex.settings = &s;
    // Read before anything is started, so that a bad file ends the start
    // with its fault named and nothing to undo.
    std::string error;
    ex.web = web_access_open(cl.web_config_file, &ex.metrics, &error);
    if (ex.web == nullptr) {
        log_event("error", "msg=\"cannot use the web configuration\" reason=\"%s\"",
                  log_value(error).c_str());
        return 1;
    }
    // Done before the probe set and the server exist, so that any thread or process they start
    // inherits the mask and no SIGCHLD is missed.
    ex.signal_fd = take_signals();
    if (ex.signal_fd < 0) {
        log_start_failure("cannot take the signals through a descriptor (signalfd)");
        web_access_close(ex.web);
        return 1;
    }
    ex.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (ex.epoll_fd < 0) {
        log_start_failure("cannot make the event loop's descriptor (epoll_create1)");
        close(ex.signal_fd);
        web_access_close(ex.web);
        return 1;
    }
    // The probe set gets the loop's descriptor, so the loop has to be created first and closed
    // after it.
    ex.probes = probe_set_create(&s.probes, ex.epoll_fd, &ex, &ex.metrics);
    if (ex.probes == nullptr) {
        log_start_failure("cannot make the probe set");
        close(ex.epoll_fd);
        close(ex.signal_fd);
        web_access_close(ex.web);
        return 1;
    }
    const char *why = nullptr;
    // --web.systemd-socket wins when both options are given; the listen address is then not looked
    // at.
    int listen_fd = cl.systemd_socket ? systemd_socket(&why) : listen_on(cl.listen_address, &why);
    if (listen_fd < 0) {
        log_event("error", "msg=\"cannot listen\" address=\"%s\" reason=\"%s\"",
                  cl.systemd_socket ? "systemd" : cl.listen_address,
                  why != nullptr ? why : strerror(errno));
        close(ex.epoll_fd);
        close(ex.signal_fd);
        web_access_close(ex.web);
        return 1;
    }
    log_listening(listen_fd);
    if (!start_http_server(&ex, listen_fd)) {
        web_access_close(ex.web);
        return 1;
    }
    // The server keeps its sockets in an epoll descriptor of its own, which turns readable when
    // one of them is ready. Watching that single descriptor in our loop therefore covers the
    // server's connections, with no need to register each.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(ex.daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (info == nullptr || !watch(ex.epoll_fd, info->epoll_fd, SOURCE_HTTP) ||
        !watch(ex.epoll_fd, ex.signal_fd, SOURCE_SIGNALS)) {
        log_event("error", "msg=\"cannot watch the server's sockets\"");
        MHD_stop_daemon(ex.daemon);
        web_access_close(ex.web);
        return 1;
    }
    if (cl.allowed_count > 0)
        log_event("info", "msg=\"connections only to the --allow networks\" networks=%d",
                  cl.allowed_count);

    status = run_exporter(&ex);
    // The server stops first, so that no request is being handled while the probe set and the web
    // access it may use are closed. The two descriptors go last, since the probe set was given the
    // loop's.
    MHD_stop_daemon(ex.daemon);
    probe_set_close(ex.probes, 1000);
    web_access_close(ex.web);
    close(ex.signal_fd);
    close(ex.epoll_fd);
    return status;
}
