// The rows of the neighbour list, built from snapshots the device link hands
// out: the own node, nodes running this program (each followed by its fresh
// relay route), confirmed internet peers, other Meshtastic participants and
// technical nodes, each group under a header row and in the snapshot's order.
// Pure: the caller reads the snapshots; nothing here touches a live registry.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ui/dialogs/styled_text.h"

namespace vesk::modals {

inline constexpr int LOW_BATTERY_THRESHOLD = 20;
inline constexpr int NEIGHBOR_COLUMNS = 6;

struct NeighborInputs {
    std::vector<nlohmann::ordered_json> nodes;  // NeighbourRecord snapshots
    std::vector<nlohmann::ordered_json> peers;  // InternetPeerRecord snapshots
    nlohmann::ordered_json self = nlohmann::ordered_json::object();
    std::optional<int> known_nodes_total;  // nothing: the number of node records
    std::function<bool(const std::string& node_id)> is_identity_verified;
    int node_timeout = 300;
    bool self_online = false;  // MQTT link or internet route
    bool dark_theme = true;
    double now = 0.0;  // Unix seconds
    // Set while the board link is down (the footer's text of its state): the radio nodes are
    // what the board heard before, so none counts as reachable and their rows are greyed.
    std::optional<std::string> board_link_down;
    // Unix seconds as local "%H:%M"; empty: the process's local time.
    std::function<std::string(double)> format_time;
};

struct NeighborTable {
    std::string title;
    std::vector<StyledText> columns;
    std::vector<std::vector<StyledText>> rows;  // NEIGHBOR_COLUMNS cells each
};

NeighborTable build_neighbor_table(const NeighborInputs& in);

// The path text of a node from its hop count and its two MQTT marks.
std::string neighbor_path_text(std::optional<int> hops, bool via_mqtt, std::optional<bool> proto_via_mqtt);

// Where the cursor goes after a refresh: the remembered row, or the last row
// when the table shrank below it; nothing for an empty table.
std::optional<int> restored_cursor_row(int remembered, int row_count);

}  // namespace vesk::modals
