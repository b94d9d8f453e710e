// New-mail notices pushed by the relay: RelayWatcher.
//
// The watcher thread ("relay-watcher") holds a signed WATCH on the relay and,
// for every pushed line "NOTIFY <node id> <area>,<area>..." with at least one
// non-empty name, calls `on_notify` with the names on that thread. A lost or
// silent watch (no line for WATCH_READ_TIMEOUT) is renewed RECONNECT_DELAY
// later; a relay that does not know WATCH, refuses the node's key, or a node
// without a signing key is asked again only after WATCH_UNSUPPORTED_RETRY.
//
// Threads: `start` and `stop` run on the caller's thread (the shell's UI
// thread); the loop and the callback on the watcher thread, the object's own,
// which the destructor stops and waits for: it sees the stop event at once in
// its waits, a blocked watch read ends with the shutdown, and a WATCH exchange
// under way ends within its time-outs. The watch
// connection is published in an atomic shared pointer: the loop sets it after
// "OK" and clears it before closing; `stop` reads it once and shuts it down,
// which ends a blocked read. Shutdown and close are serialised by the socket
// itself, so the connection is released exactly once. No lock is held while
// the callback runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "courier_line/relay_protocol.h"

namespace vesk::courier_line {

class RelayWatcher {
public:
    using NotifyCallback = std::function<void(const std::vector<std::string>& areas)>;

    // `timing`: the watch's waits (control_timeout, watch_read_timeout, reconnect_delay,
    // watch_unsupported_retry) and the line bounds.
    RelayWatcher(std::string relay_host, int relay_port, std::string token, std::string node_id,
                 NotifyCallback on_notify, Timing timing = {});
    ~RelayWatcher();
    RelayWatcher(const RelayWatcher&) = delete;
    RelayWatcher& operator=(const RelayWatcher&) = delete;

    // Starts the watcher thread once in the object's life.
    void start();
    // Sets the stop event and ends the watch connection; waits for nothing (the
    // destructor waits for the thread).
    void stop();

    // Tests and diagnostics: whether the started thread has ended (waits at
    // most `seconds`).
    bool wait_finished(double seconds) const;

    struct State;

private:
    std::shared_ptr<State> state_;
    bool started_ = false;
    std::jthread thread_;
};

// The area names of a pushed line, or nothing when the line is no notice.
std::optional<std::vector<std::string>> parse_notify_line(const std::string& line);

}  // namespace vesk::courier_line
