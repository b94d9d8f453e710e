// Unicode text rules that governance shares with every other node: the white
// space that trimming removes, full case mapping (as "ß" upper-cases to "SS"),
// and lengths in code points. Pure functions over UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/text/case.h"

namespace vesk::stewardry::text {

// Full Unicode case mapping (root locale) of UTF-8 text.
using vesk::text::to_lower;
using vesk::text::to_upper;

// Leading and trailing white space removed: the ASCII controls 0x09-0x0D and
// 0x1C-0x1F, the space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
std::string strip(std::string_view utf8);

// Number of code points; nothing for text that is not valid UTF-8.
std::optional<std::size_t> code_points(std::string_view utf8);

// ASCII-only lower case (for hexadecimal keys).
std::string ascii_lower(std::string_view text);

}  // namespace vesk::stewardry::text
