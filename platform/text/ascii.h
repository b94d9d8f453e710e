// ASCII character classes and case of machine text (node ids, hexadecimal keys,
// protocol words and names): no locale, no Unicode; every byte outside A-Z and
// a-z, those of UTF-8 sequences included, is left as it is. Pure functions, any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::text {

// The white space of C's isspace in the "C" locale: blank, \t, \n, \v, \f, \r.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The value of a hexadecimal digit of either case, -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The lower-case hexadecimal digit of the low four bits of `value`.
constexpr char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0x0F]; }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// `s` without its leading and trailing ASCII white space (is_ascii_space);
// white space inside is kept, and so is every other byte.
std::string trim_ascii(std::string_view s);

}  // namespace vesk::text
