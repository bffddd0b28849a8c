#include "consumers.h"

#include "deadline.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The user the core runs its checks as when started by root.
constexpr const char *NAGIOS_USER = "nagios";

void pause_ms(int ms)
{
    poll(nullptr, 0, ms);
}

std::string system_error(const std::string &what)
{
    return what + ": " + strerror(errno);
}

std::string nagios_program()
{
    return find_program({"nagios4", "nagios"});
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush())
            throw std::runtime_error("cannot write " + path);
    }
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error(system_error("chmod " + path));
}

// A word quoted for sh, whatever its bytes.
std::string shell_quote(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// ---- The consumer's process: forked child ------------------------------
// Runs between fork and execve in a child of a test process: only
// async-signal-safe calls, nothing that allocates, everything prepared by
// the parent.  Descriptors: 0 from /dev/null, 1 and 2 to the log, the
// inherited socket (if any) as 3, nothing else.
[[noreturn]] void exec_consumer(char *const argv[], char *const envp[], int null_fd, int log_fd,
                                int inherited)
{
    setpgid(0, 0);
    if (dup2(null_fd, 0) < 0 || dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0)
        _exit(127);
    if (inherited == 3)
        fcntl(3, F_SETFD, 0);
    else if (inherited >= 0 && dup2(inherited, 3) < 0)
        _exit(127);
    close_range(inherited >= 0 ? 4 : 3, ~0U, 0);
    execve(argv[0], argv, envp);
    _exit(127);
}
// ---- end of the forked child's code -------------------------------------

// Starts argv in a process group of its own with the environment and the
// extra entries, output appended to log_path; inherited, when >= 0, becomes
// its descriptor 3.
pid_t start_consumer(const std::vector<std::string> &argv,
                     const std::vector<std::string> &extra_env, const std::string &log_path,
                     int inherited = -1)
{
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    for (char **entry = environ; *entry != nullptr; ++entry)
        env.push_back(*entry);
    env.reserve(env.size() + extra_env.size() + 1);
    for (const auto &entry : extra_env)
        env.push_back(const_cast<char *>(entry.c_str()));
    env.push_back(nullptr);

    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0)
        throw std::runtime_error(system_error("open " + log_path));
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = null_fd < 0 ? -1 : fork();
    if (pid == 0)
        exec_consumer(args.data(), env.data(), null_fd, log_fd, inherited);
    int saved = errno;
    if (null_fd >= 0)
        close(null_fd);
    close(log_fd);
    errno = saved;
    if (pid < 0)
        throw std::runtime_error(system_error("start " + argv[0]));
    return pid;
}

// Whether the consumer has ended, without reaping it: while its zombie
// stands, its process group id cannot pass to another process.
bool consumer_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Asks the consumer to end, gives it timeout_ms, then kills what is left of
// its group (the core's workers) and reaps it.
void stop_consumer(pid_t &pid, int timeout_ms = 10000)
{
    if (pid <= 0)
        return;
    kill(-pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!consumer_ended(pid) && ms_left(deadline) > 0)
        pause_ms(10);
    kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// The service blocks of a status file: "servicestatus {", "\tkey=value"
// lines, "\t}"; keyed by service_description.
std::map<std::string, std::map<std::string, std::string>> service_blocks(const std::string &text)
{
    std::map<std::string, std::map<std::string, std::string>> blocks;
    std::istringstream in(text);
    std::string line;
    std::map<std::string, std::string> block;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "servicestatus {") {
            inside = true;
            block.clear();
        } else if (inside && line.find_first_not_of(" \t") != std::string::npos &&
                   line[line.find_first_not_of(" \t")] == '}') {
            inside = false;
            blocks[block["service_description"]] = block;
        } else if (inside) {
            size_t start = line.find_first_not_of(" \t");
            size_t equals = line.find('=');
            if (start != std::string::npos && equals != std::string::npos && equals > start)
                block[line.substr(start, equals - start)] = line.substr(equals + 1);
        }
    }
    return blocks;
}

std::string service_name(size_t index)
{
    return "check" + std::to_string(index);
}

}  // namespace

