#include "app/ui/wizard_model.h"

#include "core/config.h"

namespace vesk::screens {

const std::vector<std::pair<std::string, std::string>>& device_choices() {
    static const std::vector<std::pair<std::string, std::string>> choices = {
        {"opt_device_mock", DEMO_DEVICE_ID},
        {"opt_device_auto", "auto"},
        {"opt_device_ble", "ble"},
        {"opt_device_tcp", "tcp"},
    };
    return choices;
}

const std::vector<std::pair<std::string, std::string>>& replication_choices() {
    static const std::vector<std::pair<std::string, std::string>> choices = {
        {"opt_replication_all", "all"},   {"opt_replication_year", "year"}, {"opt_replication_month", "month"},
        {"opt_replication_week", "week"}, {"opt_replication_day", "day"},
    };
    return choices;
}

void apply_wizard_choice(nlohmann::ordered_json& cfg, const WizardChoice& c, const std::string& fallback_language) {
    if (!cfg.is_object()) cfg = nlohmann::ordered_json::object();
    const bool demo = c.device == DEMO_DEVICE_ID;
    const std::string connection = (c.device == "ble" || c.device == "tcp") ? c.device : "serial";
    cfg["language"] = c.language.empty() ? fallback_language : c.language;
    cfg["replication_period"] =
        c.replication_period.empty() ? std::string(config::REPLICATION_PERIOD_DEFAULT) : c.replication_period;
    cfg["echo_regions"] = nlohmann::ordered_json::array();
    cfg["device"] = DEMO_DEVICE_ID;
    cfg["first_name"] = config::trim(c.first_name);
    cfg["last_name"] = config::trim(c.last_name);
    cfg["connection_type"] = connection;
    if (c.device == "ble") cfg["ble_address"] = config::trim(c.ble_address);
    if (c.device == "tcp") cfg["tcp_host"] = config::trim(c.tcp_host);
    cfg["mock_mode"] = demo;
    cfg["mock_role"] = "CLIENT";
    cfg["mock_has_internet"] = true;
}

std::vector<ScanEntry> ble_entries(const std::vector<meshlink::ble::BleDevice>& devices) {
    std::vector<ScanEntry> out;
    for (const auto& d : devices) {
        out.push_back({(d.name.empty() ? std::string("?") : d.name) + " (" + d.address + ")", d.address});
    }
    return out;
}

std::vector<ScanEntry> mdns_entries(const std::vector<meshlink::MdnsService>& services) {
    std::vector<ScanEntry> out;
    for (const auto& s : services) {
        if (s.address.empty()) continue;
        const std::uint16_t port = s.port == 0 ? MESHTASTIC_TCP_PORT : s.port;
        const std::string port_text = std::to_string(port);
        out.push_back({s.name + " (" + s.address + ":" + port_text + ")",
                       port == MESHTASTIC_TCP_PORT ? s.address : s.address + ":" + port_text});
    }
    return out;
}

}  // namespace vesk::screens
