/*
 * Checks the writer, the two readers and the digit check against fixed texts. Each row for
 * from_hex is read twice, once refusing white space and once skipping it, so the table shows just
 * where the two modes part. The fixed-length reader and is_hex_digits are tried with texts of
 * wrong length and with texts of right length holding one bad character. A round trip over all
 * byte values joins writer and reader.
 */
#include "platform/text/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::text {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, WritesTwoDigitsAByteInTheCaseAsked) {
    // 0x00 and 0x7f show that a leading zero digit is written.
    const Bytes bytes{0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(to_hex(bytes), "007fabff");
    EXPECT_EQ(to_hex(bytes, HexCase::upper), "007FABFF");
    EXPECT_EQ(to_hex(Bytes{}), "");
    // 0xfe is negative where char is signed, so this also checks that characters are taken as
    // bytes from 0 to 255.
    EXPECT_EQ(to_hex(std::string("\x01\xfe", 2)), "01fe");
}

TEST(Hex, ReadsEitherCaseAndRefusesAnythingElse) {
    // "0x12" and "-1" have an even length, so they fail on a character and not on the count. "0 a"
    // fails even when white space is skipped, because the blank splits a group. The NUL row is
    // built with an explicit length, since a plain literal would end at the NUL and leave "012".
    const struct {
        const char* name;
        std::string text;
        std::optional<Bytes> strict;   // HexSpaces::refuse
        std::optional<Bytes> lenient;  // HexSpaces::skip
    } cases[] = {
        {"empty", "", Bytes{}, Bytes{}},
        {"lower", "00ff7a", Bytes{0x00, 0xff, 0x7a}, Bytes{0x00, 0xff, 0x7a}},
        {"upper", "00FF7A", Bytes{0x00, 0xff, 0x7a}, Bytes{0x00, 0xff, 0x7a}},
        {"mixed", "aBcD", Bytes{0xab, 0xcd}, Bytes{0xab, 0xcd}},
        {"odd length", "abc", std::nullopt, std::nullopt},
        {"one digit", "0", std::nullopt, std::nullopt},
        {"not a digit", "0g", std::nullopt, std::nullopt},
        {"prefix", "0x12", std::nullopt, std::nullopt},
        {"sign", "-1", std::nullopt, std::nullopt},
        {"non-ASCII byte", "a\xc3\xa9", std::nullopt, std::nullopt},
        {"only white space", " \t\n", std::nullopt, Bytes{}},
        {"white space around and between groups", " 0A\tff \n", std::nullopt, Bytes{0x0a, 0xff}},
        {"vertical tab and form feed", "\v01\f02", std::nullopt, Bytes{0x01, 0x02}},
        {"white space inside a group", "0 a", std::nullopt, std::nullopt},
        {"no-break space is no ASCII space",
         "\xc2\xa0"
         "01",
         std::nullopt, std::nullopt},
        {"NUL", std::string("01\0", 3) + "2", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_hex(c.text), c.strict) << c.name;
        EXPECT_EQ(from_hex(c.text, HexSpaces::skip), c.lenient) << c.name;
    }
}

TEST(Hex, FixedLengthReaderWantsExactlyTwoDigitsAByte) {
    // The outer parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ(from_hex_array<2>("a0B1"), (std::array<std::uint8_t, 2>{0xa0, 0xb1}));
    EXPECT_EQ(from_hex_array<0>(""), (std::array<std::uint8_t, 0>{}));
    // "a0b " and "a0bg" have the four characters wanted and fail on the last one; the other texts
    // have the wrong length.
    for (const char* bad : {"a0b", "a0b1c2", "a0b ", " a0b1", "a0bg", ""}) {
        EXPECT_EQ(from_hex_array<2>(bad), std::nullopt) << bad;
    }
}

TEST(Hex, RoundTrip) {
    // A round trip would also pass if both directions swapped the two digits of a byte; the fixed
    // texts in the tests above rule that out.
    Bytes all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    EXPECT_EQ(from_hex(to_hex(all)), all);
    EXPECT_EQ(from_hex(to_hex(all, HexCase::upper)), all);
}

TEST(Hex, ExactlyNDigits) {
    // The rows with a bad character are four bytes long and ask for four digits, so the length
    // check alone cannot refuse them.
    const struct {
        std::string text;
        std::size_t count;
        bool lower_only, either_case;
    } cases[] = {
        {"", 0, true, true},
        {"0123456789abcdef", 16, true, true},
        {"0123456789ABCDEF", 16, false, true},
        {"aBcD", 4, false, true},
        {"abcd", 3, false, false},        // too long
        {"abc", 4, false, false},         // too short
        {"abc ", 4, false, false},        // white space
        {"0x12", 4, false, false},        // prefix
        {"-123", 4, false, false},        // sign
        {"abcg", 4, false, false},        // no digit
        {"ab\xc3\xa9", 4, false, false},  // non-ASCII bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_hex_digits(c.text, c.count, HexLetters::lower_only), c.lower_only) << c.text;
        EXPECT_EQ(is_hex_digits(c.text, c.count, HexLetters::either_case), c.either_case) << c.text;
    }
}

}  // namespace
}  // namespace vesk::text
