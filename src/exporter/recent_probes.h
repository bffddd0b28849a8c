// The last probes answered, for the status page: a fixed ring, every field
// of fixed size, so that what it holds never grows with the probes or with
// what their servers said.
#ifndef STATPROBE_EXPORTER_RECENT_PROBES_H
#define STATPROBE_EXPORTER_RECENT_PROBES_H

#include <cstddef>

#include "probe_query.h"

constexpr int RECENT_PROBES_MAX = 100;

// The most bytes of a probe's words (as statprobe -v says them) kept, the
// NUL included; longer words are cut at a character and end in "...".
constexpr size_t RECENT_WORDS_SIZE = 256;

struct recent_probe {
    long long end_ms;                   // when it was answered: milliseconds since the epoch
    char target[TARGET_HOST_MAX + 16];  // "HOST:PORT", as format_target writes it
    int family;                         // the STATUS_FAMILY_ asked for (family=), _ANY: none
    long long timeout_ms;               // timeout= as given; -1: not given
    double seconds;                     // the whole probe, from the request
    int stage;                          // a STATUS_STAGE_ value
    int cause;                          // a STATUS_CAUSE_ value
    char words[RECENT_WORDS_SIZE];
};

struct recent_probes {
    struct recent_probe items[RECENT_PROBES_MAX];
    int next;   // where the next one goes
    int count;  // up to RECENT_PROBES_MAX
};

// Remembers the probe of order, answered at end_ms with result after
// timeout_ms (-1: no timeout= given), in place of the oldest when the ring
// is full.
void remember_probe(struct recent_probes *ring, const struct probe_order *order,
                    long long timeout_ms, const struct probe_result *result, long long end_ms);

// The probe answered age places before the newest (0: the newest), or null
// beyond the count.
const struct recent_probe *recent_probe_at(const struct recent_probes *ring, int age);

#endif
