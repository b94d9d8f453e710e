// The multi-line text area widget over a TextBuffer.
//
// Keys (the widget's own, used when it has the focus and no priority
// binding took the key): printable characters, enter, tab (inserts a tab
// only when `tab_inserts` is set; otherwise moves the focus), backspace,
// delete, the arrows, home/end, pageup/pagedown, ctrl+home/ctrl+end,
// ctrl+left/ctrl+right (words), shift with any of these to select,
// ctrl+a select all, ctrl+w delete word left, ctrl+delete delete word
// right, ctrl+u / ctrl+k delete to line start / end, ctrl+z undo,
// ctrl+shift+z redo, ctrl+c copy, ctrl+x cut, ctrl+v paste.
// The actions "copy", "cut", "paste", "undo", "redo" and "select_all" can be
// bound to other keys by a subclass, e.g. with priority:
//     bind("ctrl+insert", "copy", "binding_copy", false, true);
//
// The clipboard is the application's (Application::copy_to_clipboard also
// hands it to the terminal). Edits made through `buffer()` must be followed
// by `changed()` so that the view and on_changed see them.
//
// Long lines wrap on the screen only (the text keeps no inserted line
// break): a row takes at most the area's width in terminal cells and breaks
// after its last blank (space or tab), a word longer than a row is cut, as
// the reader wraps; a blank right after a full row stays on that row past
// the edge (the cursor on it shows on the row's last cell); a tab takes one
// cell. Up and down (and the page keys) move by screen rows,
// keeping the cursor's cell column; home and end go to the ends of the text's
// line. A row that ends a line exactly at the width is followed by an empty
// row for the cursor. The rows of each line are worked out as far as they
// are needed and kept until an edit touches that line, so that typing,
// pasting and moving cost what they change, not the length of the text.
// UI thread only.
#pragma once

#include "platform/tui/text_buffer.h"
#include "platform/tui/widget.h"

#include <optional>
#include <vector>

namespace vesk::tui {

class TextArea : public Widget {
public:
    explicit TextArea(std::string text = {}, std::string id = {});
    std::string_view type_name() const override { return "TextArea"; }
    bool can_focus() const override { return true; }

    std::string text() const { return buffer_.text(); }
    // Replaces the text as an undoable edit and reports on_changed.
    void set_text(std::string_view text);
    // Loads a text (no undo history, cursor at the start), reports on_changed.
    void load_text(std::string_view text);
    Location cursor() const { return buffer_.cursor(); }
    void set_cursor(Location at, bool select = false);
    std::string selected_text() const { return buffer_.selected_text(); }

    void copy();
    void cut();
    void paste();

    TextBuffer& buffer() { return buffer_; }
    const TextBuffer& buffer() const { return buffer_; }
    void changed();  // after edits made through buffer()

    bool tab_inserts = false;
    bool read_only = false;
    std::function<void(TextArea&)> on_changed;

    bool on_key(const Key& key) override;
    bool on_click(int x, int y) override;
    Length default_height() const override { return Length::fr(); }
    int content_height(int) const override { return static_cast<int>(buffer_.line_count()); }
    void render(Canvas& canvas, const Rect& area) const override;
    void layout(const Rect& area) override;
    // The text line shown on the first row.
    int scroll_y() const { return static_cast<int>(top_.line); }

    // Where a place of the text stands on the screen's rows: the line, its
    // screen row within the line, and the cells from that row's start.
    struct RowPlace {
        std::size_t line = 0, row = 0;
        int x = 0;
        bool operator==(const RowPlace&) const = default;
    };
    RowPlace row_place(Location at) const;
    // The screen rows of one line: the column each starts at (the first at 0).
    std::vector<std::size_t> row_starts(std::size_t line) const;

private:
    // The rows of one line found so far, from its start; `done` when the
    // whole line is wrapped.
    struct Wrap {
        std::vector<std::size_t> starts{0};
        bool done = false;
    };
    struct Top {
        std::size_t line = 0, row = 0;
        auto operator<=>(const Top&) const = default;
    };
    void keep_cursor_visible();
    // Takes the buffer's edits into the wrap cache.
    void sync() const;
    // The wrap of `line` worked out until its row `row` is known (or the line ends).
    const Wrap& wrap_through_row(std::size_t line, std::size_t row) const;
    // ... until the row holding column `col` is known.
    const Wrap& wrap_through_col(std::size_t line, std::size_t col) const;
    const Wrap& wrap_all(std::size_t line) const;
    std::size_t row_end(std::size_t line, std::size_t row) const;  // column after the row
    bool is_last_row(std::size_t line, std::size_t row) const;
    bool step(Top& at, long delta) const;  // one screen row; false at either end
    void move_rows(long rows, bool select);
    std::size_t col_at_x(std::size_t line, std::size_t row, int x) const;

    TextBuffer buffer_;
    mutable std::vector<Wrap> wraps_;
    mutable int wrap_w_ = 0;
    Top top_;
    std::optional<int> goal_x_;  // the cell column kept across vertical moves
    int viewport_h_ = 10, viewport_w_ = 80;
};

}  // namespace vesk::tui
