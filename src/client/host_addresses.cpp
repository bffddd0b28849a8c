#include "host_addresses.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

namespace {

using statprobe::host_address;
using statprobe::host_addresses;

void set_ipv4(host_address *address, const void *bytes, uint16_t net_port)
{
    memset(address, 0, sizeof *address);
    address->ipv4.sin_family = AF_INET;
    address->ipv4.sin_port = net_port;
    memcpy(&address->ipv4.sin_addr, bytes, sizeof address->ipv4.sin_addr);
}

void set_ipv6(host_address *address, const struct addrinfo *answer, uint16_t net_port)
{
    memset(address, 0, sizeof *address);
    memcpy(&address->ipv6, answer->ai_addr, sizeof address->ipv6);
    address->ipv6.sin6_port = net_port;
}

// Makes room for more addresses after the count already held.
bool grow(host_addresses *list, int more)
{
    void *items = realloc(list->items == &list->one ? nullptr : list->items,
                          sizeof *list->items * static_cast<size_t>(list->count + more));
    if (items == nullptr)
        return false;
    list->items = static_cast<host_address *>(items);
    return true;
}

// The name's IPv4 addresses, in the order of gethostbyname's answer: the
// first of them is the one a single-address lookup has always taken.  The
// answer lives in the C library's static storage, so it is copied at once.
bool add_ipv4_of_name(host_addresses *list, const char *host, uint16_t net_port)
{
    const struct hostent *answer = gethostbyname(host);
    if (answer == nullptr || answer->h_addrtype != AF_INET ||
        answer->h_length != sizeof(struct in_addr))
        return true;
    int found = 0;
    while (answer->h_addr_list[found] != nullptr)
        ++found;
    if (found == 0)
        return true;
    if (!grow(list, found))
        return false;
    for (int i = 0; i < found; ++i)
        set_ipv4(&list->items[list->count++], answer->h_addr_list[i], net_port);
    return true;
}

// The name's IPv6 addresses.  Asked for both families where both are
// allowed: a name that a hosts file gives IPv4 addresses then ends there,
// without a second query to the name servers for IPv6.
bool add_ipv6_of_name(host_addresses *list, const char *host, uint16_t net_port, int family)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *answer;
    if (getaddrinfo(host, nullptr, &hints, &answer) != 0)
        return true;
    int found = 0;
    for (const struct addrinfo *a = answer; a != nullptr; a = a->ai_next)
        found += a->ai_family == AF_INET6;
    bool room = found == 0 || grow(list, found);
    if (room)
        for (const struct addrinfo *a = answer; a != nullptr; a = a->ai_next)
            if (a->ai_family == AF_INET6)
                set_ipv6(&list->items[list->count++], a, net_port);
    freeaddrinfo(answer);
    return room;
}

}  // namespace

namespace statprobe {

int resolve_host(host_addresses *list, const char *host, int port, address_families families)
{
    list->items = &list->one;
    list->count = 0;
    const uint16_t net_port = htons(static_cast<uint16_t>(port));

    // inet_aton's forms first, as they have always been read: short forms,
    // octal and hexadecimal parts, and text after white space ignored.
    struct in_addr ip;
    if (inet_aton(host, &ip) != 0) {
        if (families == ADDRESSES_IPV6)
            return 0;
        set_ipv4(&list->one, &ip, net_port);
        list->count = 1;
        return 1;
    }

    // An IPv6 literal, with its scope where it names one ("fe80::1%lo").
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *literal;
    if (getaddrinfo(host, nullptr, &hints, &literal) == 0) {
        if (families != ADDRESSES_IPV4) {
            set_ipv6(&list->one, literal, net_port);
            list->count = 1;
        }
        freeaddrinfo(literal);
        return list->count;
    }

    // A name.
    bool memory = true;
    if (families != ADDRESSES_IPV6)
        memory = add_ipv4_of_name(list, host, net_port);
    if (memory && families != ADDRESSES_IPV4)
        memory = add_ipv6_of_name(list, host, net_port,
                                  families == ADDRESSES_ANY ? AF_UNSPEC : AF_INET6);
    if (memory && list->count > 0)
        return 1;
    release_host_addresses(list);
    if (memory)
        return 0;
    errno = ENOMEM;
    return -1;
}

void release_host_addresses(host_addresses *list)
{
    if (list->items != &list->one)
        free(list->items);
    list->items = &list->one;
    list->count = 0;
}

socklen_t host_address_length(const host_address *address)
{
    return address->any.sa_family == AF_INET6 ? sizeof address->ipv6 : sizeof address->ipv4;
}

}  // namespace statprobe
