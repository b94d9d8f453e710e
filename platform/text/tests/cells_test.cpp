/*
 * Checks how many terminal cells text takes, from single code points up to padded columns. The
 * first table sets the width of a code point as 0, 1 or 2; text_cells is then checked as the sum
 * over a string, and fit_to_cells as cutting and padding to a width by that same measure.
 */
#include "platform/text/cells.h"

#include <gtest/gtest.h>

namespace vesk::text {
namespace {

struct CellCase {
    char32_t cp;
    int cells;
};

TEST(Cells, OneRulePerCodePoint) {
    // NUL takes no cell but other controls take one. Of the Hangul jamo, the leading U+1100 takes
    // two and U+1160 and U+11FF none, so a composed syllable stays two wide.
    const CellCase cases[] = {
        {U'a', 1},    {U'\0', 0},  {U'\x01', 1}, {U'\x1B', 1}, {0x7F, 1},   {0x85, 1},   {0x00E9, 1}, {0x0301, 0},
        {0x20DD, 0},  {0x00AD, 1}, {0x200B, 0},  {0x200D, 0},  {0x200E, 0}, {0x2060, 0}, {0xFEFF, 0}, {0x202E, 1},
        {0x2067, 1},  {0x1160, 0}, {0x11FF, 0},  {0x1100, 2},  {0x4E16, 2}, {0xFF21, 2}, {0x3000, 2}, {0x1F600, 2},
        {0x1F44D, 2}, {0xFE0F, 0}, {0x2014, 1},  {0x25BA, 1},  {0x0416, 1}, {0xFFFD, 1},
    };
    for (const CellCase& c : cases) {
        EXPECT_EQ(code_point_cells(c.cp), c.cells) << std::hex << static_cast<unsigned>(c.cp);
    }
}

TEST(Cells, TextCellsCountInvalidBytesOneEach) {
    EXPECT_EQ(text_cells(""), 0);
    EXPECT_EQ(text_cells("abc"), 3);
    EXPECT_EQ(text_cells("世界"), 4);
    EXPECT_EQ(text_cells("e\xCC\x81"), 1);
    EXPECT_EQ(text_cells("\xF0\x9F\x98\x80!"), 3);
    EXPECT_EQ(text_cells("a\xE2\x82"), 3);  // two invalid bytes, one U+FFFD cell each
}

struct FitCase {
    const char* text;
    int width;
    const char* expected;
};

TEST(Cells, FitPadsAndCutsByTheSameRule) {
    // "漢字漢字" in 5 cells keeps two characters (4 cells); a third would reach 6, so a blank fills
    // the gap.
    const FitCase cases[] = {
        {"abc", 5, "abc  "},
        {"漢字漢字", 5, "漢字 "},
        {"abc", 0, ""},
        {"abcdef", 3, "abc"},
        {"abc", -1, ""},
        {"", 2, "  "},
        {"e\xcc\x81x", 2, "e\xcc\x81x"},
        {"Привет", 3, "При"},
        {"a\xe2\x80\x8e"
         "b",
         3,
         "a\xe2\x80\x8e"
         "b "},  // LRM takes no cell
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 3, "\xf0\x9f\x98\x80 "},
    };
    for (const FitCase& c : cases) {
        const std::string fitted = fit_to_cells(c.text, c.width);
        EXPECT_EQ(fitted, c.expected) << c.text << "/" << c.width;
        // A negative width gives empty text, whose 0 cells could not equal it.
        if (c.width >= 0) EXPECT_EQ(text_cells(fitted), c.width) << c.text;
    }
}

}  // namespace
}  // namespace vesk::text
