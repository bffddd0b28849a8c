// A TCP connection to the first of a host's addresses that accepts, every
// attempt bounded by one deadline.
#ifndef STATPROBE_HOST_CONNECT_H
#define STATPROBE_HOST_CONNECT_H

#include "host_addresses.h"

namespace statprobe {

// Milliseconds of the monotonic clock, the measure of every deadline here.
long long monotonic_ms();
// Microseconds of the same clock, for the time an exchange took.
long long monotonic_us();

// The delay after which an attempt still pending is joined by the next
// address's (the connection attempt delay of RFC 8305).
constexpr int CONNECT_ATTEMPT_DELAY_MS = 250;

// Tries the addresses in order until one connects or deadline_ms passes.
// A refused or unreachable attempt moves on at once; one still pending
// after CONNECT_ATTEMPT_DELAY_MS is joined by the next.  The first that
// connects is kept, every other one is closed.  Returns that socket, in
// blocking mode, close-on-exec and above descriptor 2 (a single address's
// with the send timeout that bounded its connect still set); or -1 with
// nothing left open and errno the cause: ETIMEDOUT when the deadline passed
// first, otherwise the last failed attempt's (ECONNREFUSED, EHOSTUNREACH,
// ...).
int connect_first(const struct host_addresses *list, long long deadline_ms);

}  // namespace statprobe

#endif
