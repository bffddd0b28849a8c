#include "basic_auth.h"

#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The order sent to a checker: the hash, NUL-ended, then the password.
constexpr size_t HASH_ROOM = 64;
constexpr size_t ORDER_SIZE = HASH_ROOM + AUTH_MAX_PASSWORD;

bool same_bytes(const void *a, const void *b, size_t size)
{
    const auto *x = static_cast<const volatile unsigned char *>(a);
    const auto *y = static_cast<const volatile unsigned char *>(b);
    unsigned char difference = 0;
    for (size_t i = 0; i < size; ++i)
        difference |= x[i] ^ y[i];
    return difference == 0;
}

// ---- The checker process: forked from the single-threaded exporter, so
// it may call anything; it holds nothing but its channel, reads orders
// until the channel closes, and dies with the exporter.  It owns no object
// with a destructor.
[[noreturn]] void run_checker(int fd, pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    if (fd > 0)
        close_range(0, static_cast<unsigned>(fd) - 1, 0);
    close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
    static char order[ORDER_SIZE + 1];
    for (;;) {
        ssize_t got = recv(fd, order, ORDER_SIZE, 0);
        if (got <= 0 && !(got < 0 && errno == EINTR))
            _exit(0);
        if (got <= 0)
            continue;
        const char *hash = order;
        size_t hash_length = strnlen(order, HASH_ROOM);
        char passed = 0;
        if (hash_length<HASH_ROOM &&static_cast<size_t>(got)> HASH_ROOM)
            passed = bcrypt_matches(hash, order + HASH_ROOM, static_cast<size_t>(got) - HASH_ROOM)
                         ? 1
                         : 0;
        explicit_bzero(order, sizeof order);
        if (send(fd, &passed, 1, MSG_NOSIGNAL) != 1)
            _exit(0);
    }
}
// ---- end of the checker process

bool start_checker(auth_checker *checker)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        close(ends[0]);
        run_checker(ends[1], parent);
    }
    close(ends[1]);
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    checker->pid = pid;
    checker->fd = ends[0];
    checker->busy = false;
    return true;
}

