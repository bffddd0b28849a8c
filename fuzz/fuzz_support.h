// Helpers shared by the fuzz targets: a failed check that libFuzzer reports
// as a crash, memory streams, and a plain model of the line reads.
#ifndef STATPROBE_FUZZ_SUPPORT_H
#define STATPROBE_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <statprobe/line_input.h>

#include "c_space.h"

using statprobe::is_c_space;

// abort() rather than an exception or a return: libFuzzer saves the input
// that got here as a crash artifact.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// The reads own the process alarm for their timeout; so would libFuzzer's
// -timeout watchdog, which is why fuzz.sh turns that off.  A read that hangs
// shows up instead as LINE_TIMEOUT after this many seconds, a failed check.
constexpr int FUZZ_READ_TIMEOUT = 10;

// Reads the first bytes of the input as parameters; 0 once it runs out.
struct fuzz_input {
    const uint8_t *data;
    size_t size;
};

inline unsigned take_byte(fuzz_input *in)
{
    if (in->size == 0)
        return 0;
    in->size--;
    return *in->data++;
}

// A read stream over the bytes, with the buffering that `mode` picks: the
// stream's own buffer, none, or a tiny one (so that the character pushed
// back by a read that did not fit also meets a refill of the buffer).
// small_buffer (16 bytes) must outlive the stream.
inline FILE *open_memory_stream(const uint8_t *bytes, size_t size, unsigned mode,
                                char *small_buffer)
{
    // fmemopen only reads a "r" stream's bytes, never writes them.
    FILE *stream = fmemopen(const_cast<uint8_t *>(bytes), size, "r");
    if (stream == nullptr)
        abort();
    if ((mode & 3) == 1)
        setvbuf(stream, nullptr, _IONBF, 0);
    else if ((mode & 3) == 2)
        setvbuf(stream, small_buffer, _IOFBF, 1 + (mode >> 2) % 16);
    return stream;
}

// What a line read should deliver, worked out on the bytes themselves.
struct model_read {
    int result;        // a count, LINE_EOF or LINE_TOO_LONG
    std::string text;  // the characters the buffer holds before its NUL
    size_t stored;     // characters stored before any CR LF folding
    size_t next;       // offset of the first byte the read left in the stream
};

// One read of bytes[pos, n) as the line-input contract has it, with no stdio
// in the way: white space skipped first when asked, characters stored up to
// and including the LF, end of input first or size - 1 characters stored
// (size 0: no limit) ending the read short, a final CR LF folded when asked.
inline model_read model_line_read(const uint8_t *bytes, size_t n, size_t pos, size_t size,
                                  int flags)
{
    if (flags & LINE_SKIP_SPACE)
        while (pos < n && is_c_space(bytes[pos]))
            pos++;
    model_read m = {LINE_EOF, "", 0, pos};
    for (;;) {
        if (m.next == n) {
            m.result = LINE_EOF;
            break;
        }
        if (size != 0 && m.text.size() == size - 1) {
            m.result = LINE_TOO_LONG;  // also when the LF is what does not fit
            break;
        }
        char c = static_cast<char>(bytes[m.next++]);
        m.text += c;
        if (c == '\n') {
            m.result = static_cast<int>(m.text.size());
            break;
        }
    }
    m.stored = m.text.size();
    if (m.result > 1 && (flags & LINE_CRLF_TO_LF) && m.text[m.text.size() - 2] == '\r') {
        m.text.erase(m.text.size() - 2, 1);
        m.result--;
    }
    return m;
}

#endif
