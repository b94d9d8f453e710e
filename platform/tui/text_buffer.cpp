/*
 * Keeps a text as lines of code points without their breaks, together with a cursor, a selection
 * anchor and undo and redo stacks. Edits pass through edit(), which records the step with
 * remember() and then lets replace_raw() alter the lines; undo() and redo() call replace_raw()
 * directly and move the step between the stacks. Both ways, note_change() logs the touched rows
 * for a view to catch up with. lines_ holds at least one line, possibly empty, and much of the
 * code relies on that.
 */
#include "platform/tui/text_buffer.h"

#include "platform/tui/markup.h"
#include "platform/text/space.h"
#include "platform/text/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace vesk::tui {

namespace {
// More unread changes than this are told as one change of the whole text.
constexpr std::size_t kChangeLimit = 1024;

bool is_space(char32_t c) { return vesk::text::is_unicode_space(c); }
}  // namespace

// ICU decides on letters and decimal digits, so words in other scripts count too; the underscore
// is added for identifiers.
bool TextBuffer::is_word_char(char32_t c) {
    return c == U'_' || u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c));
}

// Starts with one line, so an empty text gives one empty line and a closing break gives an empty
// last one: "a\r\nb\n" becomes "a", "b", "".
std::vector<std::u32string> TextBuffer::split_lines(std::u32string_view text) {
    std::vector<std::u32string> out(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (vesk::text::is_line_break(c)) {
            if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

TextBuffer::TextBuffer(std::string_view text) { load(text); }

// Starts afresh, outside the undo history: both stacks are emptied, because their places refer to
// the old text.
void TextBuffer::load(std::string_view text) {
    std::u32string t = text::to_code_points(text);
    newline_ = "\n";
    // The first CR or LF settles the break that text() writes between lines: "a\r\nb" gives CR LF,
    // and a text without either gives LF.
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == U'\r') {
            newline_ = (i + 1 < t.size() && t[i + 1] == U'\n') ? "\r\n" : "\r";
            break;
        }
        if (t[i] == U'\n') break;
    }
    lines_ = split_lines(t);
    cursor_ = anchor_ = Location{};
    goal_col_ = 0;
    undo_.clear();
    redo_.clear();
    last_was_typing_ = false;
    // Tells the view that nothing it cached about the lines holds.
    note_change(LineChange{0, LineChange::kAllRows, 0, 0});
}

// Replaces the whole text as one undoable step. newline_ stays as the last load set it, and the
// cursor returns to its old place or the nearest one that still exists.
void TextBuffer::assign(std::string_view text) {
    const Location keep = cursor_;
    edit(Location{}, end(), text::to_code_points(text));
    cursor_ = clamp(keep);
    anchor_ = cursor_;
    goal_col_ = cursor_.col;
}

void TextBuffer::note_change(LineChange c) {
    // After a change of the whole text, later ones add nothing a view needs.
    if (!changes_.empty() && changes_.back().old_rows == LineChange::kAllRows) return;
    // A full log collapses into one whole-text entry, which bounds its size when no view reads it
    // for a long time.
    if (c.old_rows == LineChange::kAllRows || changes_.size() >= kChangeLimit) {
        changes_.assign(1, LineChange{0, LineChange::kAllRows, 0, 0});
        return;
    }
    changes_.push_back(c);
}

std::string TextBuffer::text() const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i) out += newline_;
        out += text::to_utf8(lines_[i]);
    }
    return out;
}

std::string TextBuffer::line(std::size_t row) const { return text::to_utf8(lines_.at(row)); }

Location TextBuffer::clamp(Location at) const {
    // The row is limited first, because the column's limit is the length of that row.
    at.row = std::min(at.row, lines_.size() - 1);
    at.col = std::min(at.col, lines_[at.row].size());
    return at;
}

Location TextBuffer::end() const { return Location{lines_.size() - 1, lines_.back().size()}; }

// Moves without touching goal_col_ or the typing run; callers settle those themselves.
void TextBuffer::set_cursor_raw(Location at, bool select) {
    cursor_ = clamp(at);
    if (!select) anchor_ = cursor_;
}

void TextBuffer::set_cursor(Location at, bool select) {
    set_cursor_raw(at, select);
    goal_col_ = cursor_.col;
    // Ends the typing run, so text typed after a cursor move becomes an undo step of its own.
    last_was_typing_ = false;
}

void TextBuffer::select(Location from, Location to) {
    anchor_ = clamp(from);
    cursor_ = clamp(to);
    goal_col_ = cursor_.col;
}

void TextBuffer::select_all() { select(Location{}, end()); }

