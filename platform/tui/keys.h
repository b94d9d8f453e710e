// Keys and key bindings.
//
// A key is named as the bindings write it: printable characters by
// themselves ("a", "A", "?" is "question_mark", " " is "space"), editing and
// function keys by name ("enter", "escape", "tab", "backspace", "delete",
// "insert", "home", "end", "pageup", "pagedown", "up", "down", "left",
// "right", "f1".."f12"), with modifiers in front in the order
// ctrl+alt+shift ("ctrl+t", "alt+q", "shift+insert", "ctrl+insert",
// "shift+delete", "ctrl+enter", "shift+tab"). "shift+a" is the same key as
// "A". `normalize_key` turns any accepted spelling into this form.
//
// A `Binding` joins a key to an action name of the widget, screen or
// application that declares it. `label_key` is the localisation key of its
// description; `description` is what the key display shows (the label key
// until the owner is localised, see `BindingHost::localize_bindings`).
// `show` false hides it from the key display (it still works). `priority`
// bindings are looked at before the focused widget sees the key, so they
// win over a text field's or text area's own use of it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tui {

struct Key {
    std::string name;       // normalised key name
    std::string character;  // the printable text it types, empty for other keys

    static Key named(std::string_view name);  // normalises; fills `character`
    bool is_printable() const { return !character.empty(); }
};

// The canonical form of a key name; throws std::invalid_argument for an
// empty name.
std::string normalize_key(std::string_view name);

// What a key label looks like in a key display ("ctrl+t" -> "^t", "f5" -> "F5").
std::string key_display(std::string_view name);

struct Binding {
    std::string key;  // normalised
    std::string action;
    std::string label_key;    // localisation key of the description
    std::string description;  // shown text
    bool show = true;
    bool priority = false;
};

// Bindings and named actions of one owner (widget, screen, application).
class BindingHost {
public:
    virtual ~BindingHost() = default;

    // One binding per key of `keys` (comma-separated allowed: "q,escape").
    void bind(std::string_view keys, std::string action, std::string label_key = {}, bool show = true,
              bool priority = false);
    void unbind(std::string_view key);
    // Registers the function that runs for an action name.
    void on_action(std::string name, std::function<void()> fn);
    // Runs the named action of this owner; false when it has none.
    bool run_action(std::string_view name);
    bool has_action(std::string_view name) const;

    const std::vector<Binding>& bindings() const { return bindings_; }
    const Binding* find_binding(std::string_view key, bool priority_only) const;

    // Sets every binding's description to `translate(label_key)` where a
    // label key is given.
    void localize_bindings(const std::function<std::string(std::string_view)>& translate);

private:
    std::vector<Binding> bindings_;
    std::map<std::string, std::function<void()>, std::less<>> actions_;
};

}  // namespace vesk::tui
