// The rules behind the small dialogs, apart from any widget: the lines of a
// screen's help, what the log viewer appends at each look at the log ring,
// which candidates the area search keeps, and the tagline list the tagline
// editor keeps in the settings file. UI thread; no state shared with other
// threads.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tui/keys.h"

namespace vesk::modals {

// One line of a screen's help: the keys of one action and what it does.
struct HelpLine {
    std::string keys;  // "?/F1"
    std::string text;  // the binding's localised description
    bool operator==(const HelpLine&) const = default;
};

// The help of a screen, made from the key tables that the keys run through, so that it
// names exactly the keys that work there: `hosts` in the order the help lists them (the
// screen, its widgets, the application). Every binding with a label key counts, those
// left out of the key line too; a key an earlier host already lists is left out (one key,
// one line); the keys of one action of one host share a line, in binding order, joined
// by "/". `translate` gives a label key's text.
std::vector<HelpLine> help_lines(const std::vector<const tui::BindingHost*>& hosts,
                                 const std::function<std::string(std::string_view)>& translate);
// A key as the help writes it: "ctrl+s" -> "Ctrl+S", "a" -> "A", "A" -> "Shift+A",
// "question_mark" -> "?", "escape" -> "Esc", "f5" -> "F5", "delete" -> "Del".
std::string help_key_name(std::string_view key);

// Tells the lines that entered the log ring since the previous look. The
// ring keeps the last N lines, oldest first, and drops its oldest line for
// every new one once full, so a later snapshot is the earlier one with some
// lines gone from its front and some added at its end. The new lines are
// what follows the longest end of the earlier snapshot that starts the later
// one; a later snapshot that shares nothing is all new (the ring turned over
// completely between two looks).
class LogFollower {
public:
    // Lines of `snapshot` not shown yet, in order; the first look gives all.
    std::vector<std::string> take_new(const std::vector<std::string>& snapshot);

private:
    std::vector<std::string> last_;
};

// A candidate of the area search: `key` is returned, `label` is shown.
struct SearchCandidate {
    std::string key;
    std::string label;
    bool operator==(const SearchCandidate&) const = default;
};

// The candidates whose key or label contains the mask (trimmed, lower case)
// as a plain substring, case ignored, in the given order; an empty mask keeps
// all. "*" and "?" are ordinary characters.
std::vector<SearchCandidate> filter_candidates(const std::vector<SearchCandidate>& all, std::string_view mask);

// The tagline list of the settings. Every change is written at once with a
// read-modify-write of the settings file, so that keys other programs parts
// changed meanwhile are kept.
class TaglineList {
public:
    using Update = std::function<void(const std::function<void(nlohmann::ordered_json&)>&)>;
    // `load`: reads the settings map; `update`: atomic read-modify-write.
    // Empty: ConfigManager's.
    explicit TaglineList(std::function<nlohmann::ordered_json()> load = {}, Update update = {});

    const std::vector<std::string>& items() const { return items_; }
    // Appends the trimmed text; false (and nothing written) when it is blank.
    bool add(std::string_view text);
    // Removes the entry at `index`; false when there is none.
    bool remove(std::optional<std::size_t> index);

private:
    void save();
    Update update_;
    std::vector<std::string> items_;
};

}  // namespace vesk::modals