// The anchor may lie on either side of the cursor; the pair comes back in text order, with the
// second place just past the selection.
std::pair<Location, Location> TextBuffer::selection_range() const {
    return anchor_ < cursor_ ? std::pair{anchor_, cursor_} : std::pair{cursor_, anchor_};
}

// Joins lines with LF whatever newline_ is, the form edit() stores and end_of() counts. From (0,2)
// to (1,1) in "abc", "de" it gives "c\nd".
std::u32string TextBuffer::points_between(Location a, Location b) const {
    a = clamp(a);
    b = clamp(b);
    if (b < a) std::swap(a, b);
    std::u32string out;
    for (std::size_t r = a.row; r <= b.row; ++r) {
        std::size_t from = r == a.row ? a.col : 0;
        std::size_t to = r == b.row ? b.col : lines_[r].size();
        out.append(lines_[r], from, to - from);
        if (r != b.row) out += U'\n';
    }
    return out;
}

std::string TextBuffer::text_between(Location a, Location b) const { return text::to_utf8(points_between(a, b)); }

std::string TextBuffer::selected_text() const {
    auto [a, b] = selection_range();
    return text_between(a, b);
}

// Gives the place just after `s` if it is inserted at `from`: "ab\ncde" at (2,4) ends at (3,3). It
// counts LF alone, so other breaks in `s` must have been turned into LF before.
Location TextBuffer::end_of(Location from, std::u32string_view s) {
    const auto last = s.rfind(U'\n');
    if (last == std::u32string_view::npos) return Location{from.row, from.col + s.size()};
    return Location{from.row + static_cast<std::size_t>(std::count(s.begin(), s.end(), U'\n')), s.size() - last - 1};
}

// Must run before the text changes, since it reads the part to be removed and the cursor's place
// from the present state. A new edit also makes the undone steps pointless, so redo_ is cleared.
void TextBuffer::remember(Location from, Location to, std::u32string_view s, bool typing) {
    redo_.clear();
    if (typing && last_was_typing_ && !undo_.empty()) {
        // One undo step per typed run: the run grows while the cursor stays at its end.
        Edit& run = undo_.back();
        // Typing "a" and then "b" at (0,0) leaves one step holding "ab": the second character
        // starts at typed_end_, (0,1). The step keeps the cursor from before the run, which is
        // where undo returns.
        if (run.removed.empty() && from == to && from == typed_end_) {
            run.inserted += s;
            typed_end_ = end_of(from, s);
            return;
        }
    }
    undo_.push_back(Edit{from, points_between(from, to), std::u32string(s), cursor_, anchor_});
    // Past the limit the oldest step is given up.
    if (undo_.size() > kUndoLimit) undo_.pop_front();
    last_was_typing_ = typing;
    typed_end_ = end_of(from, s);
}

// Changes the lines and logs the change, but records no undo step. It leaves the cursor without a
// selection after the new text; callers that want it elsewhere set it afterwards.
Location TextBuffer::replace_raw(Location from, Location to, std::u32string_view s) {
    from = clamp(from);
    to = clamp(to);
    if (to < from) std::swap(from, to);
    const bool breaks = std::any_of(s.begin(), s.end(), [](char32_t c) { return vesk::text::is_line_break(c); });
    Location endpos;
    if (from.row == to.row && !breaks) {
        // Within one line: the line changes in place, whatever the text's length.
        lines_[from.row].replace(from.col, to.col - from.col, s);
        endpos = Location{from.row, from.col + s.size()};
        note_change(LineChange{from.row, 1, 1, from.col});
    } else {
        auto ins = split_lines(s);
        // Taken before the tail of the last line is appended, which would otherwise be counted in
        // the column.
        endpos = Location{from.row + ins.size() - 1, (ins.size() == 1 ? from.col : 0) + ins.back().size()};
        // The outer parts of the old lines are joined on before those lines are overwritten.
        // Replacing (0,1) to (1,2) in "abc", "def" by "X" builds "aXf", and the spare second line
        // is erased.
        ins.back().append(lines_[to.row], to.col);
        ins.front().insert(0, lines_[from.row], 0, from.col);
        const std::size_t old_rows = to.row - from.row + 1;
        // Rows present both before and after are overwritten in place, so the lines below shift
        // once at most, and not at all when the counts are equal.
        const std::size_t common = std::min(old_rows, ins.size());
        for (std::size_t i = 0; i < common; ++i) lines_[from.row + i] = std::move(ins[i]);
        const auto at = lines_.begin() + static_cast<std::ptrdiff_t>(from.row + common);
        if (ins.size() > old_rows)
            lines_.insert(at, std::make_move_iterator(ins.begin() + static_cast<std::ptrdiff_t>(common)),
                          std::make_move_iterator(ins.end()));
        else
            lines_.erase(at, at + static_cast<std::ptrdiff_t>(old_rows - common));
        note_change(LineChange{from.row, old_rows, ins.size(), from.col});
    }
    cursor_ = anchor_ = endpos;
    goal_col_ = endpos.col;
    return endpos;
}

