/*
 * Implements the concrete widgets: texts, bars, a button, a one-line editor, lists, a drop-down, a
 * table, a log and a scrolling container. Keys, clicks and setters change a widget's state and ask
 * for a redraw; `render()` is const and draws from that state into the area it is given. The
 * scrolling widgets share one scheme: `layout()` stores the height in `viewport_`, and key
 * handling, offset limits and the drawing loops work from it, so they are exact only after a
 * layout. Mostly the user callback comes last, once the widget's own fields agree again, so a
 * handler may read or change the widget.
 */
#include "platform/tui/widgets.h"

#include "platform/tui/app.h"

#include <algorithm>

namespace vesk::tui {

namespace {

Style reverse_style() { return Style{.reverse = true}; }

// Sets a single colour, foreground or background, and leaves the rest of the style unset. Without
// an application, or when the theme lacks `name`, the result is an empty style; callers that must
// show something test `bg` and fall back to reverse video.
Style theme_color(const Widget& w, std::string_view name, bool bg = false) {
    Style s;
    if (auto* a = w.app_ptr())
        if (auto c = a->theme().color(name)) (bg ? s.bg : s.fg) = *c;
    return s;
}

// The highlight of a list's current row: the theme's colour, or reverse video
// where there is no colour, so the row shows on any terminal.
Style row_highlight(const Widget& w, bool focused, bool white_text = true) {
    // A list without the focus keeps a highlight in another colour, so its current row can still
    // be found.
    Style hl = focused ? theme_color(w, "primary", true) : theme_color(w, "boost", true);
    if (!hl.bg) return Style{.reverse = true};
    // White text is forced over the focus colour only when asked for. The table passes false, so
    // the highlight sets no text colour there.
    if (focused && white_text) hl.fg = Color::rgb(255, 255, 255);
    return hl;
}

// Counts code points, neither bytes nor cells: "é" in two bytes of UTF-8 counts 1.
std::size_t u32_len(std::string_view s) { return text::to_code_points(s).size(); }

}  // namespace

// ---- Static ------------------------------------------------------------------

Static::Static(Text content, std::string id, std::vector<std::string> classes)
    : Widget(std::move(id), std::move(classes)), content_text_(std::move(content)) {}

void Static::update(Text content) {
    content_text_ = std::move(content);
    refresh();
}

int Static::content_height(int width) const {
    // An empty text without spans takes no row at all, so an unset Static leaves no gap in the
    // layout; an empty text that does hold a span takes one blank row.
    if (content_text_.empty()) return content_text_.spans().empty() ? 0 : 1;
    // Must wrap with the same width limit and gap as `render()`, or the height reserved would
    // differ from the lines drawn. The width is raised to 1 so that a collapsed area still gives a
    // usable wrap width.
    return static_cast<int>(content_text_.wrap(std::max(1, width), wrap_gap_).size());
}

int Static::content_width() const { return content_text_.cell_width(); }

void Static::render(Canvas& canvas, const Rect& area) const {
    Style base = text_style();
    int y = area.y;
    for (const auto& line : content_text_.wrap(std::max(1, area.w), wrap_gap_)) {
        if (y >= area.y + area.h) break;
        canvas.put_line(area.x, y++, line, base, area.w);
    }
}

// ---- HeaderBar, Footer -----------------------------------------------------------

void HeaderBar::render(Canvas& canvas, const Rect& area) const {
    Style base = text_style();
    canvas.fill(area, base);
    // `app()` throws when the widget is on no application's screen, so the pointer is tested first
    // and the title stays empty then.
    std::string title = app_ptr() ? app().title() : std::string();
    Text t = Text::plain(title, Style{.bold = true});
    int w = t.cell_width();
    // Centres the title: 6 cells in a width of 20 start at offset 7. A title wider than the bar
    // would give a negative offset, so it starts at the left edge and is cut on the right.
    canvas.put_line(area.x + std::max(0, (area.w - w) / 2), area.y, t, base, area.w);
}

void Footer::render(Canvas& canvas, const Rect& area) const {
    auto* a = app_ptr();
    // The bindings come from the application, so without one nothing is drawn, not even the
    // background.
    if (!a) return;
    Style base = text_style();
    canvas.fill(area, base);
    Text t;
    for (const auto& b : a->visible_bindings()) {
        t.append(" " + key_display(b.key), Style{.bold = true});
        t.append(" " + b.description + " ");
    }
    canvas.put_line(area.x, area.y, t, base, area.w);
}

// ---- Button ------------------------------------------------------------------

Button::Button(Text label, std::string id, Variant variant)
    : Widget(std::move(id)), label_(std::move(label)), variant_(variant) {
    // The initializer sets only the field; this call adds the matching style class, which the
    // style sheet needs to tell the variants apart.
    set_variant(variant);
}

void Button::set_label(Text label) {
    label_ = std::move(label);
    refresh();
}

void Button::set_variant(Variant v) {
    // Removes all five variant classes, whatever the old value was, so that exactly one remains
    // afterwards. Classes added by the caller under other names are kept.
    for (const char* c : {"-primary", "-success", "-warning", "-error", "-default"}) remove_class(c);
    variant_ = v;
    switch (v) {
        case Variant::Primary:
            add_class("-primary");
            break;
        case Variant::Success:
            add_class("-success");
            break;
        case Variant::Warning:
            add_class("-warning");
            break;
        case Variant::Error:
            add_class("-error");
            break;
        default:
            add_class("-default");
            break;
    }
}

void Button::press() {
    // Keys and clicks both come through here, so this one test covers them. `on_key()` and
    // `on_click()` still report the input as used when the button is disabled.
    if (disabled()) return;
    if (on_pressed) {
        // Calls a copy, because the handler may assign `on_pressed` again, and that would destroy
        // the function object while it is running. The other widgets copy their callbacks for the
        // same reason.
        auto fn = on_pressed;
        fn(*this);
    }
}

bool Button::on_key(const Key& key) {
    if (key.name == "enter" || key.name == "space") {
        press();
        return true;
    }
    return false;
}

bool Button::on_click(int, int) {
    press();
    return true;
}

// Two cells of margin on each side of the label; `render()` puts its focus markers there when
// there are no colours.
int Button::content_width() const { return label_.cell_width() + 4; }

void Button::render(Canvas& canvas, const Rect& area) const {
    Style base = text_style();
    canvas.fill(area, base);
    int w = label_.cell_width();
    const int x = area.x + std::max(0, (area.w - w) / 2);
    canvas.put_line(x, area.y, label_, base, area.w);
    // Without colours a terminal may lack every attribute (TERM=dumb): markers in the
    // button's margin show which button has the focus on any terminal.
    if (auto* a = app_ptr(); a != nullptr && !a->colors() && has_focus() && area.w > 0 && area.h > 0) {
        // With a 6-cell label in 10 cells, `x` is 2 cells in, so the markers land in cells 0 and
        // 9, the outer ends of the margin. In a narrower area the clamps keep them inside the
        // button, where they cover the label's ends.
        canvas.put(std::max(area.x, x - 2), area.y, ">", base);
        canvas.put(std::min(area.x + area.w - 1, x + w + 1), area.y, "<", base);
    }
}

// ---- Input ------------------------------------------------------------------

namespace {

// The value of an Input is sanitized, so valid UTF-8: a character starts at every byte
// that is not a continuation byte.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Returns the byte offset of the character after the one at `at`, or the size at the end of the
// text. In "éa" the step from 0 gives 2, since "é" takes two bytes.
std::size_t next_char(std::string_view s, std::size_t at) {
    if (at >= s.size()) return s.size();
    ++at;
    while (at < s.size() && continuation_byte(s[at])) ++at;
    return at;
}

// The mirror of `next_char`: steps back over continuation bytes to the byte that starts the
// character. At 0 it stays at 0.
std::size_t previous_char(std::string_view s, std::size_t at) {
    if (at == 0) return 0;
    --at;
    while (at > 0 && continuation_byte(s[at])) --at;
    return at;
}

int char_cells(std::string_view s, std::size_t at) {
    return text::code_point_cells(text::decode_utf8_step(s, at).code_point);
}

}  // namespace

// The value stays UTF-8 with the cursor kept both in code points and in bytes, so that a
// key costs the bytes it changes (a paste typed in at the end grows the value in place),
// and a frame walks only the characters it shows and those between them and the cursor.
Input::Input(std::string value, std::string placeholder, std::string id)
    : Widget(std::move(id)), value_(sanitize(value)), placeholder_(std::move(placeholder)) {
    // The three counters belong together: `length_` and `cursor_` count code points with `cursor_`
    // at most `length_`, and `cursor_byte_` is the byte offset of the same cursor position. An
    // edit that moves one must move the others, or a later insert or erase would cut a character
    // in half.
    length_ = u32_len(value_);
    cursor_ = length_;
    cursor_byte_ = value_.size();
}

// Call it after the value and all three counters are updated, since the handler may read the input
// or set a new value.
void Input::changed() {
    refresh();
    if (on_changed) {
        auto fn = on_changed;
        fn(*this);
    }
}

void Input::set_value(std::string value) {
    std::string v = sanitize(value);
    // One line only.
    std::replace(v.begin(), v.end(), '\n', ' ');
    // Compares after cleaning, so a value that ends up the same moves no cursor and calls no
    // handler. This also ends the recursion when a handler sets a normalized value from within
    // `on_changed`.
    if (v == value_) return;
    // Has to be read before `length_` changes. A cursor at the end stays at the end of the new
    // value; otherwise it keeps its position as far as the new length allows.
    bool at_end = cursor_ >= length_;
    value_ = std::move(v);
    length_ = u32_len(value_);
    cursor_ = at_end ? length_ : std::min(cursor_, length_);
    cursor_byte_ = 0;
    // The old byte offset means nothing in the new text, so it is counted again from the start:
    // cursor 2 in "aéb" gives byte 3.
    for (std::size_t i = 0; i < cursor_; ++i) cursor_byte_ = next_char(value_, cursor_byte_);
    changed();
}

bool Input::on_key(const Key& key) {
    // Ctrl and alt chords are told apart by name and go on to the editing keys below, so they
    // never insert their character.
    if (key.is_printable() && key.name.find("ctrl+") == std::string::npos &&
        key.name.find("alt+") == std::string::npos) {
        std::string ins = sanitize(key.character);
        std::replace(ins.begin(), ins.end(), '\n', ' ');
        // A character that cleaning removes entirely still counts as used, but changes nothing and
        // calls no handler.
        if (ins.empty()) return true;
        const std::size_t n = u32_len(ins);
        // Inserts at the old byte offset, then moves past the new text. `ins` may hold several
        // characters, so the bytes and the code points advance by separate amounts.
        value_.insert(cursor_byte_, ins);
        cursor_byte_ += ins.size();
        cursor_ += n;
        length_ += n;
        changed();
        return true;
    }
    const auto& n = key.name;
    if (n == "backspace") {
        if (cursor_ > 0) {
            // Erases one whole code point: the bytes from its start up to the cursor, which then
            // moves to that start.
            const std::size_t from = previous_char(value_, cursor_byte_);
            value_.erase(from, cursor_byte_ - from);
            cursor_byte_ = from;
            --cursor_;
            --length_;
            changed();
        }
        return true;
    }
    if (n == "delete") {
        if (cursor_ < length_) {
            // The cursor fields stay as they are, because the text after the erased character
            // moves up to the same offset.
            value_.erase(cursor_byte_, next_char(value_, cursor_byte_) - cursor_byte_);
            --length_;
            changed();
        }
        return true;
    }
    if (n == "left") {
        // The comma operator puts both cursor steps under the one condition, so the byte offset
        // and the count cannot part at the left end.
        if (cursor_ > 0) cursor_byte_ = previous_char(value_, cursor_byte_), --cursor_;
        refresh();
        return true;
    }
    if (n == "right") {
        if (cursor_ < length_) cursor_byte_ = next_char(value_, cursor_byte_), ++cursor_;
        refresh();
        return true;
    }
    if (n == "home" || n == "ctrl+a") return cursor_ = 0, cursor_byte_ = 0, refresh(), true;
    if (n == "end" || n == "ctrl+e") return cursor_ = length_, cursor_byte_ = value_.size(), refresh(), true;
    if (n == "ctrl+u") {
        value_.erase(0, cursor_byte_);
        // `cursor_` is exactly the number of code points just erased, so it must be subtracted
        // before it is reset: length 5 with the cursor at 3 leaves 2.
        length_ -= cursor_;
        cursor_ = 0;
        cursor_byte_ = 0;
        changed();
        return true;
    }
    if (n == "enter") {
        // Enter is used up even without a handler, so it does not go on to other bindings.
        if (on_submitted) {
            auto fn = on_submitted;
            fn(*this);
        }
        return true;
    }
    return false;
}

void Input::render(Canvas& canvas, const Rect& area) const {
    Style base = text_style();
    canvas.fill(area, base);
    if (value_.empty()) {
        canvas.put_line(area.x + 1, area.y, Text::plain(placeholder_, Style{.dim = true}), base, area.w - 1);
        // With no value the cursor sits on the first cell of the placeholder.
        if (has_focus()) canvas.overlay_style(Rect{area.x + 1, area.y, 1, 1}, reverse_style());
        return;
    }
    // Scroll so that the cursor stays visible: the first character shown is the earliest
    // from which the cells up to the cursor stay under the room.
    const int room = std::max(1, area.w - 2);
    std::size_t start = cursor_byte_;
    int before_cursor = 0;
    while (start > 0) {
        const std::size_t p = previous_char(value_, start);
        const int w = char_cells(value_, p);
        // Stops before the cells left of the cursor fill the room. In a field 10 wide, `room` is
        // 8; with the cursor after twelve narrow characters, 7 of them are kept, so the cursor is
        // drawn in cell 8 and cell 9 stays free. Counting in cells rather than characters keeps
        // this right for wide characters.
        if (before_cursor + w >= room) break;
        before_cursor += w;
        start = p;
    }
    // What fits the field from there (a character more, cut by put_line at the edge).
    const int shown_cells = std::max(0, area.w - 1);
    std::size_t stop = start;
    for (int w = 0; stop < value_.size() && w <= shown_cells;) {
        w += char_cells(value_, stop);
        stop = next_char(value_, stop);
    }
    Text shown = Text::plain(std::string_view(value_).substr(start, stop - start));
    canvas.put_line(area.x + 1, area.y, shown, base, area.w - 1);
    if (has_focus()) {
        int cx = area.x + 1 + before_cursor;
        canvas.overlay_style(Rect{cx, area.y, 1, 1}, reverse_style());
    }
}

// ---- ListView ------------------------------------------------------------------

ListView::ListView(std::string id) : Widget(std::move(id)) {}

void ListView::append(Text row) {
    rows_.push_back(std::move(row));
    // The first row becomes the current one without calling `on_highlighted`; filling a list is
    // not a move by the user.
    if (!index_) index_ = 0;
    refresh();
}

void ListView::clear() {
    rows_.clear();
    index_.reset();
    scroll_ = 0;
    refresh();
}

void ListView::set_row(std::size_t i, Text row) {
    // `at()` throws std::out_of_range for a row that does not exist; `set_row()` never grows the
    // list.
    rows_.at(i) = std::move(row);
    refresh();
}

void ListView::set_index(std::optional<std::size_t> i) {
    // An index past the end means no current row. Taking the row off this way calls no handler,
    // and setting the same index again does nothing, not even a redraw.
    if (i && *i >= rows_.size()) i.reset();
    if (i == index_) return;
    index_ = i;
    keep_visible();
    refresh();
    if (index_ && on_highlighted) {
        auto fn = on_highlighted;
        fn(*this, *index_);
    }
}

void ListView::set_scroll_offset(std::size_t first) {
    scroll_ = rows_.empty() ? 0 : std::min(first, rows_.size() - 1);
    // The current row wins over the requested offset: with row 2 current, a viewport of 5 and
    // `first` 10, the offset ends at 2.
    keep_visible();
    refresh();
}

void ListView::select() {
    if (index_ && *index_ < rows_.size() && on_selected) {
        auto fn = on_selected;
        fn(*this, *index_);
    }
}

void ListView::keep_visible() {
    if (!index_) return;
    // Scrolls by the least amount that shows the current row: with 5 rows in view from row 0,
    // moving to row 7 sets the offset to 3, so rows 3 to 7 show. A `viewport_` of 0 skips the
    // lower test, which would otherwise scroll one past the current row.
    if (*index_ < scroll_) scroll_ = *index_;
    if (viewport_ > 0 && *index_ >= scroll_ + static_cast<std::size_t>(viewport_))
        scroll_ = *index_ - static_cast<std::size_t>(viewport_) + 1;
}

bool ListView::on_key(const Key& key) {
    const auto& n = key.name;
    // An empty list still uses the arrow keys, so they do not act elsewhere, but lets the others
    // pass.
    if (rows_.empty()) return n == "up" || n == "down";
    std::size_t cur = index_.value_or(0);
    std::size_t last = rows_.size() - 1;
    // A page is one row less than the view, so one row stays as context: 9 for a view of 10. It is
    // at least 1, so paging still moves in a one-row list.
    std::size_t page = static_cast<std::size_t>(std::max(1, viewport_ - 1));
    // With no current row, both up and down start at row 0.
    if (n == "up") return set_index(index_ ? (cur ? cur - 1 : 0) : 0), true;
    if (n == "down") return set_index(index_ ? std::min(last, cur + 1) : 0), true;
    if (n == "home") return set_index(0), true;
    if (n == "end") return set_index(last), true;
    // Compares before subtracting, as the indices are unsigned and 3 - 9 would wrap to a huge row.
    if (n == "pageup") return set_index(cur > page ? cur - page : 0), true;
    if (n == "pagedown") return set_index(std::min(last, cur + page)), true;
    if (n == "enter") return select(), true;
    return false;
}

bool ListView::on_click(int, int y) {
    std::size_t row = scroll_ + static_cast<std::size_t>(std::max(0, y));
    if (row >= rows_.size()) return true;
    // A click highlights first and then selects, so `on_highlighted` runs before `on_selected`,
    // and is skipped if the row was already current. `select()` checks the index again because the
    // first handler may have changed the rows.
    set_index(row);
    select();
    return true;
}

void ListView::layout(const Rect& area) {
    // A new height (a resize) starts from the top again and scrolls only as far as the
    // cursor needs: an offset kept from a smaller height would hide the first rows.
    const int height = std::max(1, area.h);
    // Compares with the height of the last layout, so it must come before `viewport_` is replaced;
    // `keep_visible()` then needs the new one.
    if (height != viewport_) scroll_ = 0;
    viewport_ = height;
    keep_visible();
}

void ListView::render(Canvas& canvas, const Rect& area) const {
    Style base = text_style();
    for (int i = 0; i < area.h; ++i) {
        std::size_t r = scroll_ + static_cast<std::size_t>(i);
        if (r >= rows_.size()) break;
        Rect line{area.x, area.y + i, area.w, 1};
        canvas.put_line(area.x, area.y + i, rows_[r], base, area.w);
        if (index_ && *index_ == r) {
            // Laid over the row after its text is drawn, so the highlight covers the full width,
            // including the cells behind a short row.
            canvas.overlay_style(line, row_highlight(*this, has_focus()));
            // Without colours a terminal may lack reverse video too (TERM=dumb): a marker
            // in the row's first cell shows it on any terminal.
            if (auto* a = app_ptr(); a != nullptr && !a->colors() && area.w > 0)
                canvas.put(area.x, area.y + i, ">", base.merged(row_highlight(*this, has_focus())));
        }
    }
}

// ---- SelectionList --------------------------------------------------------------

SelectionList::SelectionList(std::string id) : Widget(std::move(id)) {}

void SelectionList::add(Text label, std::string value, bool selected) {
    items_.push_back(Item{std::move(label), std::move(value), selected});
    // As in ListView, the first item becomes current. An item added already ticked does not call
    // `on_selection_changed`.
    if (!index_) index_ = 0;
    refresh();
}

void SelectionList::clear() {
    // Must be looked up before the items go. The handler runs only if something was ticked, and
    // after the reset, so it sees an empty selection.
    bool had = std::any_of(items_.begin(), items_.end(), [](const Item& i) { return i.selected; });
    items_.clear();
    index_.reset();
    scroll_ = 0;
    refresh();
    if (had && on_selection_changed) {
        auto fn = on_selection_changed;
        fn(*this);
    }
}

// The values come in list order, not in the order in which they were ticked.
std::vector<std::string> SelectionList::selected() const {
    std::vector<std::string> out;
    for (const auto& i : items_)
        if (i.selected) out.push_back(i.value);
    return out;
}

void SelectionList::set_selected(std::size_t i, bool on) {
    auto& it = items_.at(i);
    // Setting a state that already holds calls no handler, so a handler can set ticks itself
    // without endless calls. An index out of range throws from `at()` above.
    if (it.selected == on) return;
    it.selected = on;
    refresh();
    if (on_selection_changed) {
        auto fn = on_selection_changed;
        fn(*this);
    }
}

void SelectionList::toggle(std::size_t i) { set_selected(i, !items_.at(i).selected); }

void SelectionList::set_index(std::optional<std::size_t> i) {
    if (i && *i >= items_.size()) i.reset();
    // Moves the current row only: the ticks stay as they are and no handler runs.
    index_ = i;
    if (index_) {
        if (*index_ < scroll_) scroll_ = *index_;
        if (*index_ >= scroll_ + static_cast<std::size_t>(viewport_))
            scroll_ = *index_ - static_cast<std::size_t>(viewport_) + 1;
    }
    refresh();
}

bool SelectionList::on_key(const Key& key) {
    const auto& n = key.name;
    // Unlike ListView, an empty list lets the arrow keys pass too.
    if (items_.empty()) return false;
    std::size_t cur = index_.value_or(0);
    if (n == "up") return set_index(cur ? cur - 1 : 0), true;
    if (n == "down") return set_index(std::min(items_.size() - 1, cur + 1)), true;
    if (n == "home") return set_index(0), true;
    if (n == "end") return set_index(items_.size() - 1), true;
    if (n == "space" || n == "enter") {
        if (index_) toggle(*index_);
        return true;
    }
    return false;
}

bool SelectionList::on_click(int, int y) {
    std::size_t row = scroll_ + static_cast<std::size_t>(std::max(0, y));
    if (row < items_.size()) {
        // A click moves the current row to the item and toggles it in one step. A click below the
        // last item changes nothing but is still used.
        set_index(row);
        toggle(row);
    }
    return true;
}

void SelectionList::layout(const Rect& area) {
    // As ListView: a new height shows the top rows and keeps the cursor in view.
    const int height = std::max(1, area.h);
    if (height != viewport_) scroll_ = 0;
    viewport_ = height;
    if (index_ && *index_ >= scroll_ + static_cast<std::size_t>(viewport_))
        scroll_ = *index_ - static_cast<std::size_t>(viewport_) + 1;
}

void SelectionList::render(Canvas& canvas, const Rect& area) const {
    Style base = text_style();
    for (int i = 0; i < area.h; ++i) {
        std::size_t r = scroll_ + static_cast<std::size_t>(i);
        if (r >= items_.size()) break;
        Text line = Text::plain(items_[r].selected ? "[X] " : "[ ] ",
                                items_[r].selected ? theme_color(*this, "success") : Style{});
        line.append(items_[r].label);
        canvas.put_line(area.x, area.y + i, line, base, area.w);
        // The current row is marked only while the list has the focus; the ticks show in the text
        // itself, so they remain readable without it.
        if (index_ && *index_ == r && has_focus()) {
            Style hl = theme_color(*this, "boost", true);
            if (!hl.bg) hl = Style{.reverse = true};
            canvas.overlay_style(Rect{area.x, area.y + i, area.w, 1}, hl);
        }
    }
}

// ---- Select ------------------------------------------------------------------

Select::Select(std::vector<Option> options, std::string prompt, bool allow_blank, std::string id)
    : Widget(std::move(id)), prompt_(std::move(prompt)), allow_blank_(allow_blank) {
    set_options(std::move(options));
}

void Select::set_options(std::vector<Option> options) {
    options_ = std::move(options);
    // The old value is dropped even if the new options contain it. Without a blank entry the first
    // option takes its place, so the value is empty only when there are no options. No handler is
    // called.
    value_.reset();
    if (!allow_blank_ && !options_.empty()) value_ = options_.front().second;
    expanded_ = false;
    refresh();
}

std::size_t Select::current_entry() const {
    // Entries are what the open list shows, options are what it was given. A blank entry takes
    // number 0 and shifts the options by one, so option 2 is entry 3. No value, or one not found,
    // gives entry 0.
    std::size_t off = allow_blank_ ? 1 : 0;
    if (value_)
        for (std::size_t i = 0; i < options_.size(); ++i)
            if (options_[i].second == *value_) return i + off;
    return 0;
}

// Sets the value without telling the handler, for filling in a form. Both checks throw before
// `value_` is touched, so a refused value leaves the old one in place.
void Select::preset(std::optional<std::string> value) {
    if (value) {
        bool found = std::any_of(options_.begin(), options_.end(), [&](const Option& o) { return o.second == *value; });
        if (!found) throw std::invalid_argument("Select: no option with value " + *value);
    } else if (!allow_blank_) {
        throw std::invalid_argument("Select: no blank entry");
    }
    value_ = std::move(value);
    refresh();
}

void Select::set_value(std::optional<std::string> value) {
    preset(std::move(value));
    // Runs on every accepted value, including one equal to the current value.
    if (on_changed) {
        auto fn = on_changed;
        fn(*this);
    }
}

void Select::choose_entry(std::size_t e) {
    // Closed before the value is set, so the handler in `set_value()` already sees a closed list
    // and may put in new options.
    expanded_ = false;
    if (allow_blank_ && e == 0)
        set_value(std::nullopt);
    else
        set_value(options_.at(e - (allow_blank_ ? 1 : 0)).second);
}

bool Select::on_key(const Key& key) {
    const auto& n = key.name;
    if (!expanded_) {
        if (n == "enter" || n == "space" || n == "down") {
            // With nothing to choose from, the key is used but the list stays closed. An open list
            // thus starts with at least one entry, which `count - 1` below relies on.
            if (entry_count() == 0) return true;
            expanded_ = true;
            highlight_ = current_entry();
            refresh();
            return true;
        }
        return false;
    }
    std::size_t count = entry_count();
    // Escape closes the list and leaves the value as it was; moving the highlight alone never
    // changes it.
    if (n == "escape") return expanded_ = false, refresh(), true;
    if (n == "up") return highlight_ = highlight_ ? highlight_ - 1 : 0, refresh(), true;
    if (n == "down") return highlight_ = std::min(count - 1, highlight_ + 1), refresh(), true;
    if (n == "home") return highlight_ = 0, refresh(), true;
    if (n == "end") return highlight_ = count - 1, refresh(), true;
    if (n == "enter" || n == "space") return choose_entry(highlight_), refresh(), true;
    return true;  // an open list keeps the keys
}

bool Select::on_click(int, int y) {
    if (!expanded_) {
        if (entry_count() == 0) return true;
        expanded_ = true;
        highlight_ = current_entry();
    } else if (y >= 1 && static_cast<std::size_t>(y - 1) < entry_count()) {
        choose_entry(static_cast<std::size_t>(y - 1));
    } else {
        expanded_ = false;
    }
    refresh();
    return true;
}

// The open list counts as part of the widget's own height: with 5 entries it asks for 6 rows, the
// field and one for each entry.
int Select::content_height(int) const { return 1 + (expanded_ ? static_cast<int>(entry_count()) : 0); }

void Select::render(Canvas& canvas, const Rect& area) const {
    Style base = text_style();
    canvas.fill(Rect{area.x, area.y, area.w, 1}, base);
    Text shown;
    if (value_) {
        for (const auto& o : options_)
            if (o.second == *value_) shown = o.first;
    } else {
        shown = Text::plain(prompt_, Style{.dim = true});
    }
    // Leaves room for the arrow: in 20 cells the label takes cells 1 to 16, the arrow stands in
    // cell 18, and the cells around it stay free.
    canvas.put_line(area.x + 1, area.y, shown, base, std::max(0, area.w - 4));
    canvas.put_line(area.x + area.w - 2, area.y, Text::plain(expanded_ ? "▲" : "▼"), base, 1);
    if (!expanded_) return;
    Style list = base.merged(theme_color(*this, "panel", true));
    for (std::size_t e = 0; e < entry_count(); ++e) {
        int y = area.y + 1 + static_cast<int>(e);
        if (y >= area.y + area.h) break;
        canvas.fill(Rect{area.x, y, area.w, 1}, list);
        Text label = (allow_blank_ && e == 0) ? Text::plain(prompt_, Style{.dim = true})
                                              : options_[e - (allow_blank_ ? 1 : 0)].first;
        canvas.put_line(area.x + 1, y, label, list, area.w - 1);
        if (e == highlight_) canvas.overlay_style(Rect{area.x, y, area.w, 1}, reverse_style());
    }
}

// ---- DataTable ------------------------------------------------------------------

DataTable::DataTable(std::string id) : Widget(std::move(id)) {}

void DataTable::add_column(Text label) {
    columns_.push_back(std::move(label));
    refresh();
}

void DataTable::add_columns(std::vector<Text> labels) {
    for (auto& l : labels) columns_.push_back(std::move(l));
    refresh();
}

void DataTable::add_row(std::vector<Text> cells) {
    // Pads a short row with empty cells up to the columns known now. The maximum keeps `resize`
    // from cutting a longer row; its extra cells are stored and show once columns are added for
    // them.
    cells.resize(std::max(cells.size(), columns_.size()));
    rows_.push_back(std::move(cells));
    refresh();
}

void DataTable::clear(bool columns) {
    rows_.clear();
    if (columns) columns_.clear();
    cursor_ = 0;
    scroll_y_ = 0;
    refresh();
}

// `viewport_` counts data rows without the header: 30 rows with 10 in view scroll to at most 20.
int DataTable::max_scroll_y() const { return std::max(0, static_cast<int>(rows_.size()) - viewport_); }

void DataTable::set_scroll_y(int y) {
    // Leaves the cursor where it is, so it may go out of view until it is moved again.
    scroll_y_ = std::clamp(y, 0, max_scroll_y());
    refresh();
}

void DataTable::move_cursor(std::size_t row, bool scroll) {
    if (rows_.empty()) {
        cursor_ = 0;
        return;
    }
    // Rows past the end are clamped to the last one. The handler runs only if the cursor really
    // changed, while the scrolling and the redraw happen either way.
    row = std::min(row, rows_.size() - 1);
    bool changed = row != cursor_;
    cursor_ = row;
    if (scroll) keep_visible();
    refresh();
    if (changed && on_row_highlighted) {
        auto fn = on_row_highlighted;
        fn(*this, cursor_);
    }
}

void DataTable::keep_visible() {
    int c = static_cast<int>(cursor_);
    if (c < scroll_y_) scroll_y_ = c;
    // With 10 rows in view from 0, a cursor at 14 gives offset 5, showing rows 5 to 14. The clamp
    // afterwards keeps the offset within the rows there are.
    if (c >= scroll_y_ + viewport_) scroll_y_ = c - viewport_ + 1;
    scroll_y_ = std::clamp(scroll_y_, 0, max_scroll_y());
}

bool DataTable::on_key(const Key& key) {
    const auto& n = key.name;
    if (rows_.empty()) return n == "up" || n == "down";
    std::size_t last = rows_.size() - 1;
    std::size_t page = static_cast<std::size_t>(std::max(1, viewport_ - 1));
    if (n == "up") return move_cursor(cursor_ ? cursor_ - 1 : 0), true;
    if (n == "down") return move_cursor(std::min(last, cursor_ + 1)), true;
    if (n == "home") return move_cursor(0), true;
    if (n == "end") return move_cursor(last), true;
    if (n == "pageup") return move_cursor(cursor_ > page ? cursor_ - page : 0), true;
    if (n == "pagedown") return move_cursor(std::min(last, cursor_ + page)), true;
    if (n == "enter") {
        if (on_row_selected) {
            auto fn = on_row_selected;
            fn(*this, cursor_);
        }
        return true;
    }
    return false;
}

bool DataTable::on_click(int, int y) {
    if (y <= 0) return true;
    // Row 0 of the widget is the header, hence the -1: with offset 5, a click at y = 3 means row
    // 7. The row is already on screen, so the cursor moves without scrolling. A click only
    // highlights; enter is what selects.
    std::size_t row = static_cast<std::size_t>(scroll_y_ + y - 1);
    if (row < rows_.size()) move_cursor(row, false);
    return true;
}

void DataTable::layout(const Rect& area) {
    // As ListView: a new height shows the top rows and keeps the cursor in view.
    const int height = std::max(1, area.h - 1);
    if (height != viewport_) {
        viewport_ = height;
        scroll_y_ = 0;
        // The cursor is brought into view only when the height changed, so an offset from
        // `set_scroll_y()` survives further layouts of the same size.
        keep_visible();
    }
    // Needed at each layout, not just after a resize, since the number of rows may have changed in
    // between.
    scroll_y_ = std::clamp(scroll_y_, 0, max_scroll_y());
}

void DataTable::render(Canvas& canvas, const Rect& area) const {
    Style base = text_style();
    std::vector<int> widths(columns_.size(), 0);
    // Each column is as wide as its label or its widest cell in any row. Rows out of view are
    // measured too, so the columns do not shift while scrolling.
    for (std::size_t c = 0; c < columns_.size(); ++c) widths[c] = columns_[c].cell_width();
    for (const auto& r : rows_)
        for (std::size_t c = 0; c < columns_.size() && c < r.size(); ++c)
            widths[c] = std::max(widths[c], r[c].cell_width());
    auto draw_row = [&](int y, const std::vector<Text>& cells, const Style& st) {
        int x = area.x;
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            if (x >= area.x + area.w) break;
            // Limits the last visible column to the right edge. Columns stand two cells apart:
            // widths 5 and 8 start the first three columns at 0, 7 and 17.
            int w = std::min(widths[c], area.x + area.w - x);
            if (c < cells.size()) canvas.put_line(x, y, cells[c], st, w);
            x += widths[c] + 2;
        }
    };
    Style header = base.merged(Style{.bold = true});
    header = header.merged(theme_color(*this, "panel", true));
    canvas.fill(Rect{area.x, area.y, area.w, 1}, header);
    draw_row(area.y, columns_, header);
    for (int i = 0; i < viewport_ && i + 1 < area.h; ++i) {
        std::size_t r = static_cast<std::size_t>(scroll_y_ + i);
        if (r >= rows_.size()) break;
        draw_row(area.y + 1 + i, rows_[r], base);
        if (r == cursor_)
            canvas.overlay_style(Rect{area.x, area.y + 1 + i, area.w, 1}, row_highlight(*this, has_focus(), false));
    }
}

