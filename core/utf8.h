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

// Appends `in` with every control character written as visible text: line
// feed, carriage return and tab as the two characters \n, \r, \t; other C0 controls, DEL,
// C1 controls and bytes outside valid UTF-8 as \xNN. With
// `keep_continuations`, a line feed directly followed by two blanks stays a
// line break (the form of a continuation line, which never starts a record).
void append_escaped_controls(std::string_view in, std::string& out, bool keep_continuations = false);

// The largest length <= max_bytes at which `in` can be cut without splitting
// a UTF-8 sequence.
std::size_t utf8_cut_point(std::string_view in, std::size_t max_bytes);

}  // namespace vesk::text
