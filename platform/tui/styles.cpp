/*
 * Turns CSS-like text into a flat list of rules and works out from them the style of one widget
 * under one theme. parse() stores one rule per selector, with its declarations still as plain
 * strings. resolve() gathers the rules that match a target, walking up its parents for descendant
 * selectors, sorts them from weakest to strongest and lets apply() interpret each value onto the
 * result. Theme colours are therefore looked up at resolve time, and a change of theme needs no
 * new parse. Rules pile up over several parse() calls, so the order of those calls decides between
 * equally specific rules.
 */
#include "platform/tui/styles.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/text/ascii.h"

namespace vesk::tui {

namespace {

// Dereferences the parse result unchecked, so pass only literals known to be valid colours.
Color hex(std::string_view h) { return *Color::parse(h); }

std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty()) out.push_back(cur), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The whole string must be a number: "12px" or a trailing blank gives nothing. A minus sign is
// accepted, so callers that need a range check it themselves.
std::optional<double> number(std::string_view s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// The suffixes are tested before the bare number, which would reject them. "50%" gives Percent 50,
// "1.5fr" gives Fraction 1.5 and "12.7" gives 12 cells, since cells are cut to whole numbers. A
// suffix without a number, or a negative number, gives nothing.
std::optional<Length> parse_length(std::string_view v) {
    std::string s = text::trim_ascii(v);
    if (s == "auto") return Length::autos();
    if (s.ends_with("fr")) {
        auto n = number(std::string_view(s).substr(0, s.size() - 2));
        if (!n || *n < 0) return std::nullopt;
        return Length{Length::Kind::Fraction, *n};
    }
    if (s.ends_with("%")) {
        auto n = number(std::string_view(s).substr(0, s.size() - 1));
        if (!n || *n < 0) return std::nullopt;
        return Length{Length::Kind::Percent, *n};
    }
    auto n = number(s);
    if (!n || *n < 0) return std::nullopt;
    return Length::cells(static_cast<int>(*n));
}

}  // namespace

Theme Theme::light() {
    Theme t;
    t.name = "light";
    t.dark = false;
    // Keys carry no "$", because color() strips it before the lookup. A name used in a style sheet
    // has to be in both palettes, or its declaration has no effect under the theme that lacks it.
    t.colors = {{"primary", hex("#0072a3")},    {"secondary", hex("#5a4fcf")},  {"accent", hex("#b35900")},
                {"foreground", hex("#1e1e1e")}, {"background", hex("#f4f4f4")}, {"surface", hex("#ffffff")},
                {"panel", hex("#e2e2e2")},      {"success", hex("#2e7d32")},    {"warning", hex("#9a6700")},
                {"error", hex("#c62828")},      {"muted", hex("#6b6b6b")},      {"boost", hex("#d0d0d0")}};
    return t;
}

Theme Theme::dark_theme() {
    Theme t;
    t.name = "dark";
    t.dark = true;
    t.colors = {{"primary", hex("#3b8eea")},    {"secondary", hex("#9d8cff")},  {"accent", hex("#ffa62b")},
                {"foreground", hex("#e0e0e0")}, {"background", hex("#121212")}, {"surface", hex("#1e1e1e")},
                {"panel", hex("#2b2b2b")},      {"success", hex("#4caf50")},    {"warning", hex("#ffc107")},
                {"error", hex("#ef5350")},      {"muted", hex("#9e9e9e")},      {"boost", hex("#3a3a3a")}};
    return t;
}

// "$primary" and "primary" find the same entry. An unknown name and a theme without colours both
// give nothing, which apply() takes as "leave the property alone".
std::optional<Color> Theme::color(std::string_view name) const {
    if (!colored) return std::nullopt;
    if (!name.empty() && name.front() == '$') name.remove_prefix(1);
    auto it = colors.find(name);
    if (it == colors.end()) return std::nullopt;
    return it->second;
}

BoxStyle BoxStyle::merged(const BoxStyle& o) const {
    BoxStyle s = *this;
    if (o.display) s.display = o.display;
    // Length has its own unset state instead of an optional. Auto counts as set, so "auto" does
    // replace a fixed size.
    if (o.height.set()) s.height = o.height;
    if (o.width.set()) s.width = o.width;
    if (o.min_height) s.min_height = o.min_height;
    if (o.max_height) s.max_height = o.max_height;
    if (o.max_width) s.max_width = o.max_width;
    // Text attributes merge one by one, unlike padding below, which is replaced as a whole.
    s.text = s.text.merged(o.text);
    if (o.border) s.border = o.border;
    if (o.border_color) s.border_color = o.border_color;
    if (o.padding) s.padding = o.padding;
    return s;
}

void StyleSheet::parse(std::string_view css, std::string_view origin) {
    // Strip comments.
    std::string text;
    // Comments go first, so that braces, semicolons or commas inside them cannot upset the
    // splitting below. An unclosed comment drops the rest of the text.
    for (std::size_t i = 0; i < css.size(); ++i) {
        if (css[i] == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            auto end = css.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 1;
            continue;
        }
        text += css[i];
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto open = text.find('{', pos);
        if (open == std::string::npos) {
            if (!text::trim_ascii(std::string_view(text).substr(pos)).empty())
                errors_.push_back(std::string(origin) + ": text after the last rule");
            break;
        }
        // The first closing brace ends the rule, so blocks cannot nest.
        auto close = text.find('}', open);
        if (close == std::string::npos) {
            errors_.push_back(std::string(origin) + ": unclosed rule");
            break;
        }
        std::string selectors = text.substr(pos, open - pos);
        std::string body = text.substr(open + 1, close - open - 1);
        pos = close + 1;
        // The body is split once, before the selectors, because every selector of the list gets
        // the same declarations.
        std::vector<std::pair<std::string, std::string>> decls;
        std::stringstream bs(body);
        std::string decl;
        while (std::getline(bs, decl, ';')) {
            auto colon = decl.find(':');
            // Skips the blank piece after a final semicolon without reporting it.
            if (text::trim_ascii(decl).empty()) continue;
            if (colon == std::string::npos) {
                errors_.push_back(std::string(origin) + ": bad declaration '" + text::trim_ascii(decl) + "'");
                continue;
            }
            // Only the first colon separates, so a value may itself contain colons.
            decls.emplace_back(text::trim_ascii(decl.substr(0, colon)), text::trim_ascii(decl.substr(colon + 1)));
        }
        std::stringstream ss(selectors);
        std::string sel;
        while (std::getline(ss, sel, ',')) {
            Rule rule;
            bool ok = true;
            for (const auto& part : split_ws(sel)) {
                Compound c;
                std::size_t i = 0;
                // Advances the shared index i past the name. An empty result means no name
                // character follows, which the loop below treats as a bad selector.
                auto read_name = [&] {
                    std::size_t start = i;
                    while (i < part.size() &&
                           (std::isalnum(static_cast<unsigned char>(part[i])) || part[i] == '-' || part[i] == '_'))
                        ++i;
                    return part.substr(start, i - start);
                };
                // A type name can only open a compound. "Button.-error:focus" reads type "Button",
                // then class "-error", then pseudo-class "focus"; the hyphen belongs to the class
                // name.
                if (i < part.size() && part[i] != '#' && part[i] != '.' && part[i] != ':') c.type = read_name();
                while (i < part.size() && ok) {
                    char k = part[i++];
                    std::string name = read_name();
                    if (name.empty())
                        ok = false;
                    else if (k == '#')
                        c.id = name;
                    else if (k == '.')
                        c.classes.push_back(name);
                    else if (k == ':')
                        c.pseudos.push_back(name);
                    else
                        ok = false;
                }
                if (c.type.empty() && c.id.empty() && c.classes.empty() && c.pseudos.empty()) ok = false;
                // The theme pseudo-classes name a context, not the widget.
                int pseudo = 0;
                for (const auto& p : c.pseudos)
                    if (p != "dark" && p != "light") ++pseudo;
                // An id weighs 10000, each class or counted pseudo-class 100, a type 1, summed
                // over the chain. "#dialog-help Static:focus" gives 10000 + 101 = 10101. ":dark
                // #ad-banner" gives 10000, the same as "#ad-banner" alone, so only their order
                // decides between those two.
                rule.specificity += (c.id.empty() ? 0 : 10000) + 100 * (static_cast<int>(c.classes.size()) + pseudo) +
                                    (c.type.empty() ? 0 : 1);
                // The move empties c, so the specificity has to be computed before it.
                rule.chain.push_back(std::move(c));
            }
            // A bad selector drops only itself; the others in the same comma list still become
            // rules. The chain stored below is never empty, which matches() relies on.
            if (!ok || rule.chain.empty()) {
                errors_.push_back(std::string(origin) + ": bad selector '" + text::trim_ascii(sel) + "'");
                continue;
            }
            // Copied, not moved, because the next selector in the list needs the declarations too.
            rule.decls = decls;
            // The counter runs on across parse() calls, so a sheet parsed later beats an earlier
            // one at equal specificity.
            rule.order = next_order_++;
            rules_.push_back(std::move(rule));
        }
    }
}

// True means the file was opened, not that each rule in it was understood; errors() tells that,
// with the file name in front. A file that cannot be opened adds no error.
bool StyleSheet::load_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    parse(ss.str(), path.filename().string());
    return true;
}

