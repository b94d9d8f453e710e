// The widget kinds the screens and dialogs are made of.
//
//     Static / Label   styled text, wrapped; update(Text)
//     HeaderBar        the application's title bar
//     Footer           the key display: shown bindings of the focus chain
//     Button           label, variant (primary/success/warning/error/default), on_pressed
//     Input            one line of text: value, placeholder, on_changed, on_submitted
//     ListView         rows of Text with a highlighted row: on_highlighted, on_selected
//     SelectionList    rows with ticks: on_selection_changed, selected()
//     Select           a choice among (label, value) options, with a prompt
//                      and an optional blank entry; set_value reports like a user's choice
//     DataTable        columns and rows of Text, a row cursor; cursor row and
//                      scroll offset can be read and restored
//     LogView          appended lines shown literally, wrapped, following the end
//     VerticalScroll   a scrolling container
//
// Event callbacks are plain std::function members, called on the UI thread
// after the widget's state has changed. Text from outside goes in as
// `Text::plain` (see markup.h); widgets never parse strings as markup.
// `key_line` builds the "custom-footer" lines of the screens.
// UI thread only.
#pragma once

#include "platform/tui/widget.h"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::tui {

class Static : public Widget {
public:
    explicit Static(Text content = {}, std::string id = {}, std::vector<std::string> classes = {});
    std::string_view type_name() const override { return "Static"; }
    void update(Text content);
    const Text& content() const { return content_text_; }
    // Key lines: wrap between items (runs of `min_gap` blanks), never inside one.
    void set_wrap_gap(int min_gap) {
        wrap_gap_ = min_gap;
        refresh();
    }
    int content_height(int width) const override;
    int content_width() const override;
    void render(Canvas& canvas, const Rect& area) const override;

private:
    Text content_text_;
    int wrap_gap_ = 1;
};

class Label : public Static {
public:
    using Static::Static;
    std::string_view type_name() const override { return "Label"; }
    Length default_width() const override { return Length::autos(); }
};

class HeaderBar : public Widget {
public:
    explicit HeaderBar(std::string id = {}) : Widget(std::move(id)) {}
    std::string_view type_name() const override { return "HeaderBar"; }
    Length default_height() const override { return Length::cells(1); }
    void render(Canvas& canvas, const Rect& area) const override;
};

class Footer : public Widget {
public:
    explicit Footer(std::string id = {}) : Widget(std::move(id)) {}
    std::string_view type_name() const override { return "Footer"; }
    Length default_height() const override { return Length::cells(1); }
    void render(Canvas& canvas, const Rect& area) const override;
};

enum class Variant { Default, Primary, Success, Warning, Error };

class Button : public Widget {
public:
    Button(Text label, std::string id = {}, Variant variant = Variant::Default);
    std::string_view type_name() const override { return "Button"; }
    bool can_focus() const override { return true; }
    void set_label(Text label);
    const Text& label() const { return label_; }
    Variant variant() const { return variant_; }
    void set_variant(Variant v);
    // Presses the button (does nothing while disabled).
    void press();
    std::function<void(Button&)> on_pressed;

    bool on_key(const Key& key) override;
    bool on_click(int x, int y) override;
    Length default_width() const override { return Length::autos(); }
    Length default_height() const override { return Length::cells(1); }
    int content_height(int) const override { return 1; }
    int content_width() const override;
    void render(Canvas& canvas, const Rect& area) const override;

private:
    Text label_;
    Variant variant_;
};

class Input : public Widget {
public:
    explicit Input(std::string value = {}, std::string placeholder = {}, std::string id = {});
    std::string_view type_name() const override { return "Input"; }
    bool can_focus() const override { return true; }
    const std::string& value() const { return value_; }
    // Sets the text and reports it through on_changed; a value equal to the
    // current one reports nothing (so on_changed may rewrite the value, e.g.
    // to upper case). The cursor stays where it was (at the end when it was
    // at the end).
    void set_value(std::string value);
    void set_placeholder(std::string p) {
        placeholder_ = std::move(p);
        refresh();
    }
    const std::string& placeholder() const { return placeholder_; }
    std::size_t cursor() const { return cursor_; }  // in code points
    std::function<void(Input&)> on_changed;
    std::function<void(Input&)> on_submitted;  // Enter

    bool on_key(const Key& key) override;
    Length default_height() const override { return Length::cells(1); }
    int content_height(int) const override { return 1; }
    void render(Canvas& canvas, const Rect& area) const override;

private:
    void changed();
    std::string value_, placeholder_;
    std::size_t cursor_ = 0;       // code points before the cursor
    std::size_t cursor_byte_ = 0;  // their bytes in value_
    std::size_t length_ = 0;       // code points of value_
};

