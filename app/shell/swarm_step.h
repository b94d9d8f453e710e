#pragma once
// SwarmStep: the DHT step of InternetSync. Once per cycle it walks the swarm's info-hash in the
// Mainline DHT (announcing the node's hub request port when the node serves one), asks STUN for
// the node's own public address, and registers every peer found but that address in the device
// link's internet-peer registry as found via "dht". A DHT hands out whatever port an announcer
// named: only peers at the hub request port are registered, at most DHT_NEW_PER_PASS new ones
// a cycle (admit_discovered_peers, discovered_peers.h).
//
// Threads: `run` is called on the network service's poll thread; the walk itself runs as a
// coroutine on the service's event loop (all its queries share one UDP endpoint there). The
// poll thread waits for it at most `wait` seconds, noting progress meanwhile, and gives up at
// once when the intent is cancelled; a walk still running then finishes on the loop by itself,
// and until it has ended every further `run` skips its own walk.
//
// State: the swarm cache (the closest DHT nodes the last walk knew) is carried from one cycle
// to the next; only the one walk that holds `walk_running` touches it, on the loop. The flag is
// atomic; nothing else is shared between the threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "platform/clock/event.h"

namespace vesk::device {
class NodeRegistry;
}

namespace vesk::shell {

// The walk's own time budget (15 s, plus one query time-out for its last iteration), the
// announcement (3 s), three STUN servers (3 s each), the name look-ups, and some slack.
inline constexpr double SWARM_STEP_WAIT = 60.0;
// New DHT peers registered in one cycle; a walk hands out at most a few dozen.
inline constexpr std::size_t DHT_NEW_PER_PASS = 16;

struct SwarmStepOptions {
    // Seconds the poll thread waits for one walk and its STUN question.
    double wait = SWARM_STEP_WAIT;
    // Seconds between two progress notes while it waits.
    double progress_every = 1.0;
    // The walk's time budget and the wait of one DHT query and of one STUN server (seconds).
    double walk_time_budget = 15.0;
    double query_timeout = 3.0;
    double stun_timeout = 3.0;
};

struct SwarmStepResult {
    enum class Outcome {
        Done,          // the walk and the STUN question ended within the wait
        StillRunning,  // the wait ended first (bound or cancellation); the walk goes on alone
        Skipped,       // the walk of an earlier cycle still runs; no second one was started
        Failed,        // the walk ended with an error (logged); nothing was registered
    };
    Outcome outcome = Outcome::Skipped;
    int found = 0;                      // peer addresses the walk handed out
    int registered = 0;                 // of those, registered as found via "dht"
    int announced_port = 0;             // the port announced in the swarm, 0 when none
    std::optional<std::string> own_ip;  // the own public address by STUN
};

class SwarmStep {
public:
    explicit SwarmStep(SwarmStepOptions options = {});
    ~SwarmStep();
    SwarmStep(const SwarmStep&) = delete;
    SwarmStep& operator=(const SwarmStep&) = delete;

    // One cycle. `served_port` is called on the loop, once per walk: the TCP port of the node's
    // own hub request server, 0 when it serves none (then nothing is announced). `progress` is
    // called on the calling thread while it waits. Never throws for trouble on the network.
    SwarmStepResult run(asio::io_context& loop, device::NodeRegistry& registry, std::function<int()> served_port,
                        const std::function<void()>& progress, const vesk::clock::Event& cancel);

    bool walk_running() const;
    // Nodes in the swarm cache; meaningful only while no walk runs.
    std::size_t cached_nodes() const;

    // The cache and the running flag, shared with the walk's coroutine (swarm_step.cpp).
    struct State;

private:
    SwarmStepOptions options_;
    std::shared_ptr<State> state_;
};

}  // namespace vesk::shell
