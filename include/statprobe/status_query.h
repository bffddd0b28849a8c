/* The status query: one TCP exchange with a line-status server. */
#ifndef STATPROBE_STATUS_QUERY_H
#define STATPROBE_STATUS_QUERY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Connects to host:port (a numeric IPv4 or IPv6 address, or a name whose
 * addresses are tried IPv4 first, all attempts within 15 seconds), waits for
 * the "READY" greeting, sends "STAT\n", reads the answer and says "QUIT".
 * Returns the line's name when the server reports it up (a GLib string:
 * release it with g_free), otherwise null, also when memory for the name
 * runs out.  The connection's descriptors are close-on-exec.  Raises no
 * SIGPIPE in the caller.  Reads as fetch_line_timed does, so it takes the
 * process alarm and SIGALRM while it reads and is for single-threaded use
 * only. */
char *query_line_status(const char *host, int port);

#ifdef __cplusplus
}
#endif

#endif
