/* IPv4 address resolution for the status client. */
#ifndef STATPROBE_INET_ADDRESS_H
#define STATPROBE_INET_ADDRESS_H

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the family, port and address of *addr from host (numeric IPv4 form
 * or a name to look up) and the low 16 bits of port.  Returns 1; or 0 with
 * *addr untouched: after writing "local address '%s' unknown. (deleting)\n"
 * to stderr when host is neither numeric nor a name that resolves, and
 * without a message, errno ENOMEM, when memory for the name's addresses
 * ran out. */
int make_inet_address(struct sockaddr_in *addr, const char *host, int port);

#ifdef __cplusplus
}
#endif

#endif
