// The radio carrier's round and retry waits, each scaled by the same factor as the simulated
// air time, so that a benchmark on a scaled air keeps the carrier's real proportions. The
// benchmark hands them to every carrier it makes (CarrierOptions::timing, air_board,
// start_radio_on).
#pragma once

#include "air_carrier/air_carrier.h"

namespace vesk::bench {

inline air_carrier::Timing scaled_carrier_timing(double scale) {
    namespace ac = vesk::air_carrier;
    ac::Timing t;
    t.round_settle_timeout = ac::ROUND_SETTLE_TIMEOUT * scale;
    t.round_quiet_exit = ac::ROUND_QUIET_EXIT * scale;
    t.round_wait_step = ac::ROUND_WAIT_STEP * scale;
    t.retry_backoff_base = ac::RETRY_BACKOFF_BASE * scale;
    t.retry_backoff_max = ac::RETRY_BACKOFF_MAX * scale;
    return t;
}

}  // namespace vesk::bench
