#include "courier_line/relay_registration.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "core/locale_manager.h"
#include "core/logging.h"
#include "census_rumor/census_rumor.h"
#include "census_rumor/report_store.h"
#include "courier_line/relay_log.h"
#include "courier_line/relay_ops.h"
#include "courier_line/relay_protocol.h"
#include "courier_line/thread_name.h"
#include "platform/net/record_slots.h"
#include "platform/text/exception_text.h"

namespace vesk::courier_line {

using vesk::locale::LocaleManager;

namespace {

void log_report_failed(std::exception_ptr e) {
    logger()->debug(LocaleManager::tr("log_relay_report_failed", {{"error", text::exception_text(e)}}));
}

// Counts the complete records of a stream carried piecewise: each a 2-byte
// big-endian length, then that many bytes. Nothing is kept but the position.
class RecordScanner {
public:
    // The records that the bytes complete.
    std::size_t feed(std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        std::size_t i = 0;
        while (i < bytes.size()) {
            if (prefix_read_ < 2) {
                length_ = (length_ << 8) | bytes[i++];
                if (++prefix_read_ < 2) continue;
                if (length_ == 0) {
                    ++done;
                    prefix_read_ = 0;
                }
                continue;
            }
            const std::size_t take = std::min<std::size_t>(length_, bytes.size() - i);
            length_ -= take;
            i += take;
            if (length_ == 0) {
                ++done;
                prefix_read_ = 0;
            }
        }
        return done;
    }

private:
    int prefix_read_ = 0;
    std::size_t length_ = 0;  // while reading the prefix: its value so far; then the bytes left
};

// One pairing: the relay connection and, once made, the local one. Both are
// ended (shut down) by whichever thread displaces the pairing, and closed by
// the pairing's own thread once its pumps are done.
struct Pairing : net::RecordSlots<Pairing>::Place {
    explicit Pairing(net::SocketPtr relay_sock) : relay(std::move(relay_sock)) {}
    net::SocketPtr relay;
    std::mutex mutex;  // guards `local` being set and `ended`
    net::SocketPtr local;
    bool ended = false;
    std::atomic<bool> settled{false};  // answered by the hub, or over unanswered
    std::atomic<bool> done{false};     // its thread has nothing left to do but end

    // Any thread: both directions of both connections end, so the pumps stop.
    void end() {
        std::lock_guard guard(mutex);
        ended = true;
        relay->shutdown();
        if (local) local->shutdown();
    }
};

// Copies `src` to `dst` until the end of the stream or a network error, then
// shuts down `dst`; `passed` sees every chunk after it was written.
void pump(net::Socket& src, net::Socket& dst, const std::function<void(std::span<const std::uint8_t>)>& passed,
          std::size_t chunk_size = CHUNK_SIZE) {
    const std::size_t size = chunk_size > 0 ? chunk_size : CHUNK_SIZE;
    std::vector<std::uint8_t> buf(size);
    try {
        for (;;) {
            const std::size_t n = src.read_some(buf.data(), buf.size());
            if (n == 0) break;
            const std::span<const std::uint8_t> chunk(buf.data(), n);
            dst.write_all(chunk);
            if (passed) passed(chunk);
        }
    } catch (const net::Error&) {}
    dst.shutdown();
}

}  // namespace

struct RelayRegistration::State {
    std::string relay_host;
    int relay_port = 0;
    std::string token;
    std::string node_id;
    int local_port = 0;
    KnownClientsProvider known_clients_provider;
    MetaProvider meta_provider;
    AliveCallback on_relay_alive;
    Timing timing;  // every wait and bound of this registration
    vesk::clock::Event stop_event;

    // The running pairings, the one whose last record lies furthest back first.
    net::RecordSlots<Pairing> pairings;
    // Pairings not yet answered by the hub.
    std::atomic<int> unanswered{0};
    // Pairings in a row that served no one; drives the registration's back-off.
    std::atomic<int> strain{0};
    std::mt19937 jitter{std::random_device{}()};  // registration thread only

    mutable std::mutex threads_mutex;
    mutable std::condition_variable threads_cv;
    int threads_running = 0;

    // The registration connection while it waits for a pairing, so that `stop`
    // can end the wait; guarded by `waiting_mutex` (a leaf), which `stop` holds
    // while it shuts the connection down.
    std::mutex waiting_mutex;
    net::Socket* waiting = nullptr;

