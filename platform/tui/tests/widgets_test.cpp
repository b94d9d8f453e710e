/*
 * Drives widgets without a terminal: Harness mounts one on a screen and focuses it, the
 * application receives keys by name, and a draw gives a Canvas whose lines can be read. Tests that
 * depend on width or scrolling draw first, so that the widget has a size before keys arrive.
 * Callbacks record what a widget reports, which shows both missing and surplus events. Later tests
 * build a whole widget tree to check focus, turn terminal key codes into binding names, and let a
 * handler change the widget that called it.
 */
#include "platform/tui/app.h"
#include "platform/tui/text_area.h"
#include "platform/tui/widgets.h"

#include <functional>

#include <gtest/gtest.h>

#include <sstream>

namespace vesk::tui {
namespace {

// A screen holding one widget of the kind under test.
template <class W>
struct Harness {
    Application app;
    // The screen owns the widget and app owns the screen, so this pointer is good only while app
    // keeps that screen.
    W* w = nullptr;
    template <class... A>
    explicit Harness(A&&... args) {
        auto s = std::make_unique<Screen>();
        w = s->mount<W>(std::forward<A>(args)...);
        app.push_screen(std::move(s));
        // Focus is set after the push, when the screen already belongs to app; the keys given to
        // app.press() then go to this widget.
        w->focus();
    }
    Canvas draw(int width = 40, int height = 8) { return app.render(width, height); }
};

TEST(TuiDataTable, CursorAndScrollSurviveARebuild) {
    Harness<DataTable> h("neighbors-table");
    auto fill = [&](int rows) {
        // The columns are added again after clear(true), and before the rows that fill them.
        h.w->clear(true);
        h.w->add_columns({Text::plain("Node"), Text::plain("Name")});
        for (int i = 0; i < rows; ++i) h.w->add_row({Text::plain("0x" + std::to_string(i)), Text::plain("n")});
    };
    fill(30);
    h.draw(40, 8);  // 1 header row + 7 data rows visible
    ASSERT_EQ(h.w->viewport_rows(), 7);
    h.w->move_cursor(12);
    // Offset 9 shows rows 9 to 15, so the cursor at 12 is already in view.
    h.w->set_scroll_y(9);
    struct Case {
        int rows;
        std::size_t want_cursor;
        int want_scroll;
    };
    // Rebuild as the refresh does: remember, clear, fill, restore without scrolling.
    std::vector<Case> cases = {{30, 12, 9}, {11, 10, 4}, {3, 2, 0}};
    for (const auto& c : cases) {
        // Both values must be read before fill(), which empties the table.
        std::size_t cur = h.w->cursor_row();
        int scroll = h.w->scroll_y();
        fill(c.rows);
        h.draw(40, 8);
        // Without scroll=false the move could shift the view before the old offset is put back.
        // The table must hold at least one row here, since row_count() - 1 would wrap round at
        // zero.
        h.w->move_cursor(std::min(cur, h.w->row_count() - 1), /*scroll=*/false);
        h.w->set_scroll_y(scroll);
        EXPECT_EQ(h.w->cursor_row(), c.want_cursor) << c.rows;
        EXPECT_EQ(h.w->scroll_y(), c.want_scroll) << c.rows;
    }
    h.app.press("up");
    EXPECT_EQ(h.w->cursor_row(), 1u);
}

TEST(TuiDataTable, KeysScrollTheCursorIntoView) {
    Harness<DataTable> h;
    h.w->add_column(Text::plain("n"));
    for (int i = 0; i < 20; ++i) h.w->add_row({Text::plain(std::to_string(i))});
    h.draw(20, 6);  // 5 rows visible
    for (int i = 0; i < 7; ++i) h.app.press("down");
    EXPECT_EQ(h.w->cursor_row(), 7u);
    // Five rows are visible, so row 7 comes into view at the bottom with the smallest possible
    // scroll, 7 - 4 = 3.
    EXPECT_EQ(h.w->scroll_y(), 3);
    h.app.press("end");
    EXPECT_EQ(h.w->scroll_y(), h.w->max_scroll_y());
    std::optional<std::size_t> chosen;
    h.w->on_row_selected = [&](DataTable&, std::size_t r) { chosen = r; };
    h.app.press("enter");
    EXPECT_EQ(chosen, 19u);
}

TEST(TuiSelect, SetValueReportsLikeAChoiceAndBlankHandling) {
    std::vector<Select::Option> opts = {{Text::plain("Demo"), "0xb53e3355"}, {Text::plain("TCP"), "tcp"}};
    Harness<Select> h(opts, "Choose", /*allow_blank=*/false, "device-select");
    EXPECT_EQ(h.w->value(), "0xb53e3355");  // no blank: the first option
    std::vector<std::optional<std::string>> seen;
    h.w->on_changed = [&](Select& s) { seen.push_back(s.value()); };
    h.w->set_value("tcp");
    // A missing value is refused because blank is not allowed, and an unknown one because no
    // option has it.
    EXPECT_THROW(h.w->set_value(std::nullopt), std::invalid_argument);
    EXPECT_THROW(h.w->set_value("nope"), std::invalid_argument);
    h.app.press("enter");  // opens
    EXPECT_TRUE(h.w->expanded());
    // The list opens on the current value, TCP, so one step up reaches Demo.
    h.app.press("up");
    h.app.press("enter");  // chooses Demo
    EXPECT_FALSE(h.w->expanded());
    // A value set from code is reported just like one chosen with keys, and the two refused values
    // reported nothing.
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"tcp", "0xb53e3355"}));
    // With no options left the value is empty even though blank is not allowed.
    h.w->set_options({});
    EXPECT_EQ(h.w->value(), std::nullopt);
}

