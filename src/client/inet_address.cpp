#include <statprobe/inet_address.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>

int make_inet_address(struct sockaddr_in *addr, const char *host, int port)
{
    struct in_addr ip;
    if (inet_aton(host, &ip) == 0) {
        // The answer lives in the C library's static storage until the next
        // lookup: copy the first address out at once.
        const struct hostent *answer = gethostbyname(host);
        if (answer == nullptr || answer->h_addrtype != AF_INET || answer->h_length != sizeof ip ||
            answer->h_addr_list[0] == nullptr) {
            fprintf(stderr, "local address '%s' unknown. (deleting)\n", host);
            return 0;
        }
        memcpy(&ip, answer->h_addr_list[0], sizeof ip);
    }
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    addr->sin_addr = ip;
    return 1;
}