Location TextBuffer::edit(Location from, Location to, std::u32string_view s, bool typing) {
    from = clamp(from);
    to = clamp(to);
    if (to < from) std::swap(from, to);
    // Undo counts rows by LF: every other line break (CR LF as one) is kept as LF.
    std::u32string joined;
    // Without this, end_of() would count fewer rows than replace_raw() creates, and undo would
    // take out the wrong range.
    const bool other_breaks =
        std::any_of(s.begin(), s.end(), [](char32_t c) { return c != U'\n' && vesk::text::is_line_break(c); });
    if (other_breaks) {
        const auto rows = split_lines(s);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i) joined += U'\n';
            joined += rows[i];
        }
        // `s` now views `joined`, which is declared outside this block so that it lives until the
        // replacement is done.
        s = joined;
    }
    // The step is recorded first, while the text to be removed is still there.
    remember(from, to, s, typing);
    return replace_raw(from, to, s);
}

Location TextBuffer::replace(Location from, Location to, std::string_view s) {
    return edit(from, to, text::to_code_points(s));
}

void TextBuffer::insert(std::string_view s) {
    std::u32string t = text::to_code_points(s);
    // One character that is no line break and replaces no selection counts as typing and may join
    // the current undo step; a longer paste, a break or a replacement gets its own.
    bool typing = t.size() == 1 && !vesk::text::is_line_break(t[0]) && !has_selection();
    auto [a, b] = selection_range();
    edit(a, b, t, typing);
    last_was_typing_ = typing;
}

void TextBuffer::delete_left() {
    if (has_selection()) {
        auto [a, b] = selection_range();
        edit(a, b, U"");
        return;
    }
    // Returns before edit(), so a key press with nothing to delete adds no undo step and keeps
    // redo_.
    if (cursor_ == Location{}) return;
    Location from = cursor_;
    if (from.col > 0)
        --from.col;
    else
        from = Location{from.row - 1, lines_[from.row - 1].size()};
    edit(from, cursor_, U"");
}

void TextBuffer::delete_right() {
    if (has_selection()) {
        auto [a, b] = selection_range();
        edit(a, b, U"");
        return;
    }
    if (cursor_ == end()) return;
    Location to = cursor_;
    if (to.col < lines_[to.row].size())
        ++to.col;
    else
        to = Location{to.row + 1, 0};
    edit(cursor_, to, U"");
}

// Passes blanks and then one run of word characters or of punctuation. In "foo bar, " it goes from
// 9 to 7, before the comma, and from there to 4; from column 0 it goes to the end of the line
// above and no further.
Location TextBuffer::word_left_of(Location at) const {
    if (at.col == 0) return at.row == 0 ? at : Location{at.row - 1, lines_[at.row - 1].size()};
    const auto& l = lines_[at.row];
    std::size_t c = at.col;
    while (c > 0 && is_space(l[c - 1])) --c;
    if (c > 0 && is_word_char(l[c - 1])) {
        while (c > 0 && is_word_char(l[c - 1])) --c;
    } else {
        while (c > 0 && !is_word_char(l[c - 1]) && !is_space(l[c - 1])) --c;
    }
    return Location{at.row, c};
}

// Takes the run first and the blanks after it, so it lands where the next word begins: in "foo
// bar, " from 0 to 4, then 7, then 9. From a line's end it goes to the start of the next line.
Location TextBuffer::word_right_of(Location at) const {
    const auto& l = lines_[at.row];
    if (at.col >= l.size()) return at.row + 1 < lines_.size() ? Location{at.row + 1, 0} : at;
    std::size_t c = at.col;
    if (is_word_char(l[c])) {
        while (c < l.size() && is_word_char(l[c])) ++c;
    } else if (!is_space(l[c])) {
        while (c < l.size() && !is_word_char(l[c]) && !is_space(l[c])) ++c;
    }
    while (c < l.size() && is_space(l[c])) ++c;
    return Location{at.row, c};
}

void TextBuffer::delete_word_left() {
    if (has_selection()) return delete_left();
    Location from = word_left_of(cursor_);
    if (from == cursor_) return;
    edit(from, cursor_, U"");
}

void TextBuffer::delete_word_right() {
    if (has_selection()) return delete_right();
    Location to = word_right_of(cursor_);
    if (to == cursor_) return;
    Location keep = cursor_;
    edit(cursor_, to, U"");
    cursor_ = anchor_ = keep;
}

void TextBuffer::delete_to_line_start() {
    if (cursor_.col == 0) return;
    edit(Location{cursor_.row, 0}, cursor_, U"");
}

