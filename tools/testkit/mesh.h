// Two or more simulated boards on one simulated air, each with the own channel in slot 1, and
// a board client connected to each over loopback TCP: the setting in which carriers run.
// Users link air_carrier, meshlink and meshsim.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "frame_forge/deployment.h"
#include "frame_forge/frame_forge.h"
#include "platform/meshlink/board_client.h"
#include "tools/meshsim/sim.h"

namespace vesk::test {

inline std::array<std::uint8_t, 32> own_channel_key() {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 ^ (i * 13));
    return k;
}

inline meshtastic::Channel own_channel(int index) {
    const auto key = own_channel_key();
    meshtastic::Channel ch;
    ch.set_index(index);
    ch.set_role(meshtastic::Channel::SECONDARY);
    ch.mutable_settings()->set_name("Meshtastic-VESK");
    ch.mutable_settings()->set_psk(std::string(key.begin(), key.end()));
    return ch;
}

// Acknowledgements of the simulated air in 40 ms, two retransmissions.
inline meshsim::AirOptions quick_air() {
    meshsim::AirOptions air;
    air.ack_timeout = std::chrono::milliseconds(40);
    air.max_retransmissions = 2;
    return air;
}

// The carrier's rounds of 30 s become 1.5 s, its back-off of 3..20 s 15..100 ms.
inline air_carrier::Timing quick_rounds() {
    air_carrier::Timing t;
    t.round_settle_timeout = 1.5;
    t.round_quiet_exit = 0.5;
    t.round_wait_step = 0.05;
    t.retry_backoff_base = 0.015;
    t.retry_backoff_max = 0.1;
    return t;
}

struct MeshNode {
    meshsim::Board* board = nullptr;
    std::shared_ptr<meshlink::BoardClient> client;
    std::uint32_t num() const { return board->node_num(); }
};

class Mesh {
public:
    explicit Mesh(meshsim::AirOptions air, int boards = 2) : sim_(air) {
        frame_forge::Deployment d = frame_forge::Deployment::placeholders();
        d.channel_psk = own_channel_key();
        frame_forge::use_deployment(d);
        for (int i = 0; i < boards; ++i) {
            meshsim::BoardSpec spec;
            spec.node_num = 0xA1000001u + static_cast<std::uint32_t>(i);
            spec.announce_on_start = false;
            auto& b = sim_.add_board(spec);
            b.set_channel(own_channel(1));
            nodes_.push_back(MeshNode{&b, nullptr});
        }
        for (auto& n : nodes_) {
            meshlink::ClientOptions o;
            o.config_timeout = std::chrono::seconds(10);
            o.auto_reconnect = false;
            n.client = meshlink::BoardClient::open_tcp("127.0.0.1", n.board->port(), o);
        }
    }
    ~Mesh() {
        for (auto& n : nodes_)
            if (n.client) n.client->close();
        frame_forge::reset_deployment();
    }

    meshsim::Simulator& sim() { return sim_; }
    MeshNode& node(std::size_t i) { return nodes_.at(i); }

private:
    meshsim::Simulator sim_;
    std::vector<MeshNode> nodes_;
};

// Frames a subscribed carrier has received, with a wait for the next one.
class FrameSink {
public:
    struct Got {
        std::uint32_t sender;
        air_carrier::Bytes frame;
        bool via_mqtt;
    };
    void add(std::uint32_t s, const air_carrier::Bytes& f, bool v) {
        {
            std::lock_guard lock(m_);
            got_.push_back({s, f, v});
        }
        cv_.notify_all();
    }
    // Waits until `n` frames are in, at most `timeout`.
    std::vector<Got> wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
        return got_;
    }
    std::vector<Got> all() {
        std::lock_guard lock(m_);
        return got_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Got> got_;
};

// A frame of about `bytes` bytes that compresses badly, so it spans bytes / 196 fragments.
inline air_carrier::Bytes sized_frame(std::size_t bytes, std::uint32_t seed = 1, std::uint32_t sender = 0xA1000001u) {
    std::string body;
    std::uint32_t x = seed;
    const std::size_t want = bytes > 60 ? bytes - 60 : 1;
    while (body.size() < want) {
        x = x * 1103515245u + 12345u;
        body.push_back(static_cast<char>('!' + (x >> 16) % 90));
    }
    return frame_forge::FrameForge::pack(frame_forge::ECHO_MSG, sender, {{"area", "EN.TALK"}, {"body", body}});
}

// A frame cut into exactly `n` fragments of the default size (n >= 1).
inline air_carrier::Bytes frame_of_fragments(std::size_t n, std::uint32_t seed = 1) {
    air_carrier::Bytes f;
    for (std::size_t bytes = n * 100;; bytes += 6) {
        f = sized_frame(bytes, seed);
        if ((f.size() + 195) / 196 >= n) return f;
    }
}

}  // namespace vesk::test
