// The networks that a query's connections may go to (its options'
// allowed list, the exporter's --allow), which the connection checks
// before every attempt.  An empty list lets every address through.
#ifndef STATPROBE_ALLOWED_NETWORKS_H
#define STATPROBE_ALLOWED_NETWORKS_H

#include <cstddef>
#include <statprobe/status_probe.h>

#include "host_addresses.h"

namespace statprobe {

struct allowed_networks {
    const struct status_network *list;
    size_t count;  // 0: every address
};

// Whether network is one that parse_status_network could have made: a
// family of AF_INET or AF_INET6 and a prefix within its bits.
bool network_valid(const struct status_network *network);

// Whether address lies in one of the allowed networks (always, with none).
// An IPv6 address that maps an IPv4 one (::ffff:a.b.c.d) reaches that
// IPv4 address, and is checked as it.
bool address_allowed(const allowed_networks *allowed, const union host_address *address);

}  // namespace statprobe

#endif
