// UTF-8 to code points and back for the text operations of the screens.
// Invalid bytes decode as U+FFFD, one per byte, so decoding never fails and
// never loses the place of the text around them.
#pragma once

#include <string>
#include <string_view>

namespace vesk::screens::utf {

std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
void append(std::string& out, char32_t cp);

}  // namespace vesk::screens::utf
