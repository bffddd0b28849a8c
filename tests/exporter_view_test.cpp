// The operator's view of statprobe-exporter, the real binary, against the
// scripted status server on loopback: /probe?debug=true's log for each
// outcome, its bound for a name with many addresses and a server that
// floods lines, and the page at "/" with the last probes, escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "exporter_process.h"
#include "process_tree.h"
#include "status_server.h"
#include "temp_files.h"

namespace {

const std::string SERIES_MARK = "\nthe series the probe would have answered:\n";

// A debug answer's log: everything before its series.
std::string log_of(const std::string &body)
{
    return body.substr(0, body.find(SERIES_MARK));
}

std::string series_of(const std::string &body)
{
    size_t at = body.find(SERIES_MARK);
    return at == std::string::npos ? "" : body.substr(at + SERIES_MARK.size());
}

// Whether each of parts is in text, in that order.
bool has_in_order(const std::string &text, const std::vector<std::string> &parts)
{
    size_t at = 0;
    for (const std::string &part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos)
            return false;
        at += part.size();
    }
    return true;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// What statprobe -v says of a probe after "HOST port PORT: ".
std::string verbose_words(const std::string &port)
{
    ProcessResult r = run_process({STATPROBE_BIN, "-v", "127.0.0.1", port});
    const std::string head = "statprobe: 127.0.0.1 port " + port + ": ";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    std::string words = r.err.substr(std::min(head.size(), r.err.size()));
    if (!words.empty() && words.back() == '\n')
        words.pop_back();
    return words;
}

// ---- /probe?debug=true ------------------------------------------------------

// Each row: a server (none: a refusing port) and what its probe's log
// says, in order, with "PORT" for the server's port; the series follow,
// those of the probe without debug.
TEST(ExporterDebug, EachOutcomeGivesItsLogThenItsSeries)
{
    struct Row {
        const char *what;
        std::vector<std::string> server;  // empty: a refusing port
        std::string more;                 // further parameters
        std::vector<std::string> log;
        const char *success;
    };
    const std::vector<Row> rows = {
        {"up",
         {"--answer", "UP my line:7\\r\\n"},
         "",
         {"address 127.0.0.1:PORT found, the lookup took ",
          "connection to 127.0.0.1:PORT: connected after ", "read: READY\\r\\n",
          "read: UP my line:7\\r\\n",
          "ended in the answer stage, cause up: line my line is up, number 7\n"},
         "1"},
        {"down",
         {"--answer", "DOWN\\r\\n"},
         "",
         {"connected after ", "read: READY\\r\\n", "read: DOWN\\r\\n",
          "ended in the answer stage, cause down: the line is down\n"},
         "1"},
        {"refused",
         {},
         "",
         {"address 127.0.0.1:PORT found", "connection to 127.0.0.1:PORT: refused after ",
          "ended in the connection stage, cause refused: connection refused\n"},
         "0"},
        {"timed out in the greeting",
         {"--greeting-delay", "5000"},
         "&timeout=0.5",
         {"connected after ",
          "ended in the greeting stage, cause timed_out: no greeting within 0.5 s\n"},
         "0"},
        // The server's bytes escaped as statprobe -v escapes them.
        {"bad answer",
         {"--answer", "HELLO \\x01\\t<b>\\xff\\r\\n"},
         "",
         {"read: READY\\r\\n", "read: HELLO \\x01\\t<b>\\xff\\r\\n",
          "ended in the answer stage, cause unexpected: answer not understood: HELLO "
          "\\x01\\t<b>\\xff\n"},
         "0"},
    };
    ExporterProcess exporter;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<StatusServer> server;
        std::unique_ptr<RefusingPort> refusing;
        std::string port;
        if (row.server.empty()) {
            refusing = std::make_unique<RefusingPort>();
            port = refusing->port_text();
        } else {
            std::vector<std::string> options = row.server;
            options.insert(options.end(), {"--connections", "3", "--lifetime", "20"});
            server = std::make_unique<StatusServer>(options);
            port = server->port_text();
        }
        const std::string path = "/probe?target=127.0.0.1:" + port + row.more;
        HttpAnswer debug = http_get(exporter.port(), path + "&debug=true");
        ASSERT_EQ(debug.status, 200) << debug.body;
        EXPECT_EQ(debug.header("Content-Type"), "text/plain; charset=utf-8");
        const std::string log = log_of(debug.body);
        std::vector<std::string> expected = {"probe of 127.0.0.1:" + port + ", "};
        for (std::string part : row.log) {
            if (size_t at = part.find("PORT"); at != std::string::npos)
                part.replace(at, 4, port);
            expected.push_back(part);
        }
        EXPECT_TRUE(has_in_order(log, expected)) << log;
        // The series are those of the probe without debug, times aside.
        const std::string series = series_of(debug.body);
        EXPECT_EQ(sample_value(series, "probe_success"), row.success) << debug.body;
        HttpAnswer plain = http_get(exporter.port(), path + "&debug=false");
        EXPECT_EQ(plain.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_EQ(count_of(series, "\n"), count_of(plain.body, "\n")) << series << plain.body;
        EXPECT_EQ(sample_value(series, "statprobe_line_up"),
                  sample_value(plain.body, "statprobe_line_up"));
        if (std::string(row.what) == "bad answer") {
            // The words are statprobe -v's own.
            const std::string words = verbose_words(port);
            EXPECT_NE(log.find("cause unexpected: " + words + "\n"), std::string::npos)
                << words << "\n"
                << log;
        }
    }
    // Debug probes count like any other.
    HttpAnswer metrics = http_get(exporter.port(), "/metrics");
    EXPECT_EQ(sample_value(metrics.body, "statprobe_exporter_probes_total", "result=\"up\""), "2");
    EXPECT_EQ(sample_value(metrics.body, "statprobe_exporter_probes_total", "result=\"down\""),
              "2");
    EXPECT_EQ(sample_value(metrics.body, "statprobe_exporter_probes_total", "result=\"failed\""),
              "6");
}

// A name with a thousand addresses, each refused at once, would make a log
// of some 100 kB: it is cut at its room, says so, and still ends with how
// the probe ended and its series.  A server that floods lines after its
// greeting adds only the two lines the probe reads.
TEST(ExporterDebug, TheLogIsBoundedAndSaysWhereItWasCut)
{
    if (std::string why = private_files_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    std::string hosts = "127.0.0.1 localhost\n";
    for (int i = 0; i < 1000; ++i)
        hosts += "127.9." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) +
                 " many.statprobe.test\n";
    ExporterProcess exporter({}, {"", hosts});
    RefusingPort refusing;
    HttpAnswer many =
        http_get(exporter.port(),
                 "/probe?target=many.statprobe.test:" + refusing.port_text() + "&debug=true");
    ASSERT_EQ(many.status, 200) << many.body;
    const std::string log = log_of(many.body);
    EXPECT_NE(log.find("address 127.9.0.1:" + refusing.port_text() + " found"), std::string::npos)
        << log;
    EXPECT_LT(count_of(log, " found, the lookup took "), 1000u);
    EXPECT_NE(log.find(" more entries left out: the log holds 16384 bytes\n"), std::string::npos)
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_LT(log.size(), 16384u + 1024u);
    EXPECT_NE(log.find("ended in the connection stage, cause refused"), std::string::npos);
    EXPECT_EQ(sample_value(series_of(many.body), "probe_success"), "0");

    // The flood: a greeting of "READY" and 20 000 lines more.
    std::string flood = "READY\r\n";
    for (int i = 0; i < 20000; ++i)
        flood += "UP <script>flood</script>:" + std::to_string(i) + "\r\n";
    TempFile file(flood);
    StatusServer server({"--greeting-file", file.path(), "--lifetime", "20"});
    HttpAnswer flooded =
        http_get(exporter.port(), "/probe?target=127.0.0.1:" + server.port_text() + "&debug=true");
    EXPECT_EQ(count_of(log_of(flooded.body), "read: "), 2u) << flooded.body;
    EXPECT_NE(flooded.body.find("read: UP <script>flood</script>:0\\r\\n"), std::string::npos);
    EXPECT_LT(flooded.body.size(), 4096u);
}

// Sockets that pid holds.
int sockets_of(pid_t pid)
{
    int count = 0;
    for (int fd : descriptors_of(pid))
        count += descriptor_target(pid, fd).rfind("socket:", 0) == 0 ? 1 : 0;
    return count;
}

// The log lives where the exporter reads it whatever becomes of the worker:
// a worker killed in the greeting leaves what it logged until then.
TEST(ExporterDebug, AWorkerKilledMidProbeLeavesItsLog)
{
    ExporterProcess exporter;
    StatusServer server({"--hang", "connect", "--lifetime", "20"});
    auto probing = std::async(std::launch::async, [&] {
        return http_get(exporter.port(),
                        "/probe?target=127.0.0.1:" + server.port_text() + "&timeout=10&debug=true");
    });
    pid_t worker = -1;
    // Its channel, then the connection and the read stream's duplicate.
    ASSERT_TRUE(wait_until([&] {
        std::vector<pid_t> workers = live_children_of(exporter.pid());
        worker = workers.size() == 1 ? workers[0] : -1;
        return worker > 0 && sockets_of(worker) >= 3;
    }));
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    HttpAnswer answer = probing.get();
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(has_in_order(
        answer.body,
        {"connection to 127.0.0.1:" + server.port_text() + ": connected after ",
         "the worker ended without a result\n",
         "ended in the greeting stage, cause system_error: ", SERIES_MARK, "probe_success 0\n"}))
        << answer.body;
}

// ---- The page at "/" ----------------------------------------------------------

std::string home_of(const ExporterProcess &exporter)
{
    HttpAnswer home = http_get(exporter.port(), "/");
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.header("Content-Type"), "text/html; charset=utf-8");
    return home.body;
}