// Every part that is present must hold, and an absent part restricts nothing. The type may equal
// any name in style_types(), so a rule for a base type also reaches the types derived from it.
bool StyleSheet::matches(const Compound& c, const StyleTarget& t, bool dark) {
    if (!c.type.empty()) {
        auto types = t.style_types();
        if (std::find(types.begin(), types.end(), c.type) == types.end()) return false;
    }
    if (!c.id.empty() && t.style_id() != c.id) return false;
    for (const auto& cls : c.classes)
        if (!t.style_has_class(cls)) return false;
    for (const auto& p : c.pseudos) {
        // Answered from the theme flag; the target is not asked about these two names.
        if (p == "dark" || p == "light") {
            if ((p == "dark") != dark) return false;
        } else if (!t.style_pseudo(p)) {
            return false;
        }
    }
    return true;
}

// The last compound must match the target itself, the earlier ones some ancestor each, searched
// from the nearest up. Taking the nearest match needs no backtracking, since it leaves the most
// ancestors for the remaining compounds.
bool StyleSheet::matches(const Rule& r, const StyleTarget& t, bool dark) {
    if (!matches(r.chain.back(), t, dark)) return false;
    const StyleTarget* anc = t.style_parent();
    // Starts at the compound before the last and ends at 0. For a chain of one the body never
    // runs.
    for (std::size_t i = r.chain.size() - 1; i-- > 0;) {
        const auto& c = r.chain[i];
        // A lone theme pseudo-class as an ancestor matches the theme itself.
        if (c.type.empty() && c.id.empty() && c.classes.empty() && c.pseudos.size() == 1 &&
            (c.pseudos[0] == "dark" || c.pseudos[0] == "light")) {
            if ((c.pseudos[0] == "dark") != dark) return false;
            // Leaves anc where it is, so the theme condition uses up no ancestor and ":dark
            // #ad-banner" can match a widget without a parent.
            continue;
        }
        while (anc && !matches(c, *anc, dark)) anc = anc->style_parent();
        if (!anc) return false;
        // Steps past the matched ancestor, so that one widget cannot satisfy two compounds: ".a .a
        // Button" needs two ancestors of class "a".
        anc = anc->style_parent();
    }
    return true;
}

