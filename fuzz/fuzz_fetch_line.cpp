// fetch_line_timed on a memory stream of arbitrary bytes, read line after
// line to the end of input, each read checked against the contract and
// against a model of it worked out on the bytes themselves.
//
// Input: two bytes of buffer size (1 to 600), one of flags (bits 0 and 1),
// one of stream buffering (see open_memory_stream), then the stream's bytes.
#include <cstring>

#include "fuzz_support.h"
#include <statprobe/line_input.h>

namespace {

constexpr unsigned MAX_SIZE = 600;

// One read into a heap block of exactly size bytes, so that AddressSanitizer
// catches a write past it.  Returns where the stream should now stand.
size_t check_one_read(FILE *stream, const uint8_t *bytes, size_t n, size_t pos, int size, int flags)
{
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(size)));
    FUZZ_CHECK(buf != nullptr);
    int result = fetch_line_timed(stream, buf, size, FUZZ_READ_TIMEOUT, flags);
    model_read m = model_line_read(bytes, n, pos, static_cast<size_t>(size), flags);

    FUZZ_CHECK(result != 0);
    FUZZ_CHECK(result != LINE_TIMEOUT);
    FUZZ_CHECK(result == m.result);
    if (result > 0) {
        FUZZ_CHECK(result <= size - 1);
        FUZZ_CHECK(buf[result - 1] == '\n');
        FUZZ_CHECK(buf[result] == '\0');
    }
    if (result == LINE_TOO_LONG)
        FUZZ_CHECK(m.text.size() == static_cast<size_t>(size - 1));
    // Whatever the result, the characters read and then NUL.
    FUZZ_CHECK(memcmp(buf, m.text.data(), m.text.size()) == 0);
    FUZZ_CHECK(buf[m.text.size()] == '\0');
    free(buf);

    if (result == LINE_TOO_LONG) {
        // The first character that did not fit is the next one read.
        FUZZ_CHECK(m.next < n);
        int c = fgetc(stream);
        FUZZ_CHECK(c == bytes[m.next]);
        FUZZ_CHECK(ungetc(c, stream) == c);
    }
    if (result == LINE_EOF)
        FUZZ_CHECK(m.next == n);
    return m.next;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in = {data, size};
    unsigned size_bytes = take_byte(&in) << 8;
    size_bytes |= take_byte(&in);
    int buf_size = static_cast<int>(1 + size_bytes % MAX_SIZE);
    int flags = static_cast<int>(take_byte(&in) & 3);
    unsigned buffering = take_byte(&in);

    char small_buffer[16];
    FILE *stream = open_memory_stream(in.data, in.size, buffering, small_buffer);
    size_t pos = 0;
    for (;;) {
        size_t next = check_one_read(stream, in.data, in.size, pos, buf_size, flags);
        if (next == in.size) {
            // Once at the end, the stream stays there.
            char end[2];
            FUZZ_CHECK(fetch_line_timed(stream, end, sizeof end, FUZZ_READ_TIMEOUT, flags) ==
                       LINE_EOF);
            break;
        }
        if (next == pos) {
            // Only a 1-byte buffer stores nothing and moves nowhere: every
            // character is pushed back again.
            FUZZ_CHECK(buf_size == 1);
            break;
        }
        pos = next;
    }
    fclose(stream);
    return 0;
}
