/*
 * Reduces the different spellings of a key to one canonical string, so that a key press and a
 * binding can be matched by plain string comparison. bind() stores normalised names, Key::named()
 * produces them for a key, and find_binding() compares without normalising again. A found binding
 * holds just an action name, which run_action() looks up in a separate map, so bindings and
 * actions can be registered in either order.
 */
#include "platform/tui/keys.h"

#include "platform/text/ascii.h"
#include "platform/tui/markup.h"

#include <array>
#include <cctype>
#include <stdexcept>

namespace vesk::tui {

namespace {

struct Alias {
    // `from` must be lower case, because normalize_key() lowers a name before it compares.
    std::string_view from, to;
};
constexpr std::array<Alias, 22> kAliases{{
    {"?", "question_mark"}, {" ", "space"},          {"return", "enter"},   {"esc", "escape"},
    {"del", "delete"},      {"ins", "insert"},       {"page_up", "pageup"}, {"page_down", "pagedown"},
    {"pgup", "pageup"},     {"pgdn", "pagedown"},    {"bs", "backspace"},   {"control", "ctrl"},
    {"meta", "alt"},        {"ctrl_h", "backspace"}, {"lt", "less_than"},   {"gt", "greater_than"},
    {",", "comma"},         {"+", "plus"},           {"escape", "escape"},  {"enter", "enter"},
    {"tab", "tab"},         {"space", "space"},
}};

// The character a named key types, for the few named printable keys.
std::string char_of(std::string_view base) {
    if (base == "space") return " ";
    if (base == "question_mark") return "?";
    if (base == "comma") return ",";
    if (base == "plus") return "+";
    if (base == "less_than") return "<";
    if (base == "greater_than") return ">";
    if (text::to_code_points(base).size() == 1) return std::string(base);
    return {};
}

}  // namespace

// Modifiers are accepted in any order and case and written back in a fixed order: "Alt+Ctrl+T"
// becomes "ctrl+alt+t". A prefix that is no known modifier stops the split and stays part of the
// key name.
std::string normalize_key(std::string_view name) {
    if (name.empty()) throw std::invalid_argument("empty key name");
    if (name == "+") return "plus";
    bool ctrl = false, alt = false, shift = false;
    std::string_view rest = name;
    // Split modifiers; the last part is the key (which may itself be "+").
    while (true) {
        std::size_t plus = rest.find('+');
        if (plus == std::string_view::npos || plus == rest.size() - 1) break;
        std::string mod = text::ascii_lower(rest.substr(0, plus));
        if (mod == "ctrl" || mod == "control" || mod == "c")
            ctrl = true;
        else if (mod == "alt" || mod == "meta" || mod == "m")
            alt = true;
        else if (mod == "shift" || mod == "s")
            shift = true;
        else
            break;
        rest.remove_prefix(plus + 1);
    }
    std::string base(rest);
    // A single character keeps its case here, so "A" and "a" stay different keys, while longer
    // names are lowered and looked up: "Esc" gives "escape". Space, "?" and "," are single
    // characters with names of their own, so they go through the table too.
    if (text::to_code_points(base).size() != 1 || base == " " || base == "?" || base == ",") {
        std::string l = text::ascii_lower(base);
        for (const auto& a : kAliases)
            if (l == a.from) {
                l = std::string(a.to);
                break;
            }
        base = l;
    }
    // shift with a single letter is the capital letter.
    if (shift && !ctrl && !alt && base.size() == 1 && std::isalpha(static_cast<unsigned char>(base[0]))) {
        base[0] = text::ascii_upper(base[0]);
        shift = false;
    }
    // With ctrl or alt the letter's case carries nothing, so "ctrl+T" and "ctrl+t" are one key; a
    // shift stays in the name, as in "ctrl+shift+t".
    if ((ctrl || alt) && base.size() == 1 && std::isalpha(static_cast<unsigned char>(base[0])))
        base[0] = text::ascii_lower(base[0]);
    std::string out;
    if (ctrl) out += "ctrl+";
    if (alt) out += "alt+";
    if (shift) out += "shift+";
    return out + base;
}

Key Key::named(std::string_view name) {
    Key k;
    k.name = normalize_key(name);
    // A key with a modifier left in its name types nothing: "ctrl+t" has no character, but
    // "shift+t" has become "T" by now and types it.
    if (k.name.find('+') == std::string::npos || k.name == "plus") k.character = char_of(k.name);
    return k;
}

std::string key_display(std::string_view name) {
    std::string n = normalize_key(name);
    std::string out;
    std::string_view rest = n;
    // The prefixes are stripped in the order normalize_key() writes them, so one look at each is
    // enough: "alt+ctrl+del" shows as "^M-Del".
    if (rest.starts_with("ctrl+")) out += "^", rest.remove_prefix(5);
    if (rest.starts_with("alt+")) out += "M-", rest.remove_prefix(4);
    if (rest.starts_with("shift+")) out += "S-", rest.remove_prefix(6);
    if (rest == "question_mark") return out + "?";
    if (rest == "space") return out + "Space";
    if (rest == "escape") return out + "Esc";
    if (rest == "enter") return out + "Enter";
    if (rest == "delete") return out + "Del";
    if (rest.size() >= 2 && rest[0] == 'f' && std::isdigit(static_cast<unsigned char>(rest[1])))
        return out + "F" + std::string(rest.substr(1));
    return out + std::string(rest);
}

void BindingHost::bind(std::string_view keys, std::string action, std::string label_key, bool show, bool priority) {
    std::size_t start = 0;
    while (start <= keys.size()) {
        std::size_t comma = keys.find(',', start);
        // A lone "," key is written "comma".
        std::string_view one = keys.substr(start, comma == std::string_view::npos ? keys.npos : comma - start);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        // Empty pieces are dropped, so a doubled or trailing comma adds no binding.
        if (!one.empty()) {
            Binding b{normalize_key(one), action, label_key, label_key, show, priority};
            bindings_.push_back(std::move(b));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

void BindingHost::unbind(std::string_view key) {
    std::string k = normalize_key(key);
    std::erase_if(bindings_, [&](const Binding& b) { return b.key == k; });
}

void BindingHost::on_action(std::string name, std::function<void()> fn) { actions_[std::move(name)] = std::move(fn); }

bool BindingHost::has_action(std::string_view name) const { return actions_.find(name) != actions_.end(); }

bool BindingHost::run_action(std::string_view name) {
    auto it = actions_.find(name);
    // An action registered with an empty function counts as missing here, though has_action()
    // reports it.
    if (it == actions_.end() || !it->second) return false;
    auto fn = it->second;  // the action may replace itself
    fn();
    return true;
}

const Binding* BindingHost::find_binding(std::string_view key, bool priority_only) const {
    // `key` is compared as given, so it must already be normalised. The first match in the order
    // of bind() calls wins, and the returned pointer must not be kept across a later bind() or
    // unbind().
    for (const auto& b : bindings_)
        if (b.key == key && (!priority_only || b.priority)) return &b;
    return nullptr;
}

void BindingHost::localize_bindings(const std::function<std::string(std::string_view)>& translate) {
    // label_key itself is left unchanged, so the call can be repeated with another translation.
    for (auto& b : bindings_)
        if (!b.label_key.empty()) b.description = translate(b.label_key);
}

}  // namespace vesk::tui
