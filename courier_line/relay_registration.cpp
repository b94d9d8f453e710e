#include "courier_line/relay_registration.h"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/locale_manager.h"
#include "core/logging.h"
#include "census_rumor/census_rumor.h"
#include "census_rumor/report_store.h"
#include "courier_line/relay_log.h"
#include "courier_line/relay_ops.h"
#include "courier_line/relay_protocol.h"
#include "courier_line/thread_name.h"

namespace vesk::courier_line {

using vesk::locale::LocaleManager;

namespace {

std::string error_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

void log_report_failed(std::exception_ptr e) {
    logger()->debug(LocaleManager::tr("log_relay_report_failed", {{"error", error_text(e)}}));
}

}  // namespace

struct RelayRegistration::State : std::enable_shared_from_this<State> {
    std::string relay_host;
    int relay_port = 0;
    std::string token;
    std::string node_id;
    int local_port = 0;
    KnownClientsProvider known_clients_provider;
    MetaProvider meta_provider;
    AliveCallback on_relay_alive;
    vesk::clock::Event stop_event;

    std::atomic<std::size_t> pairings{0};
    mutable std::mutex threads_mutex;
    mutable std::condition_variable threads_cv;
    int threads_running = 0;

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
    bool register_and_serve_once();
    void serve_pairings(net::SocketPtr relay_sock);
    void pipe_pairing(net::SocketPtr relay_sock, std::vector<std::uint8_t> first_chunk);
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

void RelayRegistration::State::run() {
    try {
        while (!stop_event.is_set()) {
            bool accepted = false;
            try {
                accepted = register_and_serve_once();
            } catch (const net::Error& e) {
                logger()->debug(LocaleManager::tr("log_relay_register_failed", {{"error", e.what()}}));
            }
            if (accepted) continue;
            if (stop_event.wait_for(timing().reconnect_delay)) break;
        }
    } catch (...) {
        // Anything but a network failure ends the registration; the reporter goes on.
        logger()->error(
            LocaleManager::tr("log_relay_registration_ended", {{"error", error_text(std::current_exception())}}));
    }
}

bool RelayRegistration::State::register_and_serve_once() {
    ControlResult result =
        _control_request(relay_host, relay_port, token, "REGISTER", node_id, "", timing().control_timeout);
    if (result.reply != "OK") {
        logger()->warn(LocaleManager::tr("log_relay_register_rejected", {{"reply", result.reply}}));
        if (result.sock) result.sock->close();
        return false;
    }
    logger()->info(LocaleManager::tr("log_relay_registered", {{"node_id", node_id}}));
    relay_alive();
    serve_pairings(std::move(result.sock));
    return true;
}

void RelayRegistration::State::serve_pairings(net::SocketPtr relay_sock) {
    const Timing t = timing();
    std::vector<std::uint8_t> chunk(t.chunk_size > 0 ? t.chunk_size : CHUNK_SIZE);
    std::size_t n = 0;
    try {
        relay_sock->set_timeout(t.pairing_wait > 0 ? std::optional<double>(t.pairing_wait) : std::nullopt);
        relay_sock->enable_keepalive(t.keepalive_idle, t.keepalive_interval, t.keepalive_count);
        n = relay_sock->read_some(chunk.data(), chunk.size());
        relay_sock->set_timeout(std::nullopt);  // the pairing's own pipes wait as long as its peers
    } catch (const net::Timeout&) {
        logger()->debug(LocaleManager::tr("log_relay_pairing_wait_ended",
                                          {{"seconds", std::to_string(static_cast<long long>(t.pairing_wait))}}));
        n = 0;
    } catch (const net::Error&) {
        n = 0;
    }
    if (n == 0) {
        relay_sock->close();
        return;
    }
    chunk.resize(n);
    // Reserve a place before the thread exists, so that the bound holds however
    // quickly pairings arrive.
    std::size_t running = pairings.load();
    do {
        if (running >= t.max_pairings) {
            // Strangers reach this through the relay at will: counted past a few lines.
            logging::log_repeated(logger(), spdlog::level::warn, "log_relay_pairing_limit",
                                  {{"limit", std::to_string(t.max_pairings)}});
            relay_sock->close();
            return;
        }
    } while (!pairings.compare_exchange_weak(running, running + 1));
    assert(running < t.max_pairings);  // at most `max_pairings` pairings at once
    auto self = shared_from_this();
    try {
        std::thread([self, sock = std::move(relay_sock), first = std::move(chunk)]() mutable {
            name_this_thread("relay-pairing");
            try {
                self->pipe_pairing(std::move(sock), std::move(first));
            } catch (...) {}
            self->pairings.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        pairings.fetch_sub(1);  // no thread: the socket went with the failed closure
    }
}

void RelayRegistration::State::pipe_pairing(net::SocketPtr relay_sock, std::vector<std::uint8_t> first_chunk) {
    net::SocketPtr local;
    try {
        local = net::connect("127.0.0.1", local_port, timing().control_timeout);
    } catch (const net::Error& e) {
        logger()->debug(LocaleManager::tr("log_relay_local_connect_failed", {{"error", e.what()}}));
        relay_sock->close();
        return;
    }
    try {
        local->write_all(first_chunk);
        std::thread to_local([&] { _pipe_blocking(*relay_sock, *local); });
        std::thread to_relay;
        try {
            to_relay = std::thread([&] { _pipe_blocking(*local, *relay_sock); });
        } catch (...) {
            relay_sock->shutdown();
            local->shutdown();
            to_local.join();
            throw;
        }
        to_local.join();
        to_relay.join();
    } catch (...) {
        // A failed first write or a thread that could not start ends the pairing.
    }
    local->close();
    relay_sock->close();
}

void _pipe_blocking(net::Socket& src, net::Socket& dst) {
    const std::size_t size = timing().chunk_size > 0 ? timing().chunk_size : CHUNK_SIZE;
    std::vector<std::uint8_t> buf(size);
    try {
        for (;;) {
            const std::size_t n = src.read_some(buf.data(), buf.size());
            if (n == 0) break;
            dst.write_all(std::span<const std::uint8_t>(buf.data(), n));
        }
    } catch (const net::Error&) {}
    dst.shutdown();
}

// ---- reporter -------------------------------------------------------------------------

void RelayRegistration::State::run_reporter() {
    while (!stop_event.is_set()) {
        const double timeout = timing().control_timeout;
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
        if (stop_event.wait_for(timing().report_interval)) break;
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
        if (forward_stats_report(relay_host, relay_port, token, report, timing().control_timeout)) {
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
                                     MetaProvider meta_provider, AliveCallback on_relay_alive)
    : state_(std::make_shared<State>()) {
    state_->relay_host = std::move(relay_host);
    state_->relay_port = relay_port;
    state_->token = std::move(token);
    state_->node_id = std::move(node_id);
    state_->local_port = local_port;
    state_->known_clients_provider = std::move(known_clients_provider);
    state_->meta_provider = std::move(meta_provider);
    state_->on_relay_alive = std::move(on_relay_alive);
}

RelayRegistration::~RelayRegistration() = default;

void RelayRegistration::start() {
    if (!thread_started_) {
        thread_started_ = true;
        state_->thread_began();
        std::thread([s = state_] {
            name_this_thread("relay-registration");
            s->run();
            s->thread_ended();
        }).detach();
    }
    if (state_->known_clients_provider && !reporter_started_) {
        reporter_started_ = true;
        state_->thread_began();
        std::thread([s = state_] {
            name_this_thread("relay-reporter");
            s->run_reporter();
            s->thread_ended();
        }).detach();
    }
}

void RelayRegistration::stop() { state_->stop_event.set(); }

std::size_t RelayRegistration::active_pairings() const { return state_->pairings.load(); }

bool RelayRegistration::wait_finished(double seconds) const {
    std::unique_lock lock(state_->threads_mutex);
    return state_->threads_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                                       [this] { return state_->threads_running == 0; });
}

}  // namespace vesk::courier_line
