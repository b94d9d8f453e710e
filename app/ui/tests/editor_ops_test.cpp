/*
 * Checks the text editing, wrapping and line splitting functions by comparing their results with
 * literal expected values. The three cursor operations share one case type: each takes a text and
 * a cursor, and either returns a new text with a new cursor or returns nullopt when there is
 * nothing to change. Wrapping has its own table, plus a separate test for multibyte text. The
 * cases are independent of each other and share no state.
 */
#include <gtest/gtest.h>

#include "app/ui/editor_ops.h"

namespace {

using vesk::screens::Cursor;
using vesk::screens::EditResult;

struct EditCase {
    const char* name;
    std::string text;
    // Zero-based row, then column; {2, 1} in "a\nb\nc" is just after the c.
    Cursor cursor;
    // nullopt means the operation must report no edit, which differs from an EditResult holding
    // empty text.
    std::optional<EditResult> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name. The
// generated test names carry only an index, so this is what identifies a failing case.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class DeleteLine : public ::testing::TestWithParam<EditCase> {};
TEST_P(DeleteLine, Cases) {
    const auto& c = GetParam();
    EXPECT_EQ(vesk::screens::delete_line(c.text, c.cursor), c.expected);
}
// The column always returns to 0. Deleting the last row moves the cursor up one and leaves the
// previous line's break in place. U+2028 ends a row just as a newline does.
INSTANTIATE_TEST_SUITE_P(
    Editor, DeleteLine,
    ::testing::Values(EditCase{"only_line", "only", {0, 3}, EditResult{"", {0, 0}}},
                      EditCase{"last_of_three", "a\nb\nc", {2, 1}, EditResult{"a\nb\n", {1, 0}}},
                      EditCase{"middle_keeps_breaks", "a\r\nb\r\nc", {1, 0}, EditResult{"a\r\nc", {1, 0}}},
                      EditCase{"row_after_final_break", "a\nb\n", {2, 0}, std::nullopt},
                      EditCase{"empty_text", "", {0, 0}, std::nullopt},
                      EditCase{"unicode_separator", "x\u2028y", {0, 0}, EditResult{"y", {0, 0}}}));

class DeleteWordRight : public ::testing::TestWithParam<EditCase> {};
TEST_P(DeleteWordRight, Cases) {
    const auto& c = GetParam();
    EXPECT_EQ(vesk::screens::delete_word_right(c.text, c.cursor), c.expected);
}
// A deletion skips punctuation, then takes one word and the blanks after it, so "...foo bar"
// becomes "bar". If that reaches the end of the line, the break goes too. Starting on blanks
// removes only the blanks, and punctuation with no word after it gives nullopt. The cursor stays
// put.
INSTANTIATE_TEST_SUITE_P(Editor, DeleteWordRight,
                         ::testing::Values(EditCase{"dots_word_space", "...foo bar", {0, 0}, EditResult{"bar", {0, 0}}},
                                           EditCase{"mid_line", "x...foo bar", {0, 1}, EditResult{"xbar", {0, 1}}},
                                           EditCase{"end_of_line_joins", "ab\ncd", {0, 2}, EditResult{"abcd", {0, 2}}},
                                           EditCase{
                                               "last_word_takes_break", "ab  \ncd", {0, 0}, EditResult{"cd", {0, 0}}},
                                           EditCase{"space_run_only", "a   b", {0, 1}, EditResult{"ab", {0, 1}}},
                                           EditCase{"cyrillic_word",
                                                    "\u043F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440",
                                                    {0, 0},
                                                    EditResult{"\u043C\u0438\u0440", {0, 0}}},
                                           EditCase{"punctuation_only", "a!?", {0, 1}, std::nullopt},
                                           EditCase{"end_of_text", "ab", {0, 2}, std::nullopt},
                                           EditCase{"row_after_final_break", "ab\n", {1, 0}, std::nullopt}));

class Reformat : public ::testing::TestWithParam<EditCase> {};
TEST_P(Reformat, Cases) {
    const auto& c = GetParam();
    EXPECT_EQ(vesk::screens::reformat_paragraph(c.text, c.cursor), c.expected);
}
// The cursor lands at column 0 of the paragraph's last output row: 100 x's split into 79 and 21,
// giving {1, 0}. From a blank row, both neighbours are joined, and the empty line between them
// leaves two spaces. Line breaks outside the paragraph are normalised to \n as well.
INSTANTIATE_TEST_SUITE_P(
    Editor, Reformat,
    ::testing::Values(
        EditCase{"joins_short_lines", "aa\nbb\ncc\n\nnext", {1, 1}, EditResult{"aa bb cc\n\nnext", {0, 0}}},
        EditCase{"long_word_cut",
                 std::string(100, 'x'),
                 {0, 0},
                 EditResult{std::string(79, 'x') + "\n" + std::string(21, 'x'), {1, 0}}},
        EditCase{"blank_line_joins_two", "aa\n\nbb", {1, 0}, EditResult{"aa  bb", {0, 0}}},
        EditCase{"crlf_to_lf_final_dropped", "a\r\nb\r\n\r\nc\r\n", {0, 0}, EditResult{"a b\n\nc", {0, 0}}},
        EditCase{"quotes_mix_in", "AB> one\nAB> two", {1, 0}, EditResult{"AB> one AB> two", {0, 0}}},
        EditCase{"trims_each_line", "  a  \n  b", {0, 0}, EditResult{"a b", {0, 0}}},
        EditCase{"row_after_final_break", "a\n", {1, 0}, std::nullopt},
        EditCase{"all_blank", "  \n\nx", {0, 0}, std::nullopt}));

struct WrapCase {
    const char* name;
    std::string text;
    // Expected output lines without break characters; empty when the text has nothing but blanks.
    std::vector<std::string> lines;
};
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class Wrap : public ::testing::TestWithParam<WrapCase> {};
TEST_P(Wrap, Cases) {
    const auto& c = GetParam();
    const auto lines = vesk::screens::wrap_text(c.text, 79);
    EXPECT_EQ(lines, c.lines);
    for (const auto& l : lines) EXPECT_LE(l.size(), 79u);  // ASCII cases only
}
// Tabs expand to stops of 8, so the b in "a\tb" lands at column 8. With 70 a's, " well-" reaches
// 76 and still fits, but "known" would make 81. An overlong word is cut after its hyphen, at 51,
// rather than at 79.
INSTANTIATE_TEST_SUITE_P(Editor, Wrap,
                         ::testing::Values(WrapCase{"empty", "", {}}, WrapCase{"blanks_only", "   ", {}},
                                           WrapCase{"leading_blanks_kept_on_first_line", "  abc", {"  abc"}},
                                           WrapCase{"tab_expanded", "a\tb", {"a       b"}},
                                           WrapCase{"break_after_hyphen",
                                                    std::string(70, 'a') + " well-known",
                                                    {std::string(70, 'a') + " well-", "known"}},
                                           WrapCase{"dash_between_words_is_a_chunk",
                                                    std::string(76, 'a') + " word--word",
                                                    {std::string(76, 'a'), "word--word"}},
                                           WrapCase{"long_word_cut_after_hyphen",
                                                    std::string(50, '1') + "-" + std::string(50, '2'),
                                                    {std::string(50, '1') + "-", std::string(50, '2')}},
                                           WrapCase{"inner_blank_runs_stay", "a   b", {"a   b"}},
                                           WrapCase{"trailing_blank_dropped_at_break",
                                                    std::string(79, 'a') + "   b",
                                                    {std::string(79, 'a'), "b"}}));

TEST(Wrap, NoLineLongerThanWidthInCodePoints) {
    std::string text;
    // Each repeat is 11 code points but 20 bytes, so a width counted in bytes would give different
    // breaks.
    for (int i = 0; i < 60; ++i) text += "\u0441\u043B\u043E\u0432\u043E-\u0434\u0435\u043B\u043E ";
    for (const auto& line : vesk::screens::wrap_text(text, 79)) {
        std::size_t cps = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts one per code
        // point.
        for (unsigned char ch : line) cps += (ch & 0xC0) != 0x80;
        EXPECT_LE(cps, 79u) << line;
    }
}

TEST(SplitLines, EveryBreakCountsFinalBreakStartsNoLine) {
    // The literal is split because a hex escape takes every hex digit that follows: "\x0bd" would
    // be read as one escape.
    EXPECT_EQ(vesk::screens::split_lines("a\rb\r\nc\x0b"
                                         "d\x1c"
                                         "e\n",
                                         false),
              (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // With true, each line keeps its break, and \r\n stays together as one.
    EXPECT_EQ(vesk::screens::split_lines("a\r\nb", true), (std::vector<std::string>{"a\r\n", "b"}));
}

}  // namespace
