#include "courier_line/relay_registration.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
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

using Clock = std::chrono::steady_clock;

Clock::duration seconds_of(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(s, 0.0)));
}

// A registration the relay accepted, silent so far: it waits for a pairing's first bytes
// until `renew_at`, `pairing_wait` after it was accepted.
struct Parked {
    net::SocketPtr sock;
    Clock::time_point accepted;
    Clock::time_point renew_at;
};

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
    // Registrations to hold: from `registrations_held`, one more for each wait that ended
    // silent (up to `registrations_max`), one less for each pairing answered.
    std::atomic<std::size_t> wanted{0};
    bool at_bound_logged = false;                 // registration thread only
    std::mt19937 jitter{std::random_device{}()};  // registration thread only

    mutable std::mutex threads_mutex;
    mutable std::condition_variable threads_cv;
    int threads_running = 0;

    // The registrations parked on the relay, waiting for a pairing (registration thread only).
    std::vector<Parked> parked;
    // Their connections while the thread waits on them, so that `stop` can end the wait;
    // guarded by `waiting_mutex` (a leaf), which `stop` holds while it shuts them down.
    std::mutex waiting_mutex;
    std::vector<net::Socket*> waiting;
    // The pacing of REGISTERs that fill a place (registration thread only): the earliest next
    // one after a refusal or a network failure, the time from which the relay is asked for more
    // than one registration again, and the time the next fill is paced for (retry and back-off;
    // unset until a place is free).
    Clock::time_point retry_at{};
    Clock::time_point single_until{};
    std::optional<Clock::time_point> fill_paced;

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
            // Someone reached the hub: one registration fewer, down to the least held.
            std::size_t w = wanted.load();
            while (w > least_held() && !wanted.compare_exchange_weak(w, w - 1)) {}
        } else {
            strained();
        }
    }
    std::size_t least_held() const {
        return std::max<std::size_t>(std::min(timing.registrations_held, timing.max_pairings), 1);
    }
    std::size_t most_held() const {
        return std::max(least_held(), std::min(timing.registrations_max, timing.max_pairings));
    }
    void wait_ended_silent();
    enum class Probe { free, none_free, unknown };
    Probe probe_free_registration();
    Clock::time_point next_probe{};    // registration thread only
    Clock::time_point probe_end_by{};  // until then, one registration ended at once is the probe's
    enum class Reply { accepted, refused, failed };
    Reply register_one(net::SocketPtr& accepted);
    std::size_t places(Clock::time_point now) const;
    Clock::time_point pace_fill(Clock::time_point now);
    void fill();
    void renew(Parked old);
    void park(net::SocketPtr sock, std::optional<Clock::time_point> renewed_deadline);
    Clock::time_point first_deadline(Clock::time_point now) const;
    void go_single(Clock::time_point now);
    void wait_parked(Clock::time_point until);
    void take_parked(Parked p);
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
    for (net::Socket* sock : waiting) sock->shutdown();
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
    try {
        while (!stop_event.is_set()) {
            join_done_pairings();
            const auto now = Clock::now();
            // A registration that heard nothing for its whole wait is renewed at once: it does
            // not wait out the back-off, or the hub would be off the relay for most of it.
            const auto due = std::min_element(parked.begin(), parked.end(),
                                              [](const Parked& a, const Parked& b) { return a.renew_at < b.renew_at; });
            if (due != parked.end() && due->renew_at <= now) {
                Parked old = std::move(*due);
                parked.erase(due);
                renew(std::move(old));
                continue;
            }
            Clock::time_point until = due != parked.end() ? due->renew_at : Clock::time_point::max();
            const std::size_t want = places(now);
            if (parked.size() < want) {
                // A free place: filled after the retry delay and the back-off.
                if (!fill_paced) fill_paced = pace_fill(now);
                const Clock::time_point at = *fill_paced;
                if (at <= now) {
                    fill_paced.reset();
                    fill();
                    continue;
                }
                until = std::min(until, at);
            }
            wait_parked(until);
        }
    } catch (...) {
        // Anything but a network failure ends the registration; the reporter goes on.
        logger()->error(LocaleManager::tr("log_relay_registration_ended", {{"error", text::current_exception_text()}}));
    }
    for (Parked& p : parked) p.sock->close();
    parked.clear();
    end_pairings();
}

