// Descriptors of the library's own kept off 0, 1 and 2.  A parent may start
// us with the standard descriptors closed; a socket or a pipe end that the
// kernel hands out there would then receive the caller's next printf, or a
// diagnostic meant for the terminal.
#ifndef STATPROBE_FD_ABOVE_STDERR_H
#define STATPROBE_FD_ABOVE_STDERR_H

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace statprobe {

// The lowest descriptor the library may hold.
constexpr int LOWEST_PRIVATE_FD = STDERR_FILENO + 1;

// Returns fd itself when it is above 2.  Otherwise moves it: returns a
// close-on-exec duplicate above 2 and closes fd; on failure returns -1 with
// fd closed and errno the duplication's.  The move costs system calls only
// when fd landed among the standard descriptors.
inline int move_above_stderr(int fd)
{
    if (fd < 0 || fd >= LOWEST_PRIVATE_FD)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, LOWEST_PRIVATE_FD);
    int error = errno;
    close(fd);
    errno = error;
    return moved;
}

}  // namespace statprobe

#endif
