// The set-up wizard without its widgets: the device and period choices, the
// settings its OK writes, and the entries of the Bluetooth LE and mDNS scans.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/meshlink/ble.h"
#include "platform/meshlink/mdns.h"

namespace vesk::screens {

// The demo device's initial node id, saved as `device` whatever the choice.
inline constexpr const char* DEMO_DEVICE_ID = "0xb53e3355";
// The board API's TCP port: a scan entry on it needs no port in its value.
inline constexpr std::uint16_t MESHTASTIC_TCP_PORT = 4403;

// (label key, value) in the order shown.
const std::vector<std::pair<std::string, std::string>>& device_choices();
const std::vector<std::pair<std::string, std::string>>& replication_choices();

struct WizardChoice {
    std::string language;  // "" when the select stands on its blank entry
    std::string device;    // a value of device_choices()
    std::string first_name;
    std::string last_name;
    std::string ble_address;
    std::string tcp_host;
    std::string replication_period;
};

// The keys the wizard's OK writes, set on `cfg` (other keys keep their
// values). Names, address and host are trimmed; a blank language keeps the
// one in use (`fallback_language`), so the file stays a valid settings map.
void apply_wizard_choice(nlohmann::ordered_json& cfg, const WizardChoice& choice, const std::string& fallback_language);

// One entry of a scan-result select: label (outside text, plain) and value.
struct ScanEntry {
    std::string label;
    std::string value;
    bool operator==(const ScanEntry&) const = default;
};
std::vector<ScanEntry> ble_entries(const std::vector<meshlink::ble::BleDevice>& devices);
std::vector<ScanEntry> mdns_entries(const std::vector<meshlink::MdnsService>& services);

}  // namespace vesk::screens