std::size_t RelayRegistration::State::places(Clock::time_point now) const {
    if (now < single_until) return 1;
    return std::clamp(wanted.load(), least_held(), most_held());
}

void RelayRegistration::State::wait_ended_silent() {
    if (Clock::now() < single_until) return;
    std::size_t w = std::max(wanted.load(), least_held());
    if (w == least_held()) at_bound_logged = false;  // a new round of silent waits
    if (w < most_held()) {
        wanted.store(w + 1);
        return;
    }
    // At the bound, an idle registration and one a silent stranger holds still look the same: the
    // hub asks the relay for a pairing with itself, now and then, and says once (until it holds
    // fewer again) when the relay has none free for it.
    const auto now = Clock::now();
    if (at_bound_logged || now < next_probe || most_held() <= least_held()) return;
    next_probe = now + seconds_of(timing.pairing_wait * REGISTER_PROBE_WAITS);
    if (probe_free_registration() == Probe::none_free) {
        at_bound_logged = true;
        logger()->warn(LocaleManager::tr("log_relay_registrations_at_bound", {{"count", std::to_string(w)}}));
    }
}

RelayRegistration::State::Probe RelayRegistration::State::probe_free_registration() {
    net::SocketPtr sock;
    std::string reply;
    try {
        sock = _relay_connect(relay_host, relay_port, timing.control_timeout);
        _send_control_line(*sock, "CONNECT " + token + " " + node_id);
        reply = _recv_control_line(*sock, timing.control_timeout, timing);
    } catch (const net::Error&) {
        if (sock) sock->close();
        return Probe::unknown;
    }
    sock->close();
    if (reply == "OK") {
        // It took one of the hub's own registrations, which the relay now ends: that end is no
        // pairing that served no one.
        probe_end_by = Clock::now() + seconds_of(std::max(timing.control_timeout, timing.pairing_first_record));
        return Probe::free;
    }
    return reply.rfind("ERR", 0) == 0 ? Probe::none_free : Probe::unknown;
}

Clock::time_point RelayRegistration::State::pace_fill(Clock::time_point now) {
    // Pairings that served no one: the next REGISTER waits, so that a relay pairing every
    // registration with strangers gets a few per minute, however many places the hub holds.
    Clock::time_point at = std::max(now, retry_at);
    if (const double pause = backoff_pause(); pause > 0.0) {
        logging::log_repeated(logger(), spdlog::level::debug, "log_relay_register_backoff",
                              {{"seconds", std::to_string(static_cast<long long>(std::ceil(pause)))}});
        at += seconds_of(pause);
    }
    return at;
}

RelayRegistration::State::Reply RelayRegistration::State::register_one(net::SocketPtr& accepted) {
    ControlResult result;
    try {
        result =
            _control_request(relay_host, relay_port, token, "REGISTER", node_id, "", timing.control_timeout, timing);
    } catch (const net::Error& e) {
        logger()->debug(LocaleManager::tr("log_relay_register_failed", {{"error", e.what()}}));
        return Reply::failed;
    }
    if (result.reply != "OK") {
        logger()->warn(LocaleManager::tr("log_relay_register_rejected", {{"reply", result.reply}}));
        if (result.sock) result.sock->close();
        return Reply::refused;
    }
    accepted = std::move(result.sock);
    return Reply::accepted;
}

