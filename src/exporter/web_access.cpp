#include "web_access.h"

#include <ctime>
#include <sys/stat.h>

#include "exporter_log.h"
#include "monotonic_clock.h"
#include "tls_session.h"

namespace {

// Refusals remembered as logged; past it the oldest is forgotten (and a
// client's next refusal for that reason logged again).
constexpr size_t LOGGED_KEPT = 128;

double wall_clock_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

file_stamp stamp_of(const std::string &path)
{
    file_stamp stamp = {};
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return stamp;
}

// The configuration file and the files a reading of it named.
std::vector<std::string> files_of(const std::string &path, const web_config &config)
{
    std::vector<std::string> files = {path};
    for (const std::string *named :
         {&config.tls.cert_file, &config.tls.key_file, &config.tls.client_ca_file})
        if (!named->empty())
            files.push_back(*named);
    return files;
}

void take_stamps(web_access *web, const web_config &read)
{
    web->watched = files_of(web->path, read);
    web->stamps.clear();
    for (const std::string &file : web->watched)
        web->stamps.push_back(stamp_of(file));
}

void take_rate_limit(web_access *web)
{
    token_bucket_init(&web->bucket, web->config.rate_limit_interval_ns,
                      web->config.rate_limit_burst, statprobe::monotonic_us() * 1000);
}

void reload_failed(web_access *web, const char *cause, const std::string &why)
{
    web->metrics->config_reload_successful = false;
    log_event("error",
              "msg=\"web configuration not reloaded: going on with the settings in force\" "
              "cause=%s reason=\"%s\"",
              cause, log_value(why).c_str());
}

}  // namespace

bool file_stamp::operator==(const file_stamp &o) const
{
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

web_access *web_access_open(const char *path, exporter_metrics *metrics, std::string *error)
{
    auto *web = new web_access{};
    web->metrics = metrics;
    if (!basic_auth_init(&web->auth)) {
        *error = "no random bytes for the password cache's key (getrandom)";
        delete web;
        return nullptr;
    }
    if (path != nullptr) {
        web->path = path;
        if (!read_web_config(path, &web->config, error)) {
            delete web;
            return nullptr;
        }
        take_stamps(web, web->config);
        web->next_check_ms = 0;
    }
    web->tls = web->config.tls.enabled;
    if (web->tls) {
        tls_generation *generation = tls_generation_load(web->config.tls, error);
        if (generation == nullptr) {
            *error = web->path + ": tls_server_config: " + *error;
            delete web;
            return nullptr;
        }
        tls_generation_make_current(generation);
    }
    take_rate_limit(web);
    metrics->config_reload_successful = true;
    metrics->config_reload_success_time = wall_clock_seconds();
    return web;
}

void web_access_close(web_access *web)
{
    if (web == nullptr)
        return;
    basic_auth_stop(&web->auth);
    tls_generation_make_current(nullptr);
    delete web;
}

void web_access_reload(web_access *web, const char *cause)
{
    if (web->path.empty()) {
        log_event("info", "msg=\"no web configuration file to read again; going on\" cause=%s",
                  cause);
        return;
    }
    web_config read;
    std::string error;
    bool taken = read_web_config(web->path.c_str(), &read, &error);
    // What was read, taken or not, is not read again until it changes: a
    // bad file is logged once, not once a second.
    take_stamps(web, taken ? read : web->config);
    if (!taken) {
        reload_failed(web, cause, error);
        return;
    }
    if (read.tls.enabled != web->tls) {
        reload_failed(web, cause,
                      web->path + ": tls_server_config: TLS cannot be turned " +
                          (web->tls ? "off" : "on") +
                          " while the exporter runs; restart it to change that");
        return;
    }
    const bool changed = !(read == web->config);
    if (changed && web->tls && !(read.tls == web->config.tls)) {
        tls_generation *generation = tls_generation_load(read.tls, &error);
        if (generation == nullptr) {
            reload_failed(web, cause, web->path + ": tls_server_config: " + error);
            return;
        }
        tls_generation_make_current(generation);
    }
    const bool new_rate = read.rate_limit_interval_ns != web->config.rate_limit_interval_ns ||
                          read.rate_limit_burst != web->config.rate_limit_burst;
    const bool new_users = read.users != web->config.users;
    web->config = std::move(read);
    if (new_rate)
        take_rate_limit(web);
    if (new_users)
        web->logged.clear();
    web->metrics->config_reload_successful = true;
    web->metrics->config_reload_success_time = wall_clock_seconds();
    log_event("info", "msg=\"web configuration read again\" cause=%s changed=%s", cause,
              changed ? "true" : "false");
}

long long web_access_check_files(web_access *web, long long now_ms)
{
    if (web->path.empty())
        return -1;
    if (now_ms < web->next_check_ms)
        return web->next_check_ms;
    web->next_check_ms = now_ms + WEB_CHECK_MS;
    for (size_t i = 0; i < web->watched.size(); ++i)
        if (!(stamp_of(web->watched[i]) == web->stamps[i])) {
            web_access_reload(web, "file_changed");
            break;
        }
    return web->next_check_ms;
}

bool web_access_take(web_access *web, long long now_ns, long long *retry_after_s)
{
    long long wait_ns = 0;
    if (token_bucket_take(&web->bucket, now_ns, &wait_ns))
        return true;
    *retry_after_s = wait_ns / 1000000000LL + 1;
    return false;
}

void web_access_refused(web_access *web, const char *client, auth_failure_reason reason)
{
    ++web->metrics->auth_failures[reason];
    for (const auto &entry : web->logged)
        if (entry.second == reason && entry.first == client)
            return;
    if (web->logged.size() == LOGGED_KEPT)
        web->logged.erase(web->logged.begin());
    web->logged.emplace_back(client, reason);
    log_event("warn",
              "msg=\"basic authentication failed; further failures of this client for this "
              "reason are counted, not logged\" client=%s reason=%s",
              client, auth_failure_name(reason));
}

void web_access_passed(web_access *web, const char *client)
{
    if (web->logged.empty())
        return;
    std::erase_if(web->logged, [client](const auto &entry) { return entry.first == client; });
}
