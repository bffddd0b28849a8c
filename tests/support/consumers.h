// The programs that read statprobe's output formats, run by the tests as a
// site runs them: a monitoring core that runs checks, the metrics linter,
// and a node exporter whose textfile collector serves metrics files.  Each
// is started in a temporary directory of its own, on loopback only, bounded
// in time, and stopped on every path.  A test whose consumer is missing
// skips itself with the reason:
//
//     if (std::string why = nagios_missing(); !why.empty())
//         GTEST_SKIP() << why;
#ifndef STATPROBE_TEST_CONSUMERS_H
#define STATPROBE_TEST_CONSUMERS_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "child_process.h"
#include "http_client.h"
#include "temp_files.h"

constexpr int CONSUMER_DEADLINE_MS = 30000;

// Why each consumer cannot run here ("" when it can): its program is not
// installed, or (the core, as root) the user it runs checks as is missing.
std::string nagios_missing();
std::string promtool_missing();
std::string node_exporter_missing();
std::string prometheus_missing();

// What the core recorded of a service's first check, from its status file.
struct CheckRecord {
    int state = -1;           // current_state: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
    std::string output;       // plugin_output: the first line, up to its first '|'
    std::string perfdata;     // performance_data: what follows that '|'
    std::string long_output;  // long_plugin_output: the further lines, "\n" escaped
};

// A monitoring core of the test's own: one host, and one service for each
// command given to run_checks.  The directory belongs to the user the core
// runs checks as, so that the core works as root in any checkout.
class NagiosCore {
public:
    NagiosCore();
    ~NagiosCore();
    NagiosCore(const NagiosCore &) = delete;
    NagiosCore &operator=(const NagiosCore &) = delete;

    // A copy of the program at path in the core's directory, which the
    // core's user can run even where path lies in a directory closed to it
    // (a checkout in root's home).
    std::string install_program(const std::string &path);

    // Runs each command (argv, no shell, argv[0] a path the core's user can
    // run) as the check of one service, waits for every first result, stops
    // the core and returns what it recorded, in the order given.  A test
    // failure, with the core's log, and records of state -1 if the core ends
    // or timeout_ms passes first.
    std::vector<CheckRecord> run_checks(const std::vector<std::vector<std::string>> &commands,
                                        int timeout_ms = CONSUMER_DEADLINE_MS);

private:
    void write_configuration(size_t services);
    std::string log() const;

    TempDir dir_;
    pid_t pid_ = -1;
};

// `promtool check metrics` on text: exit status 0 and no output when the
// text is valid and clean; 1 for text the parser rejects, 3 for lint
// problems, both with the reason on standard output or error.
ProcessResult check_metrics(const std::string &text, int timeout_ms = CONSUMER_DEADLINE_MS);

// A node exporter with only the textfile collector, reading a directory of
// the test's own, listening on a loopback socket that it inherits from the
// test already bound and listening, so that no port is guessed and a fetch
// needs no wait for it to start.
class NodeExporter {
public:
    NodeExporter();
    ~NodeExporter();
    NodeExporter(const NodeExporter &) = delete;
    NodeExporter &operator=(const NodeExporter &) = delete;

    int port() const { return port_; }
    // The collector's directory, for a program that writes its files there.
    const std::string &textfile_dir() const { return textfiles_.path(); }
    // Puts text in the collector's directory as name, whole: written under
    // another name, then renamed, as a site's timer does.
    void write_textfile(const std::string &name, const std::string &text) const;
    // GET /metrics, bounded by timeout_ms; a test failure when no reply.
    HttpAnswer fetch_metrics(int timeout_ms = CONSUMER_DEADLINE_MS);
    // What the exporter wrote to standard output and error so far.
    std::string log() const;

private:
    TempDir textfiles_;
    TempDir work_;
    int port_ = -1;
    pid_t pid_ = -1;
};

// A Prometheus server of the test's own, with the given scrape_configs
// (YAML, the list's items), every second, its data in a temporary
// directory, listening on a loopback port that it is given.
class PrometheusServer {
public:
    explicit PrometheusServer(const std::string &scrape_configs);
    ~PrometheusServer();
    PrometheusServer(const PrometheusServer &) = delete;
    PrometheusServer &operator=(const PrometheusServer &) = delete;

    // The value of an instant query (PromQL) that has one sample, "" while
    // it has none; a test failure when the server does not answer.
    std::string query_value(const std::string &promql, int timeout_ms = CONSUMER_DEADLINE_MS);
    // How many samples an instant query has.
    int query_count(const std::string &promql, int timeout_ms = CONSUMER_DEADLINE_MS);
    // The body of /api/v1/targets: each target's health and its last
    // scrape's error.
    std::string targets(int timeout_ms = CONSUMER_DEADLINE_MS);
    std::string log() const;

private:
    std::string query(const std::string &promql, int timeout_ms);
    TempDir dir_;
    int port_ = -1;
    pid_t pid_ = -1;
};

#endif
