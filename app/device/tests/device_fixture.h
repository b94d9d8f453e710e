// A demo-device manager in a fresh base directory, with clocks the test turns by hand, a
// capture of the device link's log lines, and an in-process stand-in for a board.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/locale_manager.h"
#include "core/logging.h"
#include "app/device/device_manager.h"
#include "frame_forge/deployment.h"
#include "frame_forge/frame_forge.h"
#include "meshtastic/config.pb.h"
#include "tools/testkit/scratch.h"

namespace vesk::device::testing {

class TempHome : public testkit::ScratchHome {
public:
    TempHome() : ScratchHome("vesk-device") {}
};

// The manager's clock for the registry tests: `now()` is its wall time, which only `advance` moves.
struct FakeClock {
    std::shared_ptr<clock::ManualClock> c = std::make_shared<clock::ManualClock>(1000.0, 1'800'000'000.0);
    std::shared_ptr<clock::Clock> clock() const { return c; }
    void advance(double s) const { c->advance(s); }
    double now() const { return c->wall(); }
};

inline ordered_json demo_settings(const std::string& own = "0x1") {
    return ordered_json{{"mock_mode", true}, {"mock_role", "CLIENT"}, {"device", own}};
}

inline air_carrier::Bytes frame(frame_forge::PacketType type, std::uint32_t sender, const ordered_json& payload) {
    return frame_forge::FrameForge::pack(static_cast<int>(type), sender, payload);
}

// Polls `pred` every millisecond for at most `seconds` of real time.
inline bool eventually(const std::function<bool()>& pred, double seconds = 20.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// A clock that only moves when the test advances it (its wall time moves along with it).
// Waits re-check their condition every real millisecond and at every advance, so a condition
// that becomes true is seen without the clock moving. The test can wait until a wait with a
// given deadline is under way before it advances.
class ManualClock final : public clock::Clock {
public:
    explicit ManualClock(double start = 1000.0) : start_(start), t_(start) {}

    double now() const override {
        std::lock_guard lock(mu_);
        return t_;
    }
    double wall() const override {
        std::lock_guard lock(mu_);
        return 1'800'000'000.0 + (t_ - start_);
    }
    bool wait_until(double deadline, double, const std::function<bool()>& ready) override {
        {
            std::lock_guard lock(mu_);
            deadlines_.insert(deadline);
        }
        cv_.notify_all();
        bool result = false;
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mu_);
                seen = generation_;
            }
            if (ready()) {
                result = true;
                break;
            }
            std::unique_lock lock(mu_);
            if (t_ >= deadline) break;
            cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return generation_ != seen; });
        }
        std::lock_guard lock(mu_);
        deadlines_.erase(deadlines_.find(deadline));
        cv_.notify_all();
        return result;
    }
    void notify() override {
        {
            std::lock_guard lock(mu_);
            ++generation_;
        }
        cv_.notify_all();
    }
    void advance(double s) {
        {
            std::lock_guard lock(mu_);
            t_ += s;
            ++generation_;
        }
        cv_.notify_all();
    }
    // Waits (real time, at most 20 s) until a wait whose deadline is `at` is under way.
    bool await_wait(double at) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return has_deadline_locked(at); });
    }
    // Waits (real time, at most 20 s) until no wait with deadline `at` is under way.
    bool await_no_wait(double at) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !has_deadline_locked(at); });
    }
    bool waiting_for(double at) const {
        std::lock_guard lock(mu_);
        return has_deadline_locked(at);
    }

private:
    bool has_deadline_locked(double at) const {
        return std::any_of(deadlines_.begin(), deadlines_.end(), [&](double d) { return std::abs(d - at) < 1e-6; });
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    const double start_;
    double t_;
    std::uint64_t generation_ = 0;
    std::multiset<double> deadlines_;
};

