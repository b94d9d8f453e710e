// The program's own channel on the board: found by name and key, or created in the first free
// slot, then read back from the board. Runs on the connecting thread while the link is open;
// the answers it polls for arrive on the board client's reader thread.

#include <cassert>
#include <cmath>

#include "core/locale_manager.h"
#include "core/logging.h"
#include "app/device/device_types.h"
#include "frame_forge/constants.h"
#include "frame_forge/deployment.h"
#include "meshtastic/channel.pb.h"
#include "platform/text/number_text.h"

namespace vesk::device {

namespace {

using locale::LocaleManager;

// Seconds, like the deadlines it is passed with; both waits below use it as their polling step.
constexpr double POLL = 0.05;

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("device"); }

std::string own_name() { return std::string(frame_forge::VESK_MESH_CHANNEL_NAME); }

// The key is raw bytes, so its length is passed along: built from the pointer alone, the string
// would end at the first zero byte and never match the board's copy.
std::string own_psk() {
    const auto& k = frame_forge::deployment()->channel_psk;
    return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

// Name and key must both match. A channel with our name under another key belongs to somebody
// else.
bool is_own(const meshtastic::Channel& c, const std::string& psk) {
    return c.has_settings() && c.settings().name() == own_name() && c.settings().psk() == psk;
}

// Whole milliseconds from `start` to now on `clock`.
std::string elapsed_ms(const clock::Clock& clock, double start) {
    // Floating point can leave a whole count just short, say 249.9999999 for 250. The added 1e-6
    // lifts it over before floor cuts, while 249.6 still gives 249.
    return std::to_string(static_cast<long long>(std::floor((clock.now() - start) * 1000.0 + 1e-6)));
}

}  // namespace

// Returns nothing: a name collision, a full board and a failed read-back are told only in the log,
// and a caller that must know has to look at the board's channels itself.
void ensure_own_channel(meshlink::LocalNode& local_node, const InterfacePtr& link,
                        const std::shared_ptr<clock::Clock>& clock, double session_key_timeout, double verify_timeout,
                        std::stop_token stop) {
    assert(clock && "the link's waits need a clock");
    const std::string name = own_name();
    const std::string psk = own_psk();
    bool collision = false;
    // A channel list that has not arrived counts as empty, and the search for a free slot then
    // decides.
    for (const auto& c : local_node.channels().value_or(std::vector<meshtastic::Channel>{})) {
        if (!c.has_settings() || c.settings().name() != name) continue;
        if (c.settings().psk() == psk) return;
        // Only noted, not acted on yet: our own channel may sit in a later slot. With a foreign
        // key in slot 1 and ours in slot 2, the loop still returns quietly at slot 2.
        collision = true;
    }
    if (collision) {
        log()->warn(LocaleManager::tr("log_vesk_channel_name_collision", {{"name", name}}));
        return;
    }
    auto slot = local_node.getDisabledChannel();
    if (!slot) {
        log()->warn(LocaleManager::tr("log_vesk_channel_no_free_slot", {{"name", name}}));
        return;
    }
    slot->set_role(meshtastic::Channel::SECONDARY);
    auto* s = slot->mutable_settings();
    s->set_name(name);
    s->set_psk(psk);
    s->set_uplink_enabled(true);
    s->set_downlink_enabled(true);
    // Kept because the write and the read-back both address the channel by its index.
    const int index = slot->index();
    // Must come before writeChannel, which is given only the index and not the filled slot.
    local_node.setChannel(*slot);
    // A time-out here does not hold back the write, since the read-back shows whether it took
    // effect. Only a stop request ends the sequence before anything is written.
    wait_for_session_key(local_node, link, *clock, session_key_timeout, stop);
    if (stop.stop_requested()) return;
    local_node.writeChannel(index);
    log()->info(LocaleManager::tr("log_vesk_channel_created", {{"name", name}}));
    verify_own_channel(local_node, *clock, verify_timeout, index, stop);
}

void wait_for_session_key(meshlink::LocalNode& local_node, const InterfacePtr& link, clock::Clock& clock,
                          double timeout, std::stop_token stop) {
    local_node.requestSessionKey();
    const double start = clock.now();
    const std::uint32_t own = local_node.nodeNum();
    // The key may turn up in either of two places: on the local node, or in the link's node table
    // under our own number. Without a link only the first is looked at.
    const auto has_key = [&] {
        if (local_node.adminSessionPassKey()) return true;
        if (!link) return false;
        const auto table = link->nodesByNum();
        const auto it = table.find(own);
        return it != table.end() && it->second.is_object() && it->second.contains("adminSessionPassKey");
    };
    // True for a stop request as well as for a key, so the stop has to be tested first or it would
    // be logged as a key received.
    const bool keyed = clock.wait_until(start + timeout, POLL, [&] { return stop.stop_requested() || has_key(); });
    if (stop.stop_requested()) return;
    if (keyed) {
        log()->debug(LocaleManager::tr("log_vesk_channel_session_key_ok", {{"elapsed_ms", elapsed_ms(clock, start)}}));
        return;
    }
    log()->warn(
        LocaleManager::tr("log_vesk_channel_session_key_timeout", {{"timeout", vesk::text::number_text(timeout)}}));
}

void verify_own_channel(meshlink::LocalNode& local_node, clock::Clock& clock, double verify_timeout, int channel_index,
                        std::stop_token stop) {
    const std::string name = own_name();
    local_node.requestChannels();
    const double start = clock.now();
    // The result is not needed: after a time-out the list is still absent, `found` stays empty and
    // the failure is logged below.
    clock.wait_until(start + verify_timeout, POLL,
                     [&] { return stop.stop_requested() || local_node.channels().has_value(); });
    if (stop.stop_requested()) return;
    const std::string ms = elapsed_ms(clock, start);
    std::optional<meshtastic::Channel> found;
    if (local_node.channels()) found = local_node.getChannelByChannelIndex(channel_index);
    if (found && is_own(*found, own_psk())) {
        log()->info(LocaleManager::tr("log_vesk_channel_verify_ok", {{"name", name}, {"elapsed_ms", ms}}));
        return;
    }
    // These stay when no list came or it has no such index. A slot that was read but has no name
    // shows its real role beside "-".
    std::string found_role = "?";
    std::string found_name = "-";
    if (found) {
        found_role = meshtastic::Channel_Role_Name(found->role());
        if (found->has_settings() && !found->settings().name().empty()) found_name = found->settings().name();
    }
    log()->warn(LocaleManager::tr("log_vesk_channel_verify_failed", {{"name", name},
                                                                     {"index", std::to_string(channel_index)},
                                                                     {"found_role", found_role},
                                                                     {"found_name", found_name},
                                                                     {"elapsed_ms", ms}}));
}

}  // namespace vesk::device
