// Where statprobe's result goes: standard output, or a file replaced whole.
#ifndef STATPROBE_RESULT_OUTPUT_H
#define STATPROBE_RESULT_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// Writes text to path, or to standard output when path is null, whole or
// not at all.  Standard output, which has had no output yet, gets it in one
// write where the system takes it so.  A file gets it through a temporary
// file of mode 0644 in the same directory, renamed over path once complete,
// so that a reader sees the old file or the new one, never a part; on any
// failure the temporary file is removed and path is left as it was.
// Returns false with errno saying why.
bool write_result(const char *path, const char *text, size_t length);

// Writes text whole to stream, unbuffered, as write_result does standard
// output.
bool write_whole(FILE *stream, const char *text, size_t length);

// Writes what format makes (called as format(out, size), returning the
// length it needs, like snprintf) with write, from the stack where it fits,
// else from the heap.  Returns what write returns, or false with errno
// ENOMEM.
template <typename Format, typename Write> bool write_formatted(Format format, Write write)
{
    char local[4096];
    size_t length = format(local, sizeof local);
    if (length < sizeof local)
        return write(local, length);
    char *text = static_cast<char *>(malloc(length + 1));
    if (text == nullptr)
        return false;  // errno ENOMEM
    format(text, length + 1);
    bool written = write(text, length);
    free(text);
    return written;
}

#endif
