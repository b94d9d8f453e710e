/*
 * Turns raw dialog data into what the widgets show: key bindings into help lines, log snapshots
 * into the lines to append, a typed mask into the matching candidates, and the tagline setting
 * into an editable list. The help and filter functions keep no state between calls. LogFollower
 * remembers its last snapshot, so its result depends on the previous call. TaglineList reads the
 * settings once when built and passes its whole list to the update function after each accepted
 * change.
 */
#include "app/ui/dialogs/simple_logic.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "core/config.h"

namespace vesk::modals {

std::string help_key_name(std::string_view key) {
    std::string out;
    std::string_view rest = key;
    // Modifiers are stripped in this fixed order, so "ctrl+shift+a" leaves "a" with "Ctrl+Shift+"
    // already written.
    for (auto [prefix, word] : {std::pair{"ctrl+", "Ctrl+"}, {"alt+", "Alt+"}, {"shift+", "Shift+"}}) {
        if (rest.starts_with(prefix)) {
            out += word;
            rest.remove_prefix(std::string_view(prefix).size());
        }
    }
    static const std::map<std::string_view, std::string_view> kNames = {
        {"question_mark", "?"}, {"escape", "Esc"}, {"enter", "Enter"},         {"space", "Space"},
        {"delete", "Del"},      {"insert", "Ins"}, {"backspace", "Backspace"}, {"tab", "Tab"},
        {"home", "Home"},       {"end", "End"},    {"pageup", "PgUp"},         {"pagedown", "PgDn"},
        {"up", "Up"},           {"down", "Down"},  {"left", "Left"},           {"right", "Right"},
        {"comma", ","}};
    if (const auto it = kNames.find(rest); it != kNames.end()) return out + std::string(it->second);
    if (rest.size() >= 2 && rest[0] == 'f' && std::isdigit(static_cast<unsigned char>(rest[1])))
        return out + "F" + std::string(rest.substr(1));
    if (rest.size() == 1 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        const char c = rest[0];
        // An upper-case letter stands for a shifted key: "ctrl+S" becomes "Ctrl+Shift+S", while
        // "shift+A" already carries the word and stays "Shift+A".
        if (std::isupper(static_cast<unsigned char>(c)) && out.find("Shift+") == std::string::npos) out += "Shift+";
        return out + static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out + std::string(rest);
}

std::vector<HelpLine> help_lines(const std::vector<const tui::BindingHost*>& hosts,
                                 const std::function<std::string(std::string_view)>& translate) {
    std::vector<HelpLine> out;
    std::set<std::string> listed;  // keys already on a line
    for (const auto* host : hosts) {
        if (host == nullptr) continue;
        std::map<std::string, std::size_t> line_of_action;  // this host's action -> its line
        for (const auto& b : host->bindings()) {
            // The label is tested first, so a binding without one does not claim its key and a
            // later labelled binding of that key can still be listed.
            if (b.label_key.empty() || !listed.insert(b.key).second) continue;
            const std::string name = help_key_name(b.key);
            if (const auto it = line_of_action.find(b.action); it != line_of_action.end()) {
                out[it->second].keys += "/" + name;
                continue;
            }
            // An index is kept rather than a reference because push_back may move the lines. The
            // map is new for each host, so equal action names in two hosts stay on separate lines.
            line_of_action[b.action] = out.size();
            out.push_back({name, translate ? translate(b.label_key) : b.label_key});
        }
    }
    return out;
}

std::vector<std::string> LogFollower::take_new(const std::vector<std::string>& snapshot) {
    const std::size_t old_n = last_.size();
    std::size_t overlap = 0;
    // While the ring was not full lines were only appended: the earlier
    // snapshot is then a prefix of the later one and the count is exact.
    if (snapshot.size() >= old_n && std::equal(last_.begin(), last_.end(), snapshot.begin())) {
        overlap = old_n;
    } else {
        // Counting down finds the longest overlap first. With [a, b, c] before and [b, c, d] now,
        // k = 3 fails, k = 2 matches "b, c", and only "d" is new.
        for (std::size_t k = std::min(old_n, snapshot.size()); k > 0; --k) {
            if (std::equal(last_.end() - static_cast<std::ptrdiff_t>(k), last_.end(), snapshot.begin())) {
                overlap = k;
                break;
            }
        }
    }
    std::vector<std::string> fresh(snapshot.begin() + static_cast<std::ptrdiff_t>(overlap), snapshot.end());
    last_ = snapshot;
    return fresh;
}

std::vector<SearchCandidate> filter_candidates(const std::vector<SearchCandidate>& all, std::string_view mask) {
    const std::string m = config::to_lower(config::trim(mask));
    if (m.empty()) return all;
    std::vector<SearchCandidate> out;
    for (const auto& c : all) {
        if (config::to_lower(c.key).find(m) != std::string::npos ||
            config::to_lower(c.label).find(m) != std::string::npos)
            out.push_back(c);
    }
    return out;
}

TaglineList::TaglineList(std::function<nlohmann::ordered_json()> load, Update update) : update_(std::move(update)) {
    if (!load) load = [] { return config::ConfigManager::load_config(); };
    if (!update_) update_ = [](const auto& change) { config::ConfigManager::update(change); };
    const nlohmann::ordered_json cfg = load();
    const auto it = cfg.find(config::settings::TAGLINES.key);
    if (it != cfg.end() && it->is_array()) {
        for (const auto& v : *it)
            if (v.is_string()) items_.push_back(v.get<std::string>());
    }
}

bool TaglineList::add(std::string_view text) {
    std::string t = config::trim(text);
    if (t.empty()) return false;
    items_.push_back(std::move(t));
    save();
    return true;
}

bool TaglineList::remove(std::optional<std::size_t> index) {
    // An index past the end must be refused here, since erasing at or beyond end() is undefined.
    if (!index || *index >= items_.size()) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*index));
    save();
    return true;
}

void TaglineList::save() {
    // The change holds this local copy by reference, so update_ has to run it before returning.
    const std::vector<std::string> items = items_;
    update_([&items](nlohmann::ordered_json& cfg) {
        // Settings of another JSON type are replaced by an empty object, because a string key
        // cannot index an array or a plain value.
        if (!cfg.is_object()) cfg = nlohmann::ordered_json::object();
        cfg[config::settings::TAGLINES.key] = items;
    });
}

}  // namespace vesk::modals