void RelayRegistration::State::fill() {
    const bool beside = !parked.empty();
    net::SocketPtr sock;
    switch (register_one(sock)) {
        case Reply::accepted:
            park(std::move(sock), std::nullopt);
            return;
        case Reply::refused:
            // Refused beside another registration: the relay parks one per node id. Refused
            // alone: the next REGISTER after the retry delay.
            if (beside) {
                go_single(Clock::now());
            } else {
                retry_at = Clock::now() + seconds_of(timing.reconnect_delay);
            }
            return;
        case Reply::failed:
            retry_at = Clock::now() + seconds_of(timing.reconnect_delay);
            return;
    }
}

void RelayRegistration::State::renew(Parked old) {
    // Every few seconds for each registration held: counted past a few lines.
    logging::log_repeated(logger(), spdlog::level::debug, "log_relay_pairing_wait_ended",
                          {{"seconds", std::to_string(static_cast<long long>(std::ceil(timing.pairing_wait)))}});
    wait_ended_silent();
    bool ended_first = false;
    if (Clock::now() < single_until) {
        // A relay that parks one registration per node id: the silent one ends first, and a new
        // one follows at once unless another is still parked.
        take_late_pairing(std::move(old.sock));
        if (parked.size() >= places(Clock::now())) return;
        ended_first = true;
    }
    const bool beside = old.sock != nullptr || !parked.empty();
    net::SocketPtr sock;
    const Reply reply = register_one(sock);
    // The new registration is in place (or refused): the one before it ends now, so that the hub
    // is registered all the time (or taken as a pairing, when bytes came meanwhile).
    take_late_pairing(std::move(old.sock));
    if (reply == Reply::accepted) return park(std::move(sock), old.renew_at);
    if (reply == Reply::refused && beside) {
        go_single(Clock::now());
        // The silent one is gone now: one more REGISTER at once in its place, alone.
        if (!parked.empty()) return;
        switch (register_one(sock)) {
            case Reply::accepted:
                return park(std::move(sock), old.renew_at);
            case Reply::refused:
            case Reply::failed:
                break;
        }
    }
    // Refused just after the hub ended its own registration: the relay may not have seen that end
    // yet, so the next REGISTER comes after a moment (one more per renewal at most).
    const bool early = ended_first && reply == Reply::refused;
    retry_at = Clock::now() + seconds_of(early ? std::min(timing.reconnect_delay, timing.register_backoff_first)
                                               : timing.reconnect_delay);
    fill_paced.reset();
}

void RelayRegistration::State::go_single(Clock::time_point now) {
    const bool was = now < single_until;
    single_until = now + seconds_of(timing.register_single_retry);
    if (!was) {
        logger()->info(LocaleManager::tr(
            "log_relay_one_registration",
            {{"seconds", std::to_string(static_cast<long long>(std::ceil(timing.register_single_retry)))}}));
    }
}

Clock::time_point RelayRegistration::State::first_deadline(Clock::time_point now) const {
    const Clock::duration wait = seconds_of(timing.pairing_wait);
    if (parked.empty()) return now + wait;
    // The middle of the widest gap between the deadlines of the registrations parked, seen as
    // points on a circle of one wait, and within one wait from now; so that renewals fall apart.
    std::vector<Clock::time_point> due;
    for (const Parked& p : parked) due.push_back(std::min(p.renew_at, now + wait));
    std::sort(due.begin(), due.end());
    due.push_back(due.front() + wait);
    std::size_t widest = 0;
    for (std::size_t i = 1; i + 1 < due.size(); ++i) {
        if (due[i + 1] - due[i] > due[widest + 1] - due[widest]) widest = i;
    }
    Clock::time_point at = due[widest] + (due[widest + 1] - due[widest]) / 2;
    if (at > now + wait) at -= wait;
    // Not so soon that it is renewed almost at once.
    return std::max(at, now + wait / static_cast<long>(2 * std::max<std::size_t>(parked.size() + 1, 1)));
}

