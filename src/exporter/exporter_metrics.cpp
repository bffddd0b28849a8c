#include "exporter_metrics.h"

#include "text_sink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void put_head(text_sink *sink, const char *name, const char *type, const char *help)
{
    put_formatted(*sink, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

const char *const RESULT_NAMES[PROBE_RESULTS] = {"up", "down", "failed"};
const char *const REASON_NAMES[REJECT_REASONS] = {
    "not_found",     "method",         "bad_request",  "overload",
    "shutting_down", "header_timeout", "uri_too_long", "headers_too_large",
    "unauthorized",  "rate_limited",   "auth_busy"};
const char *const AUTH_FAILURE_NAMES[AUTH_FAILURE_REASONS] = {"no_credentials", "unknown_user",
                                                              "wrong_password"};

void put_probe_series(text_sink *sink, const exporter_metrics *m)
{
    put_head(sink, "statprobe_exporter_probes_total", "counter",
             "Probes made, by result: up, down (the server answered), failed (anything else).");
    for (int i = 0; i < PROBE_RESULTS; ++i)
        put_formatted(*sink, "statprobe_exporter_probes_total{result=\"%s\"} %llu\n",
                      RESULT_NAMES[i], m->probes[i]);
    put_head(sink, "statprobe_exporter_probes_in_flight", "gauge", "Probes under way.");
    put_formatted(*sink, "statprobe_exporter_probes_in_flight %d\n", m->in_flight);
    put_head(sink, "statprobe_exporter_workers", "gauge",
             "Worker processes alive, idle or probing.");
    put_formatted(*sink, "statprobe_exporter_workers %d\n", m->workers);
    put_head(sink, "statprobe_exporter_rejected_requests_total", "counter",
             "Requests turned away, by reason.");
    for (int i = 0; i < REJECT_REASONS; ++i)
        put_formatted(*sink, "statprobe_exporter_rejected_requests_total{reason=\"%s\"} %llu\n",
                      REASON_NAMES[i], m->rejected[i]);
    put_head(sink, "statprobe_exporter_probe_duration_seconds", "histogram",
             "Seconds a probe took, lookup to the end of the exchange.");
    unsigned long long cumulative = 0;
    for (size_t i = 0; i < DURATION_BUCKET_COUNT; ++i) {
        cumulative += m->duration_buckets[i];
        put_formatted(*sink, "statprobe_exporter_probe_duration_seconds_bucket{le=\"%g\"} %llu\n",
                      DURATION_BUCKETS[i], cumulative);
    }
    put_formatted(*sink, "statprobe_exporter_probe_duration_seconds_bucket{le=\"+Inf\"} %llu\n",
                  m->duration_count);
    put_formatted(*sink, "statprobe_exporter_probe_duration_seconds_sum %.6f\n", m->duration_sum);
    put_formatted(*sink, "statprobe_exporter_probe_duration_seconds_count %llu\n",
                  m->duration_count);
}

// The names Prometheus servers give the same series of their own.
void put_web_series(text_sink *sink, const exporter_metrics *m)
{
    put_head(sink, "statprobe_exporter_auth_failures_total", "counter",
             "Requests refused by basic authentication, by reason.");
    for (int i = 0; i < AUTH_FAILURE_REASONS; ++i)
        put_formatted(*sink, "statprobe_exporter_auth_failures_total{reason=\"%s\"} %llu\n",
                      AUTH_FAILURE_NAMES[i], m->auth_failures[i]);
    put_head(sink, "statprobe_exporter_config_last_reload_successful", "gauge",
             "Whether the last reading of the web configuration file was taken.");
    put_formatted(*sink, "statprobe_exporter_config_last_reload_successful %d\n",
                  m->config_reload_successful ? 1 : 0);
    put_head(sink, "statprobe_exporter_config_last_reload_success_timestamp_seconds", "gauge",
             "When the web configuration was last read and taken, the start included.");
    put_formatted(*sink, "statprobe_exporter_config_last_reload_success_timestamp_seconds %.3f\n",
                  m->config_reload_success_time);
}

void put_process_series(text_sink *sink, const process_series *p)
{
    put_head(sink, "process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
    put_formatted(*sink, "process_cpu_seconds_total %.2f\n", p->cpu_seconds);
    put_head(sink, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    put_formatted(*sink, "process_max_fds %.0f\n", p->max_fds);
    put_head(sink, "process_open_fds", "gauge", "Number of open file descriptors.");
    put_formatted(*sink, "process_open_fds %.0f\n", p->open_fds);
    put_head(sink, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    put_formatted(*sink, "process_resident_memory_bytes %.0f\n", p->resident_bytes);
    put_head(sink, "process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    put_formatted(*sink, "process_start_time_seconds %.2f\n", p->start_time_seconds);
}

// The user and system clock ticks and the start in ticks after boot, from
// /proc/PID/stat; false when the process is gone.
bool read_stat_ticks(const char *path, double *cpu_ticks, double *start_ticks)
{
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return false;
    char text[1024];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    // The command name, in parentheses, may hold spaces and parentheses:
    // the fields are counted after its last ')'.  Field 3 is the state;
    // utime and stime are 14 and 15, starttime 22.
    const char *p = strrchr(text, ')');
    if (p == nullptr)
        return false;
    unsigned long long fields[23] = {};
    const char *field = p + 1;
    for (int number = 3; number <= 22; ++number) {
        while (*field == ' ')
            ++field;
        if (*field == '\0')
            return false;
        char *end;
        fields[number] = strtoull(field, &end, 10);  // the state, a letter, reads as 0
        while (*end != ' ' && *end != '\0')
            ++end;
        field = end;
    }
    *cpu_ticks = static_cast<double>(fields[14] + fields[15]);
    *start_ticks = static_cast<double>(fields[22]);
    return true;
}

double boot_time_seconds()
{
    FILE *file = fopen("/proc/stat", "re");
    if (file == nullptr)
        return 0;
    char line[256];
    double boot = 0;
    while (fgets(line, sizeof line, file) != nullptr)
        if (strncmp(line, "btime ", 6) == 0) {
            boot = strtod(line + 6, nullptr);
            break;
        }
    fclose(file);
    return boot;
}

double count_open_fds()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    double count = 0;
    while (const struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1;  // the listing's own descriptor
}

double resident_bytes()
{
    FILE *file = fopen("/proc/self/statm", "re");
    if (file == nullptr)
        return 0;
    char text[128];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    // The second field: resident pages.
    char *end;
    strtoull(text, &end, 10);
    unsigned long long resident = strtoull(end, nullptr, 10);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace

const char *auth_failure_name(auth_failure_reason reason)
{
    return AUTH_FAILURE_NAMES[reason];
}

void count_probe(exporter_metrics *m, probe_outcome_kind outcome, double seconds)
{
    ++m->probes[outcome];
    size_t bucket = 0;
    while (bucket < DURATION_BUCKET_COUNT && seconds > DURATION_BUCKETS[bucket])
        ++bucket;
    if (bucket < DURATION_BUCKET_COUNT)
        ++m->duration_buckets[bucket];
    ++m->duration_count;
    m->duration_sum += seconds;
}

double process_cpu_seconds(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    double cpu = 0;
    double start = 0;
    if (!read_stat_ticks(path, &cpu, &start))
        return 0;
    return cpu / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void read_process_series(double unreaped_workers_cpu_seconds, process_series *out)
{
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double cpu = 0;
    double start = 0;
    read_stat_ticks("/proc/self/stat", &cpu, &start);
    out->start_time_seconds = boot_time_seconds() + start / ticks;
    double seconds = cpu / ticks + unreaped_workers_cpu_seconds;
    // Workers already reaped count here.
    struct rusage ended;
    if (getrusage(RUSAGE_CHILDREN, &ended) == 0)
        seconds += static_cast<double>(ended.ru_utime.tv_sec + ended.ru_stime.tv_sec) +
                   static_cast<double>(ended.ru_utime.tv_usec + ended.ru_stime.tv_usec) / 1e6;
    out->cpu_seconds = seconds;
    out->resident_bytes = resident_bytes();
    out->open_fds = count_open_fds();
    struct rlimit files;
    out->max_fds = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                       ? static_cast<double>(files.rlim_cur)
                       : 0;
}

size_t format_exporter_metrics(const exporter_metrics *metrics, const process_series *process,
                               const char *version, char *out, size_t size)
{
    text_sink sink = {out, size, 0};
    put_head(&sink, "statprobe_exporter_build_info", "gauge",
             "The exporter's version, as a label; always 1.");
    put_formatted(sink, "statprobe_exporter_build_info{version=\"%s\"} 1\n", version);
    put_probe_series(&sink, metrics);
    put_web_series(&sink, metrics);
    put_process_series(&sink, process);
    return finish_text(sink);
}