TEST(TuiSelect, BlankEntryGivesNothing) {
    Harness<Select> h(std::vector<Select::Option>{{Text::plain("RU"), "RU"}}, "Loading", true);
    EXPECT_EQ(h.w->value(), std::nullopt);
    h.app.press("enter");
    // The blank entry stands above the options, so down goes from it to RU and up leads back to
    // it.
    h.app.press("down");
    h.app.press("enter");
    EXPECT_EQ(h.w->value(), "RU");
    h.app.press("enter");
    h.app.press("up");
    h.app.press("enter");
    EXPECT_EQ(h.w->value(), std::nullopt);
}

TEST(TuiInput, TypingEditingAndSubmit) {
    Harness<Input> h("", "Mask", "input-area-mask");
    std::vector<std::string> changes;
    std::string submitted;
    h.w->on_changed = [&](Input& i) { changes.push_back(i.value()); };
    h.w->on_submitted = [&](Input& i) { submitted = i.value(); };
    h.app.type_text("tälk");
    // The cursor now stands before k, so backspace takes the l; home and delete then take the t,
    // which leaves "äk".
    h.app.press("left");
    h.app.press("backspace");
    h.app.press("home");
    h.app.press("delete");
    EXPECT_EQ(h.w->value(), "äk");
    h.app.press("enter");
    EXPECT_EQ(submitted, "äk");
    // Four typed characters and two deletions; cursor moves and enter report no change.
    EXPECT_EQ(changes.size(), 6u);
    // A one-line input cleans its value when it is stored, unlike TextArea, which keeps control
    // characters in its text.
    h.w->set_value("a\x1b[2Jb");
    EXPECT_EQ(h.w->value(), "a\xE2\x90\x9B[2Jb");
}

TEST(TuiListView, HighlightSelectAndClamp) {
    Harness<ListView> h("area-list");
    for (int i = 0; i < 5; ++i) h.w->append(Text::plain("row " + std::to_string(i)));
    EXPECT_EQ(h.w->index(), 0u);
    std::optional<std::size_t> opened;
    h.w->on_selected = [&](ListView&, std::size_t i) { opened = i; };
    h.app.press("down");
    h.app.press("down");
    h.app.press("enter");
    EXPECT_EQ(opened, 2u);
    // An index past the end clears the highlight instead of moving it to the last row.
    h.w->set_index(99);
    EXPECT_EQ(h.w->index(), std::nullopt);
    h.w->clear();
    h.app.press("enter");
    // Enter on an empty list reports nothing, so the earlier 2 is still there.
    EXPECT_EQ(opened, 2u);
    // An empty list must also get through a draw; its content is not checked.
    auto c = h.draw();
    (void)c;
}

