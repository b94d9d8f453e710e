// Themes and the style sheet.
//
// Two built-in themes, `Theme::light()` and `Theme::dark()`, each a palette of
// named colours ($primary, $secondary, $accent, $foreground, $background,
// $surface, $panel, $success, $warning, $error, $muted). The application
// holds the current one (Application::set_dark / toggle_dark).
//
// Without colours (a terminal that has none, or NO_COLOR: Application::
// set_colors(false)) every colour of the theme and of the style sheet is
// left out, and whatever showed a state by colour alone (the highlighted
// row of a list or table, a selection) shows it in reverse video instead;
// a list's current row also gets the marker ">" in its first cell, for a
// terminal that has no reverse video either.
//
// A style sheet is a small CSS-like file ("styles.tcss" beside the program):
//     #dialog-help { width: 70; height: auto; border: round $primary; padding: 0 1; }
//     #app-network { height: 0; }
//     #app-network.has-data { height: 1; }
//     .field-label { color: $muted; }
//     Button.-error { background: $error; }
//     #dialog-help Static:focus { text-style: bold reverse; }
//     :dark #ad-banner { color: gold1; }
// Selectors: type names (Static, Button, Input, ListView, DataTable, ...),
// #id, .class, the pseudo-classes :focus, :disabled, :dark and :light, joined
// into compounds, with descendant combinators (blank) and selector lists
// (comma). Properties: display (block|none), height and width (N cells,
// N%, Nfr, auto), min-height, max-height, max-width, color, background,
// text-style (bold dim italic underline strike reverse, or none), border
// (none|solid|round|heavy|double|tall [colour]), padding (1, 2 or 4
// numbers). Values may name theme colours with "$name". Later and more
// specific rules win; a rule or property that cannot be read is skipped
// and reported by `errors()`.
// UI thread only.
#pragma once

#include "platform/tui/markup.h"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tui {

struct Theme {
    std::string name;
    bool dark = false;
    std::map<std::string, Color, std::less<>> colors;
    bool colored = true;  // false: color() and the style sheet give no colour

    static Theme light();
    static Theme dark_theme();
    std::optional<Color> color(std::string_view name) const;
};

struct Length {
    enum class Kind { Unset, Auto, Cells, Percent, Fraction };
    Kind kind = Kind::Unset;
    double value = 0;
    static Length cells(int n) { return {Kind::Cells, static_cast<double>(n)}; }
    static Length fr(double f = 1) { return {Kind::Fraction, f}; }
    static Length autos() { return {Kind::Auto, 0}; }
    bool set() const { return kind != Kind::Unset; }
};

enum class Border { None, Solid, Round, Heavy, Double, Tall };

// The computed style of one widget.
struct BoxStyle {
    std::optional<bool> display;  // unset counts as shown
    Length height, width;
    std::optional<int> min_height, max_height, max_width;
    Style text;
    std::optional<Border> border;
    std::optional<Color> border_color;
    std::optional<std::array<int, 4>> padding;  // top right bottom left

    // `over` wins wherever it sets something.
    BoxStyle merged(const BoxStyle& over) const;
};

// What a selector is matched against (implemented by Widget).
class StyleTarget {
public:
    virtual ~StyleTarget() = default;
    // Type names from the most derived one up ("Static", "Widget").
    virtual std::vector<std::string_view> style_types() const = 0;
    virtual const std::string& style_id() const = 0;
    virtual bool style_has_class(std::string_view cls) const = 0;
    virtual bool style_pseudo(std::string_view pseudo) const = 0;  // "focus", "disabled"
    virtual const StyleTarget* style_parent() const = 0;
};

class StyleSheet {
public:
    StyleSheet() = default;
    // Parses CSS text; appends to the rules already held.
    void parse(std::string_view css, std::string_view origin = "inline");
    // Reads a file; false when it cannot be read (nothing changes then).
    bool load_file(const std::filesystem::path& path);
    void clear() { rules_.clear(); }

    BoxStyle resolve(const StyleTarget& target, const Theme& theme) const;
    // resolve(target, theme).display, matching only the rules that set it (asked for every
    // key: whether the focused widget is still shown).
    std::optional<bool> display(const StyleTarget& target, const Theme& theme) const;
    const std::vector<std::string>& errors() const { return errors_; }
    std::size_t rule_count() const { return rules_.size(); }

private:
    struct Compound {
        std::string type, id;
        std::vector<std::string> classes, pseudos;
    };
    struct Rule {
        std::vector<Compound> chain;  // ancestors first
        int specificity = 0;
        std::size_t order = 0;
        std::vector<std::pair<std::string, std::string>> decls;
    };
    static bool matches(const Compound& c, const StyleTarget& t, bool dark);
    static bool matches(const Rule& r, const StyleTarget& t, bool dark);
    void apply(BoxStyle& out, const std::string& prop, const std::string& value, const Theme& theme) const;

    std::vector<Rule> rules_;
    std::vector<std::string> errors_;
    std::size_t next_order_ = 0;
};

// The framework's default styles (widget defaults, button variants, toasts).
std::string_view default_css();

}  // namespace vesk::tui
