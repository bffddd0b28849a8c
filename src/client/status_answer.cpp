#include "status_answer.h"

#include <cstdlib>
#include <cstring>

namespace statprobe {

bool is_ready_greeting(const char *line)
{
    return strncmp(line, "READY", 5) == 0;
}

namespace {

// An answer that begins with "UP": the name runs from offset 3 to the first
// colon, and a number follows that must not be negative.
int classify_up_answer(char *line, char **name, long *number)
{
    // The byte after "UP" is passed over unseen, unless the text ends there.
    char *colon = line[2] != '\0' ? strchr(line + 3, ':') : nullptr;
    if (colon == nullptr)
        return STATUS_CAUSE_UNEXPECTED;
    *colon = '\0';
    long value = strtol(colon + 1, nullptr, 10);
    if (value < 0 || colon[1] == '\0')
        return STATUS_CAUSE_REJECTED;
    *name = line + 3;
    *number = value;
    return STATUS_CAUSE_UP;
}

}  // namespace

int classify_status_answer(char *line, char **name, long *number)
{
    *name = nullptr;
    *number = 0;
    if (strncmp(line, "DOWN", 4) == 0)
        return STATUS_CAUSE_DOWN;
    if (strncmp(line, "UP", 2) == 0)
        return classify_up_answer(line, name, number);
    return STATUS_CAUSE_UNEXPECTED;
}

}  // namespace statprobe
