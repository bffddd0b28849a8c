// Basic authentication against the web configuration's bcrypt hashes.
//
// A bcrypt check at cost 10 takes tens of milliseconds of CPU, and the
// exporter is one thread serving every connection, so checks never run in
// it: they run in a few checker processes of their own (forked on demand
// from the single-threaded exporter, like the probe workers), at most
// AUTH_CHECKERS at once; a request that finds them all busy is refused
// (429) rather than queued, so that a flood of wrong passwords holds at
// most that many cores and no memory.  A pair that passed is remembered in
// a small table under a keyed hash of the user, the stored hash and the
// password (HMAC-SHA256 under a key drawn at start), so that a scraper
// with good credentials pays one HMAC per request, not one bcrypt; the
// table never holds a password, and a changed hash no longer matches.
#ifndef STATPROBE_BASIC_AUTH_H
#define STATPROBE_BASIC_AUTH_H

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Whether password matches the bcrypt hash ($2a$, $2b$, $2y$), by crypt_r;
// the result compared in constant time.  Tens of milliseconds: call it in
// a checker, or in tests.
bool bcrypt_matches(const char *hash, const char *password, size_t password_length);

constexpr int AUTH_CACHE_SIZE = 64;
constexpr int AUTH_CHECKERS = 2;
constexpr size_t AUTH_DIGEST_SIZE = 32;
constexpr size_t AUTH_MAX_PASSWORD = 1024;  // longer ones are refused unchecked

struct auth_digest {
    unsigned char bytes[AUTH_DIGEST_SIZE];
};

// The pairs that passed, least recently used replaced first.
struct auth_cache {
    unsigned char key[32];
    struct {
        auth_digest digest;
        unsigned long long used;  // 0: empty
    } entries[AUTH_CACHE_SIZE];
    unsigned long long clock;
};

// A fresh key from getrandom; false when there is none (the caller refuses
// to start).
bool auth_cache_init(struct auth_cache *cache);
auth_digest auth_cache_digest(const struct auth_cache *cache, const char *user, const char *hash,
                              const char *password, size_t password_length);
bool auth_cache_has(struct auth_cache *cache, const auth_digest &digest);
void auth_cache_add(struct auth_cache *cache, const auth_digest &digest);

// The checker processes and the checks under way.
struct auth_checker {
    pid_t pid;  // 0: not started, or ended
    int fd;     // the exporter's end of its channel
    bool busy;
    unsigned long long ticket;  // the caller's, for the check under way
    bool decoy;                 // an unknown user's check: refused whatever it finds
    auth_digest digest;         // remembered when the check passes
};

struct basic_auth {
    struct auth_cache cache;
    struct auth_checker checkers[AUTH_CHECKERS];
    unsigned long long bcrypt_checks;  // made, for tests and metrics
};

bool basic_auth_init(struct basic_auth *auth);
// Ends the checkers (SIGKILL) and reaps them.
void basic_auth_stop(struct basic_auth *auth);

enum auth_verdict {
    AUTH_PASS,      // no users configured, or the pair passed before
    AUTH_REFUSED,   // no credentials, or a password too long to check
    AUTH_CHECKING,  // a checker has it: wait for its descriptor, then basic_auth_finish
    AUTH_BUSY,      // every checker is busy: 429
};

// One request's credentials (user null: none sent) against the users of
// the configuration (pairs of user and bcrypt hash).  An unknown user is
// checked against a configured hash all the same and then refused, so
// that the time taken does not tell which users exist.  *fd is the
// descriptor to wait on when AUTH_CHECKING.
auth_verdict basic_auth_start(struct basic_auth *auth,
                              const std::vector<std::pair<std::string, std::string>> &users,
                              const char *user, const char *password, size_t password_length,
                              unsigned long long ticket, int *fd);

// Collects the check that fd (readable) finished: its ticket, whether the
// password passed (a pair that passed is remembered), and whether the
// checker ended before it answered (*passed false then: the check was not
// made, and the checker is started again on demand).  False when fd had no
// check under way.
bool basic_auth_finish(struct basic_auth *auth, int fd, unsigned long long *ticket, bool *passed,
                       bool *unanswered);

#endif
