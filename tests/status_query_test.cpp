// The status query in-process: descriptors and allocations it leaves
// behind, and the failures of socket, dup and fdopen, provoked for certain.
// This program is linked with --wrap for socket, connect and fdopen: the
// calls come to the seams below first.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <glib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "descriptors.h"
#include <statprobe/status_query.h>
#include "status_server.h"

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_socket(int domain, int type, int protocol);
extern "C" int __real_connect(int fd, const struct sockaddr *addr, socklen_t len);
extern "C" FILE *__real_fdopen(int fd, const char *mode);

namespace {
int socket_errno = 0;            // the next socket call fails with it, unless 0
int fdopen_failure_in = 0;       // the nth fdopen call from now fails, unless 0
std::vector<int> connected_fds;  // what connect was given
}  // namespace

extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    if (socket_errno != 0) {
        errno = socket_errno;
        socket_errno = 0;
        return -1;
    }
    return __real_socket(domain, type, protocol);
}

extern "C" int __wrap_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    connected_fds.push_back(fd);
    return __real_connect(fd, addr, len);
}

extern "C" FILE *__wrap_fdopen(int fd, const char *mode)
{
    if (fdopen_failure_in > 0 && --fdopen_failure_in == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_fdopen(fd, mode);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

TEST(QueryLineStatus, ManyQueriesLeaveNoDescriptorOpen)
{
    const int queries = 40;
    StatusServer server({"--connections", std::to_string(queries + 1), "--answer", "UP same:1\\n"});
    RefusingPort refusing;
    const std::string before = open_descriptors_text();
    for (int i = 0; i < queries; ++i) {
        char *name = query_line_status("127.0.0.1", server.port());
        ASSERT_STREQ(name, "same");
        g_free(name);
    }
    EXPECT_EQ(open_descriptors_text(), before);

    // A refused connection and an unknown host leave nothing open either.
    EXPECT_EQ(query_line_status("127.0.0.1", refusing.port()), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(query_line_status("no-such-host.invalid", 1), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(open_descriptors_text(), before);
}

// No socket: the query gives up at once and quietly, before any call on
// the socket it does not have.
TEST(QueryLineStatus, SocketFailureEndsTheQueryQuietly)
{
    StatusServer server({"--lifetime", "2"});
    const std::string before = open_descriptors_text();
    connected_fds.clear();
    socket_errno = EMFILE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(query_line_status("127.0.0.1", server.port()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(connected_fds, std::vector<int>{});
    EXPECT_EQ(open_descriptors_text(), before);
    // The server ends at its lifetime with no client at all.
    EXPECT_EQ(server.finish().out, "");
}

// A stream that cannot be made: whatever was opened is closed again, and
// nothing is said to the server.  The first fdopen is the write stream on
// the socket, the second the read stream on its duplicate.
TEST(QueryLineStatus, FdopenFailureClosesWhatWasOpened)
{
    StatusServer server({"--connections", "2"});
    for (int failing : {1, 2}) {
        SCOPED_TRACE("fdopen call " + std::to_string(failing) + " fails");
        const std::string before = open_descriptors_text();
        fdopen_failure_in = failing;
        EXPECT_EQ(query_line_status("127.0.0.1", server.port()), nullptr);
        EXPECT_EQ(fdopen_failure_in, 0) << "fewer fdopen calls than expected";
        fdopen_failure_in = 0;
        EXPECT_EQ(open_descriptors_text(), before);
        EXPECT_EQ(server.next_received(), "");
    }
}

// With no descriptor left for the duplicate, the query gives up quietly,
// closes its socket and says nothing to the server.
TEST(QueryLineStatus, DupFailureClosesSocket)
{
    StatusServer server({});
    ProcessResult child = run_in_child([&server] {
        // Room for the socket only: the highest open descriptor bounds it.
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        for (int fd = 0; fd < highest; ++fd)  // fill the holes below it
            if (fcntl(fd, F_GETFD) == -1)
                dup2(highest, fd);
        const std::string open_now = open_descriptors_text();
        struct rlimit lim = {static_cast<rlim_t>(highest + 2), static_cast<rlim_t>(highest + 2)};
        setrlimit(RLIMIT_NOFILE, &lim);
        EXPECT_EQ(query_line_status("127.0.0.1", server.port()), nullptr);
        EXPECT_EQ(open_descriptors_text(), open_now);
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0");
    EXPECT_EQ(server.next_received(), "");
}

}  // namespace
