// White space as the C locale's isspace has it, whatever locale the process
// has set: the line reads skip it and the launcher splits commands at it.
#ifndef STATPROBE_C_SPACE_H
#define STATPROBE_C_SPACE_H

namespace statprobe {

inline bool is_c_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace statprobe

#endif
