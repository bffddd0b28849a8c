#include "decimal_seconds.h"

namespace statprobe {

bool read_decimal_seconds(const char *text, size_t length, int places, long long max_units,
                          decimal_seconds *out)
{
    if (text == nullptr || places < 0 || places > 9 || max_units < 0)
        return false;
    decimal_seconds value = {0, false};
    bool point = false;
    bool digits = false;
    int fraction_places = 0;  // fraction digits counted into units
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9')
            return false;
        digits = true;
        const int digit = c - '0';
        if (point && fraction_places == places) {
            value.beyond = value.beyond || digit != 0;
            continue;
        }
        if (point)
            ++fraction_places;
        // Checked before each step, so that no length of digits can
        // overflow: once above max_units the value only grows.
        if (value.units > max_units / 10 || value.units * 10 > max_units - digit)
            return false;
        value.units = value.units * 10 + digit;
    }
    if (!digits)
        return false;
    for (; fraction_places < places; ++fraction_places) {
        if (value.units > max_units / 10)
            return false;
        value.units *= 10;
    }
    if (value.units == max_units && value.beyond)
        return false;
    *out = value;
    return true;
}

}  // namespace statprobe