// Overwrites only what the declaration sets. An unknown property or unreadable value changes
// nothing, so what a weaker rule set before stays in force.
void StyleSheet::apply(BoxStyle& out, const std::string& prop, const std::string& value, const Theme& theme) const {
    // Literal colours need their own check of theme.colored; for "$name" theme.color() makes it.
    auto color = [&](std::string_view w) -> std::optional<Color> {
        if (!w.empty() && w.front() == '$') return theme.color(w);
        if (!theme.colored) return std::nullopt;
        return Color::parse(w);
    };
    if (prop == "display") {
        if (value == "none")
            out.display = false;
        else if (value == "block")
            out.display = true;
    } else if (prop == "height" || prop == "width") {
        if (auto l = parse_length(value)) (prop == "height" ? out.height : out.width) = *l;
    } else if (prop == "min-height" || prop == "max-height" || prop == "max-width") {
        // These limits take plain numbers only; "50%" or "auto" is ignored.
        if (auto n = number(text::trim_ascii(value))) {
            int v = static_cast<int>(*n);
            if (prop == "min-height")
                out.min_height = v;
            else if (prop == "max-height")
                out.max_height = v;
            else
                out.max_width = v;
        }
    } else if (prop == "color") {
        if (auto c = color(text::trim_ascii(value))) out.text.fg = *c;
    } else if (prop == "background") {
        if (auto c = color(text::trim_ascii(value))) out.text.bg = *c;
    } else if (prop == "text-style") {
        Style s;
        auto ws = split_ws(value);
        if (ws.size() == 1 && ws[0] == "none") {
            // Writes false instead of leaving the attributes unset, because an unset one would not
            // override a bold set by a weaker rule.
            s.bold = s.dim = s.italic = s.underline = s.strike = s.reverse = false;
        } else if (auto p = Style::parse(value)) {
            s = *p;
        }
        // Merging makes text styles add up: a button both focused and disabled gets "bold reverse"
        // from one default rule and "dim" from the other.
        out.text = out.text.merged(s);
    } else if (prop == "border") {
        auto ws = split_ws(value);
        if (ws.empty()) return;
        // The first word must be the kind, and several words share one. "round $primary" sets
        // shape and colour; without colours the shape remains and border_color is untouched.
        static const std::pair<std::string_view, Border> kinds[] = {
            {"none", Border::None},   {"hidden", Border::None}, {"solid", Border::Solid},
            {"round", Border::Round}, {"heavy", Border::Heavy}, {"double", Border::Double},
            {"tall", Border::Tall},   {"wide", Border::Solid},  {"ascii", Border::Solid}};
        for (const auto& [n, b] : kinds)
            if (ws[0] == n) out.border = b;
        if (ws.size() > 1)
            if (auto c = color(ws[1])) out.border_color = *c;
    } else if (prop == "padding") {
        // The count of readable numbers picks the form. "0 1" gives top 0, right 1, bottom 0, left
        // 1; three numbers leave the padding as it was.
        std::vector<int> v;
        for (const auto& w : split_ws(value))
            if (auto n = number(w)) v.push_back(static_cast<int>(*n));
        if (v.size() == 1)
            out.padding = std::array<int, 4>{v[0], v[0], v[0], v[0]};
        else if (v.size() == 2)
            out.padding = std::array<int, 4>{v[0], v[1], v[0], v[1]};
        else if (v.size() == 4)
            out.padding = std::array<int, 4>{v[0], v[1], v[2], v[3]};
    }
}