    // The pairing threads (registration thread only). The registration thread
    // joins each once it is done, and all of them, after ending their pairings,
    // before it ends itself; so they may use the state without holding it.
    std::vector<std::pair<std::shared_ptr<Pairing>, std::jthread>> pairing_threads;

    void thread_began() {
        std::lock_guard lock(threads_mutex);
        ++threads_running;
    }
    void thread_ended() {
        {
            std::lock_guard lock(threads_mutex);
            --threads_running;
        }
        threads_cv.notify_all();
    }

    void relay_alive();
    void run();
    void stop();
    void join_done_pairings();
    void end_pairings();
    double backoff_pause();
    void strained() {
        int s = strain.load();
        while (s < 64 && !strain.compare_exchange_weak(s, s + 1)) {}
    }
    void settle(Pairing& p, bool answered) {
        if (p.settled.exchange(true)) return;
        unanswered.fetch_sub(1);
        if (answered) {
            strain.store(0);
        } else {
            strained();
        }
    }
    bool register_and_serve_once(net::SocketPtr& quiet);
    net::SocketPtr serve_pairings(net::SocketPtr relay_sock);
    void take_late_pairing(net::SocketPtr quiet);
    void hand_over(net::SocketPtr relay_sock, std::vector<std::uint8_t> chunk);
    void pipe_pairing(const std::shared_ptr<Pairing>& pairing, std::vector<std::uint8_t> first_chunk,
                      std::chrono::steady_clock::time_point began);
    void run_reporter();
    void publish_own_report(const std::vector<std::string>& known);
    bool forward_foreign_reports();
};

// ---- registration -----------------------------------------------------------------

void RelayRegistration::State::relay_alive() {
    if (!on_relay_alive) return;
    try {
        on_relay_alive();
    } catch (...) {
        log_report_failed(std::current_exception());
    }
}

double RelayRegistration::State::backoff_pause() {
    const int s = strain.load();
    if (s <= 0) return 0.0;
    const Timing& t = timing;
    const double longest = std::max(t.register_backoff_max, 0.0);
    double wait = std::max(t.register_backoff_first, 0.0);
    for (int i = 1; i < s && wait < longest; ++i) wait *= 2.0;
    wait = std::min(wait, longest);
    if (wait <= 0.0) return 0.0;
    return std::uniform_real_distribution<double>(wait / 2.0, wait)(jitter);
}

void RelayRegistration::State::stop() {
    stop_event.set();
    std::lock_guard lock(waiting_mutex);
    if (waiting != nullptr) waiting->shutdown();
}

void RelayRegistration::State::join_done_pairings() {
    std::erase_if(pairing_threads, [](auto& entry) {
        if (!entry.first->done.load()) return false;
        entry.second.join();
        return true;
    });
}

void RelayRegistration::State::end_pairings() {
    for (auto& [pairing, thread] : pairing_threads) pairing->end();
    for (auto& [pairing, thread] : pairing_threads) thread.join();
    pairing_threads.clear();
}

void RelayRegistration::State::run() {
    // The last registration, silent for its whole wait: it stays open until the next one is
    // accepted, so that the hub is registered all the time, and is then ended (or taken as a
    // pairing, when bytes came meanwhile).
    net::SocketPtr quiet;
    try {
        while (!stop_event.is_set()) {
            join_done_pairings();
            // Pairings that served no one: the next REGISTER waits, so that a relay
            // pairing every registration with strangers gets a few per minute. Not so the
            // renewal of a registration that heard nothing: it goes at once, or the hub would
            // be off the relay for most of each back-off.
            if (const double pause = quiet ? 0.0 : backoff_pause(); pause > 0.0) {
                logging::log_repeated(logger(), spdlog::level::debug, "log_relay_register_backoff",
                                      {{"seconds", std::to_string(static_cast<long long>(std::ceil(pause)))}});
                if (stop_event.wait_for(pause)) break;
            }
            bool accepted = false;
            try {
                accepted = register_and_serve_once(quiet);
            } catch (const net::Error& e) {
                logger()->debug(LocaleManager::tr("log_relay_register_failed", {{"error", e.what()}}));
                take_late_pairing(std::move(quiet));  // no next registration: ended now
            }
            if (accepted) continue;
            if (stop_event.wait_for(timing.reconnect_delay)) break;
        }
    } catch (...) {
        // Anything but a network failure ends the registration; the reporter goes on.
        logger()->error(LocaleManager::tr("log_relay_registration_ended", {{"error", text::current_exception_text()}}));
    }
    if (quiet) quiet->close();
    end_pairings();
}

bool RelayRegistration::State::register_and_serve_once(net::SocketPtr& quiet) {
    ControlResult result =
        _control_request(relay_host, relay_port, token, "REGISTER", node_id, "", timing.control_timeout, timing);
    // The new registration is in place (or refused): the one before it ends now.
    take_late_pairing(std::move(quiet));
    if (result.reply != "OK") {
        logger()->warn(LocaleManager::tr("log_relay_register_rejected", {{"reply", result.reply}}));
        if (result.sock) result.sock->close();
        return false;
    }
    logger()->info(LocaleManager::tr("log_relay_registered", {{"node_id", node_id}}));
    relay_alive();
    quiet = serve_pairings(std::move(result.sock));
    return true;
}

void RelayRegistration::State::take_late_pairing(net::SocketPtr quiet) {
    if (!quiet) return;
    // A node paired in the moments before the next registration was accepted: its bytes may
    // be there already. Taking them costs no wait; anything else ends the connection.
    std::vector<std::uint8_t> chunk(timing.chunk_size > 0 ? timing.chunk_size : CHUNK_SIZE);
    std::size_t n = 0;
    try {
        if (!stop_event.is_set() && quiet->wait_readable(0.001)) {
            quiet->set_timeout(0.001);
            n = quiet->read_some(chunk.data(), chunk.size());
            quiet->set_timeout(std::nullopt);
        }
    } catch (const net::Error&) {
        n = 0;
    }
    if (n == 0) {
        quiet->close();
        return;
    }
    chunk.resize(n);
    hand_over(std::move(quiet), std::move(chunk));
}

net::SocketPtr RelayRegistration::State::serve_pairings(net::SocketPtr relay_sock) {
    const Timing& t = timing;
    std::vector<std::uint8_t> chunk(t.chunk_size > 0 ? t.chunk_size : CHUNK_SIZE);
    std::size_t n = 0;
    const auto waited_from = std::chrono::steady_clock::now();
    bool waited_out = false;
    {
        std::lock_guard lock(waiting_mutex);
        if (stop_event.is_set()) {
            relay_sock->close();
            return nullptr;
        }
        waiting = relay_sock.get();
    }
    try {
        relay_sock->set_timeout(t.pairing_wait > 0 ? std::optional<double>(t.pairing_wait) : std::nullopt);
        relay_sock->enable_keepalive(t.keepalive_idle, t.keepalive_interval, t.keepalive_count);
        n = relay_sock->read_some(chunk.data(), chunk.size());
        relay_sock->set_timeout(std::nullopt);  // the pairing's own pipes wait as long as its peers
    } catch (const net::Timeout&) {
        // An idle registration and one paired with a node that stays silent look the same:
        // either way the next REGISTER goes out now. Every few seconds: counted past a few lines.
        logging::log_repeated(logger(), spdlog::level::debug, "log_relay_pairing_wait_ended",
                              {{"seconds", std::to_string(static_cast<long long>(std::ceil(t.pairing_wait)))}});
        n = 0;
        waited_out = true;
    } catch (const net::Error&) {
        n = 0;
    }
    {
        std::lock_guard lock(waiting_mutex);
        waiting = nullptr;
    }
    if (stop_event.is_set()) n = 0;  // a stopped registration takes no pairing
    const auto began = std::chrono::steady_clock::now();
    if (n == 0) {
        if (waited_out && !stop_event.is_set()) {
            try {
                relay_sock->set_timeout(std::nullopt);
                return relay_sock;  // ended once the next registration is accepted
            } catch (const net::Error&) {}
        }
        relay_sock->close();
        // A registration that the relay ends at once is a failed one, or the next
        // REGISTER would follow at once, again and again.
        if (!waited_out && std::chrono::duration<double>(began - waited_from).count() < t.pairing_first_record) {
            strained();
        }
        return nullptr;
    }
    chunk.resize(n);
    hand_over(std::move(relay_sock), std::move(chunk));
    return nullptr;
}

void RelayRegistration::State::hand_over(net::SocketPtr relay_sock, std::vector<std::uint8_t> chunk) {
    const Timing& t = timing;
    const auto began = std::chrono::steady_clock::now();
    auto pairing = std::make_shared<Pairing>(std::move(relay_sock));
    std::shared_ptr<Pairing> displaced;
    if (!pairings.admit(pairing, t.max_pairings, displaced)) {
        // No place at all (a bound of 0).
        logging::log_repeated(logger(), spdlog::level::warn, "log_relay_pairing_displaced",
                              {{"limit", std::to_string(t.max_pairings)}});
        pairing->relay->close();
        strained();
        return;
    }
    if (displaced) {
        // Strangers reach this through the relay at will: counted past a few lines.
        logging::log_repeated(logger(), spdlog::level::warn, "log_relay_pairing_displaced",
                              {{"limit", std::to_string(t.max_pairings)}});
        displaced->end();
        strained();
    } else if (unanswered.load() > 0) {
        strained();  // a pairing while another one still waits for its answer
    }
    unanswered.fetch_add(1);
    try {
        // Joined by this thread (join_done_pairings, end_pairings), which holds the state.
        pairing_threads.emplace_back(pairing, std::jthread([this, pairing, began, first = std::move(chunk)]() mutable {
                                         name_this_thread("relay-pairing");
                                         try {
                                             pipe_pairing(pairing, std::move(first), began);
                                         } catch (...) {}
                                         pairings.leave(pairing);
                                         settle(*pairing, false);
                                         pairing->done = true;
                                     }));
    } catch (const std::system_error&) {
        pairing->relay->close();
        pairings.leave(pairing);
        settle(*pairing, false);
    }
}

void RelayRegistration::State::pipe_pairing(const std::shared_ptr<Pairing>& pairing,
                                            std::vector<std::uint8_t> first_chunk,
                                            std::chrono::steady_clock::time_point began) {
    net::Socket& relay_sock = *pairing->relay;
    const Timing& t = timing;
    net::SocketPtr connected;
    try {
        connected = net::connect("127.0.0.1", local_port, t.control_timeout);
    } catch (const net::Error& e) {
        logger()->debug(LocaleManager::tr("log_relay_local_connect_failed", {{"error", e.what()}}));
        relay_sock.close();
        return;
    }
    {
        std::lock_guard guard(pairing->mutex);
        if (pairing->ended) {
            connected->close();
            relay_sock.close();
            return;
        }
        pairing->local = std::move(connected);
    }
    net::Socket& local = *pairing->local;
    // The first record must be complete within its deadline, counted from the
    // pairing's first bytes; after it the relay side waits as long as its peers.
    RecordScanner inbound;
    bool first_record = inbound.feed(first_chunk) > 0;
    const auto first_record_by = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(std::max(t.pairing_first_record, 0.001)));
    auto arm_first_record = [&] {
        const double left = std::chrono::duration<double>(first_record_by - std::chrono::steady_clock::now()).count();
        relay_sock.set_read_timeout(std::max(left, 0.001));
    };
    try {
        if (first_record) {
            pairings.refresh(pairing);
        } else {
            arm_first_record();
        }
        local.write_all(first_chunk);
        std::thread to_local([&] {
            pump(
                relay_sock, local,
                [&](std::span<const std::uint8_t> bytes) {
                    if (inbound.feed(bytes) == 0) {
                        if (!first_record) arm_first_record();
                        return;
                    }
                    pairings.refresh(pairing);
                    if (!first_record) {
                        first_record = true;
                        relay_sock.set_read_timeout(std::nullopt);
                    }
                },
                t.chunk_size);
            if (!first_record) {
                // Strangers reach this through the relay at will: counted past a few lines.
                logging::log_repeated(
                    logger(), spdlog::level::debug, "log_relay_pairing_first_record",
                    {{"seconds", std::to_string(static_cast<long long>(std::ceil(t.pairing_first_record)))}});
                local.shutdown();
            }
        });
        std::thread to_relay;
        try {
            to_relay = std::thread([&] {
                RecordScanner outbound;
                pump(
                    local, relay_sock,
                    [&](std::span<const std::uint8_t> bytes) {
                        settle(*pairing, true);
                        if (outbound.feed(bytes) > 0) pairings.refresh(pairing);
                    },
                    t.chunk_size);
            });
        } catch (...) {
            relay_sock.shutdown();
            local.shutdown();
            to_local.join();
            throw;
        }
        to_local.join();
        to_relay.join();
    } catch (...) {
        // A failed first write or a thread that could not start ends the pairing.
    }
    local.close();
    relay_sock.close();
}