void end_checker(auth_checker *checker)
{
    if (checker->pid <= 0)
        return;
    // A checker whose end of the channel is still open is alive, and its
    // pid still its own: only then is it killed.  One that has ended may
    // have been reaped already by the exporter's reaping of its children,
    // and its pid be another process's by now.
    pollfd channel = {checker->fd, 0, 0};
    if (poll(&channel, 1, 0) == 0)
        kill(checker->pid, SIGKILL);
    close(checker->fd);
    while (waitpid(checker->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    checker->pid = 0;
    checker->fd = -1;
    checker->busy = false;
}

bool send_order(auth_checker *checker, const char *hash, const char *password,
                size_t password_length)
{
    char order[ORDER_SIZE] = {};
    size_t hash_length = strlen(hash);
    if (hash_length >= HASH_ROOM || password_length > AUTH_MAX_PASSWORD)
        return false;
    memcpy(order, hash, hash_length + 1);
    memcpy(order + HASH_ROOM, password, password_length);
    ssize_t sent = send(checker->fd, order, HASH_ROOM + password_length, MSG_NOSIGNAL);
    explicit_bzero(order, sizeof order);
    return sent == static_cast<ssize_t>(HASH_ROOM + password_length);
}

}  // namespace

bool bcrypt_matches(const char *hash, const char *password, size_t password_length)
{
    // crypt_r reads the password as a C string: one with a NUL inside
    // would be checked cut short.
    if (memchr(password, '\0', password_length) != nullptr)
        return false;
    char text[AUTH_MAX_PASSWORD + 1];
    if (password_length > AUTH_MAX_PASSWORD)
        return false;
    memcpy(text, password, password_length);
    text[password_length] = '\0';
    static crypt_data data;  // 32 KiB: too large for the stack of a checker
    const char *result = crypt_r(text, hash, &data);
    explicit_bzero(text, sizeof text);
    size_t length = strlen(hash);
    bool same = result != nullptr && result[0] != '*' && strlen(result) == length &&
                same_bytes(result, hash, length);
    explicit_bzero(&data, sizeof data);
    return same;
}

bool auth_cache_init(auth_cache *cache)
{
    memset(cache, 0, sizeof *cache);
    return getrandom(cache->key, sizeof cache->key, 0) == static_cast<ssize_t>(sizeof cache->key);
}

// HMAC-SHA256 of the three texts, each after its length, so that no two
// triples make the same message.  GnuTLS, which the HTTP server's TLS
// already brings into the process, computes it.
auth_digest auth_cache_digest(const auth_cache *cache, const char *user, const char *hash,
                              const char *password, size_t password_length)
{
    auth_digest digest = {};
    gnutls_hmac_hd_t hmac;
    if (gnutls_hmac_init(&hmac, GNUTLS_MAC_SHA256, cache->key, sizeof cache->key) < 0)
        return digest;  // all zeros: never added, so never found
    const char *parts[] = {user, hash, password};
    const size_t lengths[] = {strlen(user), strlen(hash), password_length};
    for (int i = 0; i < 3; ++i) {
        unsigned long long length = lengths[i];
        gnutls_hmac(hmac, &length, sizeof length);
        gnutls_hmac(hmac, parts[i], lengths[i]);
    }
    gnutls_hmac_deinit(hmac, digest.bytes);
    return digest;
}

bool auth_cache_has(auth_cache *cache, const auth_digest &digest)
{
    static const auth_digest ZERO = {};
    if (same_bytes(digest.bytes, ZERO.bytes, AUTH_DIGEST_SIZE))
        return false;
    for (auto &entry : cache->entries)
        if (entry.used != 0 && same_bytes(entry.digest.bytes, digest.bytes, AUTH_DIGEST_SIZE)) {
            entry.used = ++cache->clock;
            return true;
        }
    return false;
}

void auth_cache_add(auth_cache *cache, const auth_digest &digest)
{
    static const auth_digest ZERO = {};
    if (same_bytes(digest.bytes, ZERO.bytes, AUTH_DIGEST_SIZE) || auth_cache_has(cache, digest))
        return;
    auto *oldest = &cache->entries[0];
    for (auto &entry : cache->entries)
        if (entry.used < oldest->used)
            oldest = &entry;
    oldest->digest = digest;
    oldest->used = ++cache->clock;
}

bool basic_auth_init(basic_auth *auth)
{
    memset(auth, 0, sizeof *auth);
    for (auto &checker : auth->checkers)
        checker.fd = -1;
    return auth_cache_init(&auth->cache);
}

void basic_auth_stop(basic_auth *auth)
{
    for (auto &checker : auth->checkers)
        end_checker(&checker);
}

auth_verdict basic_auth_start(basic_auth *auth,
                              const std::vector<std::pair<std::string, std::string>> &users,
                              const char *user, const char *password, size_t password_length,
                              unsigned long long ticket, int *fd)
{
    if (users.empty())
        return AUTH_PASS;
    if (user == nullptr || password == nullptr || password_length > AUTH_MAX_PASSWORD)
        return AUTH_REFUSED;
    const std::string *hash = nullptr;
    for (const auto &pair : users)
        if (pair.first == user)
            hash = &pair.second;
    bool decoy = hash == nullptr;
    if (decoy)
        hash = &users.front().second;
    auth_digest digest =
        auth_cache_digest(&auth->cache, user, hash->c_str(), password, password_length);
    if (!decoy && auth_cache_has(&auth->cache, digest))
        return AUTH_PASS;
    auth_checker *idle = nullptr;
    for (auto &checker : auth->checkers)
        if (!checker.busy && (idle == nullptr || (idle->pid == 0 && checker.pid != 0)))
            idle = &checker;
    if (idle == nullptr)
        return AUTH_BUSY;
    if (idle->pid == 0 && !start_checker(idle))
        return AUTH_BUSY;
    if (!send_order(idle, hash->c_str(), password, password_length)) {
        end_checker(idle);
        return AUTH_BUSY;
    }
    idle->busy = true;
    idle->ticket = ticket;
    idle->decoy = decoy;
    idle->digest = digest;
    ++auth->bcrypt_checks;
    *fd = idle->fd;
    return AUTH_CHECKING;
}

bool basic_auth_finish(basic_auth *auth, int fd, unsigned long long *ticket, bool *passed,
                       bool *unanswered)
{
    for (auto &checker : auth->checkers) {
        if (checker.pid == 0 || checker.fd != fd)
            continue;
        char answer = 0;
        ssize_t got = recv(fd, &answer, 1, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
        bool was_busy = checker.busy;
        *ticket = checker.ticket;
        *passed = got == 1 && answer == 1 && !checker.decoy;
        *unanswered = got != 1;
        if (got != 1)
            end_checker(&checker);
        checker.busy = false;
        if (*passed)
            auth_cache_add(&auth->cache, checker.digest);
        return was_busy;
    }
    return false;
}