BoxStyle StyleSheet::resolve(const StyleTarget& target, const Theme& theme) const {
    std::vector<const Rule*> hits;
    for (const auto& r : rules_)
        if (matches(r, target, theme.dark)) hits.push_back(&r);
    // Weakest first, so that stronger rules overwrite. For a primary button "Button" (1) sets the
    // $boost background, then "Button.-primary" (101) replaces it with $primary.
    std::stable_sort(hits.begin(), hits.end(), [](const Rule* a, const Rule* b) {
        return a->specificity != b->specificity ? a->specificity < b->specificity : a->order < b->order;
    });
    BoxStyle out;
    for (const Rule* r : hits)
        for (const auto& [p, v] : r->decls) apply(out, p, v, theme);
    return out;
}

// Has to agree with resolve(), so a change to the ordering or matching there belongs here too.
// Gives nothing when no matching rule sets a readable display.
std::optional<bool> StyleSheet::display(const StyleTarget& target, const Theme& theme) const {
    // The rule applied last by resolve() wins: the greatest (specificity, order), the later
    // of equals.
    const Rule* best = nullptr;
    std::optional<bool> shown;
    for (const auto& r : rules_) {
        // The last readable display in the rule counts, as it would in resolve(). Going through
        // apply() keeps the accepted words the same in both.
        std::optional<bool> d;
        for (const auto& [p, v] : r.decls) {
            if (p != "display") continue;
            BoxStyle one;
            apply(one, p, v, theme);
            if (one.display) d = one.display;
        }
        if (!d) continue;
        if (best != nullptr && std::pair(r.specificity, r.order) < std::pair(best->specificity, best->order)) continue;
        // Matching may walk the whole parent chain, so it comes after the cheaper tests, and a
        // rule that could not win anyway is never matched.
        if (!matches(r, target, theme.dark)) continue;
        best = &r;
        shown = d;
    }
    return shown;
}

// The view refers to a string literal and stays valid for the whole run. Parse this text before an
// application's own sheet, so that equally specific rules there win by order.
std::string_view default_css() {
    return R"css(
.-dialog { background: $surface; border: round $primary; padding: 0 1; }
Button { color: $foreground; background: $boost; }
Button.-primary { background: $primary; color: #ffffff; }
Button.-success { background: $success; color: #ffffff; }
Button.-warning { background: $warning; color: #000000; }
Button.-error { background: $error; color: #ffffff; }
Button:focus { text-style: bold reverse; }
Button:disabled { text-style: dim; }
Input { background: $boost; }
Input:focus { background: $panel; }
Select { background: $boost; }
Select:focus { background: $panel; }
HeaderBar { background: $primary; color: #ffffff; }
Footer { background: $panel; }
)css";
}

}  // namespace vesk::tui
