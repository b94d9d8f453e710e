// The radio side of EchoDesk on the radio carrier of the air_carrier library:
// `start_radio_on(desk, interface)` attaches a new AirCarrier on that board
// interface (the server's proto_via_mqtt handed to it); the carrier delivers
// frames on the board client's receive thread (or the broker link's worker)
// and the server answers them from its radio worker.
#pragma once

#include "air_carrier/air_carrier.h"
#include "echo_desk/echo_desk.h"

namespace vesk::echo_desk {

// A factory for EchoDesk::start_radio building AirCarriers on `interface` that wait as
// `timing` says, on `clock`.
RadioFactory air_carrier_radio(air_carrier::InterfacePtr interface, air_carrier::Timing timing = {},
                               std::shared_ptr<vesk::clock::Clock> clock = vesk::clock::system_clock());

// desk.start_radio(air_carrier_radio(interface, timing, clock), mtu).
void start_radio_on(EchoDesk& desk, air_carrier::InterfacePtr interface, int mtu = 200, air_carrier::Timing timing = {},
                    std::shared_ptr<vesk::clock::Clock> clock = vesk::clock::system_clock());

}  // namespace vesk::echo_desk