// After a resize every list shows its top rows and scrolls only as far as its cursor needs:
// an offset kept from a smaller terminal would hide the first rows (the headings of the
// area list) once the terminal is large again.
template <class W>
void check_resize_keeps_top_rows(const std::function<void(W&, int)>& fill,
                                 const std::function<void(W&, std::size_t)>& go, int header_lines) {
    struct Case {
        std::size_t cursor;
        int small_h, large_h;
        std::string want_first;  // the first list row after the large layout
    };
    // The heights count list rows only. With the cursor on 25 and 20 rows visible, the smallest
    // offset that shows it is 25 - 19 = 6, hence "row 6". Cursors 3 and 1 fit in the large view
    // from the top, so the offset kept from the small view must go back to 0.
    const std::vector<Case> cases = {{3, 3, 20, "row 0"}, {25, 3, 20, "row 6"}, {1, 2, 8, "row 0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cursor) + " " + std::to_string(c.small_h) + "->" + std::to_string(c.large_h));
        Harness<W> h;
        fill(*h.w, 30);
        // The list needs its small size before the cursor moves, so that the move really scrolls
        // it.
        h.draw(40, c.small_h + header_lines);
        go(*h.w, c.cursor);
        auto small = h.draw(40, c.small_h + header_lines).lines();
        // The cursor's row is in view at the small size.
        bool seen = false;
        // The row's text without the tick box of a selection list.
        const auto row_text = [](std::string l) { return l.rfind("[ ] ", 0) == 0 ? l.substr(4) : l; };
        // Whole rows are compared, because a search for "row 1" would also accept "row 10".
        for (const auto& l : small) seen = seen || row_text(l) == "row " + std::to_string(c.cursor);
        EXPECT_TRUE(seen) << testing::PrintToString(small);
        const auto large = h.draw(40, c.large_h + header_lines).lines();
        ASSERT_GT(large.size(), static_cast<std::size_t>(header_lines));
        EXPECT_EQ(row_text(large[static_cast<std::size_t>(header_lines)]), c.want_first)
            << testing::PrintToString(large);
    }
}

TEST(TuiLists, AResizeShowsTheTopRowsAndKeepsTheCursorInView) {
    {
        SCOPED_TRACE("ListView");
        check_resize_keeps_top_rows<ListView>(
            [](ListView& w, int n) {
                for (int i = 0; i < n; ++i) w.append(Text::plain("row " + std::to_string(i)));
            },
            [](ListView& w, std::size_t i) { w.set_index(i); }, 0);
    }
    {
        SCOPED_TRACE("SelectionList");
        check_resize_keeps_top_rows<SelectionList>(
            [](SelectionList& w, int n) {
                for (int i = 0; i < n; ++i) w.add(Text::plain("row " + std::to_string(i)), std::to_string(i));
            },
            [](SelectionList& w, std::size_t i) { w.set_index(i); }, 0);
    }
    {
        SCOPED_TRACE("DataTable");
        // The table draws a heading above its rows, so each height grows by one line and the first
        // row is looked for one line lower.
        check_resize_keeps_top_rows<DataTable>(
            [](DataTable& w, int n) {
                w.add_column(Text::plain("n"));
                for (int i = 0; i < n; ++i) w.add_row({Text::plain("row " + std::to_string(i))});
            },
            [](DataTable& w, std::size_t i) { w.move_cursor(i); }, 1);
    }
}

TEST(TuiSelectionList, TicksAndChangeEvents) {
    Harness<SelectionList> h("sub-echo-list");
    h.w->add(Text::plain("RU.MSK.CHESS — Chess"), "RU.MSK.CHESS");
    h.w->add(Text::plain("RU.MSK.TALK — Talk"), "RU.MSK.TALK");
    int changes = 0;
    h.w->on_selection_changed = [&](SelectionList&) { ++changes; };
    h.app.press("down");
    h.app.press("space");
    // The values are returned here, not the labels shown on screen.
    EXPECT_EQ(h.w->selected(), std::vector<std::string>{"RU.MSK.TALK"});
    h.app.press("space");
    EXPECT_TRUE(h.w->selected().empty());
    // Two toggles with space make two reports; moving the highlight with down makes none.
    EXPECT_EQ(changes, 2);
}

TEST(TuiLogView, FollowsTheEndAndShowsLiterally) {
    Harness<LogView> h("log-content");
    for (int i = 0; i < 20; ++i) h.w->write("line " + std::to_string(i));
    h.w->write("[red]x[/red] \x1b[1m");
    auto lines = h.draw(40, 5).lines();
    EXPECT_NE(lines[4].find("[red]x[/red] \xE2\x90\x9B[1m"), std::string::npos);
    // Moving up leaves the end, and from then on new lines no longer scroll the view.
    h.app.press("up");
    EXPECT_FALSE(h.w->following());
    h.w->write("new");
    h.draw(40, 5);
    EXPECT_NE(h.draw(40, 5).to_string().find("line 16"), std::string::npos);
    h.app.press("end");
    EXPECT_TRUE(h.w->following());
}

TEST(TuiLogView, ARingKeepsItsLastLinesAndTheirHeight) {
    LogView view("log", 3);
    EXPECT_EQ(view.content_height(10), 0);
    // Lines of 5, 25, 15, 8 and 30 cells: 1, 3, 2, 1 and 3 rows at width 10.
    for (int n : {5, 25, 15, 8, 30})
        view.write(std::string(static_cast<std::size_t>(n), 'a' + static_cast<char>(n % 26)));
    ASSERT_EQ(view.line_count(), 3u);
    EXPECT_EQ(view.line(0), std::string(15, 'p'));
    EXPECT_EQ(view.content_height(10), 2 + 1 + 3);
    // Another width measures afresh, and later writes keep that measure.
    EXPECT_EQ(view.content_height(5), 3 + 2 + 6);
    // One write with a line break adds two lines and pushes two old ones out. What remains is the
    // line of 30 cells, 6 rows at width 5, and one row each for x and y.
    view.write("x\ny");
    EXPECT_EQ(view.content_height(5), 6 + 1 + 1);
    view.clear();
    EXPECT_EQ(view.content_height(5), 0);
}

TEST(TuiTextArea, KeysClipboardAndPriorityBindings) {
    Harness<TextArea> h("first line\nsecond", "reply-text");
    int custom = 0;
    h.w->bind("ctrl+y", "delete_line", "binding_delete_line", false, true);
    // The binding names an action and on_action supplies its handler. This one only counts, so the
    // text stays whole for the checks below.
    h.w->on_action("delete_line", [&] { ++custom; });
    h.w->bind("ctrl+insert", "copy", "binding_copy", false, true);
    h.w->bind("shift+insert", "paste", "binding_paste", false, true);
    h.app.press("ctrl+y");
    EXPECT_EQ(custom, 1);
    h.app.press("shift+end");
    h.app.press("ctrl+insert");
    EXPECT_EQ(h.app.clipboard(), "first line");
    // Moves to the end of the text and drops the selection, so the paste adds to the text instead
    // of replacing the first line.
    h.app.press("ctrl+end");
    h.app.press("shift+insert");
    EXPECT_EQ(h.w->text(), "first line\nsecondfirst line");
    h.app.type_text("!");
    h.app.press("ctrl+z");
    // The typed "!" and the paste are separate undo steps, so it takes two to get back to the
    // original text.
    h.app.press("ctrl+z");
    EXPECT_EQ(h.w->text(), "first line\nsecond");
    auto screen = h.draw(30, 4).to_string();
    EXPECT_NE(screen.find("second"), std::string::npos);
}

// A quoted or forwarded body is edited and sent as stored: control characters, a tab, a
// carriage return and markup stay in the text; on the screen controls show as pictures.
TEST(TuiTextArea, KeepsTheTextAndSanitisesOnlyTheScreen) {
    const std::string body =
        "red \x1b[31mtext\x1b[0m\tand [bold]markup[/bold]\r\nbell\x07 \xe2\x80\xae"
        "rtl";
    Harness<TextArea> h(body, "reply-text");
    EXPECT_EQ(h.w->text(), body);
    const auto screen = h.draw(60, 4).to_string();
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\x07'), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\xe2\x80\xae"), std::string::npos) << screen;          // no override reaches the terminal
    EXPECT_NE(screen.find("\xe2\x90\x9b[31mtext"), std::string::npos) << screen;  // ESC as its picture
    EXPECT_NE(screen.find("[bold]markup[/bold]"), std::string::npos) << screen;
    // An edit must leave the stored controls alone; the pictures shown on screen never enter the
    // text.
    h.app.press("ctrl+end");
    h.app.type_text("!");
    EXPECT_EQ(h.w->text(), body + "!");
}

// Long lines wrap on the screen by terminal cells, after their last blank,
// a longer word cut, a wide character never split; the text keeps no break.
TEST(TuiTextArea, WrapsLongLinesByCells) {
    struct Case {
        const char* name;
        std::string text;
        int width;
        std::vector<std::string> rows;  // the screen rows, trailing blanks removed
        // The column at which each screen row of the first text line starts, counted in
        // characters, not cells or bytes. In "alpha beta gamma delta" the blank at column 10 stays
        // with the full first row, so "gamma" starts at 11. With four accented letters of two
        // characters each and a blank, the next row starts at 9.
        std::vector<std::size_t> starts;
    } cases[] = {
        {"words", "alpha beta gamma delta", 10, {"alpha beta", "gamma", "delta"}, {0, 11, 17}},
        {"a word longer than a row is cut", "abcdefghijklmnop", 5, {"abcde", "fghij", "klmno", "p"}, {0, 5, 10, 15}},
        {"wide characters take two cells, never split",
         "\u4E2D\u6587\u4E2D\u6587\u4E2D\u6587",
         5,
         {"\u4E2D\u6587", "\u4E2D\u6587", "\u4E2D\u6587"},
         {0, 2, 4}},
        {"emoji and Latin", "\U0001F600\U0001F600 ab cd", 6, {"\U0001F600\U0001F600", "ab cd"}, {0, 3}},
        {"a blank after a full row stays on it", "abcd efgh", 4, {"abcd", "efgh", ""}, {0, 5, 9}},
        {"a combining mark takes no cell",
         "e\u0301e\u0301e\u0301e\u0301 xy",
         4,
         {"e\u0301e\u0301e\u0301e\u0301", "xy"},
         {0, 9}},
        {"a row that fills the width has an empty row after it for the cursor", "abcde", 5, {"abcde", ""}, {0, 5}},
        {"short lines stay as they are", "ab\ncd", 5, {"ab", "cd"}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness<TextArea> h(c.text, "editor");
        const auto lines = h.draw(c.width, 10).lines();
        // at() throws if the screen has fewer rows than expected, instead of reading past the end.
        for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(lines.at(i), c.rows[i]) << i;
        EXPECT_EQ(h.w->row_starts(0), c.starts);
        EXPECT_EQ(h.w->text(), c.text);
    }
}

// Up and down move by screen rows, keeping the cell column; home and end go
// to the ends of the text's line; the cursor stays in view as it moves.
TEST(TuiTextArea, CursorMovesOverWrappedRows) {
    // Rows at width 10: "alpha beta" "gamma" "delta" | "x" | "\u4E2D\u6587\u4E2D\u6587\u4E2D" "\u6587"
    Harness<TextArea> h("alpha beta gamma delta\nx\n\u4E2D\u6587\u4E2D\u6587\u4E2D\u6587", "editor");
    // Up and down follow wrapped rows, so the width has to be known before the first key.
    h.draw(10, 3);
    using P = TextArea::RowPlace;
    struct Case {
        const char* keys;
        // The same cursor in two forms: at counts characters along the text's line, place gives
        // the line, the screen row within it and the cell. Column 14 is 3 past the start of
        // "gamma" at 11, hence row 1 and cell 3.
        Location at;
        P place;
    } cases[] = {
        {"right right right", {0, 3}, {0, 0, 3}},
        {"down", {0, 14}, {0, 1, 3}},  // "gamma", third cell
        {"down", {0, 20}, {0, 2, 3}},  // "delta"
        {"down", {1, 1}, {1, 0, 1}},   // "x": its end
        {"down", {2, 1}, {2, 0, 2}},   // goal cell 3 is inside the second wide character
        {"down", {2, 6}, {2, 1, 2}},   // the last row of the text, after its one character
        {"down", {2, 6}, {2, 1, 2}},   // past the last row: the end of the text
        {"up up up", {0, 20}, {0, 2, 3}},
        {"home", {0, 0}, {0, 0, 0}},
        {"end", {0, 22}, {0, 2, 5}},
        {"up", {0, 16}, {0, 1, 5}},  // "gamma" ends at cell 5: before the blank
        {"pageup", {0, 0}, {0, 0, 0}},
    };
    // The cases run in order on one editor, each from where the last one stopped. The goal cell 3,
    // set by the first case, outlives the shorter rows: the cursor stops at cell 1 in "x" and at 2
    // further down, yet three moves up bring it back to 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        std::stringstream in(c.keys);
        for (std::string k; in >> k;) h.app.press(k);
        EXPECT_EQ(h.w->cursor(), c.at);
        EXPECT_EQ(h.w->row_place(h.w->cursor()), c.place);
        // The cursor's cell is on the screen, reversed.
        const auto frame = h.draw(10, 3);
        // The text takes six screen rows and three are drawn, so this also shows that the view
        // followed the cursor.
        bool shown = false;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 10; ++x) shown = shown || frame.at(x, y).style.reverse.value_or(false);
        EXPECT_TRUE(shown);
    }
    // A click on a wrapped row puts the cursor there.
    h.app.press("ctrl+home");
    h.draw(10, 3);
    // Cell 2 of screen row 1 lies in "gamma", which starts at column 11, so the cursor goes to
    // column 13.
    h.w->on_click(2, 1);
    EXPECT_EQ(h.w->cursor(), (Location{0, 13}));
}

