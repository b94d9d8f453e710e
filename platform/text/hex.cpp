/*
 * Converts between bytes and hexadecimal text, high digit first. Decoding reports bad input
 * through its return value and does not throw; the digit values come from hex_digit_value, which
 * accepts both cases.
 */
#include "platform/text/hex.h"

#include "platform/text/ascii.h"

namespace vesk::text {

std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters) {
    const char* digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string to_hex(std::string_view bytes, HexCase letters) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), letters);
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text, HexSpaces spaces) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    const bool skip = spaces == HexSpaces::skip;
    std::size_t i = 0;
    // White space is skipped between pairs but not inside one: with skipping on, "4f 0a" decodes
    // and "4 f" does not. Empty text gives an empty vector, not a failure.
    while (true) {
        while (skip && i < text.size() && is_ascii_space(text[i])) ++i;
        if (i == text.size()) return out;
        // A single digit is left without its partner.
        if (i + 1 == text.size()) return std::nullopt;
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "4f" the digits are 4 and 15, giving 64 + 15 = 79.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        i += 2;
    }
}

// On a bad digit the bytes before it have already been written, so `out` is meaningful only after
// true.
bool from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != 2 * out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit_value(text[2 * i]);
        const int lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool is_hex_digits(std::string_view text, std::size_t count, HexLetters letters) {
    if (text.size() != count) return false;
    for (const char c : text) {
        const int value = hex_digit_value(c);
        if (value < 0) return false;
        // hex_digit_value accepts both cases, so capitals need this check of their own.
        if (letters == HexLetters::lower_only && c >= 'A' && c <= 'F') return false;
    }
    return true;
}

}  // namespace vesk::text
