/*
 * Applies the header's per-character rules to whole strings. The results are new strings, so the
 * views passed in need to live no longer than the call.
 */
#include "platform/text/ascii.h"

#include <algorithm>

namespace vesk::text {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

// The four-iterator std::equal also compares lengths, so "ab" and "ABC" differ and neither range
// is overrun.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace vesk::text
