// The addresses of a host for the status query: every address of an allowed
// family, IPv4 first, as the connection tries them.
#ifndef STATPROBE_HOST_ADDRESSES_H
#define STATPROBE_HOST_ADDRESSES_H

#include <netinet/in.h>
#include <statprobe/status_report.h>
#include <sys/socket.h>

namespace statprobe {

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

// How a lookup ended.
enum lookup_outcome {
    LOOKUP_FOUND = 1,         // at least one address
    LOOKUP_NO_ADDRESS = 0,    // the name does not exist, or has no address of an allowed family
    LOOKUP_LOCAL_ERROR = -1,  // a local call failed (memory, a thread, a descriptor): errno says
    LOOKUP_TIMED_OUT = -2,    // the name service gave no answer by the deadline
    LOOKUP_TEMPORARY = -3,    // the name service failed for now (TRY_AGAIN, EAI_AGAIN)
    LOOKUP_FAILED = -4        // the name service failed for good (NO_RECOVERY, EAI_FAIL)
};

// Fills *list with host's addresses, each with the low 16 bits of port: a
// numeric IPv4 form (inet_aton's), an IPv6 literal, or a name's IPv4
// addresses in the resolver's order followed by its IPv6 ones; families
// (a STATUS_FAMILY_ value) keeps one of the two.  A numeric form takes no lookup; a name is looked
// up on a thread of its own, waited for until deadline_ms (on the
// monotonic clock, in milliseconds) and abandoned then.  Returns
// LOOKUP_FOUND with at least one address (release it with
// release_host_addresses), or another outcome with nothing to release.
// Writes nothing: the caller says what failed.
lookup_outcome resolve_host(struct host_addresses *list, const char *host, int port, int families,
                            long long deadline_ms);

void release_host_addresses(struct host_addresses *list);

// The length of the socket address that address holds.
socklen_t host_address_length(const union host_address *address);

}  // namespace statprobe

#endif
