/* Timed line input on stdio streams.
 *
 * A read gives up after a number of seconds, driven by the process alarm
 * timer and SIGALRM.  The alarm and the SIGALRM action belong to the read
 * while it runs, whatever signals the caller blocks (a SIGALRM the caller
 * held blocked and pending ends the read at once with LINE_TIMEOUT); on
 * return the SIGALRM action and the signal mask are exactly the caller's
 * again, and an alarm the caller had pending is cancelled, not given back.
 * A timeout returns through a non-local jump, so only one timed read may be
 * in progress in a process at a time (single-threaded use only).
 *
 * The jump never leaves an allocation mid-call.  A stream that has no
 * buffer yet gets the one stdio would give it on its first read (line-
 * buffered on a terminal or where the caller asked for that, unbuffered when
 * memory is short) before the read can be cut short; a stream given its
 * buffer beforehand (setvbuf) costs nothing more.  The one exception is
 * stdio's own: after the caller pushes back with ungetc a character other
 * than the one last read, stdio releases its pushback area on a later read.
 *
 * errno: after LINE_EOF with ferror(stream) set, the cause of the failed
 * read (EBADF for a stream not open for reading, EINTR when a signal whose
 * action lacks SA_RESTART interrupted the wait); after any other result,
 * unspecified. */
#ifndef STATPROBE_LINE_INPUT_H
#define STATPROBE_LINE_INPUT_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flags, to be combined with |. */
#define LINE_SKIP_SPACE 1 /* skip white space (blank lines too) first */
#define LINE_CRLF_TO_LF 2 /* return a final CR LF as LF */

/* Results other than a count.  No read ever returns 0. */
#define LINE_EOF (-1)      /* end of input or a read error before LF */
#define LINE_TOO_LONG (-2) /* line does not fit; rest left in stream */
#define LINE_TIMEOUT (-3)  /* timeout expired; buf content undefined */

/* Reads one line, ended by LF, from stream into buf (size bytes, at least 1)
 * within timeout seconds (0 or less: no limit).  Returns the count of
 * characters stored, LF included, with a NUL after them, or a code above.
 * On LINE_TOO_LONG, buf holds size - 1 characters and NUL, and the first
 * character that did not fit is pushed back onto the stream; a size below 1
 * returns LINE_TOO_LONG at once, reading and writing nothing. */
int fetch_line_timed(FILE *stream, char *buf, int size, int timeout, int flags);

/* As fetch_line_timed, but reads the whole line into the heap block *bufp of
 * *sizep bytes (null: one of *sizep bytes is allocated), enlarging it by the
 * entry *sizep (at least 2) with realloc while the line does not fit.
 * Returns LINE_TOO_LONG only for an entry *sizep below 2, at once, reading
 * nothing and changing nothing.  Whatever the result, *bufp and *sizep
 * describe the block in use, which the caller frees.  Exhausted memory, or a
 * size past INT_MAX: "Out of memory." on stderr and exit(1). */
int fetch_line_timed_grow(FILE *stream, char **bufp, int *sizep, int timeout, int flags);

#ifdef __cplusplus
}
#endif

#endif
