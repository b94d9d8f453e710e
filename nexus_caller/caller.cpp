// Construction of a client.
#include <cassert>
#include <utility>

#include "core/config.h"
#include "nexus_caller/nexus_caller.h"

namespace vesk::nexus_caller {

namespace {

// An MTU given in the context wins, and the configuration is then not loaded at all; otherwise the
// stored setting counts, and its fallback when nothing is stored.
int resolve_mtu(const std::optional<int>& mtu) {
    if (mtu) return *mtu;
    const auto& setting = vesk::config::settings::RADIO_MTU_BYTES;
    const auto cfg = vesk::config::ConfigManager::load_config();
    const nlohmann::ordered_json* stored = vesk::config::stored(cfg, setting.key);
    if (stored == nullptr) return static_cast<int>(setting.fallback);
    // The stored value as it is: the codec refuses anything that is not a number.
    return frame_forge::FrameForge::mtu_from_setting(*stored);
}

// A list that is present but empty stays empty: it means no direct targets, not the default host
// and port.
std::vector<TcpTarget> resolve_targets(const RequestContext& o) {
    if (o.targets) return *o.targets;
    return {TcpTarget{o.host, o.port}};
}

}  // namespace

// Members initialise in the order the class declares them: `ctx_` takes over the argument first,
// so the rest read `ctx_`, and `targets` must precede `host` and `port`.
NexusCaller::NexusCaller(RequestContext context)
    : ctx_(std::move(context)),
      packer(resolve_mtu(ctx_.mtu)),
      targets(resolve_targets(ctx_)),
      host(targets.empty() ? ctx_.host : targets.front().first),
      port(targets.empty() ? ctx_.port : targets.front().second) {
    if (!ctx_.clock) ctx_.clock = vesk::clock::system_clock();
    assert(packer.mtu > 0);
}

std::string target_label(const TcpTarget& target) { return target.first + ":" + std::to_string(target.second); }

}  // namespace vesk::nexus_caller
