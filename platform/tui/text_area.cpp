/*
 * Draws and edits wrapped text whose content, cursor and undo history live in buffer_; this code
 * adds the screen rows, the scroll position and the key handling. wraps_ caches the row starts of
 * each line and is filled lazily from const methods, so sync() has to bring it up to date before
 * the wrap helpers read it. Edits made here change the buffer first and then go through changed(),
 * which scrolls to the cursor, redraws and tells the listener. Vertical moves walk screen rows
 * with step() and aim at goal_x_, which other cursor moves clear.
 */
#include "platform/tui/text_area.h"

#include "platform/tui/app.h"

#include <algorithm>

namespace vesk::tui {

namespace {

bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }
// Wrapping, cursor placement, clicks and drawing measure with this one function; if one of them
// measured differently, the cursor would drift away from the character it stands on.
int cells_of(char32_t c) { return c == U'\t' ? 1 : text::code_point_cells(c); }

// Where the screen row that starts at `s` ends (the start of the next), or
// the line's length when the rest fits; `full` tells whether the rest took
// the whole width.
std::size_t row_break(const std::u32string& line, std::size_t s, int width, bool& full) {
    // With width 5, "ab cdef" is read up to 'd' (w = 5, i = 5); 'e' is not blank and the last
    // blank is at 2, so the next row starts at 3 and "cdef" moves down whole.
    int w = 0;
    std::size_t i = s;
    std::size_t last_blank = std::u32string::npos;
    while (i < line.size() && w + cells_of(line[i]) <= width) {
        if (is_blank(line[i])) last_blank = i;
        w += cells_of(line[i]);
        ++i;
    }
    // Set before the returns because it matters when the line ends here, also when that end is a
    // blank hanging past the edge.
    full = w >= width;
    if (i >= line.size()) return line.size();
    // A blank right after a full row stays on it, past the edge (as the reader drops it there).
    if (is_blank(line[i])) return i + 1;
    std::size_t end = last_blank != std::u32string::npos ? last_blank + 1 : i;
    // Guarantees progress: with a two-cell character and width 1 nothing fits, and returning `s`
    // itself would keep wrap_through_row looping on the same start.
    if (end <= s) end = s + 1;  // a character wider than the row
    return end;
}

}  // namespace

// The buffer holds the text as given (a quoted or forwarded body stays as stored and is sent
// so); control characters and bidirectional overrides are replaced on the screen only.
TextArea::TextArea(std::string text, std::string id) : Widget(std::move(id)), buffer_(text) {
    on_action("copy", [this] { copy(); });
    on_action("cut", [this] { cut(); });
    on_action("paste", [this] { paste(); });
    on_action("undo", [this] {
        // With nothing to undo the view stays as it is and on_changed is not called.
        if (buffer_.undo()) changed();
    });
    on_action("redo", [this] {
        if (buffer_.redo()) changed();
    });
    on_action("select_all", [this] {
        buffer_.select_all();
        refresh();
    });
}

// Common last step of an edit. The goal column is dropped first, since after an edit the next
// vertical move should start from the cursor's new cell.
void TextArea::changed() {
    goal_x_.reset();
    keep_cursor_visible();
    refresh();
    if (on_changed) {
        // Calls a copy, so that a handler may assign on_changed anew without destroying the
        // function that is running.
        auto fn = on_changed;
        fn(*this);
    }
}

void TextArea::set_text(std::string_view text) {
    buffer_.assign(text);
    changed();
}

void TextArea::load_text(std::string_view text) {
    buffer_.load(text);
    // The old scroll place means nothing in the new text; it is reset before changed() scrolls to
    // the cursor.
    top_ = Top{};
    changed();
}

// Moves the cursor without calling on_changed, as the text stays the same.
void TextArea::set_cursor(Location at, bool select) {
    buffer_.set_cursor(at, select);
    goal_x_.reset();
    keep_cursor_visible();
    refresh();
}

void TextArea::copy() {
    if (!buffer_.has_selection()) return;
    if (auto* a = app_ptr()) a->copy_to_clipboard(buffer_.selected_text());
}

