#include "allowed_networks.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

bool prefix_matches(const unsigned char *bytes, const status_network *net)
{
    int whole = net->prefix / 8;
    if (memcmp(bytes, net->bytes, static_cast<size_t>(whole)) != 0)
        return false;
    int rest = net->prefix % 8;
    if (rest == 0)
        return true;
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (bytes[whole] & mask) == (net->bytes[whole] & mask);
}

// Where an address leads: its family and bytes, an IPv4-mapped IPv6
// address counting as the IPv4 address it reaches.
int destination(const statprobe::host_address *address, const unsigned char **bytes)
{
    if (address->any.sa_family == AF_INET) {
        *bytes = reinterpret_cast<const unsigned char *>(&address->ipv4.sin_addr);
        return AF_INET;
    }
    const auto *v6 = reinterpret_cast<const unsigned char *>(&address->ipv6.sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&address->ipv6.sin6_addr)) {
        *bytes = v6 + 12;
        return AF_INET;
    }
    *bytes = v6;
    return AF_INET6;
}

}  // namespace

int parse_status_network(const char *text, struct status_network *network)
{
    char address[INET6_ADDRSTRLEN];
    const char *slash = strchr(text, '/');
    size_t length = slash != nullptr ? static_cast<size_t>(slash - text) : strlen(text);
    if (length == 0 || length >= sizeof address)
        return 0;
    memcpy(address, text, length);
    address[length] = '\0';

    status_network net;
    memset(&net, 0, sizeof net);
    if (inet_pton(AF_INET, address, net.bytes) == 1)
        net.family = AF_INET;
    else if (inet_pton(AF_INET6, address, net.bytes) == 1)
        net.family = AF_INET6;
    else
        return 0;
    const int bits = net.family == AF_INET ? 32 : 128;
    net.prefix = bits;
    if (slash != nullptr) {
        const char *p = slash + 1;
        if (*p == '\0' || strlen(p) > 3)
            return 0;
        int prefix = 0;
        for (; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9')
                return 0;
            prefix = prefix * 10 + (*p - '0');
        }
        if (prefix > bits)
            return 0;
        net.prefix = prefix;
    }
    *network = net;
    return 1;
}

namespace statprobe {

bool network_valid(const status_network *network)
{
    return (network->family == AF_INET && network->prefix >= 0 && network->prefix <= 32) ||
           (network->family == AF_INET6 && network->prefix >= 0 && network->prefix <= 128);
}

bool address_allowed(const allowed_networks *allowed, const host_address *address)
{
    if (allowed->count == 0)
        return true;
    const unsigned char *bytes;
    int family = destination(address, &bytes);
    for (size_t i = 0; i < allowed->count; ++i)
        if (allowed->list[i].family == family && prefix_matches(bytes, &allowed->list[i]))
            return true;
    return false;
}

}  // namespace statprobe
