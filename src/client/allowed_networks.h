// The networks that connections may go to: the exporter's --allow list,
// which the connection checks before every attempt.  Empty, the default,
// lets every address through.
#ifndef STATPROBE_ALLOWED_NETWORKS_H
#define STATPROBE_ALLOWED_NETWORKS_H

#include "host_addresses.h"

namespace statprobe {

// An IPv4 or IPv6 network: the first prefix bits of bytes (4 of them for
// AF_INET, 16 for AF_INET6).
struct network {
    int family;
    int prefix;
    unsigned char bytes[16];
};

// Reads "ADDRESS/PREFIX" or a single "ADDRESS" (a whole prefix), ADDRESS
// in inet_pton's strict forms and PREFIX decimal digits up to the family's
// bit count.  Returns 1 with *out filled, 0 for anything else.
int parse_network(const char *text, struct network *out);

// Sets the process-wide list that connections are checked against, count
// items of list, which the caller keeps alive; count 0 lets everything
// through again.  Set before any query runs.
void allow_networks(const struct network *list, int count);

// Whether address lies in one of the allowed networks (always, with none
// set).  An IPv6 address that maps an IPv4 one (::ffff:a.b.c.d) reaches
// that IPv4 address, and is checked as it.
bool address_allowed(const union host_address *address);

}  // namespace statprobe

#endif
