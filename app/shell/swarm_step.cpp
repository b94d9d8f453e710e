#include "app/shell/swarm_step.h"

#include "app/shell/discovered_peers.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/locale_manager.h"
#include "core/logging.h"
#include "app/device/node_registry.h"
#include "swarm_meet/stun.h"
#include "swarm_meet/swarm_meet.h"

namespace vesk::shell {

namespace {

auto log() { return logging::get_logger("network_service"); }

}  // namespace

struct SwarmStep::State {
    swarm_meet::KnownNodes known;  // touched only by the walk holding walk_running
    std::atomic<bool> walk_running{false};
};

namespace {

struct Found {
    std::vector<swarm_meet::PeerAddress> peers;
    std::optional<std::string> own_ip;
    int announced_port = 0;
    std::optional<std::string> error;
};

// Its own coroutine (not a lambda), so that its state lives in its frame, which outlives the
// poll thread's wait when the walk takes longer. Whatever way the frame ends (the walk's end, an
// error, the loop destroyed under it) the running flag goes down with it.
asio::awaitable<Found> walk_and_ask(std::shared_ptr<SwarmStep::State> state, std::function<int()> served_port,
                                    SwarmStepOptions o) {
    struct Lower {
        std::atomic<bool>& flag;
        ~Lower() { flag.store(false); }
    } lower{state->walk_running};
    Found found;
    try {
        swarm_meet::SwarmMeetOptions mo;
        mo.query_timeout = swarm_meet::Seconds(o.query_timeout);
        swarm_meet::SwarmMeet meet({}, mo);
        co_await meet.start();
        swarm_meet::WalkOptions wo;
        wo.time_budget = swarm_meet::Seconds(o.walk_time_budget);
        wo.known_cache = &state->known;
        const int port = served_port ? served_port() : 0;
        swarm_meet::PeerSet peers;
        if (port > 0 && port <= 65535) {
            // Only a node that serves hub requests puts its address into the swarm: a client's
            // address there would only send others to a port nobody answers.
            peers = co_await meet.discover(static_cast<std::uint16_t>(port), wo);
            found.announced_port = port;
        } else {
            peers = co_await meet.find_peers(wo);
        }
        meet.close();
        found.peers.assign(peers.begin(), peers.end());
        found.own_ip = co_await swarm_meet::get_external_ip({}, swarm_meet::Seconds(o.stun_timeout));
    } catch (const std::exception& e) {
        found.error = e.what();
    }
    co_return found;
}

}  // namespace

SwarmStep::SwarmStep(SwarmStepOptions options) : options_(options), state_(std::make_shared<State>()) {}

SwarmStep::~SwarmStep() = default;

bool SwarmStep::walk_running() const { return state_->walk_running.load(); }

std::size_t SwarmStep::cached_nodes() const { return walk_running() ? 0 : state_->known.size(); }

SwarmStepResult SwarmStep::run(asio::io_context& loop, device::NodeRegistry& registry, std::function<int()> served_port,
                               const std::function<void()>& progress, const vesk::clock::Event& cancel) {
    SwarmStepResult result;
    if (state_->walk_running.exchange(true)) {
        log()->debug("{}", locale::LocaleManager::tr("log_net_swarm_still_running"));
        result.outcome = SwarmStepResult::Outcome::Skipped;
        return result;
    }
    std::future<Found> fut;
    try {
        fut = asio::co_spawn(loop, walk_and_ask(state_, std::move(served_port), options_), asio::use_future);
    } catch (const std::exception& e) {
        // The coroutine never started, so its guard never runs.
        state_->walk_running.store(false);
        log()->debug("{}", locale::LocaleManager::tr("log_net_swarm_failed", {{"error", e.what()}}));
        result.outcome = SwarmStepResult::Outcome::Failed;
        return result;
    }

    // The wait is cut into steps, each one a sign of life for the watchdog; a stop of the
    // service ends it at once. It bounds how long the poll thread waits for the loop's work, so
    // it runs on real time, as the future's wait does.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(options_.wait));
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options_.progress_every > 0 ? options_.progress_every : 1.0));
    bool ready = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || cancel.is_set()) break;
        if (fut.wait_for(std::min(step, deadline - now)) == std::future_status::ready) {
            ready = true;
            break;
        }
        if (progress) progress();
    }
    if (progress) progress();
    if (!ready) {
        log()->info("{}", locale::LocaleManager::tr("log_net_swarm_wait_over",
                                                    {{"seconds", std::to_string(static_cast<int>(options_.wait))}}));
        result.outcome = SwarmStepResult::Outcome::StillRunning;
        return result;
    }

    Found found;
    try {
        found = fut.get();
    } catch (const std::exception& e) {
        found.error = e.what();
    }
    if (found.error) {
        log()->debug("{}", locale::LocaleManager::tr("log_net_swarm_failed", {{"error", *found.error}}));
        result.outcome = SwarmStepResult::Outcome::Failed;
        return result;
    }
    result.outcome = SwarmStepResult::Outcome::Done;
    result.own_ip = found.own_ip;
    result.announced_port = found.announced_port;
    result.found = static_cast<int>(found.peers.size());
    std::vector<std::pair<std::string, int>> others;
    for (const auto& p : found.peers) {
        // The own public address is the node itself (or its own NAT): never a peer to poll.
        if (found.own_ip && p.ip == *found.own_ip) continue;
        others.emplace_back(p.ip, p.port);
    }
    // Only at the hub request port, a bounded number of new ones (discovered_peers.h).
    result.registered = admit_discovered_peers(registry, others, "dht", DHT_NEW_PER_PASS).registered;
    log()->info("{}", locale::LocaleManager::tr(
                          "log_net_swarm_result",
                          {{"found", std::to_string(result.found)},
                           {"registered", std::to_string(result.registered)},
                           {"own", found.own_ip.value_or("-")},
                           {"announced", found.announced_port > 0 ? std::to_string(found.announced_port) : "-"}}));
    return result;
}

}  // namespace vesk::shell
