#include "echo_desk/air_radio.h"

#include <limits>

#include "air_carrier/air_link.h"

namespace vesk::echo_desk {

RadioFactory air_carrier_radio(air_carrier::InterfacePtr interface, air_carrier::Timing timing,
                               std::shared_ptr<vesk::clock::Clock> clock) {
    return [interface, timing, clock](int mtu, const ProtoViaMqttFn& proto_via_mqtt) -> std::shared_ptr<RadioLink> {
        air_carrier::CarrierOptions options;
        options.mtu = mtu;
        options.timing = timing;
        if (clock) options.clock = clock;
        if (proto_via_mqtt) {
            options.proto_via_mqtt = [proto_via_mqtt](const std::string& node) { return proto_via_mqtt(node); };
        }
        return air_carrier::make_air_link(interface, std::move(options));
    };
}

void start_radio_on(EchoDesk& desk, air_carrier::InterfacePtr interface, int mtu, air_carrier::Timing timing,
                    std::shared_ptr<vesk::clock::Clock> clock) {
    // The answer budget follows the duty cycle of the board's region, and data answers keep to
    // what the board's own hour has left (on the carriers' clock, as their rule reads it).
    if (!clock) clock = vesk::clock::system_clock();
    const std::weak_ptr<meshlink::MeshInterface> weak(interface);
    desk.set_radio_duty_limit([weak] { return air_carrier::duty_cycle_limit(weak.lock()); },
                              [weak, timing, clock] {
                                  const auto board = weak.lock();
                                  if (!board) return std::numeric_limits<double>::quiet_NaN();
                                  return air_carrier::duty_cycle_used_estimate(board, clock->now(), timing);
                              });
    desk.start_radio(air_carrier_radio(std::move(interface), timing, std::move(clock)), mtu);
}

}  // namespace vesk::echo_desk
