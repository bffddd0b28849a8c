// Closing what a forked child inherited: every descriptor but those it
// keeps, before it runs a program or takes work of its own.  Safe between
// fork and execve (only close_range and close), and cheap whatever the
// open-files limit.
#ifndef STATPROBE_CLOSE_INHERITED_H
#define STATPROBE_CLOSE_INHERITED_H

#include <sys/syscall.h>
#include <unistd.h>

namespace statprobe {

// Closes descriptors first to last inclusive with one close_range call;
// false when the kernel has none (or refuses it).  One call instead of one
// close per number: with a limit of a million a loop costs about a second.
inline bool close_fd_range(unsigned first, unsigned last)
{
    if (first > last)
        return true;
#ifdef SYS_close_range
    return syscall(SYS_close_range, first, last, 0u) == 0;
#else
    return false;
#endif
}

// Closes every descriptor from first (at least 0) up: with close_range to
// the end of the table, whatever the open-files limit, since a parent may
// have opened descriptors before lowering it; where the kernel lacks
// close_range, with a loop up to limit (sysconf(_SC_OPEN_MAX), taken
// before the fork), which is as far as a loop can reasonably go.
inline void close_inherited_from(int first, long limit)
{
    if (close_fd_range(static_cast<unsigned>(first), ~0U))
        return;
    for (long fd = first; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

// Closes every descriptor but keep_a and keep_b (two different ones), as
// close_inherited_from does.
inline void close_inherited_but(int keep_a, int keep_b, long limit)
{
    unsigned low = static_cast<unsigned>(keep_a < keep_b ? keep_a : keep_b);
    unsigned high = static_cast<unsigned>(keep_a < keep_b ? keep_b : keep_a);
    if ((low == 0 || close_fd_range(0, low - 1)) && close_fd_range(low + 1, high - 1) &&
        close_fd_range(high + 1, ~0U))
        return;
    for (long fd = 0; fd < limit; ++fd) {
        if (fd != keep_a && fd != keep_b)
            close(static_cast<int>(fd));
    }
}

}  // namespace statprobe

#endif
