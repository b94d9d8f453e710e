// The radio carrier's round and retry waits, each scaled by the same factor as the simulated
// air time, so that a benchmark on a scaled air keeps the carrier's real proportions.
#pragma once

#include "air_carrier/air_carrier.h"

namespace vesk::bench {

inline void set_scaled_carrier_timing(double scale) {
    namespace ac = vesk::air_carrier;
    ac::_reset_process_state_for_tests();
    ac::Timing t;
    t.round_settle_timeout = ac::ROUND_SETTLE_TIMEOUT * scale;
    t.round_quiet_exit = ac::ROUND_QUIET_EXIT * scale;
    t.round_wait_step = ac::ROUND_WAIT_STEP * scale;
    t.retry_backoff_base = ac::RETRY_BACKOFF_BASE * scale;
    t.retry_backoff_max = ac::RETRY_BACKOFF_MAX * scale;
    ac::set_timing(t);
}

}  // namespace vesk::bench
