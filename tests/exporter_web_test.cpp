// statprobe-exporter with a web configuration file, the real binary on
// loopback: HTTPS with client certificates made by the test, passwords on
// every path, the configured headers, the rate limit, the file read again
// when it changes (a bad one keeping the old settings), a renewed
// certificate served to the next connection, a flood of wrong passwords
// beside valid scrapes, the health endpoints; and a real Prometheus
// scraping over HTTPS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "child_process.h"
#include "consumers.h"
#include "exporter_process.h"
#include "process_tree.h"
#include "status_server.h"
#include "temp_files.h"
#include "tls_client.h"
#include "tls_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

// Written under another name and renamed into place, as a site's
// configuration management writes a file.
void write_whole(const std::string &path, const std::string &text)
{
    const std::string next = path + ".next";
    std::ofstream(next) << text;
    ASSERT_EQ(rename(next.c_str(), path.c_str()), 0) << path;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string metric(const HttpAnswer &answer, const std::string &name,
                   const std::string &labels = "")
{
    return sample_value(answer.body, name, labels);
}

class ExporterWeb : public CertificateSuite {
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        CertificateSuite::SetUpTestSuite();
    }
    // A web configuration file named name in the certificates' directory.
    static std::string config(const std::string &name, const std::string &text)
    {
        std::string path = dir_->path() + "/" + name;
        write_whole(path, text);
        return path;
    }
    static std::string users(const std::string &user, const std::string &password, int cost = 4)
    {
        return "basic_auth_users:\n  " + user + ": '" + bcrypt_hash(password, "$2y$", cost) + "'\n";
    }
};

