// The radio carrier of this library as a FrameLink: a new AirCarrier on one board, its
// fragment listener fed from the receive topic of the process bus.
#pragma once

#include <memory>

#include "air_carrier/air_carrier.h"
#include "air_carrier/frame_link.h"

namespace vesk::air_carrier {

std::unique_ptr<FrameLink> make_air_link(InterfacePtr board, CarrierOptions options = {});

}  // namespace vesk::air_carrier
