#pragma once
// BoardLink: the program's link to its one Meshtastic board (or the demo device in its place).
//
// Owns: the connect sequence with its bounded open, the own board's identity, the own channel
// on the board, the listener carrier and the beacon carrier of the open link, the activity clock
// of the radio, the bus subscriptions of the link, the bounded close, and the workers that make
// the own channel again when the board comes back on the same link ("device-channel", joined by
// close()).
//
// What the link hears about other nodes (node table entries, frames of the protocol) goes to its
// BoardLinkListener; the link keeps nothing of it.
//
// Threads: the connecting thread is the constructor's caller, connect()'s or reconnect()'s; only
// it touches the settings map. The identity is written by the connecting or closing thread and
// read by any thread. Node updates, frames and the activity clock arrive on the board's receive
// thread; the listener is called there, under the handler guard.
//
// Locks: `ident_mu_` (a leaf: nothing is called while it is held) guards the identity and the
// settings map; `subs_mu_` guards the listener carrier and the bus subscription ids; `beacon_lock_`
// the beacon carrier; `workers_mu_` the channel workers; each is a leaf. The handler guard's `mu`
// is held while a handler calls the listener, so it comes before every lock of the listener. The
// radio send lock is only taken by the close thread, never under any of these.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "app/device/device_types.h"

namespace vesk::device {

// Where the board link delivers what it hears of other nodes. Called on the board's receive
// thread (or the connecting thread for on_link_opened), under the link's handler guard.
class BoardLinkListener {
public:
    virtual ~BoardLinkListener() = default;
    virtual void on_protocol_frame(std::uint32_t sender, const air_carrier::Bytes& frame, bool via_mqtt) = 0;
    virtual void on_node_info(const ordered_json& node_info) = 0;
    virtual void on_link_opened() = 0;
};

class BoardLink;

// Shared by the link and its bus and carrier handlers, which may still run on a board's reader
// thread after the link has gone: a handler takes `mu` and calls through only while `self` is set.
struct HandlerGuard {
    std::mutex mu;
    BoardLink* self = nullptr;
    BoardLinkListener* listener = nullptr;
};

class BoardLink final : public LinkState {
public:
    static constexpr double CONNECT_TIMEOUT = 90.0;
    static constexpr double OPEN_TIMEOUT = CONNECT_TIMEOUT + 60.0;
    static constexpr double CLOSE_TIMEOUT = 10.0;
    static constexpr double SEND_LOCK_WAIT_TIMEOUT = 5.0;
    static constexpr double BLE_CLOSE_GRACE = 3.0;
    static constexpr double BLE_FORCE_DISCONNECT_TIMEOUT = 4.0;
    static constexpr double VESK_CHANNEL_VERIFY_TIMEOUT = 15.0;

    // Does not connect: connect() does.
    BoardLink(ordered_json config, DeviceOptions options);
    ~BoardLink() override;
    BoardLink(const BoardLink&) = delete;
    BoardLink& operator=(const BoardLink&) = delete;

    // ---- connection (the connecting thread) ----
    // Opens the board the settings name (bounded), or sets up the demo device.
    void connect();
    // Closes the open link (bounded) and joins the channel workers.
    void close();
    // Connects again with the settings reset to a real board's defaults; true when a board was found.
    bool reconnect_board();
    // Where what the link hears goes (set before connect()); it must stay valid until
    // detach_listener(), after which no handler reaches it.
    void attach_listener(BoardLinkListener* listener);
    void detach_listener();
    // The settings map given at construction, as the connect sequence left it.
    ordered_json config() const;
    void set_config_value(const std::string& key, ordered_json value);

