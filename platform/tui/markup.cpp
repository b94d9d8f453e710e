/*
 * Turns strings into styled text and cuts that text to fit terminal cells. A Text is a sequence of
 * spans, each a string with one Style; append() sanitises outside strings, append_markup() reads
 * bracketed tags through Style::parse() and Color::parse(), and both add their result through
 * push(). A tag that does not parse is kept as ordinary text, so the parsers report failure by an
 * empty optional. For layout, wrap() and truncated() flatten the spans to single characters,
 * choose where to cut and rebuild spans from the pieces. Outside strings placed in markup must
 * pass through escape() first, or a piece such as "[d]" would be taken as a tag.
 */
#include "platform/tui/markup.h"

#include "platform/text/ascii.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace vesk::tui {

namespace {

// Words separated by blanks, lower-cased.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        // Only blanks and tabs separate; a line break stays inside its word, which then matches no
        // style or colour.
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(text::ascii_lower(cur)), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(text::ascii_lower(cur));
    return out;
}

struct NamedColor {
    std::string_view name;
    int r, g, b;
};
// A few xterm names beyond the ANSI sixteen, as RGB.
constexpr std::array<NamedColor, 22> kNamed{{
    {"gold1", 0xff, 0xd7, 0x00},       {"gold3", 0xd7, 0xaf, 0x00},
    {"orange1", 0xff, 0xaf, 0x00},     {"orange3", 0xd7, 0x87, 0x00},
    {"dark_orange", 0xff, 0x87, 0x00}, {"orange", 0xff, 0xa5, 0x00},
    {"purple", 0x87, 0x00, 0xff},      {"violet", 0xd7, 0x87, 0xff},
    {"pink1", 0xff, 0xaf, 0xaf},       {"deep_sky_blue1", 0x00, 0xaf, 0xff},
    {"sky_blue1", 0x87, 0xd7, 0xff},   {"spring_green1", 0x00, 0xff, 0x87},
    {"dark_green", 0x00, 0x5f, 0x00},  {"dark_red", 0x87, 0x00, 0x00},
    {"dark_blue", 0x00, 0x00, 0x87},   {"dark_cyan", 0x00, 0xaf, 0x87},
    {"navy_blue", 0x00, 0x00, 0x5f},   {"chartreuse1", 0x87, 0xff, 0x00},
    {"khaki1", 0xff, 0xff, 0x87},      {"light_goldenrod1", 0xff, 0xff, 0x5f},
    {"steel_blue", 0x5f, 0x87, 0xaf},  {"indian_red", 0xaf, 0x5f, 0x5f},
}};