class ListView : public Widget {
public:
    explicit ListView(std::string id = {});
    std::string_view type_name() const override { return "ListView"; }
    bool can_focus() const override { return true; }
    void append(Text row);
    void clear();
    std::size_t size() const { return rows_.size(); }
    const Text& row(std::size_t i) const { return rows_.at(i); }
    void set_row(std::size_t i, Text row);
    std::optional<std::size_t> index() const { return index_; }
    // Highlights a row (nothing for none or out of range); reports on_highlighted.
    void set_index(std::optional<std::size_t> i);
    // Acts as Enter on the highlighted row.
    void select();
    std::size_t scroll_offset() const { return scroll_; }
    // The first row shown (clamped to the rows); the highlighted row stays in view.
    void set_scroll_offset(std::size_t first);
    std::function<void(ListView&, std::size_t)> on_highlighted;
    std::function<void(ListView&, std::size_t)> on_selected;

    bool on_key(const Key& key) override;
    bool on_click(int x, int y) override;
    Length default_height() const override { return Length::fr(); }
    int content_height(int) const override { return static_cast<int>(rows_.size()); }
    void render(Canvas& canvas, const Rect& area) const override;
    void layout(const Rect& area) override;

private:
    void keep_visible();
    std::vector<Text> rows_;
    std::optional<std::size_t> index_;
    std::size_t scroll_ = 0;
    int viewport_ = 10;
};

class SelectionList : public Widget {
public:
    struct Item {
        Text label;
        std::string value;
        bool selected = false;
    };
    explicit SelectionList(std::string id = {});
    std::string_view type_name() const override { return "SelectionList"; }
    bool can_focus() const override { return true; }
    void add(Text label, std::string value, bool selected = false);
    void clear();
    std::size_t size() const { return items_.size(); }
    const Item& item(std::size_t i) const { return items_.at(i); }
    std::vector<std::string> selected() const;  // values of ticked rows, in row order
    void set_selected(std::size_t i, bool on);  // reports on_selection_changed when it changes
    void toggle(std::size_t i);
    std::optional<std::size_t> index() const { return index_; }
    void set_index(std::optional<std::size_t> i);
    std::function<void(SelectionList&)> on_selection_changed;

    bool on_key(const Key& key) override;
    bool on_click(int x, int y) override;
    Length default_height() const override { return Length::fr(); }
    int content_height(int) const override { return static_cast<int>(items_.size()); }
    void render(Canvas& canvas, const Rect& area) const override;
    void layout(const Rect& area) override;

private:
    std::vector<Item> items_;
    std::optional<std::size_t> index_;
    std::size_t scroll_ = 0;
    int viewport_ = 10;
};

class Select : public Widget {
public:
    using Option = std::pair<Text, std::string>;  // label, value
    Select(std::vector<Option> options = {}, std::string prompt = "Select", bool allow_blank = true,
           std::string id = {});
    std::string_view type_name() const override { return "Select"; }
    bool can_focus() const override { return true; }

    // Replaces the options; the value becomes blank (or the first option
    // when no blank is allowed). Does not report on_changed.
    void set_options(std::vector<Option> options);
    const std::vector<Option>& options() const { return options_; }
    void set_prompt(std::string prompt) {
        prompt_ = std::move(prompt);
        refresh();
    }
    const std::string& prompt() const { return prompt_; }
    bool allow_blank() const { return allow_blank_; }
    // The chosen value; nothing for the blank entry.
    const std::optional<std::string>& value() const { return value_; }
    // Chooses a value (nothing = blank) and reports on_changed, like a
    // user's choice. A value that is no option throws std::invalid_argument.
    void set_value(std::optional<std::string> value);
    // Chooses by value without reporting (for presets before mounting).
    void preset(std::optional<std::string> value);
    bool expanded() const { return expanded_; }
    std::function<void(Select&)> on_changed;

    bool on_key(const Key& key) override;
    bool on_click(int x, int y) override;
    Length default_height() const override { return Length::autos(); }
    int content_height(int) const override;
    void render(Canvas& canvas, const Rect& area) const override;

private:
    std::size_t entry_count() const { return options_.size() + (allow_blank_ ? 1 : 0); }
    std::size_t current_entry() const;
    void choose_entry(std::size_t e);
    std::vector<Option> options_;
    std::string prompt_;
    bool allow_blank_;
    std::optional<std::string> value_;
    bool expanded_ = false;
    std::size_t highlight_ = 0;
};

