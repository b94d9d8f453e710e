// Unicode white space: the one rule by which text is trimmed and split into
// words everywhere (names, subjects, keys typed in, the editor's word moves), so
// that every node and every screen agrees on it. Pure functions, any thread.
#pragma once

namespace vesk::text {

// U+0009-U+000D, the separators U+001C-U+001F, the blank, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000: the
// White_Space property and the four information separators.
constexpr bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace vesk::text