// Edits keep the wrap right: after every edit the rows are those of the same
// text wrapped afresh, whatever the edit touched (typing, a paste of lines,
// deleting across a row's edge, undo, a whole new text).
TEST(TuiTextArea, WrapFollowsEveryEdit) {
    Harness<TextArea> h("", "editor");
    int width = 12;
    h.draw(width, 6);
    // A new editor wraps the current text in one go, and its row starts are compared line by line
    // with those the edited one kept up to date. The edited one is drawn only after the
    // comparison, so its rows must be right without waiting for a draw.
    auto same_as_fresh = [&](const char* step) {
        SCOPED_TRACE(step);
        Harness<TextArea> fresh(h.w->text(), "editor");
        fresh.draw(width, 6);
        ASSERT_EQ(h.w->buffer().line_count(), fresh.w->buffer().line_count());
        for (std::size_t l = 0; l < h.w->buffer().line_count(); ++l)
            EXPECT_EQ(h.w->row_starts(l), fresh.w->row_starts(l)) << l;
        h.draw(width, 6);
    };
    h.app.type_text("the quick brown fox jumps over the lazy dog");
    same_as_fresh("typed");
    h.w->set_cursor(Location{0, 4});
    h.app.type_text("very ");
    same_as_fresh("typed in the middle");
    h.w->set_cursor(Location{0, 10});
    // The first row is "the very" and the second starts at column 9, so removing columns 4 to 9
    // crosses the edge between them.
    for (int i = 0; i < 6; ++i) h.app.press("backspace");
    same_as_fresh("deleted across a row's edge");
    h.w->buffer().insert("one two three four\nfive six seven eight nine\n");
    // The insert went straight to the buffer, past the widget's own key handling, so the widget is
    // told of it here.
    h.w->changed();
    same_as_fresh("pasted lines");
    h.app.press("ctrl+z");
    same_as_fresh("undone");
    h.w->set_cursor(Location{0, 0});
    h.app.type_text("x");
    h.app.press("delete");
    same_as_fresh("at the start");
    h.w->set_text("short\nnew text that is long enough to wrap twice over");
    same_as_fresh("a whole new text");
    // The lambda captures width by reference, so the fresh editor is drawn at 7 as well.
    width = 7;
    h.draw(width, 6);
    same_as_fresh("another width");
}