    // ---- identity (any thread) ----
    std::string role() const override;
    std::optional<std::string> board_region() const;
    std::string node_id() const override;
    std::string own_short_name() const override;
    InterfacePtr interface() const override;
    std::optional<std::string> mock_reason() const;  // why the demo device runs; none on a board
    // The failure of the last connect's open of a board, as the board client gave it; none
    // after a connect that found its board, or one that did not try (mock_mode).
    std::optional<std::string> connect_error() const;
    // The board the settings name ("127.0.0.1:4403", "/dev/ttyUSB0", "BLE AA:BB:…"); nothing
    // when they leave it to the search (no serial port, no BLE address given). A named board
    // that cannot be opened is a WARNING naming it and the reason.
    static std::optional<std::string> named_board(const ordered_json& config);
    bool is_mock() const override { return is_mock_.load(); }
    bool has_internet() const { return has_internet_.load(); }
    // Counts the opens and closes of board links.
    std::int64_t interface_generation() const { return interface_generation_.load(); }
    bool is_hub() const;
    bool is_base() const;

    // ---- radio (any thread) ----
    // The open board link's state (up, lost, reconnecting with the attempt's reason); nothing
    // on the demo device, without a link or on a link that cannot drop.
    std::optional<meshlink::LinkHealth> link_health() const;
    std::optional<double> seconds_since_radio_activity() const;
    // The carrier for beacons on the open link (one per link); none without a link.
    std::shared_ptr<air_carrier::AirCarrier> get_beacon_radio();
    const air_carrier::Timing& carrier_timing() const { return options_.carrier_timing; }
    const std::shared_ptr<clock::Clock>& clock() const { return clock_; }

    // The internet probe: TCP port 53 of each resolver of settings "internet_probe_resolvers"
    // (two public resolvers by default) in turn; an entry "a.b.c.d:PORT" names another port,
    // and an entry whose port is no number from 1 to 65535 is skipped.
    static bool _check_internet(const ordered_json& config, double timeout = 1.5);

    double wall_now() const;
    double mono_now() const;

private:
    void _setup_mock(const std::string& reason);
    void _persist_real_result();
    // Runs on the "device-open" thread, which may outlive the link: it uses only its arguments.
    static InterfacePtr _open_interface(const ordered_json& config,
                                        const std::function<InterfacePtr(const ordered_json&)>& opener);
    InterfacePtr _open_interface_bounded();
    void _start_node_discovery();
    void _unsubscribe_bus();
    void _set_interface(InterfacePtr link);
    void _start_channel_worker(const InterfacePtr& link);
    void _join_channel_workers();
    // The close thread's work: under the radio send lock (waited for at most `send_lock_wait`
    // seconds of `clock`), with a forced BLE disconnect after BLE_CLOSE_GRACE.
    static void _close_interface(const InterfacePtr& link, double send_lock_wait,
                                 const std::shared_ptr<clock::Clock>& clock);
    static void _force_ble_disconnect(const InterfacePtr& link, const std::shared_ptr<clock::Clock>& clock);

    const DeviceOptions options_;
    const std::shared_ptr<clock::Clock> clock_;
    const std::shared_ptr<HandlerGuard> guard_;

    mutable std::mutex ident_mu_;
    ordered_json config_;
    std::string role_ = "CLIENT";
    std::optional<std::string> board_region_;
    std::string node_id_ = "0xDEMO1234";
    std::string own_short_name_;
    InterfacePtr interface_;
    std::optional<std::string> mock_reason_;
    std::optional<std::string> connect_error_;
    std::atomic<bool> is_mock_{false};
    std::atomic<bool> has_internet_{false};
    std::atomic<std::int64_t> interface_generation_{0};

    std::mutex subs_mu_;
    std::shared_ptr<air_carrier::AirCarrier> hub_status_radio_;
    std::uint64_t node_sub_ = 0;
    std::uint64_t receive_sub_ = 0;
    std::uint64_t established_sub_ = 0;

    std::mutex beacon_lock_;
    std::shared_ptr<air_carrier::AirCarrier> beacon_radio_;
    std::int64_t beacon_generation_ = -1;

    // Monotonic seconds of the last packet of any kind; NaN while absent.
    std::atomic<double> last_radio_activity_monotonic_;

    struct ChannelWorker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex workers_mu_;
    std::vector<ChannelWorker> channel_workers_;
};

}  // namespace vesk::device
