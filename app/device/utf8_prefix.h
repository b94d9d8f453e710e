#pragma once
// The first code points of a UTF-8 text, as the device link cuts peer-supplied names.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::device {

// The first `max_chars` code points of a UTF-8 text (a broken sequence counts as one).
inline std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < text.size() && count < max_chars) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0u) == 0x80u) ++i;
        ++count;
    }
    return std::string(text.substr(0, i));
}

}  // namespace vesk::device
