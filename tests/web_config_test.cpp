// The web configuration file: one table of files, each read by the
// exporter's reader, by `promtool check web-config` and by the blackbox
// exporter (the format's own parser, twice), with the verdict each must
// give.  Where the two columns differ,
// the row says why: the installed promtool predates a key, or the exporter
// refuses a file that could never serve.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <unistd.h>

#include "child_process.h"
#include "temp_files.h"
#include "tls_fixtures.h"
#include "web_config.h"

namespace {

// Writes small web configuration files to disk and checks what read_web_config makes of them. The
// table test sends each text through that reader first and then, where they are installed, through
// promtool and the blackbox exporter, and compares the outcomes as the words "accept" and
// "refuse". The other tests look at the record a reading fills: its values, its equality with
// another reading, and its state after a failed one. The fixture's tests share one directory of
// certificates and one web.yml that each write replaces, so a file must be read before the next is
// written, and a test that moves a certificate must put it back.
enum verdict { ACCEPT, REFUSE, UNKNOWN_KEY };

class WebConfig : public CertificateSuite {
protected:
    static void SetUpTestSuite()
    {
        // The base set-up has to run first: the next line already writes into dir_.
        CertificateSuite::SetUpTestSuite();
        // A file that exists and can be read but holds no PEM block. Rows name it as a key and as
        // a client CA file, so their refusal comes from the contents and not from a failed open.
        std::ofstream(dir_->path() + "/junk.pem") << "not a certificate\n";
    }
    // The file's text written as web.yml beside the certificates, which it
    // names by relative paths, as operators do.
    static std::string write(const std::string &text)
    {
        // The name is the same on every call, so a path returned earlier names the newest text
        // from then on. The temporary stream on the next line closes at the end of its statement,
        // so the text is on disk before a reader or a child process opens the path.
        std::string path = dir_->path() + "/web.yml";
        std::ofstream(path) << text;
        return path;
    }
};

// Gives the file's bytes unchanged, newlines included, because a streambuf iterator skips no white
// space. A file that cannot be opened gives an empty string, not an error.
std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ends in a newline and indents its keys by two spaces, so a row can append either another key of
// the same section ("  min_version: ...") or a new top-level section.
const char *const TLS = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";

// The rows are filled by position, so a change in the order of these fields must be made in the
// whole table too.
struct Row {
    const char *what;
    std::string text;
    // This column is also what the blackbox exporter is held to.
    verdict promtool;  // UNKNOWN_KEY: refused by an older promtool that lacks the key
    // ACCEPT or REFUSE only: verdict_name would turn UNKNOWN_KEY into "refuse" without a word.
    verdict ours;
    // Looked for anywhere in the message, so it may be just a telling part of it. Rows we accept
    // leave it blank, as it is then not read.
    const char *key;  // in our message, when we refuse
};

// Folds UNKNOWN_KEY into "refuse". Words rather than enum values make a failed comparison
// readable, and they can be compared with blackbox_verdict's result, whose blank answer equals
// neither.
std::string verdict_name(verdict v)
{
    return v == ACCEPT ? "accept" : "refuse";
}

// The blackbox exporter's verdict on a web configuration file: it starts
// serving ("TLS is enabled." or "TLS is disabled.", logged once the file
// has passed every check) or it ends ("Error starting HTTP server").  Its
// log, and "" when it says neither within 15 s.
std::string blackbox_verdict(const std::string &program, const std::string &modules,
                             const std::string &web_config, std::string *log)
{
    // Port 0 lets the system pick a free port, so a port already in use cannot be mistaken for a
    // refused file.
    RunningProcess p =
        start_process({program, "--config.file=" + modules, "--web.listen-address=127.0.0.1:0",
                       "--web.config.file=" + web_config});
    std::string verdict;
    // Fixed once, outside the loop, so that a program that keeps logging cannot stretch the wait:
    // each poll gets only what is left of the 15 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (verdict.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd err = {p.err_fd, POLLIN, 0};
        // The time left is tested before poll is called, since a negative timeout would make poll
        // wait without limit. Leaving here keeps the verdict blank, which the caller's comparison
        // reports as a failure.
        if (left <= 0 || poll(&err, 1, static_cast<int>(left)) != 1)
            break;
        char block[4096];
        ssize_t got = read(p.err_fd, block, sizeof block);
        if (got <= 0) {
            verdict = "refuse";  // it ended
            break;
        }
        // The whole log is searched, not just the newest block, because one read may end in the
        // middle of a message and the next bring the rest.
        log->append(block, static_cast<size_t>(got));
        if (log->find("msg=\"TLS is enabled.\"") != std::string::npos ||
            log->find("msg=\"TLS is disabled.\"") != std::string::npos)
            verdict = "accept";
        else if (log->find("Error starting HTTP server") != std::string::npos)
            verdict = "refuse";
    }
    // Sent whatever the verdict, also after a timeout, since an exporter that accepted its file
    // would otherwise go on serving.
    kill(p.pid, SIGTERM);
    // The verdict is settled by now, but the caller still searches the log for "not found in type"
    // and prints it on a failure, so the stderr text collected at the end is added to what the
    // loop read.
    ProcessResult ended = finish_processes({p}, 10000)[0];
    *log += ended.err;
    return verdict;
}

