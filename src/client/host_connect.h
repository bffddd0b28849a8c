// A TCP connection to the first of a host's addresses that accepts, every
// attempt bounded by one deadline.
#ifndef STATPROBE_HOST_CONNECT_H
#define STATPROBE_HOST_CONNECT_H

#include "allowed_networks.h"
#include "host_addresses.h"

namespace statprobe {

struct query_events;

// The delay after which an attempt still pending is joined by the next
// address's (the connection attempt delay of RFC 8305).
constexpr int CONNECT_ATTEMPT_DELAY_MS = 250;

// What connect_first leaves in errno when every address lay outside the
// allowed networks: no errno value, so that the refusal is never taken for
// a system's own EACCES (a firewall's, say).
constexpr int CONNECT_NOT_ALLOWED = -1;

// Tries the addresses in order until one connects or deadline_ms passes,
// passing over those outside the allowed networks.
// A refused or unreachable attempt moves on at once; one still pending
// after CONNECT_ATTEMPT_DELAY_MS is joined by the next.  The first that
// connects is kept, every other one is closed.  Returns that socket, in
// blocking mode, close-on-exec and above descriptor 2 (a single address's
// with the send timeout that bounded its connect still set); or -1 with
// nothing left open and errno the cause: ETIMEDOUT when the deadline passed
// first, otherwise the last failed attempt's (ECONNREFUSED, EHOSTUNREACH,
// ...); CONNECT_NOT_ALLOWED when every address lay outside the allowed
// networks, so that no attempt was made.
// *reset is ECONNRESET when the server reset the connection after
// accepting it, before we saw it made (what it sent before the reset is
// still to be read), 0 otherwise.
// Each attempt's end, and each address passed over, is told to events
// (unless null).
int connect_first(const struct host_addresses *list, const allowed_networks *allowed,
                  long long deadline_ms, int *reset, const query_events *events = nullptr);

}  // namespace statprobe

#endif
