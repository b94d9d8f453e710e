// UTF-8 cleaning of outside bytes (datagrams, HTTP bodies) before they are
// used as text. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::text {

// Appends the valid UTF-8 sequences of `in` to `out`, dropping every byte that
// is not part of one (overlong forms, surrogates, values above U+10FFFF, stray
// continuation bytes and truncated sequences are invalid).
void append_valid_utf8(std::string_view in, std::string& out);

// The valid UTF-8 sequences of `in`, every other byte dropped.
std::string drop_invalid_utf8(std::string_view in);

}  // namespace vesk::text
