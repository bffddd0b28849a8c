/*
 * Runs make_inet_address over a table of host spellings and ports, comparing family, dotted quad
 * and raw port bytes, then over a name that does not resolve, which must return 0, print a message
 * and leave the record alone.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

#include <statprobe/inet_address.h>

namespace {

struct AddressCase {
    const char *host;
    int port;
    const char *address;             // dotted quad expected
    // Only the low 16 bits of port count: 70000 - 65536 = 4464 = 0x1170, hence 0x11, then 0x70.
    unsigned char port_hi, port_lo;  // port field bytes, network order
};

const AddressCase ADDRESSES[] = {
    {"127.0.0.1", 80, "127.0.0.1", 0x00, 0x50},
    {"127.1", 80, "127.0.0.1", 0x00, 0x50},          // shortened form
    {"0177.0.0.1", 0, "127.0.0.1", 0x00, 0x00},      // octal part
    {"0x7f.1", 65535, "127.0.0.1", 0xff, 0xff},      // hexadecimal part
    {"10.1.2.3", 70000, "10.1.2.3", 0x11, 0x70},     // 70000 -> 4464
    {"192.168.0.1", -1, "192.168.0.1", 0xff, 0xff},  // -1 -> 65535
    {"1.2.3.4", 65536 + 0x1234, "1.2.3.4", 0x12, 0x34},
    {"localhost", 8080, "127.0.0.1", 0x1f, 0x90},  // looked up by name
};

TEST(MakeInetAddress, NumericFormsNamesAndPorts)
{
    for (const auto &c : ADDRESSES) {
        struct sockaddr_in addr;
        // A non-zero fill, so a field the call fails to set does not pass as a zero it should have
        // written.
        memset(&addr, 0xa5, sizeof addr);
        ASSERT_EQ(make_inet_address(&addr, c.host, c.port), 1) << c.host;
        EXPECT_EQ(addr.sin_family, AF_INET) << c.host;
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text), c.address);
        // Read byte by byte in memory order, so the check holds on hosts of either endianness.
        const auto *port = reinterpret_cast<const unsigned char *>(&addr.sin_port);
        EXPECT_EQ(port[0], c.port_hi) << c.host << " " << c.port;
        EXPECT_EQ(port[1], c.port_lo) << c.host << " " << c.port;
    }
}

TEST(MakeInetAddress, UnknownNameLeavesRecordUntouched)
{
    struct sockaddr_in addr, before;
    memset(&addr, 0xa5, sizeof addr);
    before = addr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(make_inet_address(&addr, "no-such-host.invalid", 80), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "local address 'no-such-host.invalid' unknown. (deleting)\n");
    // Compares the whole record, sin_zero included, against the 0xa5 pattern.
    EXPECT_EQ(memcmp(&addr, &before, sizeof addr), 0);
}

}  // namespace
