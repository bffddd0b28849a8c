// The --allow networks alone: how a network is read, and which addresses
// it admits, prefixes that end inside a byte, both families, the IPv6 form
// of an IPv4 address, the bounds of each prefix and the forms refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "allowed_networks.h"

namespace {

using statprobe::host_address;

host_address address_of(const std::string &text)
{
    host_address address;
    memset(&address, 0, sizeof address);
    if (inet_pton(AF_INET, text.c_str(), &address.ipv4.sin_addr) == 1) {
        address.ipv4.sin_family = AF_INET;
    } else {
        address.ipv6.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &address.ipv6.sin6_addr), 1) << text;
    }
    return address;
}

// Whether a list of that one network admits the address.
bool admits(const std::string &net_text, const std::string &address_text)
{
    status_network net;
    EXPECT_EQ(parse_status_network(net_text.c_str(), &net), 1) << net_text;
    const statprobe::allowed_networks allowed = {&net, 1};
    host_address address = address_of(address_text);
    return statprobe::address_allowed(&allowed, &address);
}

TEST(AllowedNetworks, EachNetworkAdmitsItsAddressesAlone)
{
    struct Row {
        const char *network;
        std::vector<const char *> in;
        std::vector<const char *> out;
    };
    const Row rows[] = {
        // A prefix that ends inside a byte: 10.16.0.0 to 10.31.255.255.
        {"10.16.0.0/12",
         {"10.16.0.0", "10.16.0.1", "10.31.255.255", "10.20.1.2", "::ffff:10.31.0.1"},
         {"10.32.0.1", "10.15.255.255", "10.48.0.0", "10.0.0.1", "11.16.0.1", "::a10:1"}},
        {"192.168.1.128/25",
         {"192.168.1.128", "192.168.1.255"},
         {"192.168.1.127", "192.168.1.0", "192.168.0.200"}},
        {"10.0.0.0/8",
         {"10.0.0.1", "10.255.255.255", "::ffff:10.0.0.1"},
         {"11.0.0.1", "9.255.255.255", "::ffff:11.0.0.1", "::10.0.0.1"}},
        {"192.0.2.7/32", {"192.0.2.7", "::ffff:192.0.2.7"}, {"192.0.2.6", "192.0.2.8"}},
        {"192.0.2.7", {"192.0.2.7"}, {"192.0.2.6", "192.0.2.8"}},  // a whole prefix
        {"0.0.0.0/0",
         {"0.0.0.0", "1.2.3.4", "255.255.255.255", "::ffff:1.2.3.4"},
         {"::1", "2001:db8::1", "::"}},
        {"128.0.0.0/1", {"128.0.0.0", "200.1.1.1"}, {"127.255.255.255", "1.1.1.1"}},
        // The family counts: ::/0 is every IPv6 address, and no IPv4 one,
        // in either form.
        {"::/0", {"::", "::1", "2001:db8::1", "ffff::"}, {"10.0.0.1", "::ffff:10.0.0.1"}},
        {"fe80::/10", {"fe80::1", "febf:ffff::1"}, {"fec0::1", "fe7f::1", "10.0.0.1"}},
        {"2001:db8::/31",
         {"2001:db8::1", "2001:db9:ffff::1"},
         {"2001:dba::1", "2001:db7::1", "2001:d00::"}},
        {"2001:db8::/33", {"2001:db8::1", "2001:db8:7fff::1"}, {"2001:db8:8000::"}},
        {"::1/128", {"::1"}, {"::2", "::", "127.0.0.1"}},
        {"::1", {"::1"}, {"::2"}},  // a whole prefix
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.network);
        for (const char *address : row.in)
            EXPECT_TRUE(admits(row.network, address)) << address;
        for (const char *address : row.out)
            EXPECT_FALSE(admits(row.network, address)) << address;
    }
}

// An address passes when any one network admits it; with no list at all,
// every address passes.
TEST(AllowedNetworks, AnyNetworkOfTheListAdmitsAndNoListAdmitsAll)
{
    status_network nets[3];
    ASSERT_EQ(parse_status_network("10.16.0.0/12", &nets[0]), 1);
    ASSERT_EQ(parse_status_network("2001:db8::/32", &nets[1]), 1);
    ASSERT_EQ(parse_status_network("192.0.2.1", &nets[2]), 1);
    const statprobe::allowed_networks three = {nets, 3};
    for (const char *in : {"10.17.0.1", "2001:db8::5", "192.0.2.1", "::ffff:192.0.2.1"}) {
        host_address address = address_of(in);
        EXPECT_TRUE(statprobe::address_allowed(&three, &address)) << in;
    }
    for (const char *out : {"10.32.0.1", "2001:db9::5", "192.0.2.2", "::1", "127.0.0.1"}) {
        host_address address = address_of(out);
        EXPECT_FALSE(statprobe::address_allowed(&three, &address)) << out;
    }
    const statprobe::allowed_networks none = {nets, 0};
    for (const char *any : {"10.32.0.1", "::1", "127.0.0.1"}) {
        host_address address = address_of(any);
        EXPECT_TRUE(statprobe::address_allowed(&none, &address)) << any;
    }
}

TEST(AllowedNetworks, ReadsTheFamilyAndPrefixOfEachForm)
{
    struct Row {
        const char *text;
        int family;
        int prefix;
    };
    const Row rows[] = {
        {"10.16.0.0/12", AF_INET, 12},
        {"10.0.0.1", AF_INET, 32},
        {"0.0.0.0/0", AF_INET, 0},
        {"1.2.3.4/32", AF_INET, 32},
        {"::/0", AF_INET6, 0},
        {"::1", AF_INET6, 128},
        {"::1/128", AF_INET6, 128},
        {"fe80::/10", AF_INET6, 10},
        {"::ffff:1.2.3.4/96", AF_INET6, 96},
    };
    for (const Row &row : rows) {
        status_network net;
        memset(&net, 0xa5, sizeof net);
        ASSERT_EQ(parse_status_network(row.text, &net), 1) << row.text;
        EXPECT_EQ(net.family, row.family) << row.text;
        EXPECT_EQ(net.prefix, row.prefix) << row.text;
    }
}

// Each of these is refused, and leaves the record as it was.
TEST(AllowedNetworks, RefusesWhatIsNoNetwork)
{
    const char *const refused[] = {
        "",
        "/",
        "/8",
        "10.0.0.0/",  // no prefix is not /0
        "::/",
        "10.0.0.0/33",  // one past each family's bits
        "::/129",
        "10.0.0.0/1000",
        "10.0.0.0/-1",
        "10.0.0.0/+8",
        "10.0.0.0/ 8",
        "10.0.0.0/8 ",
        " 10.0.0.0/8",
        "10.0.0.0/8/8",
        "10.0.0.0/0x8",
        "10.0.0/8",  // the strict forms only
        "10.0.0.256/8",
        "0x0a.0.0.0/8",
        "10.0.0.0.0/8",
        "localhost/8",
        "localhost",
        "[::1]/128",
        "fe80::1%lo/64",
        "::1::2/64",
        "10.0.0.0\n/8",
        "1234:5678:9abc:def0:1234:5678:9abc:def0:1/128",  // too long for an address
    };
    for (const char *text : refused) {
        status_network net;
        memset(&net, 0xa5, sizeof net);
        const status_network before = net;
        EXPECT_EQ(parse_status_network(text, &net), 0) << "'" << text << "'";
        EXPECT_EQ(memcmp(&net, &before, sizeof net), 0) << "'" << text << "'";
    }
}

}  // namespace