void TextArea::cut() {
    if (read_only || !buffer_.has_selection()) return;
    // The clipboard must be filled before the buffer's cut, which removes the selection it is read
    // from.
    copy();
    buffer_.cut();
    changed();
}

void TextArea::paste() {
    auto* a = app_ptr();
    // An empty clipboard returns before the insert, which would otherwise delete the selection and
    // put nothing in its place.
    if (read_only || !a || a->clipboard().empty()) return;
    buffer_.insert(a->clipboard());
    changed();
}

// ---- wrapping ---------------------------------------------------------------------

void TextArea::sync() const {
    // At least one cell, so that wrapping has a width to work with even before a usable layout.
    const int w = std::max(1, viewport_w_);
    auto changes = buffer_.take_line_changes();
    // New width, new rows everywhere: the cache is rebuilt empty at the present line count, which
    // already includes the changes just taken.
    if (w != wrap_w_) {
        wrap_w_ = w;
        wraps_.assign(buffer_.line_count(), Wrap{});
        return;
    }
    // Applied in the order they were made, because a change's row number counts lines as the
    // changes before it left them.
    for (const auto& c : changes) {
        if (c.old_rows == LineChange::kAllRows || c.row + c.old_rows > wraps_.size()) {
            wraps_.assign(buffer_.line_count(), Wrap{});
            continue;
        }
        // The first line keeps its rows that end before the change's column: a row's end
        // depends on its own cells and the one after it only.
        Wrap first = std::move(wraps_[c.row]);
        // For starts {0, 10, 20} and a change at column 15, held is 2 and one start is kept, {0}.
        // The start at 10 goes too, because shortening the word there may let it fit on the row
        // above.
        const auto held = static_cast<std::size_t>(std::upper_bound(first.starts.begin(), first.starts.end(), c.col) -
                                                   first.starts.begin());
        // The first start, 0, must survive: wrap_through_row continues from starts.back().
        first.starts.resize(std::max<std::size_t>(1, held > 0 ? held - 1 : 0));
        first.done = false;
        if (c.old_rows == c.new_rows) {
            // Same number of lines, so nothing shifts and the entries are cleared where they
            // stand.
            for (std::size_t i = 1; i < c.new_rows; ++i) wraps_[c.row + i] = Wrap{};
        } else {
            const auto at = wraps_.begin() + static_cast<std::ptrdiff_t>(c.row);
            wraps_.erase(at, at + static_cast<std::ptrdiff_t>(c.old_rows));
            // begin() is asked again because the erase has invalidated `at`.
            wraps_.insert(wraps_.begin() + static_cast<std::ptrdiff_t>(c.row), c.new_rows, Wrap{});
        }
        if (c.new_rows > 0) wraps_[c.row] = std::move(first);
    }
    // Last guard for the rule that wraps_ has one entry per buffer line; the wrap helpers index it
    // by line number.
    if (wraps_.size() != buffer_.line_count()) wraps_.assign(buffer_.line_count(), Wrap{});
}

// Resumes from the last known start and stops as soon as `row` has one, so a long line is wrapped
// no further than needed. A line with fewer rows gives a shorter list, which callers must check.
// The reference points into wraps_ and must not be kept across a sync().
const TextArea::Wrap& TextArea::wrap_through_row(std::size_t line, std::size_t row) const {
    Wrap& wr = wraps_.at(line);
    const auto& text = buffer_.points(line);
    while (!wr.done && wr.starts.size() <= row) {
        bool full = false;
        const std::size_t s = wr.starts.back();
        const std::size_t e = row_break(text, s, wrap_w_, full);
        if (e >= text.size()) {
            wr.done = true;
            // The cursor after a last row that fills the width stands on a row of its own.
            if (full && s < text.size()) wr.starts.push_back(text.size());
        } else {
            wr.starts.push_back(e);
        }
    }
    return wr;
}

