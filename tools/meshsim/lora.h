// The LoRa air-time formula lives with the board client; the simulator uses it under its own
// namespace.
#pragma once

#include "platform/meshlink/lora_airtime.h"

namespace vesk::meshsim {
using meshlink::kRadioHeaderBytes;
using meshlink::lora_airtime_seconds;
using meshlink::modem_settings;
using meshlink::ModemSettings;
using meshlink::preset_channel_name;
using meshlink::region_duty_cycle_percent;
}  // namespace vesk::meshsim
