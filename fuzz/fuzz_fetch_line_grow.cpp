// fetch_line_timed_grow on a memory stream of arbitrary bytes, read line
// after line to the end of input, each read checked against the contract and
// against a model of it worked out on the bytes themselves.
//
// Input: two bytes of step (2 to 300), one of flags (bits 0 and 1), one of
// stream buffering (see open_memory_stream), one of block handling (below),
// then the stream's bytes.
#include <cstring>
#include <malloc.h>

#include "fuzz_support.h"
#include <statprobe/line_input.h>

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_EXACT_BLOCK_SIZE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_EXACT_BLOCK_SIZE 1
#endif
#endif
#ifdef FUZZ_EXACT_BLOCK_SIZE
// AddressSanitizer's allocator knows each block's size to the byte; the
// name is the runtime's own.
extern "C" size_t
__sanitizer_get_allocated_size(  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
    const volatile void *p);
#endif

namespace {

// The size of the block at p as its allocator knows it: exact under
// AddressSanitizer, at least the size asked for with the C library's.
bool block_has_size(const void *p, size_t size)
{
#ifdef FUZZ_EXACT_BLOCK_SIZE
    return __sanitizer_get_allocated_size(p) == size;
#else
    return malloc_usable_size(const_cast<void *>(p)) >= size;
#endif
}

constexpr unsigned MAX_STEP = 300;

// How each read gets its block.
enum block_mode {
    BLOCK_NONE,    // a null pointer: the read allocates step bytes
    BLOCK_CALLER,  // a fresh block of step bytes from the caller
    BLOCK_REUSE,   // the previous read's block, its size the new step
};

struct block {
    char *data;
    int size;
};

// The smallest multiple of step whose partial reads hold `stored`
// characters: each read of step bytes adds step - 1 of them.
size_t expected_block_size(size_t stored, size_t step)
{
    size_t reads = (stored + step - 2) / (step - 1);
    return step * (reads > 0 ? reads : 1);
}

// One read; returns where the stream should now stand.
size_t check_one_read(FILE *stream, const uint8_t *bytes, size_t n, size_t pos, block *b, int flags)
{
    char *given = b->data;
    const int step = b->size;
    int result = fetch_line_timed_grow(stream, &b->data, &b->size, FUZZ_READ_TIMEOUT, flags);
    model_read m = model_line_read(bytes, n, pos, 0, flags);

    FUZZ_CHECK(result != 0);
    FUZZ_CHECK(result != LINE_TOO_LONG);
    FUZZ_CHECK(result != LINE_TIMEOUT);
    FUZZ_CHECK(result == m.result);

    // *bufp and *sizep describe the block, grown by whole steps and no more
    // than the line needed.
    FUZZ_CHECK(b->data != nullptr);
    FUZZ_CHECK(b->size % step == 0);
    FUZZ_CHECK(block_has_size(b->data, static_cast<size_t>(b->size)));
    size_t expected = expected_block_size(m.stored, static_cast<size_t>(step));
    FUZZ_CHECK(static_cast<size_t>(b->size) == expected);
    if (given != nullptr && b->size == step)
        FUZZ_CHECK(b->data == given);  // no realloc when the line fits

    if (result > 0) {
        FUZZ_CHECK(b->data[result - 1] == '\n');
        FUZZ_CHECK(b->data[result] == '\0');
    }
    FUZZ_CHECK(memcmp(b->data, m.text.data(), m.text.size()) == 0);
    FUZZ_CHECK(b->data[m.text.size()] == '\0');
    if (result == LINE_EOF)
        FUZZ_CHECK(m.next == n);
    return m.next;
}

// Gives the next read its block.
void prepare_block(block *b, block_mode mode, int step)
{
    if (mode == BLOCK_REUSE && b->data != nullptr)
        return;
    free(b->data);
    b->data = nullptr;
    b->size = step;
    if (mode != BLOCK_NONE) {
        b->data = static_cast<char *>(malloc(static_cast<size_t>(step)));
        FUZZ_CHECK(b->data != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in = {data, size};
    unsigned step_bytes = take_byte(&in) << 8;
    step_bytes |= take_byte(&in);
    int step = static_cast<int>(2 + step_bytes % (MAX_STEP - 1));
    int flags = static_cast<int>(take_byte(&in) & 3);
    unsigned buffering = take_byte(&in);
    block_mode mode = static_cast<block_mode>(take_byte(&in) % 3);

    char small_buffer[16];
    FILE *stream = open_memory_stream(in.data, in.size, buffering, small_buffer);
    block b = {nullptr, step};
    size_t pos = 0;
    for (;;) {
        prepare_block(&b, mode, step);
        size_t next = check_one_read(stream, in.data, in.size, pos, &b, flags);
        if (next == in.size)
            break;
        FUZZ_CHECK(next > pos);  // every read but one at the end moves on
        pos = next;
    }
    // Once at the end, the stream stays there.
    prepare_block(&b, BLOCK_NONE, 2);
    FUZZ_CHECK(fetch_line_timed_grow(stream, &b.data, &b.size, FUZZ_READ_TIMEOUT, flags) ==
               LINE_EOF);
    free(b.data);
    fclose(stream);
    return 0;
}
