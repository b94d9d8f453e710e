/*
 * Computes how long a packet occupies the air. A preset is turned into modem settings,
 * packet_airtime_seconds adds the encoding and radio header to the payload size, and the overload
 * taking ModemSettings does the arithmetic. Channel names and regional duty cycles are plain
 * lookups beside it.
 */
#include "platform/meshlink/lora_airtime.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "meshtastic/mesh.pb.h"

namespace vesk::meshlink {

using P = meshtastic::Config_LoRaConfig_ModemPreset;

ModemSettings modem_settings(P preset) {
    switch (preset) {
        case meshtastic::Config_LoRaConfig_ModemPreset_LONG_SLOW:
            return {12, 125e3, 8};
        case meshtastic::Config_LoRaConfig_ModemPreset_VERY_LONG_SLOW:
            return {12, 62.5e3, 8};
        case meshtastic::Config_LoRaConfig_ModemPreset_MEDIUM_SLOW:
            return {10, 250e3, 5};
        case meshtastic::Config_LoRaConfig_ModemPreset_MEDIUM_FAST:
            return {9, 250e3, 5};
        case meshtastic::Config_LoRaConfig_ModemPreset_SHORT_SLOW:
            return {8, 250e3, 5};
        case meshtastic::Config_LoRaConfig_ModemPreset_SHORT_FAST:
            return {7, 250e3, 5};
        case meshtastic::Config_LoRaConfig_ModemPreset_LONG_MODERATE:
            return {11, 125e3, 8};
        case meshtastic::Config_LoRaConfig_ModemPreset_SHORT_TURBO:
            return {7, 500e3, 5};
        case meshtastic::Config_LoRaConfig_ModemPreset_LONG_TURBO:
            return {11, 500e3, 8};
        case meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST:
        // A preset value without its own case is treated as LONG_FAST, here and in
        // preset_channel_name; keep the two in step.
        default:
            return {11, 250e3, 5};
    }
}

std::string preset_channel_name(P preset) {
    switch (preset) {
        case meshtastic::Config_LoRaConfig_ModemPreset_LONG_SLOW:
            return "LongSlow";
        case meshtastic::Config_LoRaConfig_ModemPreset_VERY_LONG_SLOW:
            return "VLongSlow";
        case meshtastic::Config_LoRaConfig_ModemPreset_MEDIUM_SLOW:
            return "MediumSlow";
        case meshtastic::Config_LoRaConfig_ModemPreset_MEDIUM_FAST:
            return "MediumFast";
        case meshtastic::Config_LoRaConfig_ModemPreset_SHORT_SLOW:
            return "ShortSlow";
        case meshtastic::Config_LoRaConfig_ModemPreset_SHORT_FAST:
            return "ShortFast";
        case meshtastic::Config_LoRaConfig_ModemPreset_LONG_MODERATE:
            return "LongMod";
        case meshtastic::Config_LoRaConfig_ModemPreset_SHORT_TURBO:
            return "ShortTurbo";
        case meshtastic::Config_LoRaConfig_ModemPreset_LONG_TURBO:
            return "LongTurbo";
        case meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST:
        default:
            return "LongFast";
    }
}

// Example: LONG_FAST with 32 bytes has a symbol time of 2048 / 250000 = 8.192 ms and a preamble of
// 20.25 symbols. num is 256 and den 44, so 6 blocks of 5 symbols plus 8 make 38, and the total is
// 58.25 symbols, about 477 ms.
double lora_airtime_seconds(const ModemSettings& m, std::size_t bytes_on_air) {
    const double ts = std::pow(2.0, m.spreading_factor) / m.bandwidth_hz;
    // LONG_MODERATE is just over the limit at 16.384 ms, so its den falls from 44 to 36.
    const int de = ts > 0.016 ? 1 : 0;
    const int cr = m.coding_rate - 4;
    const double preamble = (m.preamble_symbols + 4.25) * ts;
    const double num = 8.0 * static_cast<double>(bytes_on_air) - 4.0 * m.spreading_factor + 28 + 16;
    const double den = 4.0 * (m.spreading_factor - 2 * de);
    // A started block costs all its cr + 4 symbols. At spreading factor 12 with no bytes num is
    // -4, and the clamp keeps this part from going below zero.
    const double symbols = 8 + std::max(std::ceil(num / den) * (cr + 4), 0.0);
    return preamble + symbols * ts;
}

double lora_airtime_seconds(P preset, std::size_t bytes_on_air) {
    return lora_airtime_seconds(modem_settings(preset), bytes_on_air);
}

double packet_airtime_seconds(P preset, std::size_t data_bytes, int port) {
    meshtastic::Data d;
    d.set_portnum(static_cast<meshtastic::PortNum>(port));
    // The zeros only give the message its encoded length. Ten bytes on port 256 encode to 15, as
    // the port takes 3 bytes and the payload 2 more than its data; the header makes it 31.
    d.set_payload(std::string(data_bytes, '\0'));
    return lora_airtime_seconds(preset, kRadioHeaderBytes + d.ByteSizeLong());
}

double region_duty_cycle_percent(meshtastic::Config_LoRaConfig_RegionCode region) {
    switch (region) {
        case meshtastic::Config_LoRaConfig_RegionCode_EU_433:
        case meshtastic::Config_LoRaConfig_RegionCode_EU_868:
            return 10;
        // A region without its own case counts as unlimited, so one with a limit must be listed
        // above.
        default:
            return 100;
    }
}

}  // namespace vesk::meshlink
