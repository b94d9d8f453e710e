/*
 * Pins the ASCII helpers to ASCII alone: white space, hexadecimal digit values, case mapping,
 * comparison without case, and trimming. Tables of input and expected text carry most cases, and
 * bytes above 0x7F must come through untouched. Several inputs are near misses, which a
 * Unicode-aware or bit-masking version would get wrong.
 */
#include "platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::text {
namespace {

TEST(Ascii, SpaceAndHexDigits) {
    for (char c : std::string(" \t\n\v\f\r")) EXPECT_TRUE(is_ascii_space(c)) << int(c);
    // Byte 0x1C, and 0x85 as a code point, are white space to is_unicode_space but not here.
    for (char c : std::string("a0_\x1c\x85")) EXPECT_FALSE(is_ascii_space(c)) << int(c);
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                 {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'x', -1}};
    // Anything that is no digit gives -1, which cannot be mistaken for a value from 0 to 15.
    for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
}

TEST(Ascii, CaseTouchesOnlyAsciiLetters) {
    const struct {
        std::string in, lower, upper;
    } cases[] = {
        {"", "", ""},
        {"AbC-09_z", "abc-09_z", "ABC-09_Z"},
        {"0xA9EA", "0xa9ea", "0XA9EA"},
        {"ru.msk-ё", "ru.msk-ё", "RU.MSK-ё"},  // UTF-8 bytes stay as they are
        {"ПРИВЕТ ß", "ПРИВЕТ ß", "ПРИВЕТ ß"},  // no Unicode case mapping
        {"\xc4\xe4\xd6\xff@[`{", "\xc4\xe4\xd6\xff@[`{",
         "\xc4\xe4\xd6\xff@[`{"},  // Latin-1 bytes, neighbours of the letters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(ascii_upper(c.in), c.upper) << c.in;
    }
}

TEST(Ascii, EqualButForCase) {
    EXPECT_TRUE(ascii_iequals("Location", "LOCATION"));
    EXPECT_TRUE(ascii_iequals("", ""));
    EXPECT_FALSE(ascii_iequals("Location", "Locatio"));
    EXPECT_FALSE(ascii_iequals("ё", "Ё"));
    // '@' (0x40) and '`' (0x60) differ just in bit 0x20, as 'A' and 'a' do, so a comparison that
    // ignored that bit without checking for letters would call them equal.
    EXPECT_FALSE(ascii_iequals("@", "`"));
}

TEST(Ascii, TrimTakesOnlyAsciiSpaceOffTheEnds) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b\t", "a b"},
        {"\r\nkey\n", "key"},
        {"a\t \tb", "a\t \tb"},                              // inside stays
        {"\x1c\xc2\xa0x\xc2\xa0", "\x1c\xc2\xa0x\xc2\xa0"},  // no Unicode space, no separators
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vesk::text