TEST_F(WebConfig, TheExporterAndTheFormatsParserGiveEachFileTheSameVerdict)
{
    // A std::string, because the rows build their texts with +, which two string literals do not
    // allow.
    const std::string t = TLS;
    const std::string verify =
        t + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n";
    // One user for each of the prefixes $2y$, $2b$ and $2a$, so the rows that use this text cover
    // all three. It ends inside the mapping, which lets the "a user twice" row add a second alice
    // to the same section.
    const std::string users = "basic_auth_users:\n  alice: " + bcrypt_hash("a", "$2y$") +
                              "\n  bob: " + bcrypt_hash("b", "$2b$") +
                              "\n  carol: " + bcrypt_hash("c", "$2a$", 10) + "\n";
    // Some rows need a closer look. Listing ECDHE_RSA with AES_128_GCM and ECDHE_ECDSA with
    // AES_256_GCM is refused because GnuTLS enables key exchanges and ciphers separately: the
    // parts would also allow ECDHE_RSA with AES_256_GCM and ECDHE_ECDSA with AES_128_GCM. In the
    // low-cost bcrypt row, substr(7) cuts the prefix and cost, such as "$2y$10$", and "$2y$03$"
    // takes its place, so only the cost is wrong.
    const Row rows[] = {
        {"an empty file", "", ACCEPT, ACCEPT, ""},
        {"an empty mapping", "{}\n", ACCEPT, ACCEPT, ""},
        {"a null section", "tls_server_config:\n", ACCEPT, ACCEPT, ""},
        {"TLS", t, ACCEPT, ACCEPT, ""},
        {"TLS, clients verified, every key of the format's older versions",
         verify +
             "  min_version: TLS12\n  max_version: TLS13\n"
             "  curve_preferences: [X25519, CurveP256, CurveP384, CurveP521]\n"
             "  prefer_server_cipher_suites: false\n"
             "  cipher_suites:\n"
             "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
             "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
             "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
             "    - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
             "http_server_config:\n  http2: false\n" +
             users,
         ACCEPT, ACCEPT, ""},
        {"every suite the format names, TLS 1.3's included",
         t + "  cipher_suites: [TLS_RSA_WITH_AES_128_CBC_SHA, TLS_RSA_WITH_AES_256_CBC_SHA,"
             " TLS_RSA_WITH_AES_128_GCM_SHA256, TLS_RSA_WITH_AES_256_GCM_SHA384,"
             " TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256,"
             " TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA,"
             " TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA,"
             " TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,"
             " TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,"
             " TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,"
             " TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256]\n",
         ACCEPT, ACCEPT, ""},
        {"the older name of RequireAnyClientCert, no CA",
         t + "  client_auth_type: RequireClientCert\n", ACCEPT, ACCEPT, ""},
        {"VerifyClientCertIfGiven",
         t + "  client_auth_type: VerifyClientCertIfGiven\n"
             "  client_ca_file: ca.crt\n",
         ACCEPT, ACCEPT, ""},
        {"TLS 1.0 allowed", t + "  min_version: TLS10\n", ACCEPT, ACCEPT, ""},
        {"a null version is the default", t + "  min_version:\n", ACCEPT, ACCEPT, ""},
        {"versions without a certificate: no TLS", "tls_server_config:\n  min_version: TLS13\n",
         ACCEPT, ACCEPT, ""},
        {"users and every header the format allows",
         users + "http_server_config:\n  http2: yes\n  headers:\n"
                 "    Strict-Transport-Security: max-age=31536000\n"
                 "    X-Content-Type-Options: nosniff\n    X-Frame-Options: sameorigin\n"
                 "    X-XSS-Protection: \"1; mode=block\"\n"
                 "    Content-Security-Policy: \"default-src 'self'\"\n",
         ACCEPT, ACCEPT, ""},

        {"not YAML", "tls_server_config: [\n", REFUSE, REFUSE, "not YAML"},
        {"nested far deeper than the format",
         "tls_server_config:\n  cipher_suites: " + std::string(40, '[') + std::string(40, ']') +
             "\n",
         REFUSE, REFUSE, "the file: nested deeper than the format goes"},
        {"a single value", "hello\n", REFUSE, REFUSE, "the file"},
        {"an unknown key", "tls_config: {}\n", REFUSE, REFUSE, "tls_config: unknown key"},
        {"an unknown TLS key", t + "  cert_path: x\n", REFUSE, REFUSE, "cert_path"},
        {"a user twice", users + "  alice: " + bcrypt_hash("x") + "\n", REFUSE, REFUSE,
         "basic_auth_users.alice: given twice"},
        {"a list for a file", "tls_server_config:\n  cert_file: [a]\n", REFUSE, REFUSE,
         "cert_file: expected a string"},
        {"a list for a section", "tls_server_config: []\n", REFUSE, REFUSE, "tls_server_config"},
        {"a quoted boolean", "http_server_config:\n  http2: \"true\"\n", REFUSE, REFUSE,
         "http2: expected true or false"},
        {"a certificate without its key", "tls_server_config:\n  cert_file: server.crt\n", REFUSE,
         REFUSE, "key_file: missing"},
        {"a key without its certificate", "tls_server_config:\n  key_file: server.key\n", REFUSE,
         REFUSE, "cert_file: missing"},
        {"a client auth type alone", "tls_server_config:\n  client_auth_type: NoClientCert\n",
         REFUSE, REFUSE, "cert_file: missing"},
        {"an unknown client auth type", t + "  client_auth_type: VerifyPlease\n", REFUSE, REFUSE,
         "client_auth_type: unknown"},
        {"no such certificate file",
         "tls_server_config:\n  cert_file: none.crt\n  key_file: server.key\n", REFUSE, REFUSE,
         "cert_file: cannot read"},
        {"a key of another certificate",
         "tls_server_config:\n  cert_file: server.crt\n  key_file: stray.key\n", REFUSE, REFUSE,
         "do not load as a pair"},
        {"a key file that is not a key",
         "tls_server_config:\n  cert_file: server.crt\n  key_file: junk.pem\n", REFUSE, REFUSE,
         "do not load as a pair"},
        {"client CAs with NoClientCert", t + "  client_ca_file: ca.crt\n", REFUSE, REFUSE,
         "client_auth_type: client CAs are given"},
        {"no such CA file",
         t + "  client_auth_type: RequireAndVerifyClientCert\n"
             "  client_ca_file: none.crt\n",
         REFUSE, REFUSE, "client_ca_file: cannot read"},
        {"an unknown TLS version", t + "  min_version: TLS14\n", REFUSE, REFUSE,
         "min_version: unknown TLS version"},
        {"an empty TLS version", t + "  max_version: \"\"\n", REFUSE, REFUSE,
         "max_version: unknown TLS version"},
        {"a suite the format deems insecure", t + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
         REFUSE, REFUSE, "cipher_suites: unknown cipher suite"},
        {"suites as one value", t + "  cipher_suites: TLS_AES_128_GCM_SHA256\n", REFUSE, REFUSE,
         "cipher_suites: expected a list"},
        {"an unknown curve", t + "  curve_preferences: [X448]\n", REFUSE, REFUSE,
         "curve_preferences: unknown curve"},
        {"a header the format does not let be set",
         "http_server_config:\n  headers:\n    Server: statprobe\n", REFUSE, REFUSE,
         "headers.Server: this header cannot be set"},
        {"a header's name in other case",
         "http_server_config:\n  headers:\n    x-frame-options: deny\n", REFUSE, REFUSE,
         "cannot be set"},
        {"a header value the format does not allow",
         "http_server_config:\n  headers:\n    X-Frame-Options: allow\n", REFUSE, REFUSE,
         "X-Frame-Options: the value must be"},
        {"a blank X-Frame-Options", "http_server_config:\n  headers:\n    X-Frame-Options: \"\"\n",
         REFUSE, REFUSE, "X-Frame-Options: the value must be"},
        {"a password in clear", "basic_auth_users:\n  alice: secret\n", REFUSE, REFUSE,
         "basic_auth_users.alice: not a bcrypt hash"},
        {"a user without a hash", "basic_auth_users:\n  alice:\n", REFUSE, REFUSE,
         "not a bcrypt hash"},
        {"a bcrypt cost below 4",
         "basic_auth_users:\n  alice: $2y$03$" + bcrypt_hash("a").substr(7) + "\n", REFUSE, REFUSE,
         "not a bcrypt hash"},

        // Keys of the format's newer versions.
        {"a rate limit", "rate_limit:\n  interval: 250ms\n  burst: 5\n", UNKNOWN_KEY, ACCEPT, ""},
        {"no rate limit", "rate_limit:\n  interval: 0\n", UNKNOWN_KEY, ACCEPT, ""},
        {"a rate limit with no burst", "rate_limit:\n  interval: 1s\n  burst: 0\n", UNKNOWN_KEY,
         REFUSE, "rate_limit.burst"},
        {"a rate limit in bare nanoseconds", "rate_limit:\n  interval: 5\n  burst: 1\n",
         UNKNOWN_KEY, REFUSE, "rate_limit.interval: expected a duration"},
        {"a rate limit's unknown key", "rate_limit:\n  every: 1s\n", UNKNOWN_KEY, REFUSE,
         "rate_limit.every: unknown key"},
        {"allowed client SANs", verify + "  client_allowed_sans: [prometheus.test, 10.0.0.1]\n",
         UNKNOWN_KEY, ACCEPT, ""},
        {"allowed client SANs, certificates optional",
         t + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n"
             "  client_allowed_sans: [prometheus.test]\n",
         UNKNOWN_KEY, REFUSE, "client_allowed_sans: needs client_auth_type"},

        // Files the format's parser accepts that could never serve, or
        // would serve what the file did not say: refused here.
        {"a minimum version above the maximum", t + "  min_version: TLS13\n  max_version: TLS12\n",
         ACCEPT, REFUSE, "min_version: is above max_version"},
        {"a CA file with no certificate",
         t + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: junk.pem\n", ACCEPT,
         REFUSE, "client_ca_file: holds no certificate"},
        {"suites whose parts make a suite not listed",
         t + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,"
             " TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384]\n",
         ACCEPT, REFUSE, "would also enable TLS_ECDHE_"},
        {"suites that leave TLS 1.3 no cipher",
         t + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA]\n", ACCEPT, REFUSE,
         "cipher_suites: GnuTLS takes TLS 1.3's ciphers"},
        {"a header value that would end the header",
         "http_server_config:\n  headers:\n    X-XSS-Protection: \"0\\r\\nSet-Cookie: a=b\"\n",
         ACCEPT, REFUSE, "control character"},
    };
    const std::string promtool = find_program({"promtool"});
    // A missing program only narrows the test: our own verdicts are still checked for every row.
    if (promtool.empty())
        std::cout << "no promtool installed: its verdicts are not checked\n";
    const std::string blackbox =
        find_program({"prometheus-blackbox-exporter", "blackbox_exporter"});
    if (blackbox.empty())
        std::cout << "no blackbox exporter installed: its verdicts are not checked\n";
    // The exporter wants a probe configuration besides the web one. This small one has its own
    // name, so write does not replace it, and it stays the same for all rows, so a difference in
    // verdict comes from web.yml.
    const std::string modules = dir_->path() + "/blackbox.yml";
    std::ofstream(modules) << "modules:\n  tcp:\n    prober: tcp\n";
    for (const Row &row : rows) {
        // Names the row in every failure reported below, as the expectations are the same lines
        // for all rows.
        SCOPED_TRACE(row.what);
        std::string path = write(row.text);
        // Fresh for each row, so neither a record nor a message can carry over from the row
        // before.
        web_config config;
        std::string error;
        bool accepted = read_web_config(path.c_str(), &config, &error);
        EXPECT_EQ(verdict_name(accepted ? ACCEPT : REFUSE), verdict_name(row.ours)) << error;
        if (!accepted) {
            // With a start position of 0, rfind can match only at the beginning, so this asks that
            // the message start with the file's path and a colon.
            EXPECT_EQ(error.rfind(path + ":", 0), 0U) << error;
            EXPECT_NE(error.find(row.key), std::string::npos) << error;
        }
        // The format's parser, in promtool and in the blackbox exporter;
        // one new enough to know a key this one's lacks must agree with
        // the exporter.
        auto expected = [&](const std::string &told) {
            // A verdict that does not depend on the program's version needs no look at its output.
            if (row.promtool != UNKNOWN_KEY)
                return verdict_name(row.promtool);
            // For the "a rate limit" row, a parser that lacks the key says "not found in type" and
            // "refuse" is expected; one that knows it does not say so, and our ACCEPT is expected
            // instead. Where we refuse too, both ways lead to "refuse".
            return told.find("not found in type") != std::string::npos ? verdict_name(REFUSE)
                                                                       : verdict_name(row.ours);
        };
        if (!promtool.empty()) {
            ProcessResult checked = run_process({promtool, "check", "web-config", path});
            // Both streams are joined, so it does not matter on which of them the parser's
            // complaint is printed.
            std::string told = checked.out + checked.err;
            EXPECT_EQ(verdict_name(checked.exit_status == 0 ? ACCEPT : REFUSE), expected(told))
                << "promtool: " << told;
        }
        if (!blackbox.empty()) {
            std::string log;
            std::string said = blackbox_verdict(blackbox, modules, path, &log);
            // A blank answer, given when the exporter settled nothing in time, equals neither word
            // and so fails the row.
            EXPECT_EQ(said, expected(log)) << "blackbox exporter: " << log;
        }
    }
}

