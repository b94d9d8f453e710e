/*
 * Turns the answers of the set-up wizard into settings and scan results into selectable entries,
 * without touching a widget or a file. The values in the device list are the ones
 * apply_wizard_choice compares against, so a new device kind needs a look at both places. An
 * entry's value is what a connection needs, while its label is for reading.
 */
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
    // Assigning by key throws on an array or a scalar, so a configuration that is not an object is
    // replaced by an empty one, and its old content is lost.
    if (!cfg.is_object()) cfg = nlohmann::ordered_json::object();
    const bool demo = c.device == DEMO_DEVICE_ID;
    // "auto" and the demo device both end as "serial"; the mock mode written below is what tells
    // them apart.
    const std::string connection = (c.device == "ble" || c.device == "tcp") ? c.device : "serial";
    cfg[config::settings::LANGUAGE.key] = c.language.empty() ? fallback_language : c.language;
    cfg[config::settings::REPLICATION_PERIOD.key] = c.replication_period.empty()
                                                        ? std::string(config::settings::REPLICATION_PERIOD.fallback)
                                                        : c.replication_period;
    // Emptied on each run of the wizard, whatever regions were set before.
    cfg[config::settings::ECHO_REGIONS.key] = nlohmann::ordered_json::array();
    cfg[config::settings::DEVICE.key] = DEMO_DEVICE_ID;
    cfg[config::settings::FIRST_NAME.key] = config::trim(c.first_name);
    cfg[config::settings::LAST_NAME.key] = config::trim(c.last_name);
    cfg[config::settings::CONNECTION_TYPE.key] = connection;
    // Address and host are written just for their own connection type, so choosing "tcp" leaves a
    // stored BLE address in place.
    if (c.device == "ble") cfg[config::settings::BLE_ADDRESS.key] = config::trim(c.ble_address);
    if (c.device == "tcp") cfg[config::settings::TCP_HOST.key] = config::trim(c.tcp_host);
    cfg[config::settings::MOCK_MODE.key] = demo;
    cfg[config::settings::MOCK_ROLE.key] = "CLIENT";
    cfg[config::settings::MOCK_HAS_INTERNET.key] = true;
}

std::vector<ScanEntry> ble_entries(const std::vector<meshlink::ble::BleDevice>& devices) {
    std::vector<ScanEntry> out;
    for (const auto& d : devices) {
        // A device without a name stays selectable, labelled "?" with its address.
        out.push_back({(d.name.empty() ? std::string("?") : d.name) + " (" + d.address + ")", d.address});
    }
    return out;
}

std::vector<ScanEntry> mdns_entries(const std::vector<meshlink::MdnsService>& services) {
    std::vector<ScanEntry> out;
    for (const auto& s : services) {
        // A service without an address gives nothing to connect to, so it is left out.
        if (s.address.empty()) continue;
        // Port 0 counts as not given and takes the default. The label shows the port in either
        // case; the value carries it just when it differs, so port 0 or 4403 yields the bare
        // address and port 5000 yields the address followed by ":5000".
        const std::uint16_t port = s.port == 0 ? MESHTASTIC_TCP_PORT : s.port;
        const std::string port_text = std::to_string(port);
        out.push_back({s.name + " (" + s.address + ":" + port_text + ")",
                       port == MESHTASTIC_TCP_PORT ? s.address : s.address + ":" + port_text});
    }
    return out;
}

}  // namespace vesk::screens