// ---- LogView ------------------------------------------------------------------

LogView::LogView(std::string id, std::size_t max_lines) : Widget(std::move(id)), max_lines_(max_lines) {}

void LogView::write(std::string_view text) {
    std::string clean = sanitize(text);
    std::size_t start = 0;
    while (true) {
        auto nl = clean.find('\n', start);
        // Text that ends in a line break also adds an empty line after it: "a\n" gives "a" and "".
        // The end of the text ends the loop without needing a break there.
        lines_.push_back(clean.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        // Once a width is known, `wraps_` runs parallel to `lines_`: one row count for each line,
        // with `wraps_total_` as their sum. Keeping it up here means that a write wraps only its
        // own lines and not the whole log.
        if (wraps_width_ > 0) {
            wraps_.push_back(wrapped_lines(lines_.back(), wraps_width_));
            wraps_total_ += wraps_.back();
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // A limit of 0 means no limit. The oldest lines go first, each together with its row count, or
    // the two queues would no longer match.
    while (max_lines_ && lines_.size() > max_lines_) {
        lines_.pop_front();
        if (wraps_width_ > 0) {
            wraps_total_ -= wraps_.front();
            wraps_.pop_front();
        }
    }
    // While following, the view stays on the newest rows; once the user has scrolled up, the
    // offset is left alone.
    if (follow_) scroll_y_ = std::max(0, wrapped_count(width_) - viewport_);
    refresh();
}

void LogView::clear() {
    lines_.clear();
    wraps_.clear();
    wraps_total_ = 0;
    scroll_y_ = 0;
    // An emptied log follows its end again. `wraps_width_` is kept, which is correct because both
    // queues start again empty.
    follow_ = true;
    refresh();
}

int LogView::wrapped_lines(const std::string& line, int width) const {
    // Must wrap as `render()` does, since the scroll limits are computed from these counts.
    return static_cast<int>(Text::plain(line).wrap(std::max(1, width)).size());
}

int LogView::wrapped_count(int width) const {
    width = std::max(1, width);
    // The counts hold for one width. Asking for another drops them and wraps every stored line
    // again; asking for the same one costs nothing.
    if (width != wraps_width_) {
        wraps_.clear();
        wraps_total_ = 0;
        for (const auto& l : lines_) {
            wraps_.push_back(wrapped_lines(l, width));
            wraps_total_ += wraps_.back();
        }
        wraps_width_ = width;
    }
    return static_cast<int>(wraps_total_);
}

int LogView::content_height(int width) const { return wrapped_count(width); }

void LogView::layout(const Rect& area) {
    // Both sizes are stored before the limit is worked out from them. The new limit then either
    // pins the view to the end or caps the offset the user chose.
    width_ = std::max(1, area.w);
    viewport_ = std::max(1, area.h);
    int max = std::max(0, wrapped_count(width_) - viewport_);
    scroll_y_ = follow_ ? max : std::min(scroll_y_, max);
}

bool LogView::on_key(const Key& key) {
    int max = std::max(0, wrapped_count(width_) - viewport_);
    int y = scroll_y_;
    const auto& n = key.name;
    if (n == "up")
        y -= 1;
    else if (n == "down")
        y += 1;
    else if (n == "pageup")
        y -= viewport_;
    else if (n == "pagedown")
        y += viewport_;
    else if (n == "home")
        y = 0;
    else if (n == "end")
        y = max;
    else
        return false;
    scroll_y_ = std::clamp(y, 0, max);
    // Reaching the bottom turns following on, leaving it turns it off: with 100 rows and 20 in
    // view the limit is 80, so "up" from there gives 79 and stops following, and "end" resumes it.
    // A log that fits the view has limit 0 and keeps following.
    follow_ = scroll_y_ >= max;
    refresh();
    return true;
}

void LogView::render(Canvas& canvas, const Rect& area) const {
    Style base = text_style();
    int row = 0;
    for (const auto& l : lines_) {
        for (const auto& part : Text::plain(l).wrap(std::max(1, area.w))) {
            // Counts wrapped rows from the first line on and skips those above the offset, whose
            // `y` is negative: with offset 3, wrapped row 3 lands on the first row of the area.
            // Drawing ends at the first row below the area.
            int y = row - scroll_y_;
            if (y >= area.h) return;
            if (y >= 0) canvas.put_line(area.x, area.y + y, part, base, area.w);
            ++row;
        }
    }
}

// ---- VerticalScroll ----------------------------------------------------------------

VerticalScroll::VerticalScroll(std::string id) : Widget(std::move(id)) {}

int VerticalScroll::max_scroll_y() const {
    // Measured afresh, so that it holds right after the content changed.
    const Rect& r = content_region();
    // Before the widget has a region there is no width to measure the children with, so the sizes
    // stored by the last layout are used.
    if (r.w <= 0) return std::max(0, inner_h_ - viewport_);
    return std::max(0, children_height(r.w) - r.h);
}

void VerticalScroll::set_scroll_y(int y) {
    scroll_y_ = std::clamp(y, 0, max_scroll_y());
    refresh();
}

void VerticalScroll::layout(const Rect& area) {
    viewport_ = area.h;
    // Measured before the offset is clamped and the children are placed. 25 rows of children in a
    // height of 10 can scroll by up to 15.
    inner_h_ = children_height(area.w);
    scroll_y_ = std::clamp(scroll_y_, 0, max_scroll_y());
    // Children keep their natural heights and are shifted by the offset;
    // drawing is clipped to the viewport.
    Rect inner{area.x, area.y, area.w, std::max(area.h, inner_h_)};
    // The inner height is never less than the viewport, so children that share out free space can
    // still fill it when the content is short.
    layout_vertical(inner, scroll_y_);
}

bool VerticalScroll::on_key(const Key& key) {
    const auto& n = key.name;
    // These keys count as used even when the view is already at that end and does not move.
    if (n == "up") return scroll_up(), true;
    if (n == "down") return scroll_down(), true;
    if (n == "pageup") return scroll_up(std::max(1, viewport_ - 1)), true;
    if (n == "pagedown") return scroll_down(std::max(1, viewport_ - 1)), true;
    if (n == "home") return scroll_home(), true;
    if (n == "end") return scroll_end(), true;
    return false;
}

// ---- key_line -------------------------------------------------------------------

Text key_line(const std::vector<std::pair<std::string, std::string>>& items) {
    // Starts with two spaces and puts three between items. An item with an empty key shows its
    // text alone: ("q", "Quit") and ("", "Help") give "  q Quit   Help".
    Text t = Text::plain("  ");
    bool first = true;
    for (const auto& [key, text] : items) {
        if (!first) t.append("   ");
        first = false;
        if (!key.empty()) {
            t.append(key, Style{.dim = true});
            t.append(" ");
        }
        t.append(text);
    }
    return t;
}

}  // namespace vesk::tui