TEST_F(WebConfig, TheRecordHoldsWhatTheFileSays)
{
    std::string path =
        write(std::string(TLS) +
              "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
              "  client_allowed_sans: [prometheus.test]\n"
              "  min_version: TLS13\n  curve_preferences: [X25519, CurveP384]\n"
              "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
              "    Strict-Transport-Security: \"\"\n"
              "basic_auth_users:\n  alice: " +
              bcrypt_hash("a") + "\nrate_limit:\n  interval: 1m30s\n  burst: 3\n");
    web_config config;
    std::string error;
    // An ASSERT, as the checks below would say nothing about a record that was never filled.
    ASSERT_TRUE(read_web_config(path.c_str(), &config, &error)) << error;
    const web_tls_config &tls = config.tls;
    EXPECT_TRUE(tls.enabled);
    // The file says just "server.crt": relative names are resolved against the directory of
    // web.yml, not the working directory of the process.
    EXPECT_EQ(tls.cert_file, dir_->path() + "/server.crt");
    // The record holds the contents of the named files as well as their paths, which is what lets
    // two readings differ when only a certificate was replaced.
    EXPECT_EQ(tls.cert_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0U);
    EXPECT_NE(tls.key_pem.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(tls.client_ca_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0U);
    EXPECT_EQ(tls.client_auth, CLIENT_AUTH_REQUIRE_AND_VERIFY);
    EXPECT_EQ(tls.client_allowed_sans, std::vector<std::string>{"prometheus.test"});
    EXPECT_EQ(tls.min_version, TLS_1_3);
    // The file sets no max_version, so this is the default.
    EXPECT_EQ(tls.max_version, TLS_1_3);
    // Built from the keys above: both version limits are TLS 1.3, so one version is added back
    // after -VERS-ALL, and the two curves become groups in the order listed, CurveP384 as
    // SECP384R1. No cipher_suites key is given, so no cipher terms appear.
    EXPECT_EQ(tls.priorities, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519"
                              ":+GROUP-SECP384R1:%SERVER_PRECEDENCE");
    // A blank header is not sent.
    ASSERT_EQ(config.headers.size(), 1U);
    // Two headers were written and the blank Strict-Transport-Security was dropped; the size check
    // before this keeps the index valid.
    EXPECT_EQ(config.headers[0].first, "X-Frame-Options");
    ASSERT_EQ(config.users.size(), 1U);
    EXPECT_EQ(config.users[0].first, "alice");
    // 1m30s is 60 s + 30 s = 90 s, or 90 times 1,000,000,000 ns.
    EXPECT_EQ(config.rate_limit_interval_ns, 90'000'000'000LL);
    EXPECT_EQ(config.rate_limit_burst, 3);

    // Without a certificate nothing of TLS applies.
    path = write("tls_server_config:\n  min_version: TLS13\n");
    // Read into the record already filled above, so this also shows that a good reading replaces
    // the old TLS settings instead of merging with them.
    ASSERT_TRUE(read_web_config(path.c_str(), &config, &error)) << error;
    EXPECT_FALSE(config.tls.enabled);
    EXPECT_EQ(config.tls.priorities, "");
}

TEST_F(WebConfig, ARereadingTellsWhetherAnythingChangedTheFilesItNamesIncluded)
{
    const std::string base = std::string(TLS) + "  client_auth_type: VerifyClientCertIfGiven\n"
                                                "  client_ca_file: ca.crt\n";
    std::string path = write(base);
    web_config first, again;
    std::string error;
    ASSERT_TRUE(read_web_config(path.c_str(), &first, &error)) << error;
    ASSERT_TRUE(read_web_config(path.c_str(), &again, &error)) << error;
    // The ground for the comparisons below: if two readings of unchanged files differed, the later
    // inequalities would prove nothing.
    EXPECT_TRUE(first == again);

    // The same file naming a renewed certificate under the old name.
    std::string kept = dir_->path() + "/kept.crt";
    // Moved aside first because link fails when the new name already exists. web.yml itself stays
    // untouched, so any difference must come from the certificate.
    ASSERT_EQ(rename(certs_->server_cert.c_str(), kept.c_str()), 0);
    // A hard link, not a rename, leaves the renewed certificate under its own name too, where the
    // last check of this step reads it.
    ASSERT_EQ(link(certs_->renewed_cert.c_str(), certs_->server_cert.c_str()), 0);
    web_config renewed;
    // The result is kept and asserted only after the old certificate is back: a failed ASSERT
    // leaves the test at once, and the tests after it would find the wrong server.crt.
    bool read = read_web_config(path.c_str(), &renewed, &error);
    ASSERT_EQ(unlink(certs_->server_cert.c_str()), 0);
    ASSERT_EQ(rename(kept.c_str(), certs_->server_cert.c_str()), 0);
    ASSERT_TRUE(read) << error;
    EXPECT_FALSE(first == renewed);
    EXPECT_EQ(renewed.tls.cert_pem, read_text(certs_->renewed_cert));

    // One header more.
    web_config headed;
    // The original certificate is in place again, so the added header is the one difference from
    // the first reading.
    path = write(base + "http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
    ASSERT_TRUE(read_web_config(path.c_str(), &headed, &error)) << error;
    EXPECT_FALSE(first == headed);
}

TEST_F(WebConfig, AFaultLeavesTheRecordAsItWas)
{
    std::string path = write("basic_auth_users:\n  alice: " + bcrypt_hash("a") + "\n");
    web_config config;
    std::string error;
    ASSERT_TRUE(read_web_config(path.c_str(), &config, &error)) << error;
    // "secret" is no bcrypt hash, so this reading fails at the user. The record must still hold
    // alice, with no trace of bob, so a caller can keep using its last good configuration after a
    // bad edit.
    path = write("basic_auth_users:\n  bob: secret\n");
    EXPECT_FALSE(read_web_config(path.c_str(), &config, &error));
    ASSERT_EQ(config.users.size(), 1U);
    EXPECT_EQ(config.users[0].first, "alice");
    // A file that cannot be opened takes the same way out: false, with the path and the system's
    // reason in the message.
    EXPECT_FALSE(read_web_config((dir_->path() + "/none.yml").c_str(), &config, &error));
    EXPECT_NE(error.find("none.yml: No such file"), std::string::npos) << error;
}

// A plain TEST with a directory of its own, since a rate limit needs no certificates.
TEST(WebConfigDurations, GoDurationsAreRead)
{
    // -1 can mark a refusal because negative durations are themselves refused, so no accepted
    // value is below 0. For example, 1.5h is 1.5 times 3600 s = 5400 s, or 5,400,000,000,000 ns.
    // The bytes c2 b5 are the micro sign in UTF-8, so that row equals "10us".
    struct Case {
        const char *text;
        long long ns;  // -1: refused
    } cases[] = {{"0", 0},
                 {"1s", 1'000'000'000},
                 {"250ms", 250'000'000},
                 {"1.5h", 5'400'000'000'000},
                 {"1m30s", 90'000'000'000},
                 {"10us", 10'000},
                 {"10\xc2\xb5s", 10'000},
                 {"3ns", 3},
                 {"5", -1},
                 {"", -1},
                 {"1x", -1},
                 {"s", -1},
                 {"1.2.3s", -1},
                 {"-1s", -1},
                 {"1s ", -1}};
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = dir.path() + "/web.yml";
        // The quotes carry the text to the duration parser as it stands: unquoted, YAML would drop
        // the trailing space of "1s " and read the blank case as null. The burst is 1 because an
        // interval with a burst of 0 is refused for its own reason, which would hide the verdict
        // on the duration.
        std::ofstream(path) << "rate_limit:\n  interval: \"" << c.text << "\"\n  burst: 1\n";
        web_config config;
        std::string error;
        bool ok = read_web_config(path.c_str(), &config, &error);
        EXPECT_EQ(ok, c.ns >= 0) << error;
        // The interval is compared only after a good reading; a refused one does not fill the
        // record.
        if (ok) {
            EXPECT_EQ(config.rate_limit_interval_ns, c.ns);
        }
    }
}

}  // namespace