TEST(TuiKeyLine, ComposesLiterally) {
    // An empty key leaves just its label, and brackets in a label stay text. Three blanks stand
    // between items and one between a key and its label, which lets a wrap that looks for wider
    // gaps break between items.
    Text t = key_line({{"Esc:", "back [x]"}, {"", "search"}, {"F1:", "help"}});
    EXPECT_EQ(t.plain_text(), "  Esc: back [x]   search   F1: help");
    EXPECT_EQ(t.spans()[1].style, Style{.dim = true});
}

TEST(TuiStatic, VisibilityAndFocusFollowTheTree) {
    Application app;
    auto s = std::make_unique<Screen>();
    auto* row = s->mount<Horizontal>("ble-address-row");
    auto* input = row->mount<Input>("", "", "input-ble-address");
    auto* btn = row->mount<Button>(Text::plain("Scan"), "btn-scan-ble");
    auto* next = s->mount<Button>(Text::plain("OK"), "btn-next", Variant::Primary);
    // push_screen takes the screen over and leaves s empty, so the plain pointer is saved first.
    Screen* sp = s.get();
    app.push_screen(std::move(s));
    EXPECT_EQ(sp->focused(), input);
    row->set_visible(false);
    // Hiding the row also hides the input inside it. The focus is then dropped, not handed to the
    // next button, although that button is still in the focus chain.
    EXPECT_EQ(sp->focused(), nullptr);
    EXPECT_EQ(sp->focus_chain(), std::vector<Widget*>{next});
    row->set_visible(true);
    next->set_disabled(true);
    // The chain follows the order of mounting and leaves out the disabled button.
    EXPECT_EQ(sp->focus_chain(), (std::vector<Widget*>{input, btn}));
    int pressed = 0;
    next->on_pressed = [&](Button&) { ++pressed; };
    next->press();
    // A direct call of press() on a disabled button must not reach the handler either.
    EXPECT_EQ(pressed, 0);
    // The id exists but belongs to a Button, and a wrong type counts as no match. The leading # in
    // the next query is optional.
    EXPECT_THROW(sp->query_one<Input>("btn-next"), NoMatches);
    EXPECT_EQ(&sp->query_one<Button>("#btn-next"), next);
}

}  // namespace
}  // namespace vesk::tui

