// The exporter's page at "/": its version, its links, and the last probes
// answered, each linking to its debug log.  Everything that came from a
// request or a server is escaped for HTML.
#ifndef STATPROBE_EXPORTER_STATUS_PAGE_H
#define STATPROBE_EXPORTER_STATUS_PAGE_H

#include <cstddef>

#include "recent_probes.h"

// The page, newest probe first, for version.  Written like snprintf;
// returns the length the whole page needs.
size_t format_status_page(const struct recent_probes *ring, const char *version, char *out,
                          size_t size);

#endif
