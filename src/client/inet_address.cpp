#include <statprobe/inet_address.h>

#include <cstdio>

#include "host_addresses.h"

// The first IPv4 address by the query's own rules: inet_aton's forms
// without a lookup, else the first of the name's addresses.
int make_inet_address(struct sockaddr_in *addr, const char *host, int port)
{
    statprobe::host_addresses list;
    int found = statprobe::resolve_host(&list, host, port, statprobe::ADDRESSES_IPV4);
    if (found == 0)
        fprintf(stderr, "local address '%s' unknown. (deleting)\n", host);
    if (found <= 0)
        return 0;
    const struct sockaddr_in *first = &list.items[0].ipv4;
    addr->sin_family = AF_INET;
    addr->sin_port = first->sin_port;
    addr->sin_addr = first->sin_addr;
    statprobe::release_host_addresses(&list);
    return 1;
}
