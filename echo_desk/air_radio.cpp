#include "echo_desk/air_radio.h"

namespace vesk::echo_desk {

namespace {

class AirLink : public RadioLink {
public:
    AirLink(air_carrier::InterfacePtr interface, int mtu, const ProtoViaMqttFn& proto_via_mqtt) {
        air_carrier::CarrierOptions options;
        options.mtu = mtu;
        if (proto_via_mqtt) {
            options.proto_via_mqtt = [proto_via_mqtt](const std::string& node) { return proto_via_mqtt(node); };
        }
        carrier_ = std::make_shared<air_carrier::AirCarrier>(std::move(interface), std::move(options));
    }
    void subscribe(FrameHandler handler) override {
        // Two parameters: the carrier leaves out the MQTT flag.
        carrier_->subscribe([handler = std::move(handler)](std::uint32_t sender, const air_carrier::Bytes& frame) {
            handler(sender, frame);
        });
    }
    void unsubscribe() override { carrier_->unsubscribe(); }
    bool send_frame(const Bytes& frame, std::uint32_t dest_node_id) override {
        return carrier_->send_frame(frame, dest_node_id);
    }

private:
    std::shared_ptr<air_carrier::AirCarrier> carrier_;
};

}  // namespace

RadioFactory air_carrier_radio(air_carrier::InterfacePtr interface) {
    return [interface](int mtu, const ProtoViaMqttFn& proto_via_mqtt) -> std::shared_ptr<RadioLink> {
        return std::make_shared<AirLink>(interface, mtu, proto_via_mqtt);
    };
}

void start_radio_on(EchoDesk& desk, air_carrier::InterfacePtr interface, int mtu) {
    desk.start_radio(air_carrier_radio(std::move(interface)), mtu);
}

}  // namespace vesk::echo_desk
