// The radio carrier's board links as the radio road's RadioBoard: each request gets
// an AirCarrier of its own on the board, with the board's carrier waits (`timing`), and the
// send lock is the carrier library's process-wide `_send_lock`.
#pragma once

#include "air_carrier/air_carrier.h"
#include "nexus_caller/radio_board.h"

namespace vesk::nexus_caller {

RadioBoardPtr air_board(air_carrier::InterfacePtr board, air_carrier::Timing timing = {});

}  // namespace vesk::nexus_caller