// Over HTTPS with a verified client certificate and a password: every
// path answers the configured user alone, 401 with the challenge
// otherwise; a client without a certificate of the CA never reaches HTTP;
// the configured headers come on every answer; a refused request makes no
// probe; each refusal is logged once per client and reason, never its
// password.
TEST_F(ExporterWeb, HttpsClientCertificateAndPasswordOnEveryPath)
{
    StatusServer line(
        {"--answer", "UP main line:3\\r\\n", "--connections", "5", "--lifetime", "60"});
    const std::string probe = "/probe?target=127.0.0.1:" + line.port_text();
    std::string path = config("full.yml", "tls_server_config:\n"
                                          "  cert_file: server.crt\n"
                                          "  key_file: server.key\n"
                                          "  client_auth_type: RequireAndVerifyClientCert\n"
                                          "  client_ca_file: ca.crt\n"
                                          "http_server_config:\n"
                                          "  headers:\n"
                                          "    Strict-Transport-Security: max-age=31536000\n"
                                          "    X-Content-Type-Options: nosniff\n" +
                                              users("prometheus", "right"));
    ExporterProcess exporter({"--web.config.file=" + path});
    const TlsClientFiles client = {certs_->ca_cert, certs_->client_cert, certs_->client_key};
    const std::string good = basic_authorization("prometheus", "right");

    struct Case {
        const char *why;
        std::string path;
        std::vector<std::string> headers;
        int status;
    };
    const Case cases[] = {
        {"the home page", "/", {good}, 200},
        {"the exporter's series", "/metrics", {good}, 200},
        {"healthy", "/-/healthy", {good}, 200},
        {"ready", "/-/ready", {good}, 200},
        {"a probe", probe, {good}, 200},
        {"no such page, but the right user", "/nowhere", {good}, 404},
        {"no credentials: the series", "/metrics", {}, 401},
        {"no credentials: healthy", "/-/healthy", {}, 401},
        {"no credentials: ready", "/-/ready", {}, 401},
        {"no credentials: no such page", "/nowhere", {}, 401},
        {"no credentials: a probe", probe, {}, 401},
        {"a wrong password", probe, {basic_authorization("prometheus", "wrong-secret")}, 401},
        {"the same again", probe, {basic_authorization("prometheus", "wrong-secret")}, 401},
        {"an unknown user", probe, {basic_authorization("mallory", "right")}, 401},
        {"not basic authentication", probe, {"Authorization: Bearer right"}, 401},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        HttpsAnswer answer = https_get(exporter.port(), c.path, client, c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.handshake_error << answer.head;
        EXPECT_EQ(answer.header("Strict-Transport-Security"), "max-age=31536000");
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
        if (c.status == 401) {
            EXPECT_EQ(answer.header("WWW-Authenticate"), "Basic");
        }
        if (c.path == probe && c.status == 200) {
            EXPECT_EQ(metric(answer, "statprobe_line_up"), "1") << answer.body;
        }
    }

    // Without a certificate, or with one of another CA: no HTTP at all.
    for (const TlsClientFiles &refused :
         {TlsClientFiles{certs_->ca_cert, "", ""},
          TlsClientFiles{certs_->ca_cert, certs_->fake_cert, certs_->fake_key}}) {
        HttpsAnswer answer = https_get(exporter.port(), probe, refused, {good});
        EXPECT_EQ(answer.status, -1) << answer.head;
    }

    HttpsAnswer series = https_get(exporter.port(), "/metrics", client, {good});
    EXPECT_EQ(metric(series, "statprobe_exporter_probes_total", "result=\"up\""), "1")
        << "a refused request made a probe: " << series.body;
    EXPECT_EQ(metric(series, "statprobe_exporter_auth_failures_total", "reason=\"no_credentials\""),
              "6");
    EXPECT_EQ(metric(series, "statprobe_exporter_auth_failures_total", "reason=\"wrong_password\""),
              "2");
    EXPECT_EQ(metric(series, "statprobe_exporter_auth_failures_total", "reason=\"unknown_user\""),
              "1");
    const std::string log = exporter.log();
    EXPECT_EQ(count_of(log, "client=127.0.0.1 reason=wrong_password"), 1U) << log;
    EXPECT_EQ(count_of(log, "client=127.0.0.1 reason=no_credentials"), 1U) << log;
    EXPECT_EQ(count_of(log, "client=127.0.0.1 reason=unknown_user"), 1U) << log;
    EXPECT_EQ(log.find("wrong-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("mallory"), std::string::npos) << log;
}

// A file the exporter cannot serve ends its start with exit 1 and one
// message naming the file, the line and the key.
TEST_F(ExporterWeb, ABadFileEndsTheStartWithItsFaultNamed)
{
    struct Case {
        const char *why;
        std::string text;
        std::string said;  // in the message
    };
    const Case cases[] = {
        {"an unknown key",
         "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  cert_fle: server.crt\n",
         "bad.yml:4: tls_server_config.cert_fle"},
        {"a certificate without its key", "tls_server_config:\n  cert_file: server.crt\n",
         "bad.yml:"},
        {"a key of another certificate",
         "tls_server_config:\n  cert_file: server.crt\n  key_file: stray.key\n", "bad.yml:"},
        {"a hash that is not bcrypt", "basic_auth_users:\n  alice: plain\n",
         "bad.yml:2: basic_auth_users.alice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = config("bad.yml", c.text);
        ProcessResult run = run_process(
            {EXPORTER_BIN, "--web.listen-address=127.0.0.1:0", "--web.config.file=" + path});
        EXPECT_EQ(describe_end(run), "exit 1") << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("listening"), std::string::npos) << run.err;
    }
    ProcessResult missing = run_process({EXPORTER_BIN, "--web.listen-address=127.0.0.1:0",
                                         "--web.config.file=" + dir_->path() + "/none.yml"});
    EXPECT_EQ(describe_end(missing), "exit 1") << missing.err;
    EXPECT_NE(missing.err.find("none.yml"), std::string::npos) << missing.err;
}

// The file changed while the exporter runs is taken; a bad one, or one
// that would turn TLS on under a plain listener, is refused with one
// logged error, and the settings in force go on serving.
TEST_F(ExporterWeb, AChangedFileIsTakenAndABadOneKeepsTheOld)
{
    std::string path = config("reload.yml", users("alice", "one"));
    ExporterProcess exporter({"--web.config.file=" + path});
    const std::string one = basic_authorization("alice", "one");
    const std::string two = basic_authorization("alice", "two");
    auto status = [&](const std::string &credentials) {
        return http_get(exporter.port(), "/metrics", {credentials}).status;
    };
    auto reload_series = [&](const char *name) {
        return metric(http_get(exporter.port(), "/metrics", {two}), name);
    };
    EXPECT_EQ(status(one), 200);
    const double started =
        strtod(metric(http_get(exporter.port(), "/metrics", {one}),
                      "statprobe_exporter_config_last_reload_success_timestamp_seconds")
                   .c_str(),
               nullptr);
    EXPECT_GT(started, 1e9);

    write_whole(path, users("alice", "two"));
    EXPECT_TRUE(wait_until([&] { return status(two) == 200; }, 15000)) << exporter.log();
    EXPECT_EQ(status(one), 401);
    EXPECT_EQ(reload_series("statprobe_exporter_config_last_reload_successful"), "1");
    EXPECT_GE(
        strtod(reload_series("statprobe_exporter_config_last_reload_success_timestamp_seconds")
                   .c_str(),
               nullptr),
        started);

    write_whole(path, users("alice", "three") + "rate_limit:\n  burst: x\n");
    EXPECT_TRUE(wait_until(
        [&] { return reload_series("statprobe_exporter_config_last_reload_successful") == "0"; },
        15000))
        << exporter.log();
    EXPECT_EQ(status(two), 200);
    EXPECT_EQ(status(basic_authorization("alice", "three")), 401);
    // Not read again (nor logged again) until it changes: a SIGHUP after
    // two checks of the files is the second reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    kill(exporter.pid(), SIGHUP);
    EXPECT_TRUE(wait_until([&] { return exporter.log().find("cause=SIGHUP") != std::string::npos; },
                           10000));
    EXPECT_EQ(count_of(exporter.log(), "not reloaded"), 2U) << exporter.log();
    EXPECT_EQ(count_of(exporter.log(), "cause=file_changed reason=\"" + path + ":"), 1U)
        << exporter.log();

    // TLS cannot be turned on under the running listener.
    write_whole(path, users("alice", "four") +
                          "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
    EXPECT_TRUE(wait_until(
        [&] { return exporter.log().find("TLS cannot be turned on") != std::string::npos; }, 15000))
        << exporter.log();
    EXPECT_EQ(status(two), 200);
    EXPECT_EQ(reload_series("statprobe_exporter_config_last_reload_successful"), "0");
}

// A certificate renewed on disk, its configuration unchanged, is served
// to the next connection.
TEST_F(ExporterWeb, ARenewedCertificateIsServedToTheNextConnection)
{
    const std::string served = dir_->path() + "/served.crt";
    write_whole(served, file_text(certs_->server_cert));
    std::string path = config(
        "renew.yml", "tls_server_config:\n  cert_file: served.crt\n  key_file: server.key\n");
    ExporterProcess exporter({"--web.config.file=" + path});
    const TlsClientFiles client = {certs_->ca_cert, "", ""};
    HttpsAnswer before = https_get(exporter.port(), "/-/healthy", client);
    EXPECT_EQ(before.status, 200) << before.handshake_error;
    EXPECT_EQ(before.server_name, "server");

    write_whole(served, file_text(certs_->renewed_cert));
    HttpsAnswer after;
    EXPECT_TRUE(wait_until(
        [&] {
            after = https_get(exporter.port(), "/-/healthy", client);
            return after.server_name == "renewed";
        },
        15000))
        << exporter.log();
    EXPECT_EQ(after.status, 200);
}

// Wrong passwords from several clients at once, each a bcrypt check: at
// most two run, the rest are refused at once (401 or 429); a scraper whose
// password passed before is answered all along, from the table of pairs
// that passed.
TEST_F(ExporterWeb, AFloodOfWrongPasswordsLeavesValidScrapesAnswered)
{
    std::string path = config("flood.yml", users("prometheus", "right", 10));
    ExporterProcess exporter({"--web.config.file=" + path});
    const std::string good = basic_authorization("prometheus", "right");
    ASSERT_EQ(http_get(exporter.port(), "/metrics", {good}).status, 200);

    std::atomic<bool> flooding{true};
    std::atomic<int> refused{0}, other{0};
    constexpr int FLOODERS = 6;
    std::vector<std::thread> flood;
    flood.reserve(FLOODERS);
    for (int t = 0; t < FLOODERS; ++t)
        flood.emplace_back([&, t] {
            for (int i = 0; flooding; ++i) {
                std::string guess = "guess-" + std::to_string(t) + "-" + std::to_string(i);
                int status = http_get(exporter.port(), "/-/healthy",
                                      {basic_authorization("prometheus", guess)})
                                 .status;
                ++(status == 401 || status == 429 ? refused : other);
            }
        });
    int answered = 0;
    for (int i = 0; i < 30; ++i)
        answered += http_get(exporter.port(), "/metrics", {good}).status == 200 ? 1 : 0;
    flooding = false;
    for (auto &thread : flood)
        thread.join();
    EXPECT_EQ(answered, 30);
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(other.load(), 0);
    HttpAnswer series = http_get(exporter.port(), "/metrics", {good});
    EXPECT_NE(metric(series, "statprobe_exporter_auth_failures_total", "reason=\"wrong_password\""),
              "0");
}

// A password checker that ends before it answers (killed from outside)
// leaves its request unjudged: 503 with the time to come back, not 401,
// no authentication failure counted, and the next check made by a new
// checker.
TEST_F(ExporterWeb, ACheckerKilledMidCheckIsNoWrongPassword)
{
    // Cost 14: a check takes the checker about a second of processor time.
    std::string path = config("killed.yml", users("prometheus", "right", 14));
    ExporterProcess exporter({"--web.config.file=" + path});
    const std::string good = basic_authorization("prometheus", "right");
    HttpAnswer unjudged;
    std::thread request([&] { unjudged = http_get(exporter.port(), "/-/healthy", {good}); });
    pid_t checker = 0;
    const bool checking = wait_until(
        [&] {
            for (pid_t pid : live_children_of(exporter.pid())) {
                double own = 0, reaped = 0;
                if (cpu_seconds_of(pid, &own, &reaped) && own >= 0.05)
                    checker = pid;
            }
            return checker != 0;
        },
        20000);
    if (checking)
        kill(checker, SIGKILL);
    request.join();
    ASSERT_TRUE(checking) << "no checker at work";
    EXPECT_EQ(unjudged.status, 503) << unjudged.head;
    EXPECT_EQ(unjudged.header("Retry-After"), "1");
    HttpAnswer series = http_get(exporter.port(), "/metrics", {good});
    ASSERT_EQ(series.status, 200) << series.head;
    EXPECT_EQ(metric(series, "statprobe_exporter_auth_failures_total", "reason=\"wrong_password\""),
              "0");
    EXPECT_EQ(metric(series, "statprobe_exporter_rejected_requests_total", "reason=\"auth_busy\""),
              "1");
    EXPECT_NE(exporter.log().find("a password checker ended before its answer"), std::string::npos);
}

// Past the rate limit: 429 with the time to come back, the configured
// headers with it.
TEST_F(ExporterWeb, PastTheRateLimitIs429WithRetryAfter)
{
    std::string path = config("rate.yml", "rate_limit:\n  interval: 1m\n  burst: 2\n"
                                          "http_server_config:\n  headers:\n"
                                          "    X-Frame-Options: deny\n");
    ExporterProcess exporter({"--web.config.file=" + path});
    EXPECT_EQ(http_get(exporter.port(), "/-/healthy").status, 200);
    EXPECT_EQ(http_get(exporter.port(), "/metrics").status, 200);
    HttpAnswer limited = http_get(exporter.port(), "/-/healthy");
    EXPECT_EQ(limited.status, 429);
    const long retry = strtol(limited.header("Retry-After").c_str(), nullptr, 10);
    EXPECT_GE(retry, 1) << limited.head;
    EXPECT_LE(retry, 60) << limited.head;
    EXPECT_EQ(limited.header("X-Frame-Options"), "deny");
}

// One request on an open connection, its answer read by its length.
HttpAnswer ask_on(int fd, const std::string &path)
{
    HttpAnswer answer;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return answer;
    std::string raw;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        size_t head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            answer.head = raw.substr(0, head_end + 2);
            size_t length = strtoul(answer.header("Content-Length").c_str(), nullptr, 10);
            if (raw.size() >= head_end + 4 + length) {
                answer.status = static_cast<int>(strtol(raw.c_str() + 9, nullptr, 10));
                answer.body = raw.substr(head_end + 4, length);
                return answer;
            }
        }
        pollfd ready{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        char block[4096];
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return answer;
        ssize_t got = read(fd, block, sizeof block);
        if (got <= 0)
            return answer;
        raw.append(block, static_cast<size_t>(got));
    }
}

// Healthy while the process serves; ready until SIGTERM, 503 while the
// probes in flight drain.
TEST_F(ExporterWeb, ReadyIs503WhileDraining)
{
    StatusServer slow({"--answer-delay", "4000", "--connections", "1", "--lifetime", "30"});
    ExporterProcess exporter;
    int first = connect_loopback(exporter.port());
    int second = connect_loopback(exporter.port());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(ask_on(first, "/-/ready").status, 200);
    EXPECT_EQ(ask_on(second, "/-/healthy").status, 200);
    std::thread probe(
        [&] { http_get(exporter.port(), "/probe?target=127.0.0.1:" + slow.port_text()); });
    EXPECT_TRUE(wait_until(
        [&] {
            return metric(http_get(exporter.port(), "/metrics"),
                          "statprobe_exporter_probes_in_flight") == "1";
        },
        10000));
    kill(exporter.pid(), SIGTERM);
    EXPECT_TRUE(
        wait_until([&] { return exporter.log().find("stopping") != std::string::npos; }, 10000));
    HttpAnswer draining = ask_on(first, "/-/ready");
    EXPECT_EQ(draining.status, 503) << draining.head;
    EXPECT_EQ(ask_on(second, "/-/healthy").status, 200);
    probe.join();
    close(first);
    close(second);
}

// ---- A real Prometheus ----------------------------------------------------

// The lastError of job's target in Prometheus's /api/v1/targets.
std::string last_error(const std::string &targets, const std::string &job)
{
    size_t at = targets.find("\"scrapePool\":\"" + job + "\"");
    const std::string key = "\"lastError\":\"";
    at = at == std::string::npos ? at : targets.find(key, at);
    if (at == std::string::npos)
        return "<no target>";
    at += key.size();
    return targets.substr(at, targets.find("\",\"lastScrape\"", at) - at);
}

// Prometheus scrapes the exporter over HTTPS as the README says: the CA
// to verify it, a client certificate, a password.  A job with a wrong
// password and one without a certificate are down, with the scrape's
// error.
TEST_F(ExporterWeb, PrometheusScrapesOverHttpsWithPasswordAndClientCertificate)
{
    if (std::string why = prometheus_missing(); !why.empty())
        GTEST_SKIP() << why;
    StatusServer line(
        {"--answer", "UP main line:3\\r\\n", "--connections", "200", "--lifetime", "60"});
    std::string path = config("prometheus.yml", "tls_server_config:\n"
                                                "  cert_file: server.crt\n"
                                                "  key_file: server.key\n"
                                                "  client_auth_type: RequireAndVerifyClientCert\n"
                                                "  client_ca_file: ca.crt\n" +
                                                    users("prometheus", "right"));
    ExporterProcess exporter({"--web.config.file=" + path});
    const std::string target = "127.0.0.1:" + line.port_text();
    const std::string address = "127.0.0.1:" + std::to_string(exporter.port());
    auto job = [&](const std::string &name, const std::string &password, bool certificate) {
        return "  - job_name: " + name +
               "\n"
               "    scheme: https\n"
               "    metrics_path: /probe\n"
               "    params:\n      target: ['" +
               target +
               "']\n"
               "    basic_auth:\n      username: prometheus\n      password: " +
               password + "\n    tls_config:\n      ca_file: " + certs_->ca_cert + "\n" +
               (certificate ? "      cert_file: " + certs_->client_cert +
                                  "\n      key_file: " + certs_->client_key + "\n"
                            : "") +
               "    static_configs:\n      - targets: ['" + address + "']\n";
    };
    PrometheusServer prometheus(job("good", "right", true) + job("wrong", "wrong", true) +
                                job("nocert", "right", false));
    auto deadline = Clock::now() + std::chrono::milliseconds(CONSUMER_DEADLINE_MS);
    while (prometheus.query_count("up") < 3 && Clock::now() < deadline)
        poll(nullptr, 0, 200);
    EXPECT_EQ(prometheus.query_value("up{job=\"good\"}"), "1") << prometheus.log();
    EXPECT_EQ(prometheus.query_value("probe_success{job=\"good\"}"), "1");
    EXPECT_EQ(prometheus.query_value("statprobe_line_up{job=\"good\"}"), "1");
    EXPECT_EQ(prometheus.query_value("up{job=\"wrong\"}"), "0");
    EXPECT_EQ(prometheus.query_value("up{job=\"nocert\"}"), "0");
    // The handshake refused, the client finds the connection closed.
    const std::string targets = prometheus.targets();
    EXPECT_EQ(last_error(targets, "good"), "") << targets;
    EXPECT_EQ(last_error(targets, "wrong"), "server returned HTTP status 401 Unauthorized")
        << targets;
    EXPECT_NE(last_error(targets, "nocert"), "") << targets;
    EXPECT_EQ(prometheus.query_count("probe_success{job=~\"wrong|nocert\"}"), 0);
}

}  // namespace
