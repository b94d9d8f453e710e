// Shared pieces of the client tests: a simulated air with two boards and bus collectors.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/bus/bus.h"
#include "platform/meshlink/board_client.h"
#include "tools/meshsim/sim.h"

namespace vesk::meshlink::testing {

using namespace std::chrono_literals;

// Records every message of one topic (and its sub-topics) with the thread it arrived on.
class Collector {
public:
    Collector(bus::Bus& bus, const char* topic) : sub_(bus, topic, [this](const bus::Kwargs& kw) { add(kw); }) {}

    struct Item {
        Json packet;
        Json node;
        Json proxy;
        std::shared_ptr<MeshInterface> iface;
        std::thread::id thread;
    };

    // The count covers everything recorded since construction or the last clear(), not just what
    // arrives during the wait. The result is false on timeout.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    }
    // Items already recorded are checked first, so a message that came before the call is found
    // too. It returns a copy of the first match, or nothing on timeout. The predicate runs with
    // the mutex held and must not call back into this collector.
    template <class Pred>
    std::optional<Item> wait_match(Pred pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<Item> found;
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& i : items_)
                if (pred(i)) {
                    found = i;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<Item> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

private:
    void add(const bus::Kwargs& kw) {
        Item i;
        // A message carries only some of these arguments; those it lacks leave their field at its
        // default.
        if (auto* p = kw.get_if<Json>("packet")) i.packet = *p;
        if (auto* n = kw.get_if<Json>("node")) i.node = *n;
        if (auto* m = kw.get_if<Json>("proxymessage")) i.proxy = *m;
        if (auto* f = kw.get_if<std::shared_ptr<MeshInterface>>("interface")) i.iface = *f;
        // Taken here because the bus calls this on the thread that delivers the message.
        i.thread = std::this_thread::get_id();
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(i));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Item> items_;
    // Declared last, so the mutex and the list exist before the first message can arrive and are
    // still there while the subscription is being ended.
    bus::Subscription sub_;
};

// The answer a sendData callback got, with the thread it ran on.
class Answer {
public:
    // The handler keeps a pointer to this object, so the Answer has to outlive the calls.
    ResponseHandler handler() {
        return [this](const Json& p) {
            std::lock_guard lock(mutex_);
            packets_.push_back(p);
            thread_ = std::this_thread::get_id();
            cv_.notify_all();
        };
    }
    // The packet is not removed, so a second call returns the same first answer at once. Nothing
    // is returned on timeout.
    std::optional<Json> wait(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return !packets_.empty(); })) return std::nullopt;
        return packets_.front();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return packets_.size();
    }
    std::thread::id thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Json> packets_;
    std::thread::id thread_;
};

inline meshtastic::Channel secondary(int index, const std::string& name, const std::string& psk) {
    meshtastic::Channel c;
    c.set_index(index);
    c.set_role(meshtastic::Channel::SECONDARY);
    c.mutable_settings()->set_name(name);
    c.mutable_settings()->set_psk(psk);
    c.mutable_settings()->set_uplink_enabled(true);
    c.mutable_settings()->set_downlink_enabled(true);
    return c;
}

inline std::string error_reason(const Json& packet) {
    // The fallback "?" makes a packet without the field fail the comparison with a readable value.
    return packet["decoded"]["routing"].value("errorReason", std::string("?"));
}

class TwoBoards : public ::testing::Test {
protected:
    static constexpr std::uint32_t kA = 0xa1a1a1a1;
    static constexpr std::uint32_t kB = 0xb2b2b2b2;

    TwoBoards() : sim_(air()) {}

    static meshsim::AirOptions air() {
        meshsim::AirOptions o;
        // A first try and two repeats at 40 ms each give up after about 120 ms, far below the 10 s
        // the waits allow.
        o.ack_timeout = 40ms;
        o.max_retransmissions = 2;
        return o;
    }
    ClientOptions options() {
        ClientOptions o;
        o.bus = &bus_;
        o.config_timeout = 5s;
        o.reconnect_delay = 20ms;
        o.reconnect_delay_max = 100ms;
        // Well above the longest reconnect delay of 100 ms, so a send during a short outage lives
        // through it.
        o.send_link_wait = 5s;
        o.queue_wait = 10s;
        return o;
    }
    std::shared_ptr<BoardClient> open(meshsim::Board& b) {
        return keep(BoardClient::open_tcp("127.0.0.1", b.port(), options()));
    }
    // Clients are closed before the bus they publish on goes away.
    std::shared_ptr<BoardClient> keep(std::shared_ptr<BoardClient> c) {
        // Only a weak reference is kept, so a test can still drop the last one and see the client
        // destroyed.
        clients_.push_back(c);
        return c;
    }
    void TearDown() override {
        for (auto& w : clients_)
            if (auto c = w.lock()) c->close();
    }

    void SetUp() override {
        a_ = &sim_.add_board(
            {.node_num = kA, .short_name = "aaaa", .role = meshtastic::Config_DeviceConfig_Role_ROUTER});
        b_ = &sim_.add_board({.node_num = kB, .short_name = "bbbb"});
        sim_.sync();
    }

    bus::Bus bus_;
    meshsim::Simulator sim_;
    std::vector<std::weak_ptr<BoardClient>> clients_;
    // Both point at boards owned by sim_. Tests add more boards while using them, so the simulator
    // must not move existing ones.
    meshsim::Board* a_ = nullptr;
    meshsim::Board* b_ = nullptr;
};

}  // namespace vesk::meshlink::testing
