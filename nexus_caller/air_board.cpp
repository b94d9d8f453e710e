// The radio carrier's board links as the radio road's RadioBoard: each request gets
// a frame link of its own on the board (air_carrier/air_link.h), and the send lock is
// the carrier library's process-wide `_send_lock`.
#include "nexus_caller/air_board.h"

#include <mutex>
#include <utility>
#include <vector>

#include "air_carrier/air_link.h"

namespace vesk::nexus_caller {

namespace {

// One table of taken answers per board interface, for as long as the interface lives.
std::shared_ptr<air_carrier::HeardOnce> answers_taken_on(const air_carrier::InterfacePtr& board) {
    static std::mutex mutex;
    static std::vector<std::pair<std::weak_ptr<meshlink::MeshInterface>, std::shared_ptr<air_carrier::HeardOnce>>>
        tables;
    std::lock_guard lock(mutex);
    std::erase_if(tables, [](const auto& t) { return t.first.expired(); });
    for (const auto& [iface, table] : tables)
        if (iface.lock() == board) return table;
    auto table = std::make_shared<air_carrier::HeardOnce>();
    tables.emplace_back(board, table);
    return table;
}

class AirBoard final : public RadioBoard {
public:
    AirBoard(air_carrier::InterfacePtr board, air_carrier::Timing timing) : board_(std::move(board)), timing_(timing) {}
    std::unique_ptr<RadioCarrier> make_carrier(const CarrierSettings& s) override {
        CarrierSettings settings = s;
        settings.timing = timing_;
        return air_carrier::make_air_link(board_, std::move(settings));
    }
    bool acquire_send_lock(double timeout_seconds) override { return air_carrier::_send_lock.acquire(timeout_seconds); }
    void release_send_lock() override { air_carrier::_send_lock.release(); }
    std::shared_ptr<air_carrier::HeardOnce> answers_taken() override {
        if (!answers_taken_) answers_taken_ = answers_taken_on(board_);
        return answers_taken_;
    }

private:
    air_carrier::InterfacePtr board_;
    air_carrier::Timing timing_;
    std::shared_ptr<air_carrier::HeardOnce> answers_taken_;
};

}  // namespace

RadioBoardPtr air_board(air_carrier::InterfacePtr board, air_carrier::Timing timing) {
    return std::make_shared<AirBoard>(std::move(board), timing);
}

}  // namespace vesk::nexus_caller
