#include "echo_desk/air_radio.h"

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
    // The answer budget follows the duty cycle of the board's region.
    desk.set_radio_duty_limit([board = std::weak_ptr<meshlink::MeshInterface>(interface)] {
        return air_carrier::duty_cycle_limit(board.lock());
    });
    desk.start_radio(air_carrier_radio(std::move(interface), timing, std::move(clock)), mtu);
}

}  // namespace vesk::echo_desk