const TextArea::Wrap& TextArea::wrap_through_col(std::size_t line, std::size_t col) const {
    // The row holding `col` is certain once a later row is known to start beyond it, so one more
    // row is requested until that happens or the line ends.
    const Wrap* wr = &wraps_.at(line);
    while (!wr->done && wr->starts.back() <= col) wr = &wrap_through_row(line, wr->starts.size());
    return *wr;
}

const TextArea::Wrap& TextArea::wrap_all(std::size_t line) const {
    // A row number no line reaches, so the loop ends by `done` alone.
    return wrap_through_row(line, static_cast<std::size_t>(-1) / 2);
}

bool TextArea::is_last_row(std::size_t line, std::size_t row) const {
    // One row further has to be worked out, because the cached starts alone don't tell whether the
    // line goes on.
    const Wrap& wr = wrap_through_row(line, row + 1);
    return row + 1 >= wr.starts.size();
}

std::size_t TextArea::row_end(std::size_t line, std::size_t row) const {
    const Wrap& wr = wrap_through_row(line, row + 1);
    return row + 1 < wr.starts.size() ? wr.starts[row + 1] : buffer_.points(line).size();
}

TextArea::RowPlace TextArea::row_place(Location at) const {
    sync();
    at = buffer_.clamp(at);
    const Wrap& wr = wrap_through_col(at.row, at.col);
    // The last start not beyond the column wins, so a column exactly at a break belongs to the
    // lower row: with starts {0, 3}, column 3 is row 1, x 0.
    const auto row =
        static_cast<std::size_t>(std::upper_bound(wr.starts.begin(), wr.starts.end(), at.col) - wr.starts.begin() - 1);
    const auto& text = buffer_.points(at.row);
    int x = 0;
    for (std::size_t c = wr.starts[row]; c < at.col; ++c) x += cells_of(text[c]);
    return RowPlace{at.row, row, x};
}

std::vector<std::size_t> TextArea::row_starts(std::size_t line) const {
    sync();
    return wrap_all(line).starts;
}

// Uses the sign of `delta` alone and leaves `at` untouched when it returns false. Going down needs
// one row of lookahead; going up into another line needs that line wrapped whole to find its last
// row.
bool TextArea::step(Top& at, long delta) const {
    if (delta > 0) {
        if (!is_last_row(at.line, at.row)) {
            ++at.row;
            return true;
        }
        if (at.line + 1 >= buffer_.line_count()) return false;
        at = Top{at.line + 1, 0};
        return true;
    }
    if (at.row > 0) {
        --at.row;
        return true;
    }
    if (at.line == 0) return false;
    at.line -= 1;
    at.row = wrap_all(at.line).starts.size() - 1;
    return true;
}

std::size_t TextArea::col_at_x(std::size_t line, std::size_t row, int x) const {
    const auto& text = buffer_.points(line);
    const std::size_t begin = wrap_through_row(line, row).starts.at(row);
    const std::size_t end = row_end(line, row);
    // Within a row that wraps, the column after its last cell belongs to the next row.
    const std::size_t last = is_last_row(line, row) ? end : std::max(begin, end - 1);
    // A character is passed when it fits whole within `x`, so a click on the right half of a wide
    // one lands before it.
    int w = 0;
    std::size_t col = begin;
    while (col < last && w + cells_of(text[col]) <= x) w += cells_of(text[col++]);
    return col;
}

void TextArea::move_rows(long rows, bool select) {
    sync();
    const RowPlace here = row_place(buffer_.cursor());
    // A first vertical move takes the cursor's own cell as goal. From x 7 through a row of two
    // cells the cursor stops at 2, and the next long row brings it back to 7.
    const int goal = goal_x_.value_or(here.x);
    Top at{here.line, here.row};
    long left = rows;
    while (left != 0) {
        if (!step(at, left > 0 ? 1 : -1)) {
            // Running out of rows goes to the very start or end of the text, yet the goal is kept,
            // so moving back returns to the old column.
            buffer_.set_cursor(left > 0 ? buffer_.end() : Location{}, select);
            goal_x_ = goal;
            return;
        }
        left += left > 0 ? -1 : 1;
    }
    buffer_.set_cursor(Location{at.line, col_at_x(at.line, at.row, goal)}, select);
    goal_x_ = goal;
}

