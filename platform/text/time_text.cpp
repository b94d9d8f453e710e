/*
 * Breaks the time into local calendar fields and formats them into a fixed stack buffer.
 */
#include "platform/text/time_text.h"

namespace vesk::text {

std::string local_time_text(std::time_t t, const char* format) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[128];
    // strftime returns 0 when the text and its NUL do not fit, and the buffer is then unspecified,
    // so n alone sets the length.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace vesk::text