void RelayRegistration::State::park(net::SocketPtr sock, std::optional<Clock::time_point> renewed_deadline) {
    const auto now = Clock::now();
    // The wait uses TCP keep-alive: a connection the network dropped silently fails at once.
    sock->enable_keepalive(timing.keepalive_idle, timing.keepalive_interval, timing.keepalive_count);
    if (!renewed_deadline && parked.empty()) {
        logger()->info(LocaleManager::tr("log_relay_registered", {{"node_id", node_id}}));
    } else {
        // A renewal, or another place while the hub is on the relay: every few seconds.
        logging::log_repeated(logger(), spdlog::level::debug, "log_relay_registered", {{"node_id", node_id}});
    }
    relay_alive();
    // A renewal keeps the phase of the deadline it renews (one wait after it), so that the
    // exchanges' durations do not draw the deadlines together, but waits at least half a wait
    // (a slow relay does not make renewals follow one another); a registration filling a place
    // takes the middle of the widest gap (its first wait shorter, once).
    const Clock::duration wait = seconds_of(timing.pairing_wait);
    Clock::time_point renew_at = Clock::time_point::max();
    if (timing.pairing_wait > 0) {
        renew_at = renewed_deadline ? std::max(*renewed_deadline + wait, now + wait / 2) : first_deadline(now);
    }
    parked.push_back(Parked{std::move(sock), now, renew_at});
}

void RelayRegistration::State::wait_parked(Clock::time_point until) {
    const auto now = Clock::now();
    const double left =
        until == Clock::time_point::max() ? -1.0 : std::max(std::chrono::duration<double>(until - now).count(), 0.0);
    if (parked.empty()) {
        stop_event.wait_for(left < 0 ? timing.reconnect_delay : left);
        return;
    }
    std::vector<pollfd> fds;
    {
        std::lock_guard lock(waiting_mutex);
        if (stop_event.is_set()) return;
        for (const Parked& p : parked) {
            waiting.push_back(p.sock.get());
            fds.push_back(pollfd{p.sock->native_handle(), POLLIN, 0});
        }
    }
    // Rounded up, so that the thread does not wake again and again just before a renewal.
    const int ms = left < 0 ? -1 : static_cast<int>(std::min(std::ceil(left * 1000.0), 3.6e6));
    const int ready = ::poll(fds.data(), fds.size(), ms);
    {
        std::lock_guard lock(waiting_mutex);
        waiting.clear();
    }
    // A stopped registration takes no pairing; the loop sees the stop and ends.
    if (ready <= 0 || stop_event.is_set()) return;
    for (std::size_t i = fds.size(); i-- > 0;) {
        if (fds[i].revents == 0) continue;
        Parked p = std::move(parked[i]);
        parked.erase(parked.begin() + static_cast<std::ptrdiff_t>(i));
        take_parked(std::move(p));
    }
}

void RelayRegistration::State::take_parked(Parked p) {
    // The place this frees is paced anew, with what this registration adds to the back-off.
    fill_paced.reset();
    // The relay sends nothing on a registration but a paired node's bytes, or its end.
    std::vector<std::uint8_t> chunk(timing.chunk_size > 0 ? timing.chunk_size : CHUNK_SIZE);
    std::size_t n = 0;
    try {
        p.sock->set_read_timeout(std::max(timing.control_timeout, 0.001));
        n = p.sock->read_some(chunk.data(), chunk.size());
        p.sock->set_timeout(std::nullopt);  // the pairing's own pipes wait as long as its peers
    } catch (const net::Error&) {
        n = 0;
    }
    if (n == 0) {
        p.sock->close();
        // A registration that the relay ends at once is a failed one, or the next REGISTER
        // would follow at once, again and again.
        if (Clock::now() < probe_end_by) {
            probe_end_by = {};
        } else if (Clock::now() - p.accepted < seconds_of(timing.pairing_first_record)) {
            strained();
        }
        return;
    }
    chunk.resize(n);
    hand_over(std::move(p.sock), std::move(chunk));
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
    state_->wanted = state_->least_held();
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