void TextArea::keep_cursor_visible() {
    sync();
    // An edit may have removed the line or row at the top, so both are pulled back into range
    // before they are compared with the cursor.
    if (top_.line >= buffer_.line_count()) top_ = Top{buffer_.line_count() - 1, 0};
    top_.row = std::min(top_.row, wrap_through_row(top_.line, top_.row).starts.size() - 1);
    const RowPlace c = row_place(buffer_.cursor());
    const Top cursor{c.line, c.row};
    if (cursor <= top_) {
        top_ = cursor;
        return;
    }
    // The cursor stays in view when the top is within a screen above it.
    Top back = cursor;
    // Walks up at most a screen from the cursor. With height 3 and the top at row 0, a cursor on
    // row 2 meets the top and nothing scrolls; on row 3 the walk ends at row 1, which becomes the
    // top.
    for (int i = 1; i < viewport_h_; ++i) {
        if (!step(back, -1) || back == top_) return;
    }
    top_ = back;
}

bool TextArea::on_key(const Key& key) {
    std::string n = key.name;
    bool select = false;
    // Shift is taken off for movement keys alone: "ctrl+shift+left" becomes "ctrl+left" with
    // selection, while "ctrl+shift+z" keeps its name for redo.
    if (auto pos = n.find("shift+"); pos != std::string::npos) {
        std::string rest = n.substr(0, pos) + n.substr(pos + 6);
        static const char* movable[] = {"left",   "right",    "up",        "down",       "home",      "end",
                                        "pageup", "pagedown", "ctrl+left", "ctrl+right", "ctrl+home", "ctrl+end"};
        if (std::find(std::begin(movable), std::end(movable), rest) != std::end(movable)) {
            select = true;
            n = rest;
        }
    }
    auto& b = buffer_;
    auto moved = [&] {
        goal_x_.reset();
        keep_cursor_visible();
        refresh();
        return true;
    };
    // Unlike moved(), leaves goal_x_ standing, which is what keeps the column over repeated
    // presses.
    auto moved_rows = [&](long rows) {
        move_rows(rows, select);
        keep_cursor_visible();
        refresh();
        return true;
    };
    if (n == "left") return b.move_left(select), moved();
    if (n == "right") return b.move_right(select), moved();
    if (n == "up") return moved_rows(-1);
    if (n == "down") return moved_rows(1);
    if (n == "home") return b.move_line_start(select), moved();
    if (n == "end") return b.move_line_end(select), moved();
    // One row less than the view, so a row of the old page stays visible; at least one, so a view
    // of height 1 still moves.
    if (n == "pageup") return moved_rows(-std::max(1, viewport_h_ - 1));
    if (n == "pagedown") return moved_rows(std::max(1, viewport_h_ - 1));
    if (n == "ctrl+left") return b.move_word_left(select), moved();
    if (n == "ctrl+right") return b.move_word_right(select), moved();
    if (n == "ctrl+home") return b.move_doc_start(select), moved();
    if (n == "ctrl+end") return b.move_doc_end(select), moved();
    if (n == "ctrl+a") return run_action("select_all"), true;
    if (n == "ctrl+c") return copy(), true;
    if (n == "ctrl+x") return cut(), true;
    if (n == "ctrl+v") return paste(), true;
    if (n == "ctrl+z") return run_action("undo"), true;
    if (n == "ctrl+shift+z") return run_action("redo"), true;
    // Placed after movement and copying, so those keys still work in a read-only area, while the
    // typing and deleting keys below are reported as unhandled.
    if (read_only) return false;
    auto edit = [&](auto fn) {
        fn();
        changed();
        return true;
    };
    if (n == "enter") return edit([&] { b.insert("\n"); });
    if (n == "tab" && tab_inserts) return edit([&] { b.insert("\t"); });
    if (n == "backspace") return edit([&] { b.delete_left(); });
    if (n == "delete") return edit([&] { b.delete_right(); });
    if (n == "ctrl+w") return edit([&] { b.delete_word_left(); });
    if (n == "ctrl+delete") return edit([&] { b.delete_word_right(); });
    if (n == "ctrl+u") return edit([&] { b.delete_to_line_start(); });
    if (n == "ctrl+k") return edit([&] { b.delete_to_line_end(); });
    if (key.is_printable() && n.find("ctrl+") == std::string::npos && n.find("alt+") == std::string::npos)
        return edit([&] { b.insert(sanitize(key.character)); });
    return false;
}