// Every line of the "device" logger from the start of the process, texts in English.
class DeviceLog {
public:
    static DeviceLog& get() {
        static DeviceLog* log = new DeviceLog();
        return *log;
    }
    // Waits until every line logged so far has been seen, then answers the lines.
    std::vector<std::string> lines() {
        const std::string marker = "device-log-marker-" + std::to_string(++markers_);
        logging::get_logger("device")->warn(marker);
        eventually([&] {
            std::lock_guard lock(mu_);
            return std::find(lines_.begin(), lines_.end(), marker) != lines_.end();
        });
        std::lock_guard lock(mu_);
        return lines_;
    }
    bool has(const std::string& text) {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    }
    int count(const std::string& text) {
        const auto all = lines();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
    }
    void clear() {
        lines();
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    DeviceLog() {
        const char* src = std::getenv("VESK_SOURCE_DIR");
        if (src != nullptr && *src != '\0') {
            locale::LocaleManager::load_language("en", std::filesystem::path(src) / "language");
        }
        logging::get_logger("device")->set_level(spdlog::level::trace);
        logging::add_filter("device", [this](std::string_view message) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(message);
            return true;
        });
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::atomic<int> markers_{0};
};

// A board in the same process: the local node answers admin messages as a board would, when
// and as the test says. Its close may be made to hang.
class StandInBoard final : public meshlink::MeshInterface {
public:
    explicit StandInBoard(std::uint32_t num = 0x5eed0001)
        : local_([this](const meshtastic::AdminMessage& m, meshlink::ResponseHandler) { admin(m); }) {
        local_.setNodeNum(num);
        meshtastic::LocalConfig cfg;
        cfg.mutable_device()->set_role(meshtastic::Config_DeviceConfig_Role_ROUTER);
        cfg.mutable_lora()->set_region(meshtastic::Config_LoRaConfig_RegionCode_EU_868);
        local_.setLocalConfig(cfg);
        std::vector<meshtastic::Channel> slots;
        for (int i = 0; i < 8; ++i) {
            meshtastic::Channel c;
            c.set_index(i);
            c.set_role(i == 0 ? meshtastic::Channel::PRIMARY : meshtastic::Channel::DISABLED);
            c.mutable_settings();
            slots.push_back(c);
        }
        board_slots_ = slots;
        local_.setChannels(slots);
    }

    // What the board does with admin messages.
    std::atomic<bool> answer_channel_requests{true};
    std::atomic<bool> hang_close{false};

    meshtastic::MeshPacket sendData(const meshlink::Bytes&, const meshlink::SendDataOptions&) override { return {}; }
    void sendMqttClientProxyMessage(const std::string&, const meshlink::Bytes&) override {}
    meshlink::LocalNode& localNode() override { return local_; }
    std::map<std::uint32_t, meshlink::Json> nodesByNum() const override { return {}; }
    std::map<std::string, meshlink::Json> nodes() const override { return {}; }
    std::optional<meshlink::Json> getMyNodeInfo() const override { return std::nullopt; }
    void close() override {
        closes_ += 1;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !hang_close.load() || released_; });
    }

    void release_close() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    int closes() const { return closes_.load(); }
    bool key_requested() const { return key_requests_.load() > 0; }
    // Hands the session key to the local node, as the board's answer would.
    void deliver_session_key() {
        meshtastic::AdminMessage answer;
        answer.set_session_passkey("sim-key!");
        local_.noteAdminMessage(answer);
    }
    // Slot `index` as the board holds it; the channel list the client sees is set alike.
    void set_slot(const meshtastic::Channel& c) {
        {
            std::lock_guard lock(mu_);
            board_slots_[static_cast<std::size_t>(c.index())] = c;
        }
        local_.setChannels(board_slots());
    }
    std::vector<meshtastic::Channel> board_slots() const {
        std::lock_guard lock(mu_);
        return board_slots_;
    }
    std::vector<meshtastic::AdminMessage> writes() const {
        std::lock_guard lock(mu_);
        return writes_;
    }

private:
    void admin(const meshtastic::AdminMessage& m) {
        if (m.has_get_config_request() && m.get_config_request() == meshtastic::AdminMessage::SESSIONKEY_CONFIG) {
            key_requests_ += 1;
            return;
        }
        if (m.has_set_channel()) {
            std::lock_guard lock(mu_);
            writes_.push_back(m);
            board_slots_[static_cast<std::size_t>(m.set_channel().index())] = m.set_channel();
            return;
        }
        if (m.has_get_channel_request() && answer_channel_requests.load()) {
            meshtastic::AdminMessage answer;
            {
                std::lock_guard lock(mu_);
                *answer.mutable_get_channel_response() = board_slots_[m.get_channel_request() - 1];
            }
            local_.noteAdminMessage(answer);
        }
    }

    meshlink::LocalNode local_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<meshtastic::Channel> board_slots_;
    std::vector<meshtastic::AdminMessage> writes_;
    std::atomic<int> closes_{0};
    std::atomic<int> key_requests_{0};
};

inline meshtastic::Channel channel_slot(int index, const std::string& name, const std::string& psk,
                                        meshtastic::Channel_Role role = meshtastic::Channel::SECONDARY) {
    meshtastic::Channel c;
    c.set_index(index);
    c.set_role(role);
    c.mutable_settings()->set_name(name);
    c.mutable_settings()->set_psk(psk);
    return c;
}

inline std::string own_channel_psk() {
    const auto& k = frame_forge::deployment()->channel_psk;
    return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

}  // namespace vesk::device::testing
