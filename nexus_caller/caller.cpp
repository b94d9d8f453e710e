// Construction of a client.
#include <cassert>
#include <utility>

#include "core/config.h"
#include "nexus_caller/nexus_caller.h"

namespace vesk::nexus_caller {

namespace {

int resolve_mtu(const std::optional<int>& mtu) {
    if (mtu) return *mtu;
    const auto cfg = vesk::config::ConfigManager::load_config();
    auto it = cfg.find(std::string(RADIO_MTU_KEY));
    if (it == cfg.end()) return RADIO_MTU_DEFAULT;
    // The stored value as it is: the codec refuses anything that is not a number.
    return frame_forge::FrameForge::mtu_from_setting(*it);
}

std::vector<TcpTarget> resolve_targets(const CallerOptions& o) {
    if (o.targets) return *o.targets;
    return {TcpTarget{o.host, o.port}};
}

}  // namespace

NexusCaller::NexusCaller(CallerOptions o)
    : node_id(o.node_id),
      packer(resolve_mtu(o.mtu)),
      targets(resolve_targets(o)),
      relay(std::move(o.relay)),
      host(targets.empty() ? o.host : targets.front().first),
      port(targets.empty() ? o.port : targets.front().second),
      _interface(std::move(o.interface)),
      _is_node_present(std::move(o.is_node_present)),
      _cancel_event(std::move(o.cancel_event)),
      _is_interface_current(std::move(o.is_interface_current)),
      _is_node_compatible(std::move(o.is_node_compatible)),
      _is_peer_pulling(std::move(o.is_peer_pulling)),
      _proto_via_mqtt(std::move(o.proto_via_mqtt)),
      clock_(o.clock ? std::move(o.clock) : vesk::clock::system_clock()) {
    assert(packer.mtu > 0);
}

std::string target_label(const TcpTarget& target) { return target.first + ":" + std::to_string(target.second); }

}  // namespace vesk::nexus_caller
