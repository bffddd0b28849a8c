#include "result_output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes all of text to fd, across partial writes and interruptions.
bool write_all(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// "<dir>/.<base>.XXXXXX" for path "<dir>/<base>": hidden, and without the
// ".prom" that a textfile collector reads, so that the file is never read
// half written.  The caller frees it.
char *temporary_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    size_t dir_length = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    size_t length = strlen(path);
    char *name = static_cast<char *>(malloc(length + sizeof "/..XXXXXX"));
    if (name == nullptr)
        return nullptr;
    memcpy(name, path, dir_length);
    name[dir_length] = '.';
    memcpy(name + dir_length + 1, path + dir_length, length - dir_length);
    memcpy(name + length + 1, ".XXXXXX", sizeof ".XXXXXX");
    return name;
}

bool replace_file(const char *path, const char *text, size_t length)
{
    char *temporary = temporary_name(path);
    if (temporary == nullptr)
        return false;  // errno ENOMEM
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) {
        free(temporary);
        return false;
    }
    // A textfile collector runs as another user: the file is for all to
    // read, whatever the umask.
    bool written = fchmod(fd, 0644) == 0 && write_all(fd, text, length);
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(temporary, path) != 0) {
        written = false;
        error = errno;
    }
    if (!written)
        unlink(temporary);
    free(temporary);
    errno = error;
    return written;
}

}  // namespace

bool write_whole(FILE *stream, const char *text, size_t length)
{
    setvbuf(stream, nullptr, _IONBF, 0);
    return fwrite(text, 1, length, stream) == length && fflush(stream) == 0;
}

bool write_result(const char *path, const char *text, size_t length)
{
    if (path == nullptr)
        return write_whole(stdout, text, length);
    return replace_file(path, text, length);
}
