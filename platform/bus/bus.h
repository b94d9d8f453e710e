// In-process publish/subscribe with hierarchical topics and keyword arguments.
//
// Topics are dot-separated names ("meshtastic.receive.data.PRIVATE_APP"). A message published on
// a topic reaches the listeners of that topic first, then those of each parent topic in turn
// ("meshtastic.receive.data", then "meshtastic.receive", then "meshtastic"); within one topic,
// listeners are called in the order they subscribed. Delivery is synchronous, one listener after
// the other, on the publishing thread.
//
// Threads: every operation may be called from any thread, also from inside a listener
// (subscribing or unsubscribing during a delivery is allowed). `mutex_` guards the topic table
// only and is never held while a listener runs, so a listener may publish again.
// Each publish works on a snapshot of the listeners taken when it starts, but a listener that
// was unsubscribed before its turn came is skipped. After `unsubscribe` returns, no new call of
// that listener begins; a call already running on another thread finishes normally, so
// everything a listener touches must outlive it (capture shared_ptr, not raw pointers).
//
// Listener errors: `publish` reports each exception thrown by a listener to the error sink and
// goes on with the next listener; the publisher never sees it. A program sets a sink that writes
// to its log (the process's log does so at its set-up); without one, a few lines per minute go to
// stderr (each cut to a bounded length, control characters replaced), then one line with the
// count of the rest, so that listeners failing on input from outside cannot fill it. `publish_checked` delivers to
// every listener as well, then rethrows the first exception to the publisher (later ones go to
// the sink). The first is for sources that must keep delivering whatever listeners do (the board
// client's receive thread), the second for publishers that handle listener failures themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bus/kwargs.h"

namespace vesk::bus {

using Listener = std::function<void(const Kwargs&)>;
using ListenerId = std::uint64_t;
// Receives the topic and the exception's text of a listener that failed.
using ErrorSink = std::function<void(std::string_view topic, std::string_view error)>;

class Bus {
public:
    Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // The process-wide bus every library publishes on.
    static Bus& global();

    // Registers `listener` on `topic`; the id removes it again. std::invalid_argument for a
    // malformed topic (empty, or an empty segment) or an empty listener.
    ListenerId subscribe(std::string_view topic, Listener listener);
    // Removes one listener from one topic; false when it was not registered there.
    bool unsubscribe(std::string_view topic, ListenerId id);

    void publish(std::string_view topic, const Kwargs& kwargs);
    void publish_checked(std::string_view topic, const Kwargs& kwargs);

    // Number of listeners registered on exactly this topic.
    std::size_t listener_count(std::string_view topic) const;

    // Replaces the error sink; an empty sink restores the default (bounded lines on stderr).
    void set_error_sink(ErrorSink sink);

    // The default sink's bounds: lines per window, and bytes of the error text in a line.
    static constexpr int kStderrAllowance = 5;
    static constexpr std::chrono::seconds kStderrWindow{60};
    static constexpr std::size_t kStderrErrorCap = 256;

    static bool valid_topic(std::string_view topic);

private:
    struct Entry {
        ListenerId id;
        Listener fn;
        std::atomic<bool> active{true};
    };
    using EntryPtr = std::shared_ptr<Entry>;

    std::vector<EntryPtr> snapshot(std::string_view topic) const;
    void deliver(std::string_view topic, const Kwargs& kwargs, bool rethrow);
    void report(std::string_view topic, std::string_view error) const;
    void report_to_stderr(std::string_view topic, std::string_view error) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<EntryPtr>, std::less<>> topics_;
    ListenerId next_id_ = 1;
    std::shared_ptr<const ErrorSink> sink_;

    // The default sink's window, under its own leaf lock.
    mutable std::mutex stderr_mutex_;
    mutable std::chrono::steady_clock::time_point stderr_window_start_{};
    mutable int stderr_written_ = 0;
    mutable std::uint64_t stderr_held_back_ = 0;
};

// Keeps one listener registered for its lifetime (move-only).
class Subscription {
public:
    Subscription() = default;
    Subscription(Bus& bus, std::string_view topic, Listener listener);
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    bool active() const { return bus_ != nullptr; }
    void reset();

private:
    Bus* bus_ = nullptr;
    std::string topic_;
    ListenerId id_ = 0;
};

}  // namespace vesk::bus