// The position is the colour index that Color::parse() returns, with 8 added for the "bright_"
// form, so the order must not change.
constexpr std::array<std::string_view, 8> kAnsi{"black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};

// The whole string must be a number: "12x", an empty string and a value too big for int all give
// nothing. A minus sign is accepted, so callers check the range themselves.
std::optional<int> parse_int(std::string_view s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Color> Color::parse(std::string_view word_in) {
    std::string w = text::ascii_lower(word_in);
    if (w.empty()) return std::nullopt;
    if (w == "default") return Color{};
    if (w[0] == '#') {
        std::string_view h(w);
        h.remove_prefix(1);
        if (h.size() != 3 && h.size() != 6) return std::nullopt;
        std::array<int, 6> d{};
        for (std::size_t i = 0; i < h.size(); ++i) {
            d[i] = text::hex_digit_value(h[i]);
            if (d[i] < 0) return std::nullopt;
        }
        // One digit stands for the doubled pair, and 17 * d equals 16 * d + d: "#f80" gives 255,
        // 136, 0, the same as "#ff8800".
        if (h.size() == 3) return Color::rgb(d[0] * 17, d[1] * 17, d[2] * 17);
        return Color::rgb(d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]);
    }
    if (w.starts_with("color(") && w.ends_with(")")) {
        // Drops the 6 characters of "color(" and the closing bracket: "color(12)" has 9
        // characters, so 2 are taken from position 6.
        auto n = parse_int(std::string_view(w).substr(6, w.size() - 7));
        if (!n || *n < 0 || *n > 255) return std::nullopt;
        return Color::indexed(*n);
    }
    for (std::size_t i = 0; i < kAnsi.size(); ++i) {
        if (w == kAnsi[i]) return Color::indexed(static_cast<int>(i));
        if (w.starts_with("bright_") && std::string_view(w).substr(7) == kAnsi[i])
            return Color::indexed(static_cast<int>(i) + 8);
    }
    // Must come before the prefix test below, which would look for a number after the bare word
    // and reject it.
    if (w == "grey" || w == "gray") return Color::indexed(8);
    if (w.starts_with("grey") || w.starts_with("gray")) {
        auto n = parse_int(std::string_view(w).substr(4));
        if (!n || *n < 0 || *n > 100) return std::nullopt;
        // A percentage scaled to 0..255, with 50 added to round to nearest: "grey50" gives (12750
        // + 50) / 100 = 128.
        int v = (*n * 255 + 50) / 100;
        return Color::rgb(v, v, v);
    }
    for (const auto& nc : kNamed)
        if (w == nc.name) return Color::rgb(nc.r, nc.g, nc.b);
    return std::nullopt;
}

// Finds the nearest entry of the 6x6x6 colour cube and the nearest of the 24-step grey ramp, then
// takes the closer one. The default colour has no index and gives -1.
int Color::to_xterm256() const {
    if (kind == Kind::Indexed) return index;
    if (kind == Kind::Default) return -1;
    // The limits lie midway between neighbouring values of `levels`, so each channel goes to its
    // nearest one: 114 gives 1 (95), 115 gives 2 (135).
    auto cube = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    static constexpr int levels[6] = {0, 95, 135, 175, 215, 255};
    int cr = cube(r), cg = cube(g), cb = cube(b);
    int cube_index = 16 + 36 * cr + 6 * cg + cb;
    auto dist = [&](int rr, int gg, int bb) { return (rr - r) * (rr - r) + (gg - g) * (gg - g) + (bb - b) * (bb - b); };
    int cube_dist = dist(levels[cr], levels[cg], levels[cb]);
    int avg = (r + g + b) / 3;
    // The ramp runs from 8 to 238 in steps of 10. Without the upper limit an average of 250 would
    // give step 24, one past the last entry.
    int gi = avg > 238 ? 23 : (avg - 3) / 10;
    if (gi < 0) gi = 0;
    int gv = 8 + gi * 10;
    int grey_dist = dist(gv, gv, gv);
    // For 128, 128, 128 the cube offers 135 per channel at distance 147, while grey step 12 is
    // exactly 128, so the result is 244. On a tie the cube entry wins.
    return grey_dist < cube_dist ? 232 + gi : cube_index;
}

Style Style::merged(const Style& over) const {
    Style s = *this;
    auto take = [](auto& dst, const auto& src) {
        // Tests whether the field is set, not its value: a "not bold" in `over` is a set false and
        // does switch off an inherited bold.
        if (src) dst = src;
    };
    take(s.fg, over.fg);
    take(s.bg, over.bg);
    take(s.bold, over.bold);
    take(s.dim, over.dim);
    take(s.italic, over.italic);
    take(s.underline, over.underline);
    take(s.strike, over.strike);
    take(s.reverse, over.reverse);
    take(s.blink, over.blink);
    return s;
}

std::optional<Style> Style::parse(std::string_view definition) {
    auto ws = words(definition);
    // One word that is not understood rejects the whole definition, because append_markup() relies
    // on this to tell a tag from bracketed text. "bold red on blue" sets bold, foreground 1 and
    // background 4; of two foreground colours the later one stays.
    if (ws.empty()) return std::nullopt;
    Style s;
    // Returns a pointer to the field in `s`, so that the plain and the "not" form share one table
    // of names.
    auto attr = [&](const std::string& w) -> std::optional<bool>* {
        if (w == "bold" || w == "b") return &s.bold;
        if (w == "dim" || w == "d") return &s.dim;
        if (w == "italic" || w == "i") return &s.italic;
        if (w == "underline" || w == "u") return &s.underline;
        if (w == "strike" || w == "s") return &s.strike;
        if (w == "reverse" || w == "r") return &s.reverse;
        if (w == "blink") return &s.blink;
        return nullptr;
    };
    for (std::size_t i = 0; i < ws.size(); ++i) {
        const auto& w = ws[i];
        if (w == "not") {
            if (i + 1 >= ws.size()) return std::nullopt;
            // Only an attribute can be negated; "not red" fails the whole definition.
            auto* a = attr(ws[++i]);
            if (!a) return std::nullopt;
            *a = false;
        } else if (w == "on") {
            if (i + 1 >= ws.size()) return std::nullopt;
            auto c = Color::parse(ws[++i]);
            if (!c) return std::nullopt;
            s.bg = *c;
        } else if (auto* a = attr(w)) {
            *a = true;
        } else if (auto c = Color::parse(w)) {
            s.fg = *c;
        } else {
            return std::nullopt;
        }
    }
    return s;
}

// Makes control characters visible instead of letting them reach the terminal as commands; line
// feeds and tabs stay. Running it on its own output changes nothing, which rebuild() depends on
// when it appends text that was already sanitised.
std::string sanitize(std::string_view in) {
    std::u32string cps = text::to_code_points(in);
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        if (c == U'\r') {
            out += '\n';
            // A CR LF pair counts as one line break, and a lone CR as one too.
            if (i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
        } else if (c == U'\n' || c == U'\t') {
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            text::append_utf8(out, 0x2400 + c);  // control pictures: ESC -> U+241B
        } else if (c == 0x7F) {
            text::append_utf8(out, 0x2421);
        } else if ((c >= 0x80 && c < 0xA0) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            // The C1 controls, some of which start terminal sequences just as ESC does, and the
            // bidirectional controls, which can make text show in another order than it is stored.
            text::append_utf8(out, 0xFFFD);
        } else {
            text::append_utf8(out, c);
        }
    }
    return out;
}

std::string escape(std::string_view outside) {
    std::string s = sanitize(outside);
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        // These are the two characters that append_markup() treats specially outside a tag. A "]"
        // needs no backslash, since it only matters after an open bracket.
        if (c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// ---- Text ----------------------------------------------------------------

void Text::push(std::string text, const Style& style) {
    // Keeps empty spans out and joins neighbours of equal style. The text is stored as it comes,
    // so callers must have sanitised it.
    if (text.empty()) return;
    if (!spans_.empty() && spans_.back().style == style) {
        spans_.back().text += text;
    } else {
        spans_.push_back(Span{std::move(text), style});
    }
}

Text Text::plain(std::string_view outside, const Style& style) {
    Text t;
    t.append(outside, style);
    return t;
}

Text& Text::append(std::string_view outside, const Style& style) {
    push(sanitize(outside), style);
    return *this;
}

Text& Text::append(const Text& other) {
    for (const auto& sp : other.spans_) push(sp.text, sp.style);
    return *this;
}

Text Text::markup(std::string_view m) {
    Text t;
    t.append_markup(m);
    return t;
}

Text& Text::append_markup(std::string_view m) {
    struct Open {
        std::string key;
        Style style;
    };
    // The tags open at the current position, outermost first. Text gathers in `run` and takes its
    // style only when flushed, so a flush must come before each change of the stack.
    std::vector<Open> stack;
    std::string run;
    auto current = [&] {
        Style s;
        // Merged from the outside in, so an inner tag wins where both set the same field.
        for (const auto& o : stack) s = s.merged(o.style);
        return s;
    };
    auto flush = [&] {
        if (!run.empty()) push(sanitize(run), current());
        run.clear();
    };
    // Gives opening and closing tags one spelling, so "[Bold  Red]" is closed by "[/bold red]".
    // Short forms are not expanded: "[b]" is closed by "[/b]" or "[/]", not by "[/bold]".
    auto norm = [](std::string_view tag) {
        std::string out;
        for (const auto& w : words(tag)) {
            if (!out.empty()) out += ' ';
            out += w;
        }
        return out;
    };
    std::size_t i = 0;
    while (i < m.size()) {
        char c = m[i];
        // A backslash before any other character is ordinary text and is kept.
        if (c == '\\' && i + 1 < m.size() && (m[i + 1] == '[' || m[i + 1] == '\\')) {
            run += m[i + 1];
            i += 2;
            continue;
        }
        if (c != '[') {
            run += c;
            ++i;
            continue;
        }
        std::size_t close = m.find(']', i + 1);
        std::size_t next_open = m.find('[', i + 1);
        // A bracket that is never closed, or that meets another "[" first, is plain text. In
        // "a[1[bold]b" the first one is printed and the scan still finds the tag after it.
        if (close == std::string_view::npos || (next_open != std::string_view::npos && next_open < close)) {
            run += c;
            ++i;
            continue;
        }
        std::string_view tag = m.substr(i + 1, close - i - 1);
        bool handled = false;
        if (!tag.empty() && tag[0] == '/') {
            std::string key = norm(tag.substr(1));
            if (key.empty()) {
                if (!stack.empty()) {
                    flush();
                    stack.pop_back();
                    handled = true;
                }
            } else {
                // Looks for the innermost match, which need not be the last tag opened. In
                // "[bold]a[red]b[/bold]c" the bold entry is removed from under red, so "c" is red
                // only.
                for (std::size_t k = stack.size(); k-- > 0;) {
                    if (stack[k].key == key) {
                        flush();
                        stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(k));
                        handled = true;
                        break;
                    }
                }
            }
        } else if (auto st = Style::parse(tag)) {
            flush();
            stack.push_back(Open{norm(tag), *st});
            handled = true;
        }
        if (handled) {
            i = close + 1;
        } else {
            // Only the bracket is consumed, so the rest is read as ordinary characters: "[1/3]"
            // comes out unchanged.
            run += c;
            ++i;
        }
    }
    // Tags still open here style the text up to the end and are then forgotten; a later
    // append_markup() starts with an empty stack.
    flush();
    return *this;
}

Text& Text::stylize_base(const Style& base) {
    // The base goes underneath: it fills only the fields a span leaves unset. Spans that become
    // equal in style by this are not joined.
    for (auto& sp : spans_) sp.style = base.merged(sp.style);
    return *this;
}

std::string Text::plain_text() const {
    std::string s;
    for (const auto& sp : spans_) s += sp.text;
    return s;
}

bool Text::empty() const {
    return std::all_of(spans_.begin(), spans_.end(), [](const Span& s) { return s.text.empty(); });
}

std::vector<Text> Text::split_lines() const {
    // Starts with one line, so an empty text still gives one, and "a\n" gives two, the second
    // empty. A span that crosses a line break continues with its style on the next line.
    std::vector<Text> lines(1);
    for (const auto& sp : spans_) {
        std::size_t start = 0;
        while (true) {
            std::size_t nl = sp.text.find('\n', start);
            if (nl == std::string::npos) {
                lines.back().push(sp.text.substr(start), sp.style);
                break;
            }
            lines.back().push(sp.text.substr(start, nl - start), sp.style);
            lines.emplace_back();
            start = nl + 1;
        }
    }
    return lines;
}

int Text::cell_width() const {
    int best = 0;
    for (const auto& line : split_lines()) best = std::max(best, cell_width_of_line(line));
    return best;
}

namespace {
// Flattened characters of one line with their styles.
struct StyledChar {
    char32_t cp;
    // Points into the spans of the Text that was flattened, which must outlive this and stay
    // unchanged.
    const Style* style;
};
std::vector<StyledChar> flatten(const Text& t) {
    std::vector<StyledChar> out;
    for (const auto& sp : t.spans())
        for (char32_t c : text::to_code_points(sp.text)) out.push_back({c, &sp.style});
    return out;
}
Text rebuild(const std::vector<StyledChar>& cs, std::size_t from, std::size_t to) {
    Text t;
    std::string run;
    const Style* cur = nullptr;
    // Takes the half-open range [from, to) and gathers characters of equal style into one append;
    // an empty range gives an empty Text.
    for (std::size_t i = from; i < to; ++i) {
        if (cur && !(*cs[i].style == *cur)) {
            t.append(run, *cur);
            run.clear();
        }
        cur = cs[i].style;
        text::append_utf8(run, cs[i].cp);
    }
    if (cur) t.append(run, *cur);
    return t;
}
// A tab counts as one cell here, for measuring, wrapping and truncating alike.
int width_of(char32_t c) { return c == U'\t' ? 1 : text::code_point_cells(c); }
}  // namespace

int cell_width_of_line(const Text& line) {
    int w = 0;
    for (const auto& sp : line.spans())
        for (char32_t c : text::to_code_points(sp.text)) w += width_of(c);
    return w;
}

// Breaks each line at blanks, or, when `min_gap` is above 1, first at runs of at least that many
// blanks, which keeps columns whole. "a  b c d" at width 6 gives "a  b c" and "d" with a gap of 1,
// but "a" and "b c d" with a gap of 2. Empty lines are kept.
std::vector<Text> Text::wrap(int width, int min_gap) const {
    std::vector<Text> out;
    if (width <= 0) width = 1;
    for (const auto& line : split_lines()) {
        auto cs = flatten(line);
        if (cs.empty()) {
            out.emplace_back();
            continue;
        }
        auto blank = [&](std::size_t k) { return k < cs.size() && cs[k].cp == U' '; };
        // A gap starts at `k`: the first blank of a run of at least `min_gap`.
        auto gap_at = [&](std::size_t k, std::size_t line_start) {
            if (min_gap <= 1 || !blank(k) || (k > line_start && blank(k - 1))) return false;
            std::size_t e = k;
            while (blank(e)) ++e;
            return static_cast<int>(e - k) >= min_gap;
        };
        std::size_t start = 0;
        while (start < cs.size()) {
            int w = 0;
            std::size_t i = start;
            std::size_t last_blank = std::string::npos;
            std::size_t last_gap = std::string::npos;
            while (i < cs.size() && w + width_of(cs[i].cp) <= width) {
                if (cs[i].cp == U' ') {
                    last_blank = i;
                    // A gap at the very start of the line is no place to break, as it would leave
                    // an empty piece.
                    if (i > start && gap_at(i, start)) last_gap = i;
                }
                w += width_of(cs[i].cp);
                ++i;
            }
            if (i >= cs.size()) {
                out.push_back(rebuild(cs, start, cs.size()));
                break;
            }
            // Without a better place the cut falls where the width ran out, in the middle of a
            // word if need be.
            std::size_t end = i;
            std::size_t next = i;
            if (min_gap > 1 && gap_at(i, start)) {
                end = i;
            } else if (min_gap > 1 && last_gap != std::string::npos) {
                end = last_gap;
            } else if (cs[i].cp == U' ') {
                // The text before this blank fits exactly, so the blank is swallowed by the break.
                next = i + 1;
            } else if (last_blank != std::string::npos && last_blank > start) {
                end = last_blank;
                next = last_blank + 1;
            }
            // In gap mode the whole run of blanks at the break is dropped, so the next line starts
            // on text; otherwise only one blank goes.
            if (min_gap > 1) {
                next = end;
                while (blank(next)) ++next;
            }
            // At least one character must be taken, even if it is too wide, or `start` would never
            // move and the loop would not end.
            if (end == start) end = next = start + 1;  // a character wider than the line
            out.push_back(rebuild(cs, start, end));
            start = next;
        }
    }
    return out;
}

// Stops before the first character that would pass the limit and never splits one, so the result
// can be a cell short: with 3 cells and characters two cells wide, one is kept.
Text Text::truncated(int cells) const {
    auto cs = flatten(*this);
    int w = 0;
    std::size_t i = 0;
    while (i < cs.size() && w + width_of(cs[i].cp) <= cells) w += width_of(cs[i++].cp);
    return rebuild(cs, 0, i);
}

}  // namespace vesk::tui
