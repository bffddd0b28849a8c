// Decimal seconds as the command lines and the requests write them, read
// exactly: no floating point between the text and the count of units.
#ifndef STATPROBE_DECIMAL_SECONDS_H
#define STATPROBE_DECIMAL_SECONDS_H

#include <cstddef>

namespace statprobe {

// Units of a second the reader counts in: 10^-places second.
constexpr int SECONDS_PLACES_MS = 3;
constexpr int SECONDS_PLACES_US = 6;

struct decimal_seconds {
    long long units;  // whole units; digits beyond the unit are dropped
    bool beyond;      // a non-zero digit was dropped: the value is above units
};

// TEXT, LENGTH bytes (which may hold NULs): ASCII digits with at most one
// point and at least one digit ("10", "9.5", ".25", "5."), as many digits
// as given; nothing else (no sign, space or exponent).  Counts it in units
// of 10^-places second (places 0 to 9), truncated: what is read is never
// more than the text says.  Returns true and sets *out, or false, *out
// untouched, for any other text or a value above max_units (exactly: a
// value of max_units and a non-zero digit beyond it is above).
bool read_decimal_seconds(const char *text, size_t length, int places, long long max_units,
                          decimal_seconds *out);

}  // namespace statprobe

#endif
