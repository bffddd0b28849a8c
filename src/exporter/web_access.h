// The web configuration file as the running exporter holds it: the
// settings in force, their files watched and read again when they change
// (or on SIGHUP), the rate limit's bucket, the password checkers, and the
// log of refused credentials (once per client and reason).
#ifndef STATPROBE_WEB_ACCESS_H
#define STATPROBE_WEB_ACCESS_H

#include <string>
#include <sys/stat.h>
#include <vector>

#include "basic_auth.h"
#include "exporter_metrics.h"
#include "rate_limit.h"
#include "web_config.h"

// What a file was when last read: a change of any of these is a change.
struct file_stamp {
    bool exists;
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;
    bool operator==(const file_stamp &) const;
};

struct web_access {
    std::string path;   // the configuration file; empty: none given
    web_config config;  // in force
    bool tls;           // the listener's TLS: fixed when it starts
    // The files the configuration was read from (itself, then the files
    // it names) and what they were when last read, taken or not.
    std::vector<std::string> watched;
    std::vector<file_stamp> stamps;
    long long next_check_ms;
    struct basic_auth auth;
    struct token_bucket bucket;
    unsigned long long next_ticket;
    struct exporter_metrics *metrics;
    // Refusals logged already: a client's address and the reason.
    std::vector<std::pair<std::string, int>> logged;
};

// How often the files are looked at for a change.
constexpr long long WEB_CHECK_MS = 1000;

// Reads the configuration at path (null: none, which serves plain HTTP to
// everyone) and makes its TLS current.  Null, with *error naming the file,
// line, key and fault, when it cannot be served.
struct web_access *web_access_open(const char *path, struct exporter_metrics *metrics,
                                   std::string *error);

// Ends the password checkers and lets go of the TLS generation.
void web_access_close(struct web_access *web);

// Reads the file again (SIGHUP, or a change seen): the new settings, or
// the old ones kept with one logged error.  What the running listener
// cannot take (TLS turned on or off) is refused so.
void web_access_reload(struct web_access *web, const char *cause);

// Looks at the files, at most every WEB_CHECK_MS, and reloads when one
// changed.  Returns when to look next (-1: never, no file given).
long long web_access_check_files(struct web_access *web, long long now_ms);

// Takes a request from the rate limit at now_ns: true when it may pass;
// else *retry_after_s is when to come back, in whole seconds (at least 1).
bool web_access_take(struct web_access *web, long long now_ns, long long *retry_after_s);

// Logs a refusal of client's credentials, the first from that client for
// that reason; counts every one.  The password is never at hand here.
void web_access_refused(struct web_access *web, const char *client, auth_failure_reason reason);

// A client whose credentials passed: its next refusal is logged again.
void web_access_passed(struct web_access *web, const char *client);

#endif
