// Unicode text rules that governance shares with every other node: the white
// space that trimming removes, full case mapping (as "ß" upper-cases to "SS"),
// and lengths in code points. Pure functions over UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/text/ascii.h"
#include "platform/text/case.h"

namespace vesk::stewardry::text {

// Full Unicode case mapping (root locale) of UTF-8 text.
using vesk::text::to_lower;
using vesk::text::to_upper;

// Leading and trailing white space (vesk::text::is_unicode_space) removed.
std::string strip(std::string_view utf8);

// Number of code points; nothing for text that is not valid UTF-8.
std::optional<std::size_t> code_points(std::string_view utf8);

// ASCII-only lower case (for hexadecimal keys).
using vesk::text::ascii_lower;

}  // namespace vesk::stewardry::text
