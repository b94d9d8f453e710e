// Pacing choice of addressed frames and the channel-health light.
#include <deque>
#include <mutex>

#include "air_carrier/air_carrier.h"
#include "air_carrier/internal.h"
#include "app/core/config.h"

namespace vesk::air_carrier {

namespace {

using Decision = std::pair<std::string, std::string>;  // (mode, reason key)

std::mutex last_logged_lock;  // leaf: makes the pair one value
std::optional<Decision> _auto_pacing_last_logged;

std::mutex _channel_health_lock;
std::deque<bool> _channel_health_samples;

}  // namespace

Pacing _resolve_pacing(const nlohmann::ordered_json& cfg, std::optional<bool> dest_via_mqtt) {
    nlohmann::ordered_json mode = RADIO_FRAGMENT_PACING_DEFAULT;
    if (cfg.is_object() && cfg.contains(RADIO_FRAGMENT_PACING_KEY)) mode = cfg.at(RADIO_FRAGMENT_PACING_KEY);

    if (!(mode.is_string() && mode.get_ref<const std::string&>() == "auto")) {
        const bool window =
            vesk::config::get_bool(cfg, RADIO_SEQUENTIAL_WINDOW_ENABLED_KEY).value_or(RADIO_SEQUENTIAL_WINDOW_ENABLED_DEFAULT);
        return Pacing{mode, window};
    }

    const bool bridge = vesk::config::get_bool(cfg, "mqtt_direct_channel_bridge_enabled").value_or(true);
    bool mqtt_fast = mqtt_leg_connected() && bridge;
    const bool dest_lora_only_override = mqtt_fast && dest_via_mqtt.has_value() && !*dest_via_mqtt;
    if (dest_lora_only_override) mqtt_fast = false;

    const std::string resolved = mqtt_fast ? "batch" : "sequential";
    const std::string reason_key = dest_lora_only_override ? "log_radio_pacing_auto_dest_lora_only"
                                   : mqtt_fast             ? "log_radio_pacing_auto_mqtt"
                                                           : "log_radio_pacing_auto_lora";
    const Decision decision{resolved, reason_key};
    bool changed = false;
    {
        std::lock_guard lock(last_logged_lock);
        if (_auto_pacing_last_logged != decision) {
            _auto_pacing_last_logged = decision;
            changed = true;
        }
    }
    if (changed) {
        detail::logger()->info(detail::tr("log_radio_pacing_auto",
                                          {{"mode", mqtt_fast ? "batch" : "sequential_A"},
                                           {"reason", detail::tr(reason_key)}}));
    }
    return Pacing{resolved, false};
}

void _record_channel_health_sample(bool delivered_on_first_round) {
    std::lock_guard lock(_channel_health_lock);
    _channel_health_samples.push_back(delivered_on_first_round);
    while (_channel_health_samples.size() > _CHANNEL_HEALTH_WINDOW) _channel_health_samples.pop_front();
}

std::vector<bool> channel_health_samples() {
    std::lock_guard lock(_channel_health_lock);
    return {_channel_health_samples.begin(), _channel_health_samples.end()};
}

std::string get_channel_health() {
    const std::vector<bool> samples = channel_health_samples();
    if (samples.empty()) return "unknown";
    std::size_t good = 0;
    for (bool s : samples) good += s ? 1 : 0;
    const double first_try_ratio = static_cast<double>(good) / static_cast<double>(samples.size());
    if (first_try_ratio >= 0.7) return "green";
    if (first_try_ratio >= 0.3) return "amber";
    return "red";
}

void _reset_process_state_for_tests() {
    {
        std::lock_guard lock(_channel_health_lock);
        _channel_health_samples.clear();
    }
    {
        std::lock_guard lock(last_logged_lock);
        _auto_pacing_last_logged.reset();
    }
    set_mqtt_leg_connected(false);
}

}  // namespace vesk::air_carrier
