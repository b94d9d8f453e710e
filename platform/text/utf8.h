// UTF-8: one decoder and the forms built on it. Strict validation is for text
// that travels (frame payloads, sealed mail, board packets): a fault is reported
// with its kind and place, never repaired. The lenient forms are for outside
// bytes shown or logged (screens, datagrams, HTTP bodies, relay lines): they
// never fail, and each says what it does with a byte that is not UTF-8.
//
// Valid UTF-8 has no overlong forms, no surrogates (U+D800..U+DFFF) and nothing
// above U+10FFFF. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::text {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Why the bytes at a place are no UTF-8 character.
enum class Utf8Fault {
    none,
    invalid_start,         // a byte that starts no sequence (stray continuation, C0, C1, F5..FF)
    truncated,             // the text ends inside the sequence
    invalid_continuation,  // a byte of the sequence is not 10xxxxxx
    invalid_sequence,      // overlong form, surrogate or above U+10FFFF
};

// One step of the decoder at s[at] (at < s.size()).
struct Utf8Step {
    char32_t code_point = REPLACEMENT_CHARACTER;  // U+FFFD on a fault
    // Bytes of the character; on a fault, bytes of the longest start of a valid
    // sequence there (at least 1): what one replacement character stands for.
    std::size_t length = 1;
    Utf8Fault fault = Utf8Fault::none;
    // Offset of the offending byte: the start byte, or the first bad continuation byte.
    std::size_t fault_at = 0;
};
Utf8Step decode_utf8_step(std::string_view s, std::size_t at);

// ---- strict ---------------------------------------------------------------

struct Utf8Error {
    std::size_t at = 0;
    Utf8Fault fault = Utf8Fault::none;
};
// The first fault of `s`, nothing when it is valid UTF-8.
std::optional<Utf8Error> find_invalid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Number of code points, nothing when `s` is not valid UTF-8.
std::optional<std::size_t> count_code_points(std::string_view s);

// ---- lenient --------------------------------------------------------------

// Code points for text operations of the screens: every byte of an invalid
// sequence becomes one U+FFFD, so decoding keeps the place of the text around it.
std::u32string to_code_points(std::string_view s);

// Invalid sequences replaced as Python's bytes.decode("utf-8", "replace") does:
// one U+FFFD for each longest start of a valid sequence, else for each byte.
std::string replace_invalid_utf8(std::string_view s);

// Appends the valid UTF-8 sequences of `in` to `out`, dropping every byte that
// is not part of one.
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

// ---- encoding -------------------------------------------------------------

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
// A line boundary: the characters at which a text splits into lines (LF, CR, VT, FF, the
// file/group/record separators, NEL, LINE and PARAGRAPH SEPARATOR).
bool is_line_break(char32_t c);

void append_utf8(std::string& out, char32_t cp);
std::string to_utf8(std::u32string_view s);

}  // namespace vesk::text
