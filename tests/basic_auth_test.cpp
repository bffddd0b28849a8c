// Basic authentication: the bcrypt check by crypt_r, the table of pairs
// that passed, and the checker processes with their limit, on hashes made
// by the test with crypt_gensalt_rn and crypt_r.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include "basic_auth.h"
#include "tls_fixtures.h"

namespace {

using users_list = std::vector<std::pair<std::string, std::string>>;

bool check(const std::string &hash, const std::string &password)
{
    return bcrypt_matches(hash.c_str(), password.data(), password.size());
}

TEST(BasicAuth, BcryptHashesOfEachPrefixAreChecked)
{
    for (const char *prefix : {"$2y$", "$2b$", "$2a$"}) {
        SCOPED_TRACE(prefix);
        std::string hash = bcrypt_hash("correct horse", prefix);
        ASSERT_EQ(hash.rfind(prefix, 0), 0U);
        EXPECT_TRUE(check(hash, "correct horse"));
        for (const std::string &wrong :
             {std::string("correct hors"), std::string("correct horse "), std::string(""),
              std::string("Correct horse"), std::string("correct horse\0x", 15)})
            EXPECT_FALSE(check(hash, wrong)) << wrong;
    }
    // Not a hash that crypt_r can use: refused, never a match.
    for (const char *bad : {"", "secret", "$2y$04$short", "*0", "$1$abc$def"})
        EXPECT_FALSE(bcrypt_matches(bad, "secret", 6)) << bad;
}

TEST(BasicAuth, TheTableKnowsOnlyThePairsThatPassed)
{
    auth_cache cache;
    ASSERT_TRUE(auth_cache_init(&cache));
    auto digest = [&](const char *user, const char *hash, const std::string &password) {
        return auth_cache_digest(&cache, user, hash, password.data(), password.size());
    };
    auth_digest alice = digest("alice", "$2y$hash", "pw");
    EXPECT_FALSE(auth_cache_has(&cache, alice));
    auth_cache_add(&cache, alice);
    EXPECT_TRUE(auth_cache_has(&cache, digest("alice", "$2y$hash", "pw")));
    // Another password, user or stored hash (a changed file) is another pair,
    // and the texts' boundaries count.
    EXPECT_FALSE(auth_cache_has(&cache, digest("alice", "$2y$hash", "pw2")));
    EXPECT_FALSE(auth_cache_has(&cache, digest("bob", "$2y$hash", "pw")));
    EXPECT_FALSE(auth_cache_has(&cache, digest("alice", "$2y$other", "pw")));
    EXPECT_FALSE(auth_cache_has(&cache, digest("alic", "e$2y$hash", "pw")));
    EXPECT_FALSE(auth_cache_has(&cache, digest("alice", "$2y$has", "hpw")));

    // Another key, another digest: nothing of the table is guessable.
    auth_cache other;
    ASSERT_TRUE(auth_cache_init(&other));
    auth_digest elsewhere = auth_cache_digest(&other, "alice", "$2y$hash", "pw", 2);
    EXPECT_NE(memcmp(elsewhere.bytes, alice.bytes, AUTH_DIGEST_SIZE), 0);

    // Full, it forgets the pair used least recently.
    for (int i = 0; i < AUTH_CACHE_SIZE - 1; ++i)
        auth_cache_add(&cache, digest("user", "$2y$hash", std::to_string(i)));
    EXPECT_TRUE(auth_cache_has(&cache, alice));  // used again: now the newest
    auth_cache_add(&cache, digest("one", "$2y$hash", "more"));
    EXPECT_TRUE(auth_cache_has(&cache, alice));
    EXPECT_FALSE(auth_cache_has(&cache, digest("user", "$2y$hash", "0")));
    EXPECT_TRUE(auth_cache_has(&cache, digest("user", "$2y$hash", "1")));
}

// Waits for a check to finish and collects it.
struct Finished {
    bool done = false;
    unsigned long long ticket = 0;
    bool passed = false;
    bool unanswered = false;
};

Finished wait_for_check(basic_auth *auth, int fd)
{
    Finished f;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) {
        ADD_FAILURE() << "no answer from the checker in 20 s";
        return f;
    }
    f.done = basic_auth_finish(auth, fd, &f.ticket, &f.passed, &f.unanswered);
    return f;
}

class Checkers : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(basic_auth_init(&auth_)); }
    void TearDown() override { basic_auth_stop(&auth_); }

    auth_verdict start(const users_list &users, const char *user, const std::string &password,
                       unsigned long long ticket, int *fd)
    {
        return basic_auth_start(&auth_, users, user, password.data(), password.size(), ticket, fd);
    }

    basic_auth auth_;
};

