// The neighbour list and the subscription dialog.
#pragma once
#include <functional>
#include <memory>

#include "app/device/device_view.h"
#include "app/ui/dialogs/base_modal.h"
#include "app/ui/dialogs/neighbor_rows.h"
#include "app/ui/dialogs/subscribe_flow.h"
#include "platform/clock/clock.h"

namespace vesk::modals {

// The device link current at each call (it is replaced on every reconnect).
using DeviceSource = std::function<std::shared_ptr<const device::DeviceView>()>;

// Redraws every 2 s from fresh snapshots of the device link; keeps its
// cursor and scroll offset. Escape, F6 and its button close it.
class NeighborListModal : public BaseModal<NoResult> {
public:
    explicit NeighborListModal(DeviceSource device);
    void compose() override;
    void on_mount() override;
    void refresh_table();
    // The clock and the own online state read at each refresh; empty self_online: the
    // network status snapshot.
    std::shared_ptr<clock::Clock> clock = clock::system_clock();
    std::function<bool()> self_online;

private:
    DeviceSource device_;
    tui::Label* title_ = nullptr;
    tui::DataTable* table_ = nullptr;
};

// Gives the picks and the period, or nothing.
class SubscribeModal : public BaseModal<SubscribeResult> {
public:
    // `local_only`: a hub node reads its own store. `lora_only`: neither an
    // MQTT link nor an internet route (fixes the offered periods).
    SubscribeModal(SubscribeBackend backend, bool local_only, bool lora_only);
    ~SubscribeModal() override;
    void compose() override;
    void on_mount() override;
    const SubscribeFlow& flow() const { return *flow_; }

private:
    void render_view();
    std::shared_ptr<SubscribeFlow> flow_;
    bool rendering_ = false;
    std::size_t shown_echo_generation_ = 0;
    std::vector<SubscribeOption> shown_echoes_;
    std::vector<SubscribeOption> shown_regions_;
    std::vector<SubscribeOption> shown_countries_;
};

// The subscription dialog's questions, through the network service or the
// own store: built by whoever owns the network service.
SubscribeBackend store_subscribe_backend();

}  // namespace vesk::modals
