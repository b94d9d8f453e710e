/*
 * Follows a string from markup or outside text to styled spans, cleaned characters and wrapped
 * lines. Most tests are tables: a loop puts each row through the call under test, and most name
 * the input when a row fails. Text::markup reads tags, while Text::plain and escape() keep outside
 * text literal, and both of those routes must end in the same characters that sanitize() gives.
 * The remaining tests cover widths in terminal cells, line breaking and the words accepted as
 * colours.
 */
#include "platform/tui/markup.h"

#include <gtest/gtest.h>

namespace vesk::tui {
namespace {

struct SpanCase {
    std::string markup;
    std::vector<std::pair<std::string, Style>> spans;
};

// Fields not named here keep their defaults, so a comparison also fails when a tag sets something
// extra.
Style bold() { return Style{.bold = true}; }
Style dim() { return Style{.dim = true}; }
Style fg(Color c) { return Style{.fg = c}; }

TEST(TuiMarkup, ParsesTagsIntoSpans) {
    const Color red = Color::indexed(1), green = Color::indexed(2);
    // Closing tags need not nest: in "[red]a[dim]b[/red]c[/dim]" the b is red and dim, and c stays
    // dim once red is closed. Brackets that hold no known tag, a close without its open and an
    // unfinished "[dim" all remain as text.
    std::vector<SpanCase> cases = {
        {"plain", {{"plain", {}}}},
        {"[dim]a[/dim]b", {{"a", dim()}, {"b", {}}}},
        {"[BOLD]T[/BOLD]", {{"T", bold()}}},
        {"[b]x[/b]", {{"x", bold()}}},
        {"[bold green][H] C:1[/bold green]", {{"[H] C:1", Style{.fg = green, .bold = true}}}},
        {"x [UNVERIFIED]", {{"x [UNVERIFIED]", {}}}},
        {"[red]a[dim]b[/red]c[/dim]", {{"a", fg(red)}, {"b", Style{.fg = red, .dim = true}}, {"c", dim()}}},
        {"[red]a[/]b", {{"a", fg(red)}, {"b", {}}}},
        {"[/dim]x", {{"[/dim]x", {}}}},
        {"[#0072a3]c[/#0072a3]", {{"c", fg(Color::rgb(0, 0x72, 0xa3))}}},
        {"[red on white]x[/red on white]", {{"x", Style{.fg = red, .bg = Color::indexed(7)}}}},
        {"\\[dim]x", {{"[dim]x", {}}}},
        {"a\\\\b", {{"a\\b", {}}}},
        {"[dim", {{"[dim", {}}}},
        {"[[dim]x[/dim]", {{"[", {}}, {"x", dim()}}},
        {"[dim]  ", {{"  ", dim()}}},
        {"[not bold]x", {{"x", Style{.bold = false}}}},
        {"[grey58]g", {{"g", fg(Color::rgb(148, 148, 148))}}},
        {"[gold1]g", {{"g", fg(Color::rgb(255, 215, 0))}}},
        {"[colour]x", {{"[colour]x", {}}}},
    };
    for (const auto& c : cases) {
        Text t = Text::markup(c.markup);
        std::vector<std::pair<std::string, Style>> got;
        for (const auto& s : t.spans()) got.emplace_back(s.text, s.style);
        // The whole vector is compared, so text of one style must arrive as a single span: "[H]
        // C:1" may not be split at its bracket.
        EXPECT_EQ(got, c.spans) << "markup: " << c.markup;
    }
}

TEST(TuiMarkup, OutsideTextIsNeverMarkup) {
    // Whatever outside text holds, Text::plain and escape() keep it literal.
    std::vector<std::string> outside = {
        "[dim]not dim[/dim]", "[BOLD]",    "a [b] c",  "\\[b]x", "trailing \\", "[/]", "[[[", "]]", "x\\",
        "[red on white]",     "[#123456]", "\\\\[dim]"};
    for (const auto& s : outside) {
        EXPECT_EQ(Text::plain(s).plain_text(), s) << s;
        // The > and < mark both edges of s, so a character lost or added there shows up too.
        Text via_escape = Text::markup("[dim]>" + escape(s) + "<[/dim]");
        EXPECT_EQ(via_escape.plain_text(), ">" + s + "<") << s;
        // One span means that nothing in s opened or closed a style; the assert also guards the
        // index below.
        ASSERT_EQ(via_escape.spans().size(), 1u) << s;
        EXPECT_EQ(via_escape.spans()[0].style, dim()) << s;
    }
}

TEST(TuiMarkup, ControlCharactersAndEscapeSequencesAreNeutralised) {
    struct Case {
        std::string in, out;
    };
    // Controls turn into their pictures from U+2400 on, so BEL, 0x07, gives U+2407. Tab and
    // newline are kept, and CR LF or a lone CR becomes one newline. C1 controls, direction
    // overrides and bad bytes give U+FFFD, one for each byte of the overlong pair. Some literals
    // are split because \x takes in every hex digit that follows, and "\x07b" would be one escape.
    std::vector<Case> cases = {
        {"\x1b[31mred", "\xE2\x90\x9B[31mred"},  // ESC shows as U+241B
        {"a\x07"
         "b",
         "a\xE2\x90\x87"
         "b"},  // BEL
        {"line\r\nnext\rlast", "line\nnext\nlast"},
        {"tab\tkept", "tab\tkept"},
        {"del\x7f", "del\xE2\x90\xA1"},
        {"c1\xC2\x9B"
         "2J",
         "c1\xEF\xBF\xBD"
         "2J"},  // CSI as a C1 control
        {"bidi\xE2\x80\xAEx", "bidi\xEF\xBF\xBDx"},
        {"bad\xFF"
         "utf8",
         "bad\xEF\xBF\xBD"
         "utf8"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {"Привет 世界", "Привет 世界"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize(c.in), c.out) << c.in;
        EXPECT_EQ(Text::plain(c.in).plain_text(), c.out);
        EXPECT_EQ(Text::markup(escape(c.in)).plain_text(), c.out);
        // Without escape() the brackets may be read as tags, so only the loss of ESC is checked.
        EXPECT_EQ(Text::markup(c.in).plain_text().find('\x1b'), std::string::npos);
    }
}

TEST(TuiMarkup, CellWidthsAndWrapping) {
    EXPECT_EQ(text::text_cells("abc"), 3);
    EXPECT_EQ(text::text_cells("世界"), 4);
    EXPECT_EQ(text::text_cells("e\xCC\x81"), 1);  // e + combining acute
    Text t = Text::markup("[b]hello[/b] wide world");
    // "hello wide" and "wide world" both need 10 cells, so at width 8 each word gets its own line.
    auto lines = t.wrap(8);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].plain_text(), "hello");
    EXPECT_EQ(lines[0].spans()[0].style, bold());
    EXPECT_EQ(lines[1].plain_text(), "wide");
    EXPECT_EQ(lines[2].plain_text(), "world");
    EXPECT_EQ(Text::plain("abcdefghij").wrap(4).size(), 3u);
    // Two wide characters fill 4 of the 5 cells; a third would need a sixth, so one cell stays
    // unused.
    EXPECT_EQ(Text::plain("世界世界").truncated(5).plain_text(), "世界");
    // The final newline leaves an empty third line.
    EXPECT_EQ(Text::plain("a\nbb\n").split_lines().size(), 3u);
}

TEST(TuiMarkup, KeyLinesWrapBetweenItemsNotInsideOne) {
    struct Case {
        std::string text;
        int width;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        // The item "F6: Neighbours" stays whole; the gap is swallowed.
        {"  F5: Rescan   F6: Neighbours   F9: Log", 24, {"  F5: Rescan", "F6: Neighbours   F9: Log"}},
        // The overflow falls right on a gap.
        {"A: one   B: two", 6, {"A: one", "B: two"}},
        // No gap on the line: single blanks still break it.
        {"status block here   K: key", 12, {"status block", "here", "K: key"}},
        // An item wider than the line is broken like any text.
        {"X: abcdefghij", 5, {"X:", "abcde", "fghij"}},
    };
    for (const auto& c : cases) {
        // The 2 makes a run of at least two blanks the preferred place to break. At width 24 "F6:
        // Neighbours" would end at cell 29, so the line breaks at the gap before it; the rest is
        // 14 + 3 + 7 = 24 cells and just fits.
        auto lines = Text::markup(c.text).wrap(c.width, 2);
        std::vector<std::string> got;
        for (const auto& l : lines) got.push_back(l.plain_text());
        EXPECT_EQ(got, c.lines) << c.text;
    }
    // Without gaps asked for, single blanks break as before.
    auto plain = Text::plain("  F5: Rescan   F6: Neighbours").wrap(20);
    EXPECT_EQ(plain[0].plain_text(), "  F5: Rescan   F6:");
}

TEST(TuiMarkup, ColourWords) {
    EXPECT_EQ(Color::parse("bright_red"), Color::indexed(9));
    EXPECT_EQ(Color::parse("#fff"), Color::rgb(255, 255, 255));
    EXPECT_EQ(Color::parse("color(200)"), Color::indexed(200));
    EXPECT_FALSE(Color::parse("color(256)"));
    EXPECT_FALSE(Color::parse("#12345"));
    EXPECT_FALSE(Color::parse("grey101"));
    EXPECT_EQ(Color::rgb(255, 0, 0).to_xterm256(), 196);
    // The xterm grey ramp starts at 232 with level 8 and rises by 10, so 128 is step 12, giving
    // 244.
    EXPECT_EQ(Color::rgb(128, 128, 128).to_xterm256(), 244);
}

}  // namespace
}  // namespace vesk::tui
