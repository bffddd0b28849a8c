// What the output formats cost per probe beyond the name format: the plugin
// line and the Prometheus text of an "UP", formatted into the caller's
// buffer, and the sanitising of a name at the longest a line allows.  Run
// under valgrind --tool=callgrind for instruction counts beside a probe's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "output_format.h"

namespace {

const plugin_limits LIMITS = {0.5, 2, 15, 15};
const metrics_context CONTEXT = {"127.0.0.1:7150", nullptr, 0, -1, 4};

status_report up_report(const char *name)
{
    status_report report = {};
    report.stage = STATUS_STAGE_ANSWER;
    report.cause = STATUS_CAUSE_UP;
    report.elapsed = 0.0123;
    report.number = 42;
    memcpy(report.name, name, strnlen(name, sizeof report.name - 1));
    return report;
}

void BM_PluginLine(benchmark::State &state)
{
    status_report outcome = up_report("main-line");
    char line[PLUGIN_LINE_MAX];
    for (auto _ : state)
        benchmark::DoNotOptimize(format_plugin_line(&outcome, &LIMITS, "127.0.0.1", "7150", line));
}
BENCHMARK(BM_PluginLine);

void BM_PrometheusText(benchmark::State &state)
{
    status_report outcome = up_report("main-line");
    char text[2048];
    for (auto _ : state)
        benchmark::DoNotOptimize(format_prometheus_text(&outcome, &CONTEXT, text, sizeof text));
}
BENCHMARK(BM_PrometheusText);

// A name of 250 bytes, mostly multi-byte characters and bars.
void BM_SanitizeLongName(benchmark::State &state)
{
    std::string name;
    while (name.size() < 245)
        name += "\xC3\xA9|a";
    char out[PLUGIN_WORDS_MAX + 1];
    for (auto _ : state)
        benchmark::DoNotOptimize(sanitize_plugin_text(name.c_str(), out, sizeof out));
}
BENCHMARK(BM_SanitizeLongName);

}  // namespace

BENCHMARK_MAIN();