void _pipe_blocking(net::Socket& src, net::Socket& dst) { pump(src, dst, {}); }

// ---- reporter -------------------------------------------------------------------------

void RelayRegistration::State::run_reporter() {
    while (!stop_event.is_set()) {
        const double timeout = timing.control_timeout;
        bool alive = false;
        try {
            const std::vector<std::string> known = known_clients_provider();
            try {
                publish_own_report(known);
            } catch (...) {
                log_report_failed(std::current_exception());
            }
            alive = report_known_clients(relay_host, relay_port, token, node_id, known, timeout);
        } catch (...) {
            log_report_failed(std::current_exception());
        }
        if (meta_provider) {
            try {
                if (send_relay_meta(relay_host, relay_port, token, node_id, meta_provider(), timeout)) alive = true;
            } catch (...) {
                log_report_failed(std::current_exception());
            }
        }
        if (alive) {
            try {
                forward_foreign_reports();
            } catch (...) {
                log_report_failed(std::current_exception());
            }
            relay_alive();
        }
        if (stop_event.wait_for(timing.report_interval)) break;
    }
}

void RelayRegistration::State::publish_own_report(const std::vector<std::string>& known) {
    if (!meta_provider) return;
    const auto key = _identity_key();
    if (!key) return;
    const nlohmann::ordered_json meta = meta_provider();
    const auto report = census_rumor::make_signed_report(node_id, known, meta, key->public_key, key->sign);
    census_rumor::STORE.add(report);
}

