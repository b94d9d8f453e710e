// Styled text for the terminal UI, and the markup that composes it.
//
// Every text a widget shows is a `Text`: a list of spans, each a run of
// characters with one `Style`. A Text is never parsed again once built, so
// text from outside (message bodies, node names, area titles, scan results)
// can never turn into markup: put it in with `Text::plain(s)` or
// `Text::append(s)`, which take it literally.
//
// Markup is for the program's own composed strings only:
//     Text::markup("[BOLD]title[/BOLD]   [dim]v1.0[/dim]")
//     Text::markup("[bold green][H] C:3[/bold green]")      // "[H]" stays literal
//     Text::markup("[#0072a3]x[/#0072a3] [red on white]y[/]")
// A tag is markup only when its content is a valid style (case-insensitive
// words: bold/b, dim/d, italic/i, underline/u, strike/s, reverse/r, blink,
// "not <attr>", a colour, "on <colour>"). Anything else in brackets
// ("[UNVERIFIED]", "[H]") is literal text. "[/name]" closes the most recent
// open tag with the same content, "[/]" closes the latest; a closing tag that
// matches nothing is literal. "\[" is a literal "[" and "\\" a literal "\".
//
// Outside text inside a markup string: `escape(s)` makes it literal, e.g.
//     Text::markup("[dim]From:[/dim] " + escape(msg.from_user))
// Both `escape` and `Text::plain` neutralise terminal control characters and
// escape sequences (see `sanitize`), so nothing from outside reaches the
// terminal as a control code.
//
// Colours: the sixteen ANSI names (black, red, green, yellow, blue, magenta,
// cyan, white, bright_<name>), "grey<N>"/"gray<N>" (N = 0..100 percent),
// a few named xterm colours (gold1, orange1, ...), "#rgb", "#rrggbb",
// "color(N)" for a 256-colour index, "default".
//
// Pure value types; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/cells.h"
#include "platform/text/utf8.h"

namespace vesk::tui {

struct Color {
    enum class Kind : std::uint8_t { Default, Indexed, Rgb };
    Kind kind = Kind::Default;
    std::uint8_t index = 0;            // Indexed: 0..255
    std::uint8_t r = 0, g = 0, b = 0;  // Rgb

    static Color indexed(int i) { return {Kind::Indexed, static_cast<std::uint8_t>(i), 0, 0, 0}; }
    static Color rgb(int r, int g, int b) {
        return {Kind::Rgb, 0, static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
    }
    // Parses a colour word as described above; nothing when it is none.
    static std::optional<Color> parse(std::string_view word);
    // The nearest of the 256 xterm colours (Indexed stays as it is).
    int to_xterm256() const;
    bool operator==(const Color&) const = default;
};

// A style: colours and attributes, each possibly unset so that styles layer.
struct Style {
    std::optional<Color> fg, bg;
    std::optional<bool> bold, dim, italic, underline, strike, reverse, blink;

    // `over` wins wherever it sets something.
    Style merged(const Style& over) const;
    bool operator==(const Style&) const = default;
    bool empty() const { return *this == Style{}; }

    // Parses a style definition ("bold red on white"); nothing when a word
    // is not understood.
    static std::optional<Style> parse(std::string_view definition);
};

struct Span {
    std::string text;  // UTF-8, already sanitised
    Style style;
    bool operator==(const Span&) const = default;
};

class Text {
public:
    Text() = default;

    // Outside text, taken literally (sanitised).
    static Text plain(std::string_view outside, const Style& style = {});
    // The program's own markup string, parsed.
    static Text markup(std::string_view markup);

    Text& append(std::string_view outside, const Style& style = {});
    Text& append_markup(std::string_view markup);
    Text& append(const Text& other);

    // Applies `base` under every span (span styles win).
    Text& stylize_base(const Style& base);

    const std::vector<Span>& spans() const { return spans_; }
    std::string plain_text() const;
    bool empty() const;
    // Display width in terminal cells of the widest line.
    int cell_width() const;
    std::vector<Text> split_lines() const;
    // Lines wrapped at `width` cells, at blanks where possible. With
    // `min_gap` above 1, a line breaks preferably at a run of at least that
    // many blanks (the gap between the items of a key line), which the
    // break then swallows whole; single blanks serve only when a line has
    // no such gap.
    std::vector<Text> wrap(int width, int min_gap = 1) const;
    // Cut so that it is at most `cells` wide.
    Text truncated(int cells) const;

    bool operator==(const Text&) const = default;

private:
    void push(std::string text, const Style& style);
    std::vector<Span> spans_;
};

inline Text plain(std::string_view outside) { return Text::plain(outside); }
inline Text markup(std::string_view m) { return Text::markup(m); }

// Outside text made safe to put inside a markup string.
std::string escape(std::string_view outside);

// Outside text made safe for the terminal: invalid UTF-8 becomes U+FFFD;
// CR LF and lone CR become LF; other C0 controls and DEL become their
// visible control pictures (ESC shows as U+241B, so an escape sequence is
// shown, never executed); C1 controls and bidirectional overrides become
// U+FFFD. Tabs and line feeds stay.
std::string sanitize(std::string_view outside);

// Cells of one line of styled text (no line breaks expected), by the cell
// rule of platform/text/cells.h (tabs count one).
int cell_width_of_line(const Text& line);

}  // namespace vesk::tui
