#include "exporter_log.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, its format checked by the attribute
void log_event(const char *level, const char *format, ...)
{
    char line[1024];
    int head = snprintf(line, sizeof line, "level=%s ", level);
    va_list args;
    va_start(args, format);
    int body = vsnprintf(line + head, sizeof line - static_cast<size_t>(head) - 1, format, args);
    va_end(args);
    size_t length = static_cast<size_t>(head) + static_cast<size_t>(body > 0 ? body : 0);
    if (length > sizeof line - 2)
        length = sizeof line - 2;
    line[length++] = '\n';
    // A log that cannot be written is no reason to stop probing.
    if (write(STDERR_FILENO, line, length) < 0)
        return;
}

std::string log_value(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}
