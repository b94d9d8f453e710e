/*
 * Checks an editable text kept as rows, with a cursor, a selection, an undo history and a record
 * of changed rows. A table of edits and moves compares the text and the cursor after each
 * operation. The undo tests then walk back and forth through the history and require the same
 * states in both directions, with typed letters grouped into one step. The last test reads the
 * changed rows, which a view can use to catch up; reading them empties the record.
 */
#include "platform/tui/text_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace vesk::tui {
namespace {

struct EditCase {
    std::string name;
    std::string text;
    // Row first, then column, both counted from 0.
    Location cursor;
    std::function<void(TextBuffer&)> op;
    std::string want_text;
    Location want_cursor;
};

TEST(TuiTextBuffer, EditsAndMoves) {
    // Backspace at the very start and delete at the very end change nothing, while at a row's edge
    // they join two rows. Deleting a word to the right also takes the blanks after it, so "foo
    // bar" becomes "bar". A run of punctuation counts as a word of its own, so "foo..." loses only
    // its dots.
    std::vector<EditCase> cases = {
        {"type", "ab", {0, 1}, [](TextBuffer& b) { b.insert("X"); }, "aXb", {0, 2}},
        {"newline", "ab", {0, 1}, [](TextBuffer& b) { b.insert("\n"); }, "a\nb", {1, 0}},
        {"paste lines", "ab", {0, 1}, [](TextBuffer& b) { b.insert("1\n2"); }, "a1\n2b", {1, 1}},
        {"backspace joins", "a\nb", {1, 0}, [](TextBuffer& b) { b.delete_left(); }, "ab", {0, 1}},
        {"backspace at start", "ab", {0, 0}, [](TextBuffer& b) { b.delete_left(); }, "ab", {0, 0}},
        {"delete joins", "a\nb", {0, 1}, [](TextBuffer& b) { b.delete_right(); }, "ab", {0, 1}},
        {"delete at end", "ab", {0, 2}, [](TextBuffer& b) { b.delete_right(); }, "ab", {0, 2}},
        {"word left", "foo bar", {0, 7}, [](TextBuffer& b) { b.delete_word_left(); }, "foo ", {0, 4}},
        {"word left punct", "foo...", {0, 6}, [](TextBuffer& b) { b.delete_word_left(); }, "foo", {0, 3}},
        {"word right", "foo bar", {0, 0}, [](TextBuffer& b) { b.delete_word_right(); }, "bar", {0, 0}},
        {"word right unicode", "привет мир", {0, 0}, [](TextBuffer& b) { b.delete_word_right(); }, "мир", {0, 0}},
        {"word right at eol", "ab\ncd", {0, 2}, [](TextBuffer& b) { b.delete_word_right(); }, "abcd", {0, 2}},
        {"to line start", "abc", {0, 2}, [](TextBuffer& b) { b.delete_to_line_start(); }, "c", {0, 0}},
        {"to line end", "abc", {0, 1}, [](TextBuffer& b) { b.delete_to_line_end(); }, "a", {0, 1}},
        {"select and type",
         "hello",
         {0, 0},
         [](TextBuffer& b) {
             b.select({0, 1}, {0, 4});
             // Typing replaces the selection: columns 1 to 4 hold "ell", and the cursor ends after
             // the "-" at column 2.
             b.insert("-");
         },
         "h-o",
         {0, 2}},
        {"cut",
         "one\ntwo",
         {0, 0},
         [](TextBuffer& b) {
             // The range runs over the line break, so the cut leaves "on" and "wo" joined in one
             // row with the cursor at the seam, column 2.
             b.select({0, 2}, {1, 1});
             EXPECT_EQ(b.cut(), "e\nt");
         },
         "onwo",
         {0, 2}},
        {"down keeps column",
         "abcdef\nab\nabcdef",
         {0, 5},
         [](TextBuffer& b) {
             // The wished column is remembered across short rows: from column 5 the cursor stops
             // at 2 in "ab", and the second move takes it back to 5.
             b.move_down();
             b.move_down();
         },
         "abcdef\nab\nabcdef",
         {2, 5}},
        {"up from first row", "abc", {0, 2}, [](TextBuffer& b) { b.move_up(); }, "abc", {0, 0}},
        {"right wraps", "a\nb", {0, 1}, [](TextBuffer& b) { b.move_right(); }, "a\nb", {1, 0}},
        {"word right move", "foo  bar", {0, 0}, [](TextBuffer& b) { b.move_word_right(); }, "foo  bar", {0, 5}},
        {"word left move", "foo  bar", {0, 8}, [](TextBuffer& b) { b.move_word_left(); }, "foo  bar", {0, 5}},
        {"clamped cursor", "ab\nc", {9, 9}, [](TextBuffer&) {}, "ab\nc", {1, 1}},
        {"crlf kept", "a\r\nb", {1, 1}, [](TextBuffer& b) { b.insert("!"); }, "a\r\nb!", {1, 2}},
        {"other breaks split",
         "a\x0c"
         "b\xE2\x80\xA8"
         "c",
         {2, 0},
         [](TextBuffer& b) { b.insert(">"); },
         "a\nb\n>c",
         {2, 1}},
    };
    for (const auto& c : cases) {
        TextBuffer b(c.text);
        // A place outside the text is clamped, row first: {9, 9} in "ab\nc" becomes {1, 1}.
        b.set_cursor(c.cursor);
        c.op(b);
        // CR LF comes back as it was, while a form feed and U+2028 split rows too but come back as
        // "\n".
        EXPECT_EQ(b.text(), c.want_text) << c.name;
        EXPECT_EQ(b.cursor(), c.want_cursor) << c.name;
    }
}

TEST(TuiTextBuffer, FinalLineBreakGivesAnEmptyLastRow) {
    // Two breaks make three rows; the empty last one is what lets text() give the final break
    // back.
    TextBuffer b("a\nb\n");
    EXPECT_EQ(b.line_count(), 3u);
    EXPECT_EQ(b.line(2), "");
    EXPECT_EQ(b.text(), "a\nb\n");
}

TEST(TuiTextBuffer, SelectionTextAndShiftMoves) {
    TextBuffer b("hello world");
    b.set_cursor({0, 0});
    // The true keeps the anchor where it was and moves only the cursor, so the next shifted move
    // extends this same selection. A word move also passes the blank after the word.
    b.move_word_right(true);
    EXPECT_EQ(b.selected_text(), "hello ");
    b.move_line_end(true);
    EXPECT_EQ(b.selected_text(), "hello world");
    b.move_left();  // collapses to the start
    EXPECT_EQ(b.cursor(), (Location{0, 0}));
    EXPECT_FALSE(b.has_selection());
    b.select_all();
    EXPECT_EQ(b.copy(), "hello world");
}

TEST(TuiTextBuffer, UndoRedoGroupsTyping) {
    TextBuffer b;
    // One insert for each letter, as typing does, and the three merge into one undo step. The line
    // break closes that step and stands alone, so "d" begins a third.
    for (char c : std::string("abc")) b.insert(std::string(1, c));
    b.insert("\n");
    b.insert("d");
    EXPECT_EQ(b.text(), "abc\nd");
    EXPECT_TRUE(b.undo());
    EXPECT_EQ(b.text(), "abc\n");
    EXPECT_TRUE(b.undo());
    EXPECT_EQ(b.text(), "abc");
    EXPECT_TRUE(b.undo());
    EXPECT_EQ(b.text(), "");
    EXPECT_FALSE(b.undo());
    EXPECT_TRUE(b.redo());
    EXPECT_EQ(b.text(), "abc");
    // Replacing the whole text is an edit like the others: it drops the two steps still waiting
    // for redo and can itself be undone.
    b.assign("whole new");
    EXPECT_FALSE(b.redo());
    EXPECT_TRUE(b.undo());
    EXPECT_EQ(b.text(), "abc");
}

// Undo gives back the text and the cursor before each edit, and redo the
// text after it, for every kind of edit, line breaks of every kind included;
// the views hear which rows each edit replaced.
TEST(TuiTextBuffer, UndoAndRedoRestoreEveryEdit) {
    struct Case {
        const char* name;
        std::string text;
        Location cursor;
        std::function<void(TextBuffer&)> op;
        std::optional<Location> anchor{};  // a selection from here to the cursor
    } cases[] = {
        {"paste of CR LF lines", "ab", {0, 1}, [](TextBuffer& b) { b.insert("1\r\n2\r3\n"); }},
        {"paste of other breaks", "ab", {0, 2}, [](TextBuffer& b) { b.insert("x\x0cy\xE2\x80\xA8z"); }},
        {"over a selection across lines", "one\ntwo\nthree", {2, 2}, [](TextBuffer& b) { b.insert("X\nY"); }, {{0, 1}}},
        {"backspace joins lines", "a\nb", {1, 0}, [](TextBuffer& b) { b.delete_left(); }},
        {"delete word right", "foo bar", {0, 0}, [](TextBuffer& b) { b.delete_word_right(); }},
        {"to line end", "abc\ndef", {0, 1}, [](TextBuffer& b) { b.delete_to_line_end(); }},
        {"a typed run",
         "",
         {0, 0},
         [](TextBuffer& b) {
             for (char c : std::string("typed")) b.insert(std::string(1, c));
         }},
        {"assign", "old\ntext", {1, 2}, [](TextBuffer& b) { b.assign("new"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextBuffer b(c.text);
        b.set_cursor(c.cursor);
        if (c.anchor) b.select(*c.anchor, c.cursor);
        // Taken after select(), which sets both ends, so undo is compared with the state that op
        // really started from.
        const Location before = b.cursor(), before_anchor = b.anchor();
        c.op(b);
        const std::string after = b.text();
        const Location after_cursor = b.cursor();
        ASSERT_TRUE(b.undo());
        EXPECT_EQ(b.text(), c.text);
        EXPECT_EQ(b.cursor(), before);
        EXPECT_EQ(b.anchor(), before_anchor);
        // Nothing more may be left: the five letters of the typed run count as one step, and
        // placing the cursor or selecting adds none.
        EXPECT_FALSE(b.undo());
        ASSERT_TRUE(b.redo());
        EXPECT_EQ(b.text(), after);
        EXPECT_EQ(b.cursor(), after_cursor);
        // A second undo shows that the redo left the stored step intact.
        ASSERT_TRUE(b.undo());
        EXPECT_EQ(b.text(), c.text);
    }
}

TEST(TuiTextBuffer, EditsTellTheRowsTheyReplaced) {
    TextBuffer b("one\ntwo\nthree");
    // A new buffer reports all rows as changed, so a view that has read nothing yet starts from
    // the whole text.
    EXPECT_EQ(b.take_line_changes(), (std::vector<LineChange>{{0, LineChange::kAllRows, 0, 0}}));
    b.set_cursor({1, 2});
    b.insert("x");
    b.insert("\n");
    b.select({0, 1}, {2, 0});
    b.delete_left();
    // Each entry gives the first row, how many rows were replaced, how many took their place and
    // the column where the edit began. The line break at {1, 3} turns one row into two, hence {1,
    // 1, 2, 3}; the deletion from {0, 1} to {2, 0} turns three rows into one, hence {0, 3, 1, 1}.
    EXPECT_EQ(b.take_line_changes(), (std::vector<LineChange>{{1, 1, 1, 2}, {1, 1, 2, 3}, {0, 3, 1, 1}}));
    EXPECT_TRUE(b.take_line_changes().empty());
    // Many unread changes are told as one of the whole text.
    for (int i = 0; i < 5000; ++i) b.insert("y");
    EXPECT_EQ(b.take_line_changes(), (std::vector<LineChange>{{0, LineChange::kAllRows, 0, 0}}));
}

}  // namespace
}  // namespace vesk::tui
