// The status query in-process: descriptors and allocations it leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "status_query.h"
#include "test_process.h"

namespace {

TEST(QueryLineStatus, ManyQueriesLeaveNoDescriptorOpen)
{
    const int queries = 40;
    StatusServer server({"--connections", std::to_string(queries + 1), "--answer", "UP same:1\\n"});
    int before = count_open_fds();
    for (int i = 0; i < queries; ++i) {
        char *name = query_line_status("127.0.0.1", server.port());
        ASSERT_STREQ(name, "same");
        g_free(name);
    }
    EXPECT_EQ(count_open_fds(), before);

    // A refused connection and an unknown host leave nothing open either.
    EXPECT_EQ(query_line_status("127.0.0.1", unused_port()), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(query_line_status("no-such-host.invalid", 1), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_open_fds(), before);
}

// With no descriptor left for the duplicate, the query gives up quietly,
// closes its socket and says nothing to the server.
TEST(QueryLineStatus, DupFailureClosesSocket)
{
    StatusServer server({});
    pid_t pid = fork();
    if (pid == 0) {
        // Room for the socket only: the highest open descriptor bounds it.
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        for (int fd = 0; fd < highest; ++fd)  // fill the holes below it
            if (fcntl(fd, F_GETFD) == -1)
                dup2(highest, fd);
        int open_now = count_open_fds();
        struct rlimit lim = {static_cast<rlim_t>(highest + 2), static_cast<rlim_t>(highest + 2)};
        setrlimit(RLIMIT_NOFILE, &lim);
        char *name = query_line_status("127.0.0.1", server.port());
        int open_after = count_open_fds();
        _exit(name == nullptr && open_after == open_now ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(server.next_received(), "");
}

}  // namespace
