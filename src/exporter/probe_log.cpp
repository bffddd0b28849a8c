/*
 * Keeps a probe's timed account of its events and turns it into the text of a debug answer. Query
 * events arrive through a callback, which formats each into a buffer of its own and appends it to
 * a log of fixed size. Formatting later joins that log with the order, the result and the series
 * into one text. Writer and reader share the log's bytes, length and count of left-out entries
 * through atomics, with no lock, which works for one writer at a time. A log has to be cleared
 * before it serves another probe.
 */
#include "probe_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>

#include "monotonic_clock.h"
#include "output_format.h"
#include "probe_text.h"
#include "text_sink.h"

namespace {

// The longest entry: its time and words, and a line of the server's (254
// characters and a line end) with every byte escaped as four.
constexpr size_t ENTRY_MAX = 1536;

// "HOST:PORT" of an event's address, as a target is written.
void put_address(text_sink &sink, const struct sockaddr *address)
{
    // A null address or another family leaves "?" and port 0, so the entry is still written.
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (address != nullptr && address->sa_family == AF_INET) {
        // Copied into a variable of its own type, as the generic pointer promises neither the
        // alignment nor the type needed to read the fields directly.
        sockaddr_in ipv4;
        memcpy(&ipv4, address, sizeof ipv4);
        inet_ntop(AF_INET, &ipv4.sin_addr, host, sizeof host);
        port = ntohs(ipv4.sin_port);
    } else if (address != nullptr && address->sa_family == AF_INET6) {
        sockaddr_in6 ipv6;
        memcpy(&ipv6, address, sizeof ipv6);
        inet_ntop(AF_INET6, &ipv6.sin6_addr, host, sizeof host);
        port = ntohs(ipv6.sin6_port);
    }
    // The 16 extra bytes leave room for brackets, the colon and a port of up to five digits.
    char target[INET6_ADDRSTRLEN + 16];
    format_target(host, port, target, sizeof target);
    put_text(sink, target);
}

// How an attempt ended, in words.
void put_attempt_end(text_sink &sink, const status_query_event *event)
{
    switch (event->error) {
    case 0:
        put(sink, "connected");
        break;
    case ECONNREFUSED:
        put(sink, "refused");
        break;
    case ETIMEDOUT:
        put(sink, "timed out");
        break;
    case ECANCELED:
        put(sink, "given up: another address connected first");
        break;
    case ENETUNREACH:
    case EHOSTUNREACH:
        put(sink, "unreachable");
        break;
    default: {
        // Returns null for a number glibc does not know; the errno is printed beside the words in
        // either case.
        const char *what = strerrordesc_np(event->error);
        put_formatted(sink, "failed: %s (errno %d)", what != nullptr ? what : "unknown error",
                      event->error);
        break;
    }
    }
    put_formatted(sink, " after %.6f s", event->seconds);
}

// Writes the words of one event without a line end, which log_query_event adds. A kind not listed
// is logged by its number instead of being dropped.
void put_event(text_sink &sink, const status_query_event *event)
{
    switch (event->kind) {
    case STATUS_EVENT_ADDRESS:
        put(sink, "address ");
        put_address(sink, event->address);
        put_formatted(sink, " found, the lookup took %.6f s", event->seconds);
        break;
    case STATUS_EVENT_ATTEMPT:
        put(sink, "connection to ");
        put_address(sink, event->address);
        put(sink, ": ");
        put_attempt_end(sink, event);
        break;
    case STATUS_EVENT_NOT_ALLOWED:
        put(sink, "address ");
        put_address(sink, event->address);
        put(sink, " not tried: outside --allow");
        break;
    case STATUS_EVENT_LINE: {
        put(sink, "read: ");
        char escaped[ENTRY_MAX];
        // Escaping keeps a line end or control byte from the server from breaking up the log. The
        // length is passed along, so the text is not cut at a zero byte. At four characters a
        // byte, 255 bytes come to 1020, well within the buffer; a longer result is cut to 1535.
        size_t length =
            escape_c_text(std::string_view(event->text, event->length), escaped, sizeof escaped);
        put(sink, escaped, length < sizeof escaped ? length : sizeof escaped - 1);
        break;
    }
    default:
        put_formatted(sink, "event %d", event->kind);
        break;
    }
}

// Appends entry whole, or leaves it out with every later one, so that the
// log never skips an entry and goes on past it.
void append_entry(probe_log *log, const char *entry, size_t length)
{
    // Relaxed is enough here, since the writer reads back a length it stored itself.
    const size_t used = log->length.load(std::memory_order_relaxed);
    // The subtraction cannot wrap, because this test keeps the length at or below PROBE_LOG_ROOM.
    // With 40 bytes left, an entry of 60 is left out, and so is a following one of 20 that would
    // have fitted.
    if (log->left_out.load(std::memory_order_relaxed) > 0 || length > PROBE_LOG_ROOM - used) {
        log->left_out.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    memcpy(log->text + used, entry, length);
    // Published after the bytes, with release order, so a reader that sees the new length also
    // sees the entry. A writer stopped during the copy leaves the old length, and the half-written
    // entry stays out of sight.
    log->length.store(used + length, std::memory_order_release);
}

// Any value other than the two single families is described as both.
const char *family_words(int family)
{
    return family == STATUS_FAMILY_IPV4   ? "IPv4 only"
           : family == STATUS_FAMILY_IPV6 ? "IPv6 only"
                                          : "IPv4 then IPv6";
}

// A worker that was stopped or died gets a line saying so first; the result is printed in every
// case, so the caller has to pass a filled-in one even then.
void put_ending(text_sink &sink, const probe_order *order, const probe_result *result,
                probe_log_ending ending)
{
    if (ending == PROBE_LOG_STOPPED)
        put(sink, "the worker gave no result by the probe's limit, and was stopped\n");
    else if (ending == PROBE_LOG_DIED)
        put(sink, "the worker ended without a result\n");
    const status_report *report = &result->report;
    put_formatted(sink, "+%.6f s ended in the %s stage, cause %s: ", result->total_seconds,
                  stage_name(report->stage), cause_name(report->cause));
    // Milliseconds to seconds: 2500 becomes 2.5. The same figure serves as both time limits below.
    const double limit_s = order->limit_ms / 1000.0;
    const plugin_limits limits = {-1, -1, limit_s, limit_s, result->total_seconds};
    char words[ENTRY_MAX];
    size_t length = format_outcome_words(report, &limits, order->target.host, words, sizeof words);
    // The returned length may exceed the buffer, so it is cut to what the buffer holds, less the
    // terminator.
    put(sink, words, length < sizeof words ? length : sizeof words - 1);
    put_formatted(sink, "\nthe lookup took %.6f s, the whole probe %.6f s\n",
                  result->lookup_seconds, result->total_seconds);
}

}  // namespace

// The old bytes stay in place but lie beyond the length, where nothing reads them. Call it while
// no writer is active: an append under way would store its old length plus the entry over the
// zero.
void clear_probe_log(probe_log *log)
{
    log->left_out.store(0, std::memory_order_relaxed);
    log->length.store(0, std::memory_order_release);
}

// The callback for query events; context has to point to a probe_log_writer whose base_us is on
// the same monotonic clock. The entry is built on the stack first, so the log receives it whole or
// not at all.
void log_query_event(const status_query_event *event, void *context)
{
    auto *writer = static_cast<probe_log_writer *>(context);
    char entry[ENTRY_MAX];
    text_sink sink{entry, sizeof entry, 0};
    // Microseconds since the base, shown as seconds: 1500000 prints as "+1.500000 s".
    put_formatted(sink, "+%.6f s ",
                  static_cast<double>(statprobe::monotonic_us() - writer->base_us) / 1e6);
    put_event(sink, event);
    put(sink, "\n");
    // A length that reaches the buffer's size means the entry was cut, so it is counted as left
    // out. That count also makes append_entry refuse the entries after it.
    if (sink.length < sizeof entry)
        append_entry(writer->log, entry, sink.length);
    else
        writer->log->left_out.fetch_add(1, std::memory_order_relaxed);
}

// Builds the debug text in out; a null log skips the part with the entries, and the rest is
// written as usual.
size_t format_probe_debug(const probe_order *order, const probe_log *log,
                          const probe_result *result, probe_log_ending ending, char *out,
                          size_t size)
{
    text_sink sink{out, size, 0};
    char target[TARGET_HOST_MAX + 16];
    format_target(order->target.host, order->target.port, target, sizeof target);
    put(sink, "probe of ");
    put_text(sink, target);
    put_formatted(sink, ", %s, limit %.3f s\n", family_words(order->family),
                  order->limit_ms / 1000.0);
    if (log != nullptr) {
        // The worker's word for its length, which no byte past the room
        // can follow.
        size_t length = log->length.load(std::memory_order_acquire);
        put(sink, log->text, length < PROBE_LOG_ROOM ? length : PROBE_LOG_ROOM);
        if (unsigned left_out = log->left_out.load(std::memory_order_relaxed))
            put_formatted(sink, "... %u more entries left out: the log holds %zu bytes\n", left_out,
                          PROBE_LOG_ROOM);
    }
    put_ending(sink, order, result, ending);
    put(sink, "\nthe series the probe would have answered:\n");
    // The series go straight into what is left of out: with a size of 4096 and 1000 bytes used,
    // 3096 are offered. Once out is full, null and 0 are passed, so nothing is written past its
    // end.
    size_t series = format_probe_text(result, sink.length < size ? out + sink.length : nullptr,
                                      sink.length < size ? size - sink.length : 0);
    // That call bypassed the sink, so its length is added by hand before finish_text ends the
    // text.
    sink.length += series;
    return finish_text(sink);
}