std::string nagios_missing()
{
    if (nagios_program().empty())
        return "no monitoring core (nagios4) installed";
    if (geteuid() == 0 && getpwnam(NAGIOS_USER) == nullptr)
        return std::string("no user ") + NAGIOS_USER + " for the core to run checks as";
    return "";
}

std::string promtool_missing()
{
    return find_program({"promtool"}).empty() ? "no promtool installed" : "";
}

std::string prometheus_missing()
{
    return find_program({"prometheus"}).empty() ? "no Prometheus server installed" : "";
}

std::string node_exporter_missing()
{
    return find_program({"prometheus-node-exporter", "node_exporter"}).empty()
               ? "no node exporter installed"
               : "";
}

// The core runs as its own user, who must reach its directory: under /tmp,
// not under a TMPDIR that may lie in a directory closed to that user.
NagiosCore::NagiosCore() : dir_(0755, "/tmp")
{
    // As root the core gives up its identity before it reads its objects
    // and writes its files: the directory must be its user's.
    if (geteuid() == 0) {
        const passwd *user = getpwnam(NAGIOS_USER);
        if (user == nullptr || chown(dir_.path().c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error(system_error("chown " + dir_.path()));
    }
}

NagiosCore::~NagiosCore()
{
    stop_consumer(pid_);
}

std::string NagiosCore::install_program(const std::string &path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    return dir_.copy_in(path, name, 0755);
}

std::string NagiosCore::log() const
{
    return "---- core output:\n" + read_file(dir_.path() + "/core.out") + "---- core log:\n" +
           read_file(dir_.path() + "/nagios.log");
}

void NagiosCore::write_configuration(size_t services)
{
    const std::string &d = dir_.path();
    std::string user = NAGIOS_USER;
    std::string group = NAGIOS_USER;
    if (geteuid() != 0) {
        const passwd *me = getpwuid(geteuid());
        user = me ? me->pw_name : std::to_string(geteuid());
        group = std::to_string(getegid());
    }
    // Every file in this directory; checks as soon as the core starts and
    // every second after (interval_length=1), no spread of the first ones,
    // the status file rewritten every second; nothing retained, nothing
    // sent, no command pipe.
    const std::pair<const char *, std::string> settings[] = {
        {"cfg_file", d + "/objects.cfg"},
        {"log_file", d + "/nagios.log"},
        {"status_file", d + "/status.dat"},
        {"status_update_interval", "1"},
        {"object_cache_file", d + "/objects.cache"},
        {"precached_object_file", d + "/objects.precache"},
        {"temp_file", d + "/nagios.tmp"},
        {"temp_path", d},
        {"lock_file", d + "/nagios.lock"},
        {"state_retention_file", d + "/retention.dat"},
        {"retain_state_information", "0"},
        {"use_retained_program_state", "0"},
        {"use_retained_scheduling_info", "0"},
        {"check_result_path", d},
        {"query_socket", d + "/nagios.qh"},
        {"command_file", d + "/nagios.cmd"},
        {"check_external_commands", "0"},
        {"nagios_user", user},
        {"nagios_group", group},
        {"interval_length", "1"},
        {"service_inter_check_delay_method", "n"},
        {"max_service_check_spread", "1"},
        {"check_result_reaper_frequency", "1"},
        {"execute_host_checks", "0"},
        {"enable_notifications", "0"},
        {"enable_flap_detection", "0"},
        {"check_service_freshness", "0"},
        {"use_syslog", "0"},
        {"log_rotation_method", "n"},
        {"illegal_macro_output_chars", "`~$&|'\"<>"},
    };
    std::string main;
    for (const auto &[key, value] : settings) {
        main += key;
        main += '=';
        main += value;
        main += '\n';
    }
    write_file(d + "/nagios.cfg", main, 0644);

    std::string objects = "define timeperiod {\n  timeperiod_name always\n  alias always\n";
    for (const char *day :
         {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"})
        objects += std::string("  ") + day + " 00:00-24:00\n";
    objects += "}\n"
               "define contact {\n  contact_name nobody\n"
               "  host_notifications_enabled 0\n  service_notifications_enabled 0\n"
               "  host_notification_period always\n  service_notification_period always\n"
               "  host_notification_options n\n  service_notification_options n\n"
               "  host_notification_commands check0\n  service_notification_commands check0\n}\n"
               "define host {\n  host_name probed\n  address 127.0.0.1\n"
               "  max_check_attempts 1\n  check_period always\n  contacts nobody\n"
               "  notification_period always\n}\n";
    // Each check is a script beside the configuration, so that no word of a
    // command meets the core's own syntax (';' begins a comment there, '$'
    // a macro).
    for (size_t i = 0; i < services; ++i) {
        std::string name = service_name(i);
        objects += "define command {\n  command_name ";
        objects += name;
        objects += "\n  command_line ";
        objects += d;
        objects += '/';
        objects += name;
        objects += "\n}\ndefine service {\n  host_name probed\n  service_description ";
        objects += name;
        objects += "\n  check_command ";
        objects += name;
        objects += "\n  check_interval 60\n  retry_interval 60\n  max_check_attempts 1\n"
                   "  check_period always\n  contacts nobody\n  notification_period always\n}\n";
    }
    write_file(d + "/objects.cfg", objects, 0644);
}

std::vector<CheckRecord>
NagiosCore::run_checks(const std::vector<std::vector<std::string>> &commands, int timeout_ms)
{
    std::vector<CheckRecord> records(commands.size());
    if (pid_ > 0) {
        ADD_FAILURE() << "the core runs its checks once";
        return records;
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        std::string script = "#!/bin/sh\nexec";
        for (const auto &word : commands[i])
            script += " " + shell_quote(word);
        write_file(dir_.path() + "/" + service_name(i), script + "\n", 0755);
    }
    write_configuration(commands.size());
    pid_ = start_consumer({nagios_program(), dir_.path() + "/nagios.cfg"}, {},
                          dir_.path() + "/core.out");

    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::map<std::string, std::map<std::string, std::string>> blocks;
    size_t checked = 0;
    while (checked < commands.size()) {
        if (consumer_ended(pid_) || ms_left(deadline) == 0) {
            ADD_FAILURE() << (consumer_ended(pid_) ? "the core ended" : "no check result in time")
                          << " (" << checked << " of " << commands.size() << ")\n"
                          << log();
            stop_consumer(pid_);
            return records;
        }
        pause_ms(50);
        // The core writes the file whole and renames it into place.
        blocks = service_blocks(read_file(dir_.path() + "/status.dat"));
        checked = 0;
        for (size_t i = 0; i < commands.size(); ++i)
            checked += blocks[service_name(i)]["has_been_checked"] == "1";
    }
    stop_consumer(pid_);
    for (size_t i = 0; i < commands.size(); ++i) {
        auto &block = blocks[service_name(i)];
        records[i].state = static_cast<int>(strtol(block["current_state"].c_str(), nullptr, 10));
        records[i].output = block["plugin_output"];
        records[i].perfdata = block["performance_data"];
        records[i].long_output = block["long_plugin_output"];
    }
    return records;
}

ProcessResult check_metrics(const std::string &text, int timeout_ms)
{
    TempFile input(text);
    return run_process({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"",
                        find_program({"promtool"}), input.path()},
                       timeout_ms);
}

NodeExporter::NodeExporter() : textfiles_(0755), work_(0700)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::string error = system_error("listening socket");
        if (fd >= 0)
            close(fd);
        throw std::runtime_error(error);
    }
    port_ = ntohs(address.sin_port);
    // Socket activation: the exporter takes descriptor 3 when LISTEN_FDS
    // says one is passed and LISTEN_PID names its own process, which the
    // shell's $$ is once it has replaced itself.
    try {
        pid_ = start_consumer({"/bin/sh", "-c", "LISTEN_PID=$$ exec \"$0\" \"$@\"",
                               find_program({"prometheus-node-exporter", "node_exporter"}),
                               "--web.systemd-socket", "--collector.disable-defaults",
                               "--collector.textfile",
                               "--collector.textfile.directory=" + textfiles_.path()},
                              {"LISTEN_FDS=1"}, work_.path() + "/exporter.out", fd);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
}

NodeExporter::~NodeExporter()
{
    stop_consumer(pid_);
}

void NodeExporter::write_textfile(const std::string &name, const std::string &text) const
{
    std::string path = textfiles_.path() + "/" + name;
    write_file(path + ".tmp", text, 0644);
    if (rename((path + ".tmp").c_str(), path.c_str()) != 0)
        throw std::runtime_error(system_error("rename " + path));
}

std::string NodeExporter::log() const
{
    return read_file(work_.path() + "/exporter.out");
}

HttpAnswer NodeExporter::fetch_metrics(int timeout_ms)
{
    // The socket listens already: the connection waits in its queue until
    // the exporter takes it.  An exporter that ended (a flag it does not
    // know, a socket it would not take) fails the fetch at once.
    HttpAnswer reply = http_exchange(port_, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
                                     timeout_ms, [this] { return consumer_ended(pid_); });
    if (!reply.whole)
        ADD_FAILURE() << "no whole reply from the exporter"
                      << (consumer_ended(pid_) ? ": it ended\n" : " in time\n") << log();
    return reply;
}

namespace {

// A loopback port free now.  Prometheus takes no socket of ours and says
// no port it chose, so it is given one: the kernel's pick, released just
// before; nothing else on loopback takes ports from the ephemeral range by
// number.
int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::string error = system_error("free port");
        if (fd >= 0)
            close(fd);
        throw std::runtime_error(error);
    }
    close(fd);
    return ntohs(address.sin_port);
}

std::string url_encoded(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '_' || c == '.' || c == '-')
            out += static_cast<char>(c);
        else
            out += {'%', hex[c >> 4], hex[c & 0xF]};
    }
    return out;
}

