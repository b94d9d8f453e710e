// The area list as text: its rows and their mapping, the next row with unread
// mail, the search candidates, and the reading order of all new mail that the
// area list and the reader share.
//
// Row texts are markup lines: outside text in them (descriptions, names) has
// been made literal; the mapping's `key` and `desc` keep the plain text.
// The builders are pure; the read-order functions read the message store and
// the settings anew at every call (UI thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/models.h"

namespace vesk::screens {

// One row of the area list. Section headers have type "header" and unread 0.
struct AreaItem {
    std::string type;  // "header", "echo" or "virtual"
    std::string key;   // area or folder name (targets only)
    std::string desc;  // the title as shown, state tag included (targets only)
    std::int64_t unread = 0;
    std::string text;  // the row as displayed (markup)
    bool operator==(const AreaItem&) const = default;
};

// What one rebuild of the list reads.
struct AreaListSource {
    std::vector<database::AreaRecord> areas;  // store order
    database::FolderStats netmail;            // restricted to the own node
    database::FolderStats archive;            // restricted to the own node
    database::FolderStats in;
    database::FolderStats out;
    nlohmann::ordered_json cfg = nlohmann::ordered_json::object();
};

// Reads the store and the settings for one rebuild.
AreaListSource read_area_list_source(std::string_view own_node_id);

// The column header line (composed once per screen).
std::string area_column_header();
// " NN►" title (35 cells) total unread "  " echo id.
std::string area_target_row(int number, std::string_view title, std::int64_t total, std::int64_t unread,
                            std::string_view echo_id);
// " [dim]─── <title> ───[/dim]".
std::string area_section_row(std::string_view title);

// The rows in sections: system (only with "SYS.ANNOUNCE"), netmail, local
// folders, echo areas (only when one is left after the hidden-area rule).
std::vector<AreaItem> build_area_items(const AreaListSource& source);

// Cursor after a rebuild: the remembered index when it is below the new row
// count, else 0; nothing for an empty list.
std::optional<std::size_t> restore_cursor(std::optional<std::size_t> remembered, std::size_t rows);

// Space: the row to open, starting at the cursor (0 when none) and wrapping;
// nothing when no target row has unread mail.
std::optional<std::size_t> next_unread_row(const std::vector<AreaItem>& items, std::optional<std::size_t> cursor);

// Area search candidates: one per target row, {key, "key — desc"}.
struct SearchCandidate {
    std::string key;
    std::string label;
    bool operator==(const SearchCandidate&) const = default;
};
std::vector<SearchCandidate> search_candidates(const std::vector<AreaItem>& items);
// The first target row with `key`.
std::optional<std::size_t> row_of_key(const std::vector<AreaItem>& items, std::string_view key);

// ---- reading order -----------------------------------------------------------

struct ReadTarget {
    std::string kind;  // "echo" or "virtual"
    std::string name;
    bool operator==(const ReadTarget&) const = default;
};
struct UnreadTarget {
    std::string kind;
    std::string name;
    std::size_t index;  // position of the first unread message in the target's list
    bool operator==(const UnreadTarget&) const = default;
};

// The hidden-area rule applies on every node, whatever its role or link.
inline bool hidden_areas_active() { return true; }

// "SYS.ANNOUNCE" when the store holds it, then "NETMAIL", then the echo areas
// in store order (without hidden ones when `apply_hidden`).
std::vector<ReadTarget> get_global_read_targets(bool apply_hidden = true);
// The same over given records and settings.
std::vector<ReadTarget> read_targets_of(const std::vector<database::AreaRecord>& areas,
                                        const nlohmann::ordered_json& cfg, bool apply_hidden);

// The messages of a list as every screen loads it: a virtual folder with the
// own node id, an echo area with visible messages only, oldest first.
std::vector<models::Message> load_list_messages(std::string_view name, bool is_virtual, std::string_view own_node_id);

// The first target with an unread message, walking the reading order once in
// a circle that starts after `after_key` (so that target comes last).
std::optional<UnreadTarget> find_next_unread_target(std::optional<std::string> after_key, std::string_view own_node_id,
                                                    bool apply_hidden = true);

}  // namespace vesk::screens
