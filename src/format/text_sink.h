// Text written in pieces the way snprintf writes it: as much as fits in
// size - 1 bytes, NUL-terminated by finish_text when size > 0, while length
// counts the whole, so that a caller can size its buffer.  The one writer
// of every formatted output of the programs.
#ifndef STATPROBE_TEXT_SINK_H
#define STATPROBE_TEXT_SINK_H

#include <cstddef>
#include <cstring>
#include <string_view>

struct text_sink {
    char *out;
    size_t size;
    size_t length;
};

inline void put(text_sink &sink, const char *bytes, size_t count)
{
    size_t room = sink.size > sink.length + 1 ? sink.size - 1 - sink.length : 0;
    if (room > 0)
        memcpy(sink.out + sink.length, bytes, count < room ? count : room);
    sink.length += count;
}

inline void put_text(text_sink &sink, std::string_view text)
{
    put(sink, text.data(), text.size());
}

// A literal's length is known without strlen.
template <size_t N> void put(text_sink &sink, const char (&text)[N])
{
    put(sink, text, N - 1);
}

// A piece in printf's terms, for text whose numbers printf's conversions
// say best (%g, %.2f); the formats' own numbers are written by hand.
__attribute__((format(printf, 2, 3))) void put_formatted(text_sink &sink, const char *format, ...);

// Ends the text with its NUL; returns the length the whole text needs.
inline size_t finish_text(text_sink &sink)
{
    if (sink.size > 0)
        sink.out[sink.length < sink.size ? sink.length : sink.size - 1] = '\0';
    return sink.length;
}

#endif
