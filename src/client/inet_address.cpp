#include <statprobe/inet_address.h>

#include <cerrno>
#include <netdb.h>
#include <statprobe/status_probe.h>

#include "host_addresses.h"
#include "monotonic_clock.h"
#include "status_query_internal.h"

// The first IPv4 address by the query's own rules: inet_aton's forms
// without a lookup, else the first of the name's addresses, looked up
// within the query's default time.
int make_inet_address(struct sockaddr_in *addr, const char *host, int port)
{
    statprobe::host_addresses list;
    const long long deadline = statprobe::monotonic_ms() + STATUS_STAGE_DEFAULT_SECONDS * 1000LL;
    statprobe::lookup_outcome found =
        statprobe::resolve_host(&list, host, port, STATUS_FAMILY_IPV4, deadline);
    if (found == statprobe::LOOKUP_LOCAL_ERROR)
        return 0;  // errno says why; no message, as for memory that ran out
    if (found != statprobe::LOOKUP_FOUND) {
        // The lookup ran on a thread of its own: its h_errno is told here.
        h_errno = found == statprobe::LOOKUP_NO_ADDRESS ? HOST_NOT_FOUND
                  : found == statprobe::LOOKUP_FAILED   ? NO_RECOVERY
                                                        : TRY_AGAIN;
        statprobe::print_unknown_host(host);
        return 0;
    }
    const struct sockaddr_in *first = &list.items[0].ipv4;
    addr->sin_family = AF_INET;
    addr->sin_port = first->sin_port;
    addr->sin_addr = first->sin_addr;
    statprobe::release_host_addresses(&list);
    return 1;
}
