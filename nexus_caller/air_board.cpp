// The radio carrier's board links as the radio road's RadioBoard: each request gets
// a frame link of its own on the board (air_carrier/air_link.h), and the send lock is
// the carrier library's process-wide `_send_lock`.
#include "nexus_caller/air_board.h"

#include "air_carrier/air_link.h"

namespace vesk::nexus_caller {

namespace {

class AirBoard final : public RadioBoard {
public:
    explicit AirBoard(air_carrier::InterfacePtr board) : board_(std::move(board)) {}
    std::unique_ptr<RadioCarrier> make_carrier(const CarrierSettings& s) override {
        air_carrier::CarrierOptions o{.mtu = s.mtu,
                                      .is_node_present = s.is_node_present,
                                      .cancel_event = s.cancel_event,
                                      .is_interface_current = s.is_interface_current,
                                      .proto_via_mqtt = s.proto_via_mqtt,
                                      .addressee = s.addressee,
                                      .settled_event = s.answered};
        if (s.clock) o.clock = s.clock;
        return air_carrier::make_air_link(board_, std::move(o));
    }
    bool acquire_send_lock(double timeout_seconds) override { return air_carrier::_send_lock.acquire(timeout_seconds); }
    void release_send_lock() override { air_carrier::_send_lock.release(); }

private:
    air_carrier::InterfacePtr board_;
};

}  // namespace

RadioBoardPtr air_board(air_carrier::InterfacePtr board) { return std::make_shared<AirBoard>(std::move(board)); }

}  // namespace vesk::nexus_caller