bool TextArea::on_click(int x, int y) {
    sync();
    Top at = top_;
    // A click below the text stops at the last row, because step() then returns false.
    for (int i = 0; i < y && step(at, 1); ++i) {}
    set_cursor(Location{at.line, col_at_x(at.line, at.row, std::max(0, x))});
    return true;
}

void TextArea::layout(const Rect& area) {
    viewport_h_ = std::max(1, area.h);
    viewport_w_ = std::max(1, area.w);
    // A new size can rewrap the lines or push the cursor out of view, so the scroll place is
    // worked out again.
    keep_cursor_visible();
}

void TextArea::render(Canvas& canvas, const Rect& area) const {
    sync();
    Style base = text_style();
    auto [sel_a, sel_b] = buffer_.selection_range();
    bool has_sel = buffer_.has_selection();
    Style sel;
    if (auto* a = app_ptr()) sel.bg = a->theme().color("primary");
    // Without colours the selection still shows: reversed, as the cursor is.
    if (!sel.bg) sel.reverse = true;
    Top at = top_;
    if (at.line >= buffer_.line_count()) return;
    // Clamps a local copy, since drawing is const and cannot correct top_ itself.
    at.row = std::min(at.row, wrap_through_row(at.line, at.row).starts.size() - 1);
    for (int i = 0; i < area.h; ++i) {
        const std::size_t row = at.line;
        const auto& line = buffer_.points(row);
        const std::size_t begin = wrap_through_row(row, at.row).starts[at.row];
        const std::size_t end = row_end(row, at.row);
        const bool last = is_last_row(row, at.row);
        int x = 0;  // cells from the row's start
        // The last row of a line runs one column past its text, so that a cursor at the line's end
        // has a cell to show in.
        for (std::size_t col = begin; col < end || (last && col == end); ++col) {
            bool at_cursor = has_focus() && buffer_.cursor() == Location{row, col};
            Location here{row, col};
            bool selected = has_sel && sel_a <= here && here < sel_b && col < line.size();
            int cw = col < line.size() ? cells_of(line[col]) : 1;
            if (x >= area.w) {
                // The cursor on a blank past the edge shows on the row's last cell.
                if (at_cursor && area.w > 0)
                    canvas.overlay_style(Rect{area.x + area.w - 1, area.y + i, 1, 1}, Style{.reverse = true});
                break;
            }
            std::string ch = " ";
            if (col < line.size() && line[col] != U'\t') {
                ch.clear();
                text::append_utf8(ch, line[col]);
                // Marks that take no cell join the character before them in its cell.
                while (cw > 0 && col + 1 < end && cells_of(line[col + 1]) == 0) {
                    text::append_utf8(ch, line[++col]);
                    // A cursor standing on a joined mark is shown on the base character, as the
                    // mark has no cell of its own.
                    at_cursor = at_cursor || (has_focus() && buffer_.cursor() == Location{row, col});
                }
                ch = sanitize(ch);  // a control character shows as its picture, never reaches the terminal
            }
            Style st = base;
            if (selected) st = st.merged(sel);
            // Over a selection that is itself reversed, the cursor asks for no reversal, so that
            // it still stands out.
            if (at_cursor) st = st.merged(Style{.reverse = !(selected && sel.reverse)});
            if (col < line.size() || at_cursor) canvas.put_line(area.x + x, area.y + i, Text::plain(ch), st, cw);
            x += cw;
        }
        if (!step(at, 1)) break;
    }
}

}  // namespace vesk::tui
