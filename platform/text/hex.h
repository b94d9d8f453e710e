// Hexadecimal text of bytes: keys, signatures, digests and sealed bodies as they
// travel and are stored. Two digits a byte; written in lower case unless asked;
// read in either case. Pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::text {

enum class HexCase { lower, upper };

std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);
// The same for bytes held as characters.
std::string to_hex(std::string_view bytes, HexCase letters = HexCase::lower);

// What the readers do with ASCII white space (blank, \t, \n, \v, \f, \r).
enum class HexSpaces {
    refuse,  // any is a fault
    skip,    // skipped before, between and after two-digit groups, never inside one
};

// The bytes of `text`; nothing for an odd number of digits or any character
// that is no hexadecimal digit (white space as `spaces` says). The empty text
// is zero bytes.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text, HexSpaces spaces = HexSpaces::refuse);

// Exactly out.size() bytes from exactly twice as many digits, no white space.
// False for any other text; `out` is then unspecified.
bool from_hex_into(std::string_view text, std::span<std::uint8_t> out);

// Which letters a digit check takes.
enum class HexLetters {
    lower_only,   // a-f
    either_case,  // a-f and A-F
};

// True when `text` is exactly `count` hexadecimal digits and nothing else (no
// white space, no prefix, no sign).
bool is_hex_digits(std::string_view text, std::size_t count, HexLetters letters);

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex_array(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    if (!from_hex_into(text, out)) return std::nullopt;
    return out;
}

}  // namespace vesk::text
