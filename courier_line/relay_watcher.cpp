/*
 * Keeps a WATCH connection to the relay from a background thread and hands the names in each
 * NOTIFY line to a callback. `run` asks for the watch, `listen` reads lines until the connection
 * ends or a stop is requested, and `run` then waits for a time chosen by the outcome before asking
 * again. The watcher and its thread share one state object, through which `stop` reaches both a
 * sleeping loop, by the event, and a blocked read, by the published connection.
 */
#include "courier_line/relay_watcher.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/locale_manager.h"
#include "courier_line/relay_log.h"
#include "courier_line/relay_protocol.h"
#include "courier_line/thread_name.h"
#include "platform/clock/event.h"

namespace vesk::courier_line {

using vesk::locale::LocaleManager;

// The constructor fills the settings before the thread exists and nothing changes them later, so
// the loop reads them without a lock. `running` is guarded by `done_mutex`.
struct RelayWatcher::State {
    std::string relay_host;
    int relay_port = 0;
    std::string token;
    std::string node_id;
    NotifyCallback on_notify;
    Timing timing;  // every wait and bound of this watcher
    vesk::clock::Event stop_event;
    std::atomic<std::shared_ptr<net::Socket>> sock;  // _sock

    mutable std::mutex done_mutex;
    mutable std::condition_variable done_cv;
    bool running = false;

    void run();
    void listen(net::Socket& s);
};

// "NOTIFY 0xa A,,B" gives A and B. "NOTIFY 0xa" has no second blank and "NOTIFY 0xa ," has no
// non-empty name, so both give nothing.
std::optional<std::vector<std::string>> parse_notify_line(const std::string& line) {
    if (line.rfind("NOTIFY ", 0) != 0) return std::nullopt;
    // word, sender, rest: the rest begins after the second blank and keeps its blanks
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) return std::nullopt;
    const std::string rest = line.substr(second + 1);
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = rest.find(',', start);
        std::string piece = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty()) names.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (names.empty()) return std::nullopt;
    return names;
}

void RelayWatcher::State::listen(net::Socket& s) {
    for (;;) {
        if (stop_event.is_set()) return;
        std::string line;
        try {
            line = _recv_control_line(s, timing.watch_read_timeout, timing);
        } catch (const net::Error&) {
            return;
        }
        // An empty line ends the watch, whereas a line that is no notice is skipped and the watch
        // goes on.
        if (line.empty()) return;
        const auto areas = parse_notify_line(line);
        if (!areas) continue;
        // A notice names at least one area, and no empty one.
        assert(!areas->empty() && std::none_of(areas->begin(), areas->end(), [](const auto& a) { return a.empty(); }));
        // A throwing callback costs one notice; uncaught, it would leave `run` and end the watcher
        // thread for good.
        try {
            on_notify(*areas);
        } catch (const std::exception& e) {
            logger()->debug(LocaleManager::tr("log_watch_cb_failed", {{"error", e.what()}}));
        } catch (...) {
            logger()->debug(LocaleManager::tr("log_watch_cb_failed", {{"error", "unknown error"}}));
        }
    }
}

void RelayWatcher::State::run() {
    while (!stop_event.is_set()) {
        const Timing& t = timing;
        // Holds for a lost watch, a network error and unlisted refusals; the branches below
        // lengthen the wait where a quick retry would not help.
        double delay = t.reconnect_delay;
        try {
            ControlResult result =
                _signed_only_request(relay_host, relay_port, token, "WATCH", node_id, "", t.control_timeout, t);
            if (!result.sock) {
                delay = t.watch_unsupported_retry;
            } else if (result.reply != "OK") {
                result.sock->close();
                if (result.reply == "ERR bad-request" || result.reply == "ERR sig-unsupported") {
                    logger()->info(LocaleManager::tr("log_watch_unsupported", {{"reply", result.reply}}));
                    delay = t.watch_unsupported_retry;
                } else if (result.reply == "ERR key-mismatch") {
                    logger()->warn(LocaleManager::tr("log_watch_keymismatch"));
                    delay = t.watch_unsupported_retry;
                } else {
                    logger()->debug(LocaleManager::tr("log_watch_rejected", {{"reply", result.reply}}));
                }
            } else {
                std::shared_ptr<net::Socket> watch(std::move(result.sock));
                // Published before `listen` checks the event, while `stop` sets the event before
                // it loads the pointer. Whichever comes first, either `stop` finds the connection
                // or `listen` sees the event.
                sock.store(watch);
                logger()->info(LocaleManager::tr("log_watch_active"));
                listen(*watch);
                sock.store(nullptr);  // cleared before closing: `stop` never shuts a closed watch
                watch->close();
            }
        } catch (const net::Error& e) {
            logger()->debug(LocaleManager::tr("log_watch_unreachable", {{"error", e.what()}}));
        }
        if (stop_event.wait_for(delay)) break;
    }
}

RelayWatcher::RelayWatcher(std::string relay_host, int relay_port, std::string token, std::string node_id,
                           NotifyCallback on_notify, Timing timing)
    : state_(std::make_shared<State>()) {
    state_->relay_host = std::move(relay_host);
    state_->relay_port = relay_port;
    state_->token = std::move(token);
    state_->node_id = std::move(node_id);
    state_->on_notify = std::move(on_notify);
    state_->timing = timing;
}

// Must not run on the watcher thread, for instance from the callback, because a thread cannot join
// itself.
RelayWatcher::~RelayWatcher() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void RelayWatcher::start() {
    if (started_) return;
    started_ = true;
    {
        std::lock_guard lock(state_->done_mutex);
        // Set before the thread starts, so that `wait_finished` right after `start` cannot mistake
        // a thread not yet running for one that has ended.
        state_->running = true;
    }
    thread_ = std::jthread([s = state_] {
        name_this_thread("relay-watcher");
        // An exception leaving the thread function would terminate the process; caught here, it
        // still lets `running` be cleared and waiters woken.
        try {
            s->run();
        } catch (...) {
            logger()->error(LocaleManager::tr("log_watch_ended"));
        }
        {
            std::lock_guard lock(s->done_mutex);
            s->running = false;
        }
        s->done_cv.notify_all();
    });
}

void RelayWatcher::stop() {
    state_->stop_event.set();
    if (auto s = state_->sock.load()) s->shutdown();
}

// Returns true at once if `start` was never called, as `running` is then still false.
bool RelayWatcher::wait_finished(double seconds) const {
    std::unique_lock lock(state_->done_mutex);
    return state_->done_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !state_->running; });
}

}  // namespace vesk::courier_line
