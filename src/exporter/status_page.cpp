#include "status_page.h"

#include <ctime>
#include <statprobe/status_report.h>
#include <string_view>

#include "output_format.h"
#include "text_sink.h"

namespace {

// Text as it may stand in HTML, between tags or in a quoted attribute.
void put_html(text_sink &sink, std::string_view text)
{
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char *entity = nullptr;
        switch (text[i]) {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&#39;";
            break;
        default:
            continue;
        }
        put(sink, text.data() + run, i - run);
        put_text(sink, entity);
        run = i + 1;
    }
    put(sink, text.data() + run, text.size() - run);
}

// Text as a URL's query value: every byte but the unreserved ones
// percent-encoded.
void put_url_value(text_sink &sink, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            put(sink, &c, 1);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            const char escape[3] = {'%', hex[byte >> 4], hex[byte & 0xF]};
            put(sink, escape, 3);
        }
    }
}

// The debug link of a probe, with the parameters it was asked with: as an
// attribute's value, its '&'s escaped.
void put_debug_link(text_sink &sink, const recent_probe *probe)
{
    put(sink, "probe?target=");
    put_url_value(sink, probe->target);
    if (probe->family == STATUS_FAMILY_IPV4)
        put(sink, "&amp;family=4");
    else if (probe->family == STATUS_FAMILY_IPV6)
        put(sink, "&amp;family=6");
    if (probe->timeout_ms >= 0)
        put_formatted(sink, "&amp;timeout=%lld.%03lld", probe->timeout_ms / 1000,
                      probe->timeout_ms % 1000);
    put(sink, "&amp;debug=true");
}

// The time in UTC, to the millisecond: "2026-12-24 12:00:00.000".
void put_time(text_sink &sink, long long ms)
{
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm utc;
    if (gmtime_r(&seconds, &utc) == nullptr) {
        put(sink, "?");
        return;
    }
    char text[32];
    size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    put(sink, text, length);
    put_formatted(sink, ".%03lld", ms % 1000);
}

const char *result_word(int cause)
{
    return cause == STATUS_CAUSE_UP ? "up" : cause == STATUS_CAUSE_DOWN ? "down" : "failed";
}

void put_row(text_sink &sink, const recent_probe *probe)
{
    put(sink, "<tr><td>");
    put_time(sink, probe->end_ms);
    put(sink, "</td><td><a href=\"");
    put_debug_link(sink, probe);
    put(sink, "\">");
    put_html(sink, probe->target);
    put(sink, "</a></td><td>");
    put_text(sink, result_word(probe->cause));
    put_formatted(sink, "</td><td>%.3f s</td><td>", probe->seconds);
    put_text(sink, stage_name(probe->stage));
    put(sink, "</td><td>");
    put_text(sink, cause_name(probe->cause));
    put(sink, ": ");
    put_html(sink, probe->words);
    put(sink, "</td></tr>\n");
}

}  // namespace

size_t format_status_page(const recent_probes *ring, const char *version, char *out, size_t size)
{
    text_sink sink{out, size, 0};
    put(sink, "<!DOCTYPE html>\n"
              "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>statprobe exporter</title>"
              "</head>\n<body>\n<h1>statprobe exporter</h1>\n<p>Version ");
    put_html(sink, version);
    put(sink, ". Probes a line-status server on each request to /probe.</p>\n"
              "<ul>\n<li><a href=\"metrics\">Metrics</a></li>\n"
              "<li><a href=\"probe?target=127.0.0.1:7150\">Probe 127.0.0.1:7150</a></li>\n"
              "</ul>\n<h2>Recent probes</h2>\n");
    if (ring->count == 0) {
        put(sink, "<p>No probe yet.</p>\n");
    } else {
        put(sink, "<table>\n<tr><th>Time (UTC)</th><th>Target (its debug log)</th><th>Result</th>"
                  "<th>Duration</th><th>Stage</th><th>Cause</th></tr>\n");
        for (int age = 0; age < ring->count; ++age)
            put_row(sink, recent_probe_at(ring, age));
        put(sink, "</table>\n");
    }
    put(sink, "</body></html>\n");
    return finish_text(sink);
}