#include "platform/tui/finalcut_driver.h"
#include "platform/text/ascii.h"

namespace vesk::tui {
namespace {

TEST(TuiFinalCutKeys, TerminalCodesBecomeBindingNames) {
    struct Case {
        std::uint32_t code;
        std::string name;
        std::string character;
    };
    // The character is filled in only for keys that type something. Enter, tab and escape are
    // control codes too, but carry their own names instead of ctrl with a letter, as 0x14 does
    // with ctrl+t.
    std::vector<Case> cases = {
        {0x61, "a", "a"},
        {0x41, "A", "A"},
        {0x3f, "question_mark", "?"},
        {0x20, "space", " "},
        {0x0d, "enter", ""},
        {0x1b, "escape", ""},
        {0x14, "ctrl+t", ""},
        {0x19, "ctrl+y", ""},
        {0x09, "tab", ""},
        {0x020000e0 + 0x71, "alt+q", ""},
        {0x020000e0 + 0x61, "alt+a", ""},
        {0x01000116, "insert", ""},
        {0x01000151, "shift+insert", ""},
        {0x01000149, "shift+delete", ""},
        {0x0150012c, "ctrl+insert", ""},
        {0x0100010f, "f5", ""},
        {0x01000161, "f12", ""},
        {0x01000104, "delete", ""},
        {0x01000100, "backspace", ""},
        {0x0439, "й", "й"},
    };
    for (const auto& c : cases) {
        auto k = key_from_finalcut(c.code);
        // The lines below read through k, so an unknown code must stop the test here.
        ASSERT_TRUE(k) << std::hex << c.code;
        EXPECT_EQ(k->name, c.name) << std::hex << c.code;
        EXPECT_EQ(k->character, c.character) << std::hex << c.code;
    }
    EXPECT_FALSE(key_from_finalcut(0x02000020));  // a mouse report
    // The clipboard text travels as base64, "hi" as "aGk=", and BEL ends the sequence.
    EXPECT_EQ(osc52_sequence("hi"), "\033]52;c;aGk=\a");
}

}  // namespace
}  // namespace vesk::tui

namespace vesk::tui {
namespace {

TEST(TuiInput, ChangeHandlerMayRewriteTheValue) {
    Harness<Input> h("", "Name", "input-echo-name");
    int calls = 0;
    h.w->on_changed = [&](Input& i) {
        ++calls;
        // set_value() calls this handler again when it changes the value. Once the text is all
        // capitals the inner call changes nothing and must not report, or the two would call each
        // other without end.
        i.set_value(vesk::text::ascii_upper(i.value()));
    };
    h.app.type_text("ru.msk");
    EXPECT_EQ(h.w->value(), "RU.MSK");
    // The rewrite must leave the cursor after the last character, or the next letter typed would
    // land in the wrong place.
    EXPECT_EQ(h.w->cursor(), 6u);
    // Six characters with at most two calls each: one for the typed letter and one for its
    // capital.
    EXPECT_LE(calls, 12);
}

}  // namespace
}  // namespace vesk::tui
