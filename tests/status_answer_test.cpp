// The classification of greeting and answer lines, without I/O: each rule
// of what the client accepts, one row each.  The lines are given as the
// read leaves them, text up to the first NUL; the buffers are exactly as
// long as the bytes given, so that a read past them shows under the
// sanitizers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "status_answer.h"

using namespace statprobe;

namespace {

// The bytes of a line, NUL-terminated, in a block of exactly that size.
std::unique_ptr<char[]> exact_copy(const std::string &bytes)
{
    auto block = std::make_unique<char[]>(bytes.size() + 1);
    memcpy(block.get(), bytes.data(), bytes.size() + 1);
    return block;
}

struct AnswerCase {
    std::string line;
    int status;
    const char *name;  // for STATUS_CAUSE_UP
    long number;       // for STATUS_CAUSE_UP
};

const AnswerCase ANSWERS[] = {
    {"UP ab:12\n", STATUS_CAUSE_UP, "ab", 12},
    {"UP ab:12\r\n", STATUS_CAUSE_UP, "ab", 12},          // CR after the number: not looked at
    {"UP my line:7\n", STATUS_CAUSE_UP, "my line", 7},    // spaces belong to the name
    {"UP :5\n", STATUS_CAUSE_UP, "", 5},                  // empty name
    {"UP a:b:3\n", STATUS_CAUSE_UP, "a", 0},              // the name ends at the first colon
    {"UPDATE:1\n", STATUS_CAUSE_UP, "ATE", 1},            // the byte after UP is passed over unseen
    {"UP\t\tx:1\n", STATUS_CAUSE_UP, "\tx", 1},           // even white space
    {"UP a\rb:1\n", STATUS_CAUSE_UP, "a\rb", 1},          // CR is an ordinary byte
    {"UP \xff\x80:1\n", STATUS_CAUSE_UP, "\xff\x80", 1},  // so is any byte but NUL and ':'
    {"UP ab:-0\n", STATUS_CAUSE_UP, "ab", 0},             // minus zero is not negative
    {"UP ab:\n", STATUS_CAUSE_UP, "ab", 0},               // LF after the colon counts as text
    {"UP ab:x\n", STATUS_CAUSE_UP, "ab", 0},              // no digits: 0
    {"UP ab: +7\n", STATUS_CAUSE_UP, "ab", 7},            // strtol's white space and sign
    {"UP ab:99999999999999999999\n", STATUS_CAUSE_UP, "ab", LONG_MAX},  // saturates, positive
    {"UP ab:010\n", STATUS_CAUSE_UP, "ab", 10},                         // decimal, not octal
    {"UP ab:0x1f\n", STATUS_CAUSE_UP, "ab", 0},                         // nor hexadecimal
    {"UP ab:-3\n", STATUS_CAUSE_REJECTED, nullptr, 0},
    {"UP ab: -7\n", STATUS_CAUSE_REJECTED, nullptr, 0},
    {"UP ab:-99999999999999999999\n", STATUS_CAUSE_REJECTED, nullptr, 0},
    {"UP ab:", STATUS_CAUSE_REJECTED, nullptr, 0},  // the text ends right after the colon
    {std::string("UP ab:\0005\n", 9), STATUS_CAUSE_REJECTED, nullptr, 0},  // NUL right after it
    {"UP:5\n", STATUS_CAUSE_UNEXPECTED, nullptr, 0},   // the colon is the byte passed over
    {"UP ab\n", STATUS_CAUSE_UNEXPECTED, nullptr, 0},  // no colon
    {"UP ab\r\n", STATUS_CAUSE_UNEXPECTED, nullptr, 0},
    {"UP", STATUS_CAUSE_UNEXPECTED, nullptr, 0},  // the text ends right after UP
    {std::string("UP\0ab:1\n", 8), STATUS_CAUSE_UNEXPECTED, nullptr, 0},
    {"UPX", STATUS_CAUSE_UNEXPECTED, nullptr, 0},  // and right after the byte passed over
    {std::string("UP a\0b:1\n", 9), STATUS_CAUSE_UNEXPECTED, nullptr, 0},  // the colon after NUL
    {"DOWN\n", STATUS_CAUSE_DOWN, nullptr, 0},
    {"DOWNSTREAM\n", STATUS_CAUSE_DOWN, nullptr, 0},  // a prefix test
    {std::string("DOWN\0UP ab:1\n", 13), STATUS_CAUSE_DOWN, nullptr, 0},
    {"DOWN", STATUS_CAUSE_DOWN, nullptr, 0},
    {"DOW\n", STATUS_CAUSE_UNEXPECTED, nullptr, 0},
    {"down\n", STATUS_CAUSE_UNEXPECTED, nullptr, 0},  // case-sensitive
    {"up ab:1\n", STATUS_CAUSE_UNEXPECTED, nullptr, 0},
    {" UP ab:1\n", STATUS_CAUSE_UNEXPECTED, nullptr, 0},  // white space is the reader's to skip
    {"HELLO\r\n", STATUS_CAUSE_UNEXPECTED, nullptr, 0},
    {"", STATUS_CAUSE_UNEXPECTED, nullptr, 0},
    {std::string("\0UP ab:1\n", 9), STATUS_CAUSE_UNEXPECTED, nullptr, 0},
};

TEST(ClassifyStatusAnswer, Table)
{
    for (const AnswerCase &c : ANSWERS) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        auto line = exact_copy(c.line);
        char *name = line.get() + 1;  // not null: the call must set it
        long number = -1;             // nor 0
        EXPECT_EQ(classify_status_answer(line.get(), &name, &number), c.status);
        EXPECT_EQ(number, c.number);
        if (c.status == STATUS_CAUSE_UP) {
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(name, line.get() + 3) << "the name is found in the line itself";
            EXPECT_STREQ(name, c.name);
        } else {
            EXPECT_EQ(name, nullptr);
        }
        // An unexpected line is reported as it came: it must be unchanged.
        // Else the first colon at or after offset 3 is overwritten, nothing
        // more.
        std::string expected = c.line;
        if (c.status == STATUS_CAUSE_UP || c.status == STATUS_CAUSE_REJECTED)
            expected[expected.find(':', 3)] = '\0';
        EXPECT_EQ(std::string(line.get(), c.line.size()), expected);
    }
}

TEST(IsReadyGreeting, Table)
{
    const struct {
        std::string line;
        bool ready;
    } cases[] = {
        {"READY\n", true},
        {"READY\r\n", true},
        {"READY", true},
        {"READYSTEADY\n", true},  // a prefix test
        {std::string("READY\0\x01\n", 8), true},
        {"ready\n", false},  // case-sensitive
        {"READ\n", false},
        {"READ", false},
        {std::string("REA\0DY\n", 7), false},  // the text ends at NUL
        {" READY\n", false},
        {"\rREADY\n", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        auto line = exact_copy(c.line);
        EXPECT_EQ(is_ready_greeting(line.get()), c.ready);
    }
}

}  // namespace