void TextBuffer::delete_to_line_end() {
    Location to{cursor_.row, lines_[cursor_.row].size()};
    // At the end of the line nothing happens; the break itself stays.
    if (to == cursor_) return;
    Location keep = cursor_;
    edit(cursor_, to, U"");
    cursor_ = anchor_ = keep;
}

std::string TextBuffer::cut() {
    // Read before the deletion; without a selection the result is empty and the text stays.
    std::string s = selected_text();
    if (has_selection()) delete_left();
    return s;
}

void TextBuffer::move_left(bool select) {
    // With a selection, a plain move drops it and lands on its left end instead of going one
    // character further; move_right() takes the right end.
    if (!select && has_selection()) return set_cursor(selection_range().first);
    Location at = cursor_;
    if (at.col > 0)
        --at.col;
    else if (at.row > 0)
        at = Location{at.row - 1, lines_[at.row - 1].size()};
    set_cursor(at, select);
}

void TextBuffer::move_right(bool select) {
    if (!select && has_selection()) return set_cursor(selection_range().second);
    Location at = cursor_;
    if (at.col < lines_[at.row].size())
        ++at.col;
    else if (at.row + 1 < lines_.size())
        at = Location{at.row + 1, 0};
    set_cursor(at, select);
}

void TextBuffer::move_rows(long rows, bool select) {
    // Signed, so that a move above the first line shows as a negative target rather than wrapping
    // round.
    long target = static_cast<long>(cursor_.row) + rows;
    std::size_t goal = goal_col_;
    if (target < 0) {
        set_cursor(Location{0, 0}, select);
        return;
    }
    if (target >= static_cast<long>(lines_.size())) {
        set_cursor(end(), select);
        return;
    }
    // The raw move keeps the goal column past shorter lines: with goal 8, a line of 3 characters
    // puts the cursor at 3 and a following line of 10 at 8 again. Moves beyond either end go
    // through set_cursor(), which sets a new goal.
    set_cursor_raw(Location{static_cast<std::size_t>(target), goal}, select);
    goal_col_ = goal;
    last_was_typing_ = false;
}

void TextBuffer::move_up(bool select) { move_rows(-1, select); }
void TextBuffer::move_down(bool select) { move_rows(1, select); }
void TextBuffer::move_line_start(bool select) { set_cursor(Location{cursor_.row, 0}, select); }
void TextBuffer::move_line_end(bool select) { set_cursor(Location{cursor_.row, lines_[cursor_.row].size()}, select); }
void TextBuffer::move_word_left(bool select) { set_cursor(word_left_of(cursor_), select); }
void TextBuffer::move_word_right(bool select) { set_cursor(word_right_of(cursor_), select); }
void TextBuffer::move_doc_start(bool select) { set_cursor(Location{}, select); }
void TextBuffer::move_doc_end(bool select) { set_cursor(end(), select); }

// Takes out what the step inserted and puts back what it removed. This works because the text is
// again exactly as the step left it, later steps having been undone first.
bool TextBuffer::undo() {
    if (undo_.empty()) return false;
    Edit e = std::move(undo_.back());
    undo_.pop_back();
    // Redo puts the cursor back where it is now.
    const Location now = cursor_, now_anchor = anchor_;
    // For "ab" typed at (0,3), the range (0,3) to (0,5) is replaced by nothing.
    replace_raw(e.from, end_of(e.from, e.inserted), e.removed);
    cursor_ = clamp(e.cursor);
    anchor_ = clamp(e.anchor);
    goal_col_ = cursor_.col;
    // The next typed character must open a new step instead of growing the one now on top of the
    // stack.
    last_was_typing_ = false;
    // The step swaps its cursor for the present one, so the same record serves the opposite
    // direction.
    e.cursor = now;
    e.anchor = now_anchor;
    redo_.push_back(std::move(e));
    return true;
}

// Mirror of undo(), with the roles of removed and inserted text exchanged.
bool TextBuffer::redo() {
    if (redo_.empty()) return false;
    Edit e = std::move(redo_.back());
    redo_.pop_back();
    // Saved before replace_raw(), which moves both.
    const Location before = cursor_, before_anchor = anchor_;
    replace_raw(e.from, end_of(e.from, e.removed), e.inserted);
    cursor_ = clamp(e.cursor);
    anchor_ = clamp(e.anchor);
    goal_col_ = cursor_.col;
    last_was_typing_ = false;
    e.cursor = before;
    e.anchor = before_anchor;
    // Pushed directly, because remember() would clear the steps still waiting in redo_. The size
    // needs no check: steps here came from undo_, so both stacks together stay within the limit.
    undo_.push_back(std::move(e));
    return true;
}

}  // namespace vesk::tui
