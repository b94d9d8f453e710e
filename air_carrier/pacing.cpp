// Pacing choice of addressed frames and the channel-health light.
#include <deque>
#include <mutex>

#include "air_carrier/air_carrier.h"
#include "air_carrier/library_calls.h"
#include "air_carrier/process_state.h"
#include "core/config.h"

namespace vesk::air_carrier {

// Decides how the fragments of an addressed frame are paced, and condenses recent delivery results
// into a coloured health light. An explicit setting is passed through, while "auto" is resolved
// from the MQTT flag, the bridge setting and what is known of the destination. The health
// functions work on a bounded queue of flags in the process state: one records, one copies the
// queue under its lock, and get_channel_health() computes on that copy.
Pacing _resolve_pacing(const nlohmann::ordered_json& cfg, std::optional<bool> dest_via_mqtt) {
    namespace settings = vesk::config::settings;
    // The stored value of any kind: the sending code judges what is no pacing name.
    const nlohmann::ordered_json* stored = vesk::config::stored(cfg, settings::RADIO_FRAGMENT_PACING.key);
    const nlohmann::ordered_json mode =
        stored ? *stored : nlohmann::ordered_json(settings::RADIO_FRAGMENT_PACING.fallback);

    if (!(mode.is_string() && mode.get_ref<const std::string&>() == "auto")) {
        const bool window = vesk::config::get(cfg, settings::RADIO_SEQUENTIAL_WINDOW_ENABLED);
        return Pacing{mode, window};
    }

    const bool bridge = vesk::config::get(cfg, settings::MQTT_DIRECT_CHANNEL_BRIDGE_ENABLED);
    bool mqtt_fast = mqtt_leg_connected() && bridge;
    // Only a destination known not to be reached via MQTT overrides the fast mode. An unknown one
    // (nullopt) keeps "batch", and without the fast mode there is nothing to override.
    const bool dest_lora_only_override = mqtt_fast && dest_via_mqtt.has_value() && !*dest_via_mqtt;
    if (dest_lora_only_override) mqtt_fast = false;

    const std::string resolved = mqtt_fast ? "batch" : "sequential";
    const std::string reason_key = dest_lora_only_override ? "log_radio_pacing_auto_dest_lora_only"
                                   : mqtt_fast             ? "log_radio_pacing_auto_mqtt"
                                                           : "log_radio_pacing_auto_lora";
    const detail::PacingDecision decision{resolved, reason_key};
    bool changed = false;
    {
        auto& state = detail::process_state();
        std::lock_guard lock(state.last_pacing_lock);
        // Comparing and storing under one lock lets just one of several threads report the same
        // change. The log call waits until the lock is released, as this is a leaf lock.
        if (state.last_logged_pacing != decision) {
            state.last_logged_pacing = decision;
            changed = true;
        }
    }
    if (changed) {
        detail::logger()->info(detail::tr("log_radio_pacing_auto", {{"mode", mqtt_fast ? "batch" : "sequential_A"},
                                                                    {"reason", detail::tr(reason_key)}}));
    }
    // The sequential window setting is not consulted for automatic pacing; the flag is false even
    // when "sequential" was chosen.
    return Pacing{resolved, false};
}

void _record_channel_health_sample(bool delivered_on_first_round) {
    auto& state = detail::process_state();
    std::lock_guard lock(state.channel_health_lock);
    state.channel_health.push_back(delivered_on_first_round);
    while (state.channel_health.size() > _CHANNEL_HEALTH_WINDOW) state.channel_health.pop_front();
}

std::vector<bool> channel_health_samples() {
    auto& state = detail::process_state();
    std::lock_guard lock(state.channel_health_lock);
    return {state.channel_health.begin(), state.channel_health.end()};
}

std::string get_channel_health() {
    const std::vector<bool> samples = channel_health_samples();
    // No samples means no verdict, and returning here also keeps the division below from having a
    // zero divisor.
    if (samples.empty()) return "unknown";
    std::size_t good = 0;
    for (bool s : samples) good += s ? 1 : 0;
    const double first_try_ratio = static_cast<double>(good) / static_cast<double>(samples.size());
    // Both bounds are inclusive: 7 good samples of 10 give green, 3 of 10 amber and 2 of 10 red.
    if (first_try_ratio >= 0.7) return "green";
    if (first_try_ratio >= 0.3) return "amber";
    return "red";
}

}  // namespace vesk::air_carrier