// A GET to 127.0.0.1:port, the body of a 200 answer, "" otherwise.
std::string fetch_body(int port, const std::string &path, int timeout_ms)
{
    HttpAnswer answer =
        http_exchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", timeout_ms);
    return answer.status == 200 ? answer.body : "";
}

}  // namespace

PrometheusServer::PrometheusServer(const std::string &scrape_configs) : dir_(0700)
{
    write_file(dir_.path() + "/prometheus.yml",
               "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               "scrape_configs:\n" +
                   scrape_configs,
               0644);
    port_ = free_loopback_port();
    pid_ = start_consumer({find_program({"prometheus"}),
                           "--config.file=" + dir_.path() + "/prometheus.yml",
                           "--storage.tsdb.path=" + dir_.path() + "/data",
                           "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                          {}, dir_.path() + "/prometheus.out");
    // Ready once it answers its readiness check.
    auto deadline = Clock::now() + std::chrono::milliseconds(CONSUMER_DEADLINE_MS);
    while (fetch_body(port_, "/-/ready", 1000).empty()) {
        if (consumer_ended(pid_) || ms_left(deadline) == 0) {
            std::string why = log();
            stop_consumer(pid_);
            throw std::runtime_error("Prometheus did not start: " + why);
        }
        pause_ms(100);
    }
}

PrometheusServer::~PrometheusServer()
{
    stop_consumer(pid_);
}

std::string PrometheusServer::log() const
{
    return read_file(dir_.path() + "/prometheus.out");
}

std::string PrometheusServer::query(const std::string &promql, int timeout_ms)
{
    std::string body = fetch_body(port_, "/api/v1/query?query=" + url_encoded(promql), timeout_ms);
    if (body.find("\"status\":\"success\"") == std::string::npos)
        ADD_FAILURE() << "Prometheus did not answer the query " << promql << ": " << body;
    return body;
}

std::string PrometheusServer::query_value(const std::string &promql, int timeout_ms)
{
    std::string body = query(promql, timeout_ms);
    // One sample: "value":[<time>,"<value>"]; more than one is no answer.
    size_t at = body.find("\"value\":[");
    if (at == std::string::npos || body.find("\"value\":[", at + 1) != std::string::npos)
        return "";
    size_t open = body.find(",\"", at);
    size_t close = open == std::string::npos ? open : body.find('"', open + 2);
    return close == std::string::npos ? "" : body.substr(open + 2, close - open - 2);
}

std::string PrometheusServer::targets(int timeout_ms)
{
    return fetch_body(port_, "/api/v1/targets", timeout_ms);
}

int PrometheusServer::query_count(const std::string &promql, int timeout_ms)
{
    std::string body = query(promql, timeout_ms);
    int count = 0;
    for (size_t at = body.find("\"value\":["); at != std::string::npos;
         at = body.find("\"value\":[", at + 1))
        ++count;
    return count;
}
