#pragma once
// DeviceView: what the screens may read of the current device link. Read-only: a screen that
// acts on the link (rescan, switch boards) asks the shell (ScreenShell) by name.
//
// Any thread; each call answers a fresh snapshot.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::device {

class DeviceView {
public:
    virtual ~DeviceView() = default;
    virtual std::string node_id() const = 0;  // "0xDEMO1234" until the first connect
    virtual std::string role() const = 0;
    // The neighbour list's rows (see NodeRegistry::get_active_nodes_snapshot).
    virtual std::vector<nlohmann::ordered_json> get_active_nodes_snapshot() const = 0;
    virtual std::vector<nlohmann::ordered_json> get_internet_peers_snapshot() const = 0;
    virtual nlohmann::ordered_json get_self_node_info() const = 0;
    virtual int known_nodes_total() const = 0;
    virtual int node_timeout() const = 0;
    virtual bool is_identity_verified(const std::string& node_id) const = 0;
};

}  // namespace vesk::device
