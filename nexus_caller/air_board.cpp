#include "nexus_caller/air_board.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"

namespace vesk::nexus_caller {

namespace {

class AirRadioCarrier final : public RadioCarrier {
public:
    AirRadioCarrier(air_carrier::InterfacePtr board, const CarrierSettings& s)
        : carrier_(std::move(board), air_carrier::CarrierOptions{s.mtu, s.is_node_present, s.cancel_event,
                                                                 s.is_interface_current, s.proto_via_mqtt}) {}
    void subscribe(RadioFrameHandler handler) override {
        carrier_.subscribe([h = std::move(handler)](std::uint32_t sender, const air_carrier::Bytes& frame) {
            h(sender, frame);
        });
    }
    ~AirRadioCarrier() override { drop_fragment_listener(); }
    void unsubscribe() override {
        drop_fragment_listener();
        carrier_.unsubscribe();
    }
    void on_fragment(std::function<void(std::uint32_t sender)> listener) override {
        drop_fragment_listener();
        if (!listener) return;
        fragment_listener_ = bus::Bus::global().subscribe(
            vesk::bus::topics::kReceivePrivateApp, [l = std::move(listener)](const bus::Kwargs& kw) {
                const auto* packet = kw.get_if<nlohmann::ordered_json>("packet");
                if (packet == nullptr) return;
                const auto p = air_carrier::read_packet(*packet);
                if (p.from && !p.payload.empty()) l(*p.from);
            });
    }
    bool send_frame(const Bytes& frame, std::optional<std::uint32_t> dest) override {
        return carrier_.send_frame(frame, dest);
    }

private:
    void drop_fragment_listener() {
        if (fragment_listener_ == 0) return;
        bus::Bus::global().unsubscribe(vesk::bus::topics::kReceivePrivateApp, fragment_listener_);
        fragment_listener_ = 0;
    }

    air_carrier::AirCarrier carrier_;
    bus::ListenerId fragment_listener_ = 0;
};

class AirBoard final : public RadioBoard {
public:
    explicit AirBoard(air_carrier::InterfacePtr board) : board_(std::move(board)) {}
    std::unique_ptr<RadioCarrier> make_carrier(const CarrierSettings& settings) override {
        return std::make_unique<AirRadioCarrier>(board_, settings);
    }
    bool acquire_send_lock(double timeout_seconds) override {
        return air_carrier::_send_lock.acquire(timeout_seconds);
    }
    void release_send_lock() override { air_carrier::_send_lock.release(); }

private:
    air_carrier::InterfacePtr board_;
};

}  // namespace

RadioBoardPtr air_board(air_carrier::InterfacePtr board) { return std::make_shared<AirBoard>(std::move(board)); }

}  // namespace vesk::nexus_caller
