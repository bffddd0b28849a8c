// The query's events (status_probe.h's on_event), told where the caller
// asked for them: the addresses found, each connection attempt's end, the
// addresses passed over, the lines read.
#ifndef STATPROBE_QUERY_EVENTS_H
#define STATPROBE_QUERY_EVENTS_H

#include <cstddef>
#include <statprobe/status_probe.h>

#include "host_addresses.h"

namespace statprobe {

// The caller's callback and its context; a null callback tells nothing.
struct query_events {
    void (*on_event)(const struct status_query_event *event, void *context);
    void *context;
};

inline void tell_event(const query_events *events, int kind, const host_address *address,
                       double seconds, int error, const char *text, size_t length)
{
    if (events == nullptr || events->on_event == nullptr)
        return;
    const status_query_event event = {
        sizeof event, kind,  address != nullptr ? &address->any : nullptr, seconds, error,
        text,         length};
    events->on_event(&event, events->context);
}

inline void tell_attempt(const query_events *events, const host_address *address, double seconds,
                         int error)
{
    tell_event(events, STATUS_EVENT_ATTEMPT, address, seconds, error, nullptr, 0);
}

}  // namespace statprobe

#endif
