#include "text_sink.h"

#include <cstdarg>
#include <cstdio>

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, its format checked by the attribute
void put_formatted(text_sink &sink, const char *format, ...)
{
    // vsnprintf writes at most room - 1 bytes and its NUL, inside the
    // size - 1 bytes of text that finish_text ends.
    size_t room = sink.size > sink.length ? sink.size - sink.length : 0;
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
    int written = vsnprintf(room > 0 ? sink.out + sink.length : nullptr, room, format, args);
    va_end(args);
    if (written > 0)
        sink.length += static_cast<size_t>(written);
}
