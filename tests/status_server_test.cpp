// The scripted status server itself: it must stop by itself at its
// lifetime, report every client, and keep its "port N" and "received: ..."
// lines, on which the tests, the demo and the package test rely.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "status_server.h"

namespace {

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One client leaves; another stays connected, mid-exchange, past the
// server's lifetime; a third client never comes.  The server ends at its
// lifetime with status 0, not by a signal, and reports both clients.
TEST(StatusServerTool, EndsAtItsLifetimeReportingEveryClient)
{
    StatusServer server({"--connections", "3", "--lifetime", "2", "--hang", "stat"});
    int leaving = connect_to(server.port());
    ASSERT_GE(leaving, 0);
    ASSERT_EQ(write(leaving, "STAT\nQUIT", 9), 9);
    shutdown(leaving, SHUT_WR);
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");

    int staying = connect_to(server.port());
    ASSERT_GE(staying, 0);
    ASSERT_EQ(write(staying, "STAT\n", 5), 5);
    ProcessResult end = server.finish(10000);
    EXPECT_EQ(describe_end(end), "exit 0");
    EXPECT_EQ(end.out, "received: STAT\\n\n");
    EXPECT_EQ(end.err, "");
    close(staying);
    close(leaving);
}

}  // namespace
