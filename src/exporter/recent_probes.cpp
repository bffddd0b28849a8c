#include "recent_probes.h"

#include <cstring>

#include "output_format.h"

namespace {

// Cuts words to what fits in RECENT_WORDS_SIZE with "..." after, at the
// start of a character, never inside one.
void keep_words(char *kept, const char *words, size_t length)
{
    if (length < RECENT_WORDS_SIZE) {
        memcpy(kept, words, length + 1);
        return;
    }
    size_t cut = RECENT_WORDS_SIZE - 4;
    while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80)
        --cut;
    memcpy(kept, words, cut);
    memcpy(kept + cut, "...", 4);
}

}  // namespace

void remember_probe(recent_probes *ring, const probe_order *order, long long timeout_ms,
                    const probe_result *result, long long end_ms)
{
    recent_probe *kept = &ring->items[ring->next];
    kept->end_ms = end_ms;
    format_target(order->target.host, order->target.port, kept->target, sizeof kept->target);
    kept->family = order->family;
    kept->timeout_ms = timeout_ms;
    kept->seconds = result->total_seconds;
    kept->stage = result->report.stage;
    kept->cause = result->report.cause;
    const double limit_s = order->limit_ms / 1000.0;
    const plugin_limits limits = {-1, -1, limit_s, limit_s, result->total_seconds};
    // The words of a line of 254 bytes each escaped as four, and more.
    char words[1536];
    size_t length =
        format_outcome_words(&result->report, &limits, order->target.host, words, sizeof words);
    keep_words(kept->words, words, length < sizeof words ? length : sizeof words - 1);
    ring->next = (ring->next + 1) % RECENT_PROBES_MAX;
    if (ring->count < RECENT_PROBES_MAX)
        ++ring->count;
}

const recent_probe *recent_probe_at(const recent_probes *ring, int age)
{
    if (age < 0 || age >= ring->count)
        return nullptr;
    return &ring->items[(ring->next - 1 - age + RECENT_PROBES_MAX) % RECENT_PROBES_MAX];
}
