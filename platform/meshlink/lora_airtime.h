// LoRa air time of one packet, from the modem settings of a Meshtastic preset: what a board's
// transmission costs of its duty cycle, and what the simulated air delays it by.
//
// The formula is Semtech's (SX127x/SX126x data sheets): with symbol time Ts = 2^SF / BW,
//   preamble  = (n_preamble + 4.25) * Ts
//   symbols   = 8 + max(ceil((8*PL - 4*SF + 28 + 16*CRC - 20*IH) / (4*(SF - 2*DE))) * (CR + 4), 0)
//   air time  = preamble + symbols * Ts
// with PL the bytes on air (Meshtastic's 16-byte radio header plus the encrypted data), an
// explicit header (IH = 0), CRC on, coding rate 4/(4+CR), low data rate optimisation (DE)
// when Ts exceeds 16 ms, and Meshtastic's 16-symbol preamble.
#pragma once

#include <cstddef>
#include <string>

#include "meshtastic/config.pb.h"

namespace vesk::meshlink {

struct ModemSettings {
    int spreading_factor;
    double bandwidth_hz;
    int coding_rate;  // the 4/x denominator: 5..8
    int preamble_symbols = 16;
};

inline constexpr std::size_t kRadioHeaderBytes = 16;

ModemSettings modem_settings(meshtastic::Config_LoRaConfig_ModemPreset preset);
// The channel name a board shows for an unnamed primary channel ("LongFast", ...).
std::string preset_channel_name(meshtastic::Config_LoRaConfig_ModemPreset preset);
double lora_airtime_seconds(const ModemSettings& modem, std::size_t bytes_on_air);
double lora_airtime_seconds(meshtastic::Config_LoRaConfig_ModemPreset preset, std::size_t bytes_on_air);
// The air time of one packet carrying `data_bytes` of application data on `port` (the radio
// header, the Data message around the payload), at `preset`.
double packet_airtime_seconds(meshtastic::Config_LoRaConfig_ModemPreset preset, std::size_t data_bytes, int port);
// The duty cycle a region allows a transmitter, in percent of an hour (100: no limit).
double region_duty_cycle_percent(meshtastic::Config_LoRaConfig_RegionCode region);

}  // namespace vesk::meshlink
