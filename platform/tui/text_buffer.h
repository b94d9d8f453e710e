// The model of the multi-line text area: lines, a cursor, a selection, the
// editing operations and undo. No drawing and no terminal, so every edit
// can be tested as a value.
//
// Lines are split at every line break: LF, CR LF, CR, and VT, FF, FS, GS,
// RS, NEL, LS, PS. `text()` joins them with the text's newline style (the
// first of CR LF, CR or LF found in the loaded text; LF when none), so a
// loaded text with a final line break has an empty last row. Rows and
// columns count from 0; columns count code points of that row.
//
// Every edit costs in proportion to what it changes (and to its line for an
// edit inside one line), never to the whole text: undo keeps each edit's
// removed and inserted text, not copies of the text, so typing, pasting and
// deleting a long text stay linear. A run of typed characters is one undo
// step; at most kUndoLimit steps are kept.
//
// A view that caches per line (the text area's wrapping) follows the edits
// through take_line_changes(): each edit says which rows it replaced and the
// first column it touched.
//
// Word characters are Unicode letters and digits and the underscore.
// The selection runs from the anchor to the cursor; it is empty when both
// stand on the same place. Every edit replaces the selection first.
// UI thread only (plain value type).
#pragma once

#include <compare>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::tui {

struct Location {
    std::size_t row = 0, col = 0;
    auto operator<=>(const Location&) const = default;
};

// Rows [row, row + old_rows) were replaced by rows [row, row + new_rows); the
// first of them is unchanged before `col`. `old_rows == kAllRows`: the whole
// text changed (the other fields say nothing then).
struct LineChange {
    static constexpr std::size_t kAllRows = static_cast<std::size_t>(-1);
    std::size_t row = 0, old_rows = 0, new_rows = 0, col = 0;
    bool operator==(const LineChange&) const = default;
};

class TextBuffer {
public:
    explicit TextBuffer(std::string_view text = {});

    // Whole text.
    std::string text() const;
    // Replaces the whole text; cursor to (0, 0), no selection, no undo history.
    void load(std::string_view text);
    // Replaces the whole text as one undoable edit; the cursor is clamped.
    void assign(std::string_view text);

    std::size_t line_count() const { return lines_.size(); }
    std::string line(std::size_t row) const;
    // The row's code points (no conversion: for views that walk the text).
    const std::u32string& points(std::size_t row) const { return lines_.at(row); }
    std::size_t line_length(std::size_t row) const { return lines_.at(row).size(); }
    const std::string& newline() const { return newline_; }

    // Cursor and selection.
    Location cursor() const { return cursor_; }
    Location anchor() const { return anchor_; }
    // Moves the cursor (clamped to the text); keeps the anchor when `select`.
    void set_cursor(Location at, bool select = false);
    void select(Location from, Location to);
    void select_all();
    void clear_selection() { anchor_ = cursor_; }
    bool has_selection() const { return anchor_ != cursor_; }
    std::pair<Location, Location> selection_range() const;  // ordered
    std::string selected_text() const;
    std::string text_between(Location a, Location b) const;
    Location clamp(Location at) const;
    Location end() const;

    // Edits.
    void insert(std::string_view s);  // at the cursor, over the selection
    void newline_here() { insert("\n"); }
    void delete_left();   // backspace
    void delete_right();  // delete
    void delete_word_left();
    void delete_word_right();
    void delete_to_line_start();
    void delete_to_line_end();
    // Replaces the text between two places; the cursor goes to the end of
    // the inserted text. Returns that place.
    Location replace(Location from, Location to, std::string_view s);
    // Clipboard helpers: the selected text; cut also deletes it.
    std::string copy() const { return selected_text(); }
    std::string cut();

    // Moves (with `select` the selection is extended).
    void move_left(bool select = false);
    void move_right(bool select = false);
    void move_up(bool select = false);
    void move_down(bool select = false);
    void move_line_start(bool select = false);
    void move_line_end(bool select = false);
    void move_word_left(bool select = false);
    void move_word_right(bool select = false);
    void move_doc_start(bool select = false);
    void move_doc_end(bool select = false);
    void move_rows(long rows, bool select = false);  // page moves

    // Undo and redo of edits; false when there is nothing to undo/redo.
    bool undo();
    bool redo();
    std::size_t undo_depth() const { return undo_.size(); }
    static constexpr std::size_t kUndoLimit = 200;

    // The edits since the last call, oldest first (a long unread list becomes
    // one change of the whole text).
    std::vector<LineChange> take_line_changes() const { return std::exchange(changes_, {}); }

    static bool is_word_char(char32_t c);
    // Splits text into lines as described above; a final line break gives
    // a last empty line.
    static std::vector<std::u32string> split_lines(std::u32string_view text);

private:
    // One undoable edit: at `from`, `removed` was replaced by `inserted`
    // (line breaks as LF); the cursor and anchor as they were before it.
    struct Edit {
        Location from;
        std::u32string removed, inserted;
        Location cursor, anchor;
    };
    // Records the replacement of [from, to) by `s` for undo (typed runs join).
    void remember(Location from, Location to, std::u32string_view s, bool typing);
    void set_cursor_raw(Location at, bool select);
    Location replace_raw(Location from, Location to, std::u32string_view s);
    // `s` and remember() in one.
    Location edit(Location from, Location to, std::u32string_view s, bool typing = false);
    std::u32string points_between(Location a, Location b) const;
    static Location end_of(Location from, std::u32string_view s);
    void note_change(LineChange c);
    Location word_left_of(Location at) const;
    Location word_right_of(Location at) const;

    std::vector<std::u32string> lines_{std::u32string()};
    std::string newline_ = "\n";
    Location cursor_, anchor_;
    std::size_t goal_col_ = 0;  // column kept across vertical moves
    std::deque<Edit> undo_, redo_;
    bool last_was_typing_ = false;
    Location typed_end_;                       // where the typed run being recorded ends
    mutable std::vector<LineChange> changes_;  // the views' bookkeeping, not the text's state
};

}  // namespace vesk::tui
