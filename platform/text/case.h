// Full Unicode case mapping of UTF-8 text in the root locale, so every node
// maps alike ("ß" upper-cases to "SS"). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::text {

std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

}  // namespace vesk::text
