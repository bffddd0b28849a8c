// The addresses of a host for the status query: every address of an allowed
// family, IPv4 first, as the connection tries them.
#ifndef STATPROBE_HOST_ADDRESSES_H
#define STATPROBE_HOST_ADDRESSES_H

#include <netinet/in.h>
#include <sys/socket.h>

namespace statprobe {

// Which families a host's addresses may have.
enum address_families { ADDRESSES_ANY, ADDRESSES_IPV4, ADDRESSES_IPV6 };

union host_address {
    struct sockaddr any;
    struct sockaddr_in ipv4;
    struct sockaddr_in6 ipv6;
};

// A list that resolve_host fills.  A numeric address lives in `one`, so
// that it costs no allocation; items may point there, so a list is never
// copied.
struct host_addresses {
    union host_address *items;
    int count;
    union host_address one;
};

// Fills *list with host's addresses, each with the low 16 bits of port: a
// numeric IPv4 form (inet_aton's, which takes no lookup), an IPv6 literal,
// or a name's IPv4 addresses in the resolver's order followed by its IPv6
// ones; families keeps one of the two.  Returns 1 with at least one address
// (release it with release_host_addresses); 0 when host has no address of an
// allowed family, and -1 with errno ENOMEM when memory ran out, both with
// nothing to release.  Writes nothing: the caller says what failed.
int resolve_host(struct host_addresses *list, const char *host, int port,
                 enum address_families families);

void release_host_addresses(struct host_addresses *list);

// The length of the socket address that address holds.
socklen_t host_address_length(const union host_address *address);

}  // namespace statprobe

#endif
