// The tests' reach into the radio carrier's process-wide state.
#pragma once

#include "air_carrier/process_state.h"

namespace vesk::air_carrier {

struct AirCarrierTestPeer {
    // The channel-health samples, the last logged pacing decision, the MQTT-leg flag and the
    // latest rest's wall-clock time as in a fresh process (detail::ProcessState::reset).
    static void reset_process_state() { detail::process_state().reset(); }
};

}  // namespace vesk::air_carrier