TEST_F(Checkers, AGoodPairPaysOneBcryptThenOnlyAHash)
{
    const users_list users = {{"alice", bcrypt_hash("s3cret", "$2y$", 10)},
                              {"bob", bcrypt_hash("other")}};
    int fd = -1;
    EXPECT_EQ(start({}, nullptr, "", 1, &fd), AUTH_PASS);  // no users: no authentication
    EXPECT_EQ(start(users, nullptr, "", 1, &fd), AUTH_REFUSED);
    EXPECT_EQ(start(users, "alice", std::string(AUTH_MAX_PASSWORD + 1, 'x'), 1, &fd), AUTH_REFUSED);

    ASSERT_EQ(start(users, "alice", "s3cret", 7, &fd), AUTH_CHECKING);
    Finished f = wait_for_check(&auth_, fd);
    EXPECT_TRUE(f.done);
    EXPECT_EQ(f.ticket, 7U);
    EXPECT_TRUE(f.passed);
    EXPECT_EQ(auth_.bcrypt_checks, 1U);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(start(users, "alice", "s3cret", 8, &fd), AUTH_PASS);
    EXPECT_EQ(auth_.bcrypt_checks, 1U);

    // A wrong password is checked each time: nothing of it is remembered.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(start(users, "alice", "s3cret!", 9, &fd), AUTH_CHECKING);
        f = wait_for_check(&auth_, fd);
        EXPECT_TRUE(f.done);
        EXPECT_FALSE(f.passed);
        EXPECT_FALSE(f.unanswered);
    }
    // Another user's password is not alice's.
    ASSERT_EQ(start(users, "bob", "s3cret", 10, &fd), AUTH_CHECKING);
    EXPECT_FALSE(wait_for_check(&auth_, fd).passed);
    // An unknown user costs a check all the same, and never passes, even
    // with the password of the hash it is checked against.
    ASSERT_EQ(start(users, "mallory", "s3cret", 11, &fd), AUTH_CHECKING);
    f = wait_for_check(&auth_, fd);
    EXPECT_TRUE(f.done);
    EXPECT_FALSE(f.passed);
    EXPECT_EQ(auth_.bcrypt_checks, 5U);

    // A changed hash for alice: the remembered pair no longer counts.
    const users_list changed = {{"alice", bcrypt_hash("new")}};
    ASSERT_EQ(start(changed, "alice", "s3cret", 12, &fd), AUTH_CHECKING);
    EXPECT_FALSE(wait_for_check(&auth_, fd).passed);
}

TEST_F(Checkers, AFloodFindsTheCheckersBusy)
{
    const users_list users = {{"alice", bcrypt_hash("s3cret", "$2b$", 12)}};
    std::vector<int> fds;
    int busy = 0;
    for (unsigned long long ticket = 1; ticket <= 50; ++ticket) {
        int fd = -1;
        auth_verdict v = start(users, "alice", "guess" + std::to_string(ticket), ticket, &fd);
        if (v == AUTH_CHECKING)
            fds.push_back(fd);
        else
            busy += v == AUTH_BUSY;
    }
    EXPECT_EQ(fds.size(), static_cast<size_t>(AUTH_CHECKERS));
    EXPECT_EQ(busy, 50 - AUTH_CHECKERS);
    // Each checker holds its channel alone, once it has closed the rest
    // (right after the fork: waited for, within 5 s).
    for (const auto &checker : auth_.checkers) {
        ASSERT_GT(checker.pid, 0);
        std::string dir = "/proc/" + std::to_string(checker.pid) + "/fd";
        int open = -1;
        for (int tries = 0; tries < 500 && open != 1; ++tries) {
            if (tries > 0)
                usleep(10000);
            open = 0;
            if (DIR *d = opendir(dir.c_str())) {
                while (const dirent *e = readdir(d))
                    open += e->d_name[0] != '.';
                closedir(d);
            }
        }
        EXPECT_EQ(open, 1) << dir;
    }
    for (int fd : fds) {
        Finished f = wait_for_check(&auth_, fd);
        EXPECT_TRUE(f.done);
        EXPECT_FALSE(f.passed);
    }
    int fd = -1;
    EXPECT_EQ(start(users, "alice", "s3cret", 99, &fd), AUTH_CHECKING);
    EXPECT_TRUE(wait_for_check(&auth_, fd).passed);
}

TEST_F(Checkers, ACheckerThatDiesRefusesItsCheckAndIsReplaced)
{
    const users_list users = {{"alice", bcrypt_hash("s3cret", "$2y$", 14)}};
    int fd = -1;
    ASSERT_EQ(start(users, "alice", "s3cret", 5, &fd), AUTH_CHECKING);
    pid_t pid = 0;
    for (const auto &checker : auth_.checkers)
        if (checker.fd == fd)
            pid = checker.pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    Finished f = wait_for_check(&auth_, fd);
    EXPECT_TRUE(f.done);
    EXPECT_EQ(f.ticket, 5U);
    EXPECT_FALSE(f.passed);
    EXPECT_TRUE(f.unanswered) << "a check not made told as a wrong password";
    EXPECT_EQ(kill(pid, 0), -1);  // reaped
    EXPECT_EQ(errno, ESRCH);

    // Checks go on, on a new checker.
    const users_list quick = {{"alice", bcrypt_hash("s3cret")}};
    for (int i = 0; i < AUTH_CHECKERS + 1; ++i) {
        ASSERT_EQ(start(quick, "alice", "wrong", 6, &fd), AUTH_CHECKING);
        f = wait_for_check(&auth_, fd);
        EXPECT_TRUE(f.done);
        EXPECT_FALSE(f.passed);
        EXPECT_FALSE(f.unanswered);
    }
    ASSERT_EQ(start(quick, "alice", "s3cret", 6, &fd), AUTH_CHECKING);
    EXPECT_TRUE(wait_for_check(&auth_, fd).passed);
}

TEST_F(Checkers, StoppingEndsAndReapsTheCheckers)
{
    const users_list users = {{"alice", bcrypt_hash("s3cret", "$2y$", 14)}};
    int fd = -1;
    ASSERT_EQ(start(users, "alice", "s3cret", 1, &fd), AUTH_CHECKING);
    std::vector<pid_t> pids;
    for (const auto &checker : auth_.checkers)
        if (checker.pid > 0)
            pids.push_back(checker.pid);
    ASSERT_EQ(pids.size(), 1U);
    basic_auth_stop(&auth_);
    for (pid_t pid : pids) {
        EXPECT_EQ(kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

}  // namespace
