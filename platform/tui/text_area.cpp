#include "platform/tui/text_area.h"

#include "platform/tui/app.h"

#include <algorithm>

namespace vesk::tui {

// The buffer holds the text as given (a quoted or forwarded body stays as stored and is sent
// so); control characters and bidirectional overrides are replaced on the screen only.
TextArea::TextArea(std::string text, std::string id) : Widget(std::move(id)), buffer_(text) {
    on_action("copy", [this] { copy(); });
    on_action("cut", [this] { cut(); });
    on_action("paste", [this] { paste(); });
    on_action("undo", [this] {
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

void TextArea::changed() {
    keep_cursor_visible();
    refresh();
    if (on_changed) {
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
    scroll_x_ = scroll_y_ = 0;
    changed();
}

void TextArea::set_cursor(Location at, bool select) {
    buffer_.set_cursor(at, select);
    keep_cursor_visible();
    refresh();
}

void TextArea::copy() {
    if (!buffer_.has_selection()) return;
    if (auto* a = app_ptr()) a->copy_to_clipboard(buffer_.selected_text());
}

void TextArea::cut() {
    if (read_only || !buffer_.has_selection()) return;
    copy();
    buffer_.cut();
    changed();
}

void TextArea::paste() {
    auto* a = app_ptr();
    if (read_only || !a || a->clipboard().empty()) return;
    buffer_.insert(a->clipboard());
    changed();
}

void TextArea::keep_cursor_visible() {
    auto c = buffer_.cursor();
    int row = static_cast<int>(c.row);
    if (row < scroll_y_) scroll_y_ = row;
    if (row >= scroll_y_ + viewport_h_) scroll_y_ = row - viewport_h_ + 1;
    std::string before = text::to_utf8(std::u32string_view(text::to_code_points(buffer_.line(c.row))).substr(0, c.col));
    int x = text::text_cells(before);
    if (x < scroll_x_) scroll_x_ = x;
    if (x >= scroll_x_ + viewport_w_) scroll_x_ = x - viewport_w_ + 1;
}

bool TextArea::on_key(const Key& key) {
    std::string n = key.name;
    bool select = false;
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
        keep_cursor_visible();
        refresh();
        return true;
    };
    if (n == "left") return b.move_left(select), moved();
    if (n == "right") return b.move_right(select), moved();
    if (n == "up") return b.move_up(select), moved();
    if (n == "down") return b.move_down(select), moved();
    if (n == "home") return b.move_line_start(select), moved();
    if (n == "end") return b.move_line_end(select), moved();
    if (n == "pageup") return b.move_rows(-std::max(1, viewport_h_ - 1), select), moved();
    if (n == "pagedown") return b.move_rows(std::max(1, viewport_h_ - 1), select), moved();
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
    std::size_t row = static_cast<std::size_t>(std::max(0, scroll_y_ + y));
    row = std::min(row, buffer_.line_count() - 1);
    std::u32string line = text::to_code_points(buffer_.line(row));
    int target = scroll_x_ + std::max(0, x);
    int w = 0;
    std::size_t col = 0;
    while (col < line.size() && w + text::code_point_cells(line[col]) <= target)
        w += text::code_point_cells(line[col++]);
    set_cursor(Location{row, col});
    return true;
}

void TextArea::layout(const Rect& area) {
    viewport_h_ = std::max(1, area.h);
    viewport_w_ = std::max(1, area.w);
    keep_cursor_visible();
}

void TextArea::render(Canvas& canvas, const Rect& area) const {
    Style base = text_style();
    auto [sel_a, sel_b] = buffer_.selection_range();
    bool has_sel = buffer_.has_selection();
    Style sel;
    if (auto* a = app_ptr()) sel.bg = a->theme().color("primary");
    for (int i = 0; i < area.h; ++i) {
        std::size_t row = static_cast<std::size_t>(scroll_y_ + i);
        if (row >= buffer_.line_count()) break;
        std::u32string line = text::to_code_points(buffer_.line(row));
        int x = 0;  // cells from the line start
        for (std::size_t col = 0; col <= line.size(); ++col) {
            bool at_cursor = has_focus() && buffer_.cursor() == Location{row, col};
            Location here{row, col};
            bool selected = has_sel && sel_a <= here && here < sel_b && col < line.size();
            int cw = col < line.size() ? (line[col] == U'\t' ? 1 : text::code_point_cells(line[col])) : 1;
            int sx = x - scroll_x_;
            if (sx >= area.w) break;
            if (sx >= 0) {
                std::string ch = " ";
                if (col < line.size() && line[col] != U'\t') {
                    ch.clear();
                    text::append_utf8(ch, line[col]);
                    ch = sanitize(ch);  // a control character shows as its picture, never reaches the terminal
                }
                Style st = base;
                if (selected) st = st.merged(sel);
                if (at_cursor) st = st.merged(Style{.reverse = true});
                if (col < line.size() || at_cursor) canvas.put_line(area.x + sx, area.y + i, Text::plain(ch), st, cw);
            }
            x += cw;
        }
    }
}

}  // namespace vesk::tui
