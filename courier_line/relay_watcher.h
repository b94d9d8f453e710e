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
// thread); the loop and the callback on the watcher thread, which shares the
// object's state through a shared pointer and is never joined. The watch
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
#include <vector>

namespace vesk::courier_line {

class RelayWatcher {
public:
    using NotifyCallback = std::function<void(const std::vector<std::string>& areas)>;

    RelayWatcher(std::string relay_host, int relay_port, std::string token, std::string node_id,
                 NotifyCallback on_notify);
    ~RelayWatcher();
    RelayWatcher(const RelayWatcher&) = delete;
    RelayWatcher& operator=(const RelayWatcher&) = delete;

    // Starts the watcher thread once in the object's life.
    void start();
    // Sets the stop event and ends the watch connection; waits for nothing.
    void stop();

    // Tests and diagnostics: whether the started thread has ended (waits at
    // most `seconds`).
    bool wait_finished(double seconds) const;

    struct State;

private:
    std::shared_ptr<State> state_;
    bool started_ = false;
};

// The area names of a pushed line, or nothing when the line is no notice.
std::optional<std::vector<std::string>> parse_notify_line(const std::string& line);

}  // namespace vesk::courier_line