bool RelayRegistration::State::forward_foreign_reports() {
    int sent = 0;
    const auto reports = census_rumor::STORE.fresh(node_id);
    for (const auto& report : reports) {
        if (stop_event.is_set()) break;
        if (forward_stats_report(relay_host, relay_port, token, report, timing.control_timeout)) {
            ++sent;
        } else if (sent == 0) {
            break;
        }
    }
    if (sent > 0) logger()->debug(LocaleManager::tr("log_census_rumor_forwarded", {{"count", std::to_string(sent)}}));
    return sent > 0;
}

// ---- the object -------------------------------------------------------------------------

RelayRegistration::RelayRegistration(std::string relay_host, int relay_port, std::string token, std::string node_id,
                                     int local_port, KnownClientsProvider known_clients_provider,
                                     MetaProvider meta_provider, AliveCallback on_relay_alive, Timing timing)
    : state_(std::make_shared<State>()) {
    state_->relay_host = std::move(relay_host);
    state_->relay_port = relay_port;
    state_->token = std::move(token);
    state_->node_id = std::move(node_id);
    state_->local_port = local_port;
    state_->known_clients_provider = std::move(known_clients_provider);
    state_->meta_provider = std::move(meta_provider);
    state_->on_relay_alive = std::move(on_relay_alive);
    state_->timing = timing;
}

RelayRegistration::~RelayRegistration() {
    state_->stop();
    for (auto* t : {&registration_thread_, &reporter_thread_}) {
        if (t->joinable()) t->join();
    }
}

void RelayRegistration::start() {
    if (!thread_started_) {
        thread_started_ = true;
        state_->thread_began();
        registration_thread_ = std::jthread([s = state_] {
            name_this_thread("relay-registration");
            s->run();
            s->thread_ended();
        });
    }
    if (state_->known_clients_provider && !reporter_started_) {
        reporter_started_ = true;
        state_->thread_began();
        reporter_thread_ = std::jthread([s = state_] {
            name_this_thread("relay-reporter");
            s->run_reporter();
            s->thread_ended();
        });
    }
}

void RelayRegistration::stop() { state_->stop(); }

std::size_t RelayRegistration::active_pairings() const { return state_->pairings.size(); }

bool RelayRegistration::wait_finished(double seconds) const {
    std::unique_lock lock(state_->threads_mutex);
    return state_->threads_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                                       [this] { return state_->threads_running == 0; });
}

}  // namespace vesk::courier_line