// Markup from a server's answer or a request stays text; a target that
// needs it is percent-encoded in its debug link, the link keeps the
// probe's parameters, and following it gives that probe's log.
TEST(ExporterStatusPage, RecentProbesAreEscapedAndLinkToTheirLog)
{
    ExporterProcess exporter;
    StatusServer named({"--address", "::1", "--answer", "UP <script>alert(\"n\")</script>':1\\r\\n",
                        "--connections", "2", "--lifetime", "20"});
    // An answer longer than a row keeps: cut, still escaped.
    StatusServer unexpected({"--answer",
                             "<img src=x onerror='alert(1)'>" + std::string(220, '"') + "\\r\\n",
                             "--lifetime", "20"});
    EXPECT_EQ(http_get(exporter.port(), "/probe?target=%3Cscript%3E:1").status, 400);
    EXPECT_EQ(http_get(exporter.port(),
                       "/probe?target=[::1]:" + named.port_text() + "&family=6&timeout=2.5")
                  .status,
              200);
    EXPECT_EQ(http_get(exporter.port(), "/probe?target=127.0.0.1:" + unexpected.port_text()).status,
              200);
    const std::string page = home_of(exporter);
    EXPECT_EQ(page.find("<script"), std::string::npos) << page;
    EXPECT_EQ(page.find("<img"), std::string::npos) << page;
    EXPECT_EQ(page.find("alert(\""), std::string::npos) << page;
    EXPECT_NE(page.find("line &lt;script&gt;alert(&quot;n&quot;)&lt;/script&gt;&#39; is up"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("answer not understood: &lt;img src=x onerror=&#39;alert(1)&#39;&gt;"
                        "&quot;&quot;"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("&quot;...</td></tr>"), std::string::npos) << page;
    // Newest first.
    const std::string link = "probe?target=%5B%3A%3A1%5D%3A" + named.port_text() +
                             "&amp;family=6&amp;timeout=2.500&amp;debug=true";
    const size_t named_row =
        page.find("<a href=\"" + link + "\">[::1]:" + named.port_text() + "</a></td><td>up</td>");
    const size_t unexpected_row = page.find(
        "<a href=\"probe?target=127.0.0.1%3A" + unexpected.port_text() +
        "&amp;debug=true\">127.0.0.1:" + unexpected.port_text() + "</a></td><td>failed</td>");
    ASSERT_NE(named_row, std::string::npos) << page;
    ASSERT_NE(unexpected_row, std::string::npos) << page;
    EXPECT_LT(unexpected_row, named_row);

    // The link, as a browser follows it.
    std::string followed = "/" + link;
    for (size_t at; (at = followed.find("&amp;")) != std::string::npos;)
        followed.replace(at, 5, "&");
    HttpAnswer log = http_get(exporter.port(), followed);
    EXPECT_EQ(log.status, 200);
    EXPECT_TRUE(has_in_order(
        log.body, {"probe of [::1]:" + named.port_text() + ", IPv6 only, limit 2.500 s\n",
                   "read: UP <script>alert(\"n\")</script>':1\\r\\n"}))
        << log.body;
}

// The page holds the last 100 probes, newest first, and no more.
TEST(ExporterStatusPage, TheLast100ProbesNewestFirst)
{
    ExporterProcess exporter;
    RefusingPort refusing;
    const std::string port = refusing.port_text();
    EXPECT_NE(home_of(exporter).find("No probe yet."), std::string::npos);
    // 130 probes, each to an address of its own: 127.0.1.1 to 127.0.1.130.
    for (int i = 1; i <= 130; ++i)
        ASSERT_EQ(
            http_get(exporter.port(), "/probe?target=127.0.1." + std::to_string(i) + ":" + port)
                .status,
            200);
    const std::string page = home_of(exporter);
    EXPECT_EQ(count_of(page, "<tr><td>"), 100u) << page;
    size_t last = 0;
    for (int i = 130; i > 30; --i) {
        const std::string target = "127.0.1." + std::to_string(i) + ":" + port;
        size_t at = page.find(">" + target + "</a></td><td>failed</td>");
        ASSERT_NE(at, std::string::npos) << target << "\n" << page;
        EXPECT_GT(at, last) << target;
        last = at;
    }
    EXPECT_EQ(page.find(">127.0.1.30:" + port + "<"), std::string::npos) << "kept past 100";
    EXPECT_NE(page.find("<td>connection</td><td>refused: connection refused</td>"),
              std::string::npos);
}

}  // namespace