class DataTable : public Widget {
public:
    explicit DataTable(std::string id = {});
    std::string_view type_name() const override { return "DataTable"; }
    bool can_focus() const override { return true; }
    void add_column(Text label);
    void add_columns(std::vector<Text> labels);
    void add_row(std::vector<Text> cells);
    // Removes every row (and the columns too when `columns` is true); the
    // cursor goes to row 0 and the scroll offset to 0.
    void clear(bool columns = false);
    std::size_t row_count() const { return rows_.size(); }
    std::size_t column_count() const { return columns_.size(); }
    const std::vector<Text>& row(std::size_t i) const { return rows_.at(i); }

    std::size_t cursor_row() const { return cursor_; }
    // Puts the cursor on a row (clamped to the rows); scrolls it into view
    // only when `scroll` is true.
    void move_cursor(std::size_t row, bool scroll = true);
    int scroll_y() const { return scroll_y_; }
    int max_scroll_y() const;
    void set_scroll_y(int y);  // clamped to 0..max_scroll_y
    std::function<void(DataTable&, std::size_t)> on_row_highlighted;
    std::function<void(DataTable&, std::size_t)> on_row_selected;

    bool on_key(const Key& key) override;
    bool on_click(int x, int y) override;
    Length default_height() const override { return Length::fr(); }
    int content_height(int) const override { return static_cast<int>(rows_.size()) + 1; }
    void render(Canvas& canvas, const Rect& area) const override;
    void layout(const Rect& area) override;
    // Rows that fit below the header at the last layout.
    int viewport_rows() const { return viewport_; }

private:
    void keep_visible();
    std::vector<Text> columns_;
    std::vector<std::vector<Text>> rows_;
    std::size_t cursor_ = 0;
    int scroll_y_ = 0;
    int viewport_ = 10;
};

class LogView : public Widget {
public:
    // `max_lines` > 0: a ring of that many lines, the oldest dropped first.
    explicit LogView(std::string id = {}, std::size_t max_lines = 0);
    std::string_view type_name() const override { return "LogView"; }
    bool can_focus() const override { return true; }
    // Appends a line (or several, split at line breaks), shown literally.
    void write(std::string_view line);
    void clear();
    std::size_t line_count() const { return lines_.size(); }
    const std::string& line(std::size_t i) const { return lines_.at(i); }
    // True while the view follows the end (until the user scrolls up).
    bool following() const { return follow_; }
    int scroll_y() const { return scroll_y_; }

    bool on_key(const Key& key) override;
    Length default_height() const override { return Length::fr(); }
    int content_height(int width) const override;
    void render(Canvas& canvas, const Rect& area) const override;
    void layout(const Rect& area) override;

private:
    int wrapped_count(int width) const;
    int wrapped_lines(const std::string& line, int width) const;
    std::deque<std::string> lines_;
    // Rows of each line wrapped at `wraps_width_`, and their sum, kept as lines come and
    // go, so that a write costs its own line and not the whole ring.
    mutable std::deque<int> wraps_;
    mutable int wraps_width_ = -1;
    mutable long wraps_total_ = 0;
    std::size_t max_lines_;
    bool follow_ = true;
    int scroll_y_ = 0;
    int width_ = 80, viewport_ = 10;
};

class VerticalScroll : public Widget {
public:
    explicit VerticalScroll(std::string id = {});
    std::string_view type_name() const override { return "VerticalScroll"; }
    bool can_focus() const override { return true; }
    int scroll_y() const { return scroll_y_; }
    int max_scroll_y() const;
    void set_scroll_y(int y);
    void scroll_down(int lines = 1) { set_scroll_y(scroll_y_ + lines); }
    void scroll_up(int lines = 1) { set_scroll_y(scroll_y_ - lines); }
    void scroll_home() { set_scroll_y(0); }
    void scroll_end() { set_scroll_y(max_scroll_y()); }

    bool on_key(const Key& key) override;
    Length default_height() const override { return Length::fr(); }
    void layout(const Rect& area) override;

private:
    int scroll_y_ = 0;
    int inner_h_ = 0, viewport_ = 0;
};

// The key line of a full screen: two blanks, then items joined by three
// blanks, each the key label in dim style, a blank and the text. An item
// with an empty key shows its text alone. Labels and texts are literal.
Text key_line(const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace vesk::tui
