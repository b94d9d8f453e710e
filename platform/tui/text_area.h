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
// UI thread only.
#pragma once

#include "platform/tui/text_buffer.h"
#include "platform/tui/widget.h"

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
    int scroll_y() const { return scroll_y_; }

private:
    void keep_cursor_visible();
    TextBuffer buffer_;
    int scroll_y_ = 0, scroll_x_ = 0;
    int viewport_h_ = 10, viewport_w_ = 80;
};

}  // namespace vesk::tui
