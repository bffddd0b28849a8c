// The greeting test and the answer classification on arbitrary lines, held
// as the client holds them after a read: the line's characters (any byte
// but LF, NUL included), LF and NUL in a 256-byte buffer.  Each line is
// classified twice: in the full buffer, whose bytes after the line are
// colons and digits that a read past the text would trip over, and in a
// heap copy of the text alone, where AddressSanitizer catches such a read.
// Both must agree with each other and with a model of the protocol.
//
// Input: the line's characters, up to the first LF or 254 of them.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "status_answer.h"

using namespace statprobe;

namespace {

constexpr size_t LINE_SIZE = 256;

bool begins_with(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Whether strtol would read a negative number: white space, then a minus
// sign and digits of which one is not 0.
bool reads_negative(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && is_c_space(static_cast<uint8_t>(text[i])))
        i++;
    if (i == text.size() || text[i] != '-')
        return false;
    for (i++; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
        if (text[i] != '0')
            return true;
    return false;
}

struct model_answer {
    int kind;
    size_t colon;  // offset of the colon that ends the name, or 0
};

model_answer classify_model(const std::string &text)
{
    if (begins_with(text, "DOWN"))
        return {STATUS_CAUSE_DOWN, 0};
    if (!begins_with(text, "UP") || text.size() < 3)
        return {STATUS_CAUSE_UNEXPECTED, 0};
    size_t colon = text.find(':', 3);
    if (colon == std::string::npos)
        return {STATUS_CAUSE_UNEXPECTED, 0};
    std::string number = text.substr(colon + 1);
    if (number.empty() || reads_negative(number))
        return {STATUS_CAUSE_REJECTED, colon};
    return {STATUS_CAUSE_UP, colon};
}

// Classifies line (size bytes) and checks the outcome against the model:
// the kind, the name, and which bytes changed.
void check_classification(char *line, size_t size, const model_answer &want)
{
    std::string before(line, size);
    char unset;
    char *name = &unset;  // must be set either way
    long number = -1;
    int kind = classify_status_answer(line, &name, &number);
    FUZZ_CHECK(kind == want.kind);
    FUZZ_CHECK(kind == STATUS_CAUSE_UP ? number >= 0 : number == 0);
    if (kind == STATUS_CAUSE_UP) {
        // The name runs from offset 3 to the first colon, which is now NUL.
        FUZZ_CHECK(name == line + 3);
        FUZZ_CHECK(strlen(name) == want.colon - 3);
        FUZZ_CHECK(strchr(name, ':') == nullptr);
    } else {
        FUZZ_CHECK(name == nullptr);
    }
    if (kind == STATUS_CAUSE_UP || kind == STATUS_CAUSE_REJECTED)
        before[want.colon] = '\0';  // the one byte that changes
    FUZZ_CHECK(memcmp(line, before.data(), size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t length = 0;
    while (length < size && length < LINE_SIZE - 2 && data[length] != '\n')
        length++;

    char line[LINE_SIZE];
    for (size_t i = 0; i < LINE_SIZE; i++)
        line[i] = i % 2 == 0 ? ':' : '1';
    memcpy(line, data, length);
    line[length] = '\n';
    line[length + 1] = '\0';

    // The text, as every test of the line reads it, ends at its first NUL.
    size_t text_length = strlen(line);
    std::string text(line, text_length);
    char *exact = static_cast<char *>(malloc(text_length + 1));
    FUZZ_CHECK(exact != nullptr);
    memcpy(exact, line, text_length + 1);

    FUZZ_CHECK(is_ready_greeting(exact) == begins_with(text, "READY"));
    FUZZ_CHECK(is_ready_greeting(line) == begins_with(text, "READY"));

    model_answer want = classify_model(text);
    check_classification(line, sizeof line, want);
    check_classification(exact, text_length + 1, want);
    free(exact);
    return 0;
}
