#pragma once
// NetworkService: the program's single network thread and what runs on it.
//
// Owns two threads for the life of the process:
//   "tvesk-net-loop"  an asio event loop. Coroutines handed to `aio_submit` run here (the hub
//                     request server's TCP listener among them), and in the pauses of the loop
//                     the status snapshot is collected and published (network_status).
//   "tvesk-net-poll"  executes the submitted intents one at a time, in submission order. The
//                     work is blocking (hub requests, sync passes), so it never runs on the
//                     event loop: a hub keeps answering on its listener while it polls others.
//
// Threads: `submit`, `cancel_mail_poll` and the readers are meant for the UI thread but are safe
// from any thread. Every callback of an intent is handed to the UI thread through the host's
// `post_to_ui`; a callback whose hand-off is refused (the UI has ended) is dropped.
//
// Lock: `mu_` (plain, leaf) guards the queue, the running intent and the poll flags. It is never
// held while an intent runs or a callback is called.
//
// Progress: the running intent's progress stamp moves at its start and at every exchange, area
// or report its work reports (`note_progress`). The network-service watchdog reads
// `seconds_since_progress` to find an intent that hangs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "nexus_caller/constants.h"
#include "platform/clock/clock.h"
#include "store/models.h"
#include "platform/clock/event.h"

namespace vesk::device {
class DeviceManager;
}

namespace vesk::shell {

using nlohmann::ordered_json;
using CancelEvent = vesk::clock::Event;

// ---- intents --------------------------------------------------------------------------------
// Plain structs built with designated initialisers; every callback is optional and runs on the
// UI thread, once per accepted intent (`on_progress` any number of times).

struct MailPoll {
    // (areas done, areas in total, current area, messages pulled so far, expected so far)
    std::function<void(int done, int total, const std::string& area, int pulled, int expected)> on_progress;
    // (result with integer "pulled" and "expected", cancelled). A poll that failed carries
    // "error": why, in the user's words (failure_text); it is then no count of new mail. A
    // poll that worked but that no hub answered carries "no_hub": true.
    std::function<void(const ordered_json& result, bool cancelled)> on_completed;
};

struct InternetSync {
    std::function<void()> on_reload;           // after the store changed
    std::function<void(int count)> on_pulled;  // number of messages pulled; only after a sync that worked
    std::function<void(const std::string& reason)> on_failed;  // why it failed, in the user's words
};

struct SendMessage {
    models::Message wire_msg;  // stored and signed; sent in the form given
};

struct SyncArea {
    std::string area_name;
    // result with "pulled", and "error" (the user's words) when the sync failed
    std::function<void(const ordered_json& result)> on_done;
};

struct AreaFixCmd {
    std::string cmd;  // "+NAME" or "-NAME"
};

struct CatalogRequest {
    std::string kind = "geo_index";  // "geo_index" or "leaf"
    std::string country;
    std::optional<std::string> region;
    // Nothing: no hub answered; else the answer ({"geo_index": {...}} or the list of entries).
    std::function<void(const std::optional<ordered_json>& answer)> on_result;
};

struct RescanDevice {
    std::string reason = "manual";  // "watchdog" or "manual"
    // (found, a reason for the user when not found; may be empty or nothing)
    std::function<void(bool found, const std::optional<std::string>& reason)> on_done;
};

using Intent = std::variant<MailPoll, InternetSync, SendMessage, SyncArea, AreaFixCmd, CatalogRequest, RescanDevice>;

// Why a step of an intent failed, in the user's words: the store's known failures (full disk,
// read-only, damaged, busy, I/O) by their fault, a board link that failed, else the error's
// own text.
std::string failure_text(const std::exception& e);

// The user's words for the store's known failures (by their database::StoreFault); nothing for
// any other error, a store fault of kind `other` among them.
std::optional<std::string> store_failure_text(const std::exception& e);

// "MailPoll", "InternetSync", ... (the watchdog's log line names the running intent so).
std::string intent_name(const Intent& intent);

// ---- what the service reads of the application ----------------------------------------------

// The broker link as the service and the status snapshot see it.
class BrokerLinkView {
public:
    virtual ~BrokerLinkView() = default;
    virtual bool is_connected() const = 0;
    // Radio air time goes to the program's own frames while a mail poll runs.
    virtual void set_vesk_priority(bool on) = 0;
};

// Implemented by the application object. Every member is read at each use (the device link is
// replaced on every reconnect) and may be called from the service's threads.
class NetworkHost {
public:
    virtual ~NetworkHost() = default;
    virtual std::shared_ptr<device::DeviceManager> current_device() const = 0;
    // Nothing when no broker link runs.
    virtual std::shared_ptr<BrokerLinkView> current_broker() const { return nullptr; }
    // Local discovery's peers (address, TCP port); empty when it does not run.
    virtual std::vector<std::pair<std::string, int>> near_scout_peers() const { return {}; }
    // The TCP port on which the node's own hub request server listens, 0 when it serves none.
    // Called on the service's event loop, where that listener lives.
    virtual int served_hub_port() const { return 0; }
    // Hands `fn` to the UI thread; false when refused (the UI has ended).
    virtual bool post_to_ui(std::function<void()> fn) = 0;
    // The rescan replaced the device link: the host makes `device` current.
    virtual void set_current_device(std::shared_ptr<device::DeviceManager> device) { (void)device; }
};

class NetworkService;

// What one intent's work may use while it runs on the poll thread.
struct IntentContext {
    NetworkService& service;
    NetworkHost& host;
    // The running intent's cancel event: set by cancel_mail_poll for a poll and by
    // request_stop for any intent; never null.
    std::shared_ptr<CancelEvent> cancel;
    // The waits and bounds of every hub request the intent makes (NetworkServiceOptions).
    nexus_caller::Timing request_timing{};
    // Moves the progress stamp.
    void progress() const;
    // Between radio exchanges of a mail poll: runs queued SendMessage intents.
    void checkpoint() const;
};

// The work behind each intent. The program's default drives the hub request client, the
// subscription sync, the swarm and the relay; tests give their own. Called on the poll thread.
// Results that reach callbacks are returned; the service hands them to the UI thread.
class IntentRunner {
public:
    virtual ~IntentRunner() = default;
    // Reports progress with on_progress (any thread); returns the result map.
    virtual ordered_json mail_poll(const IntentContext& ctx,
                                   const std::function<void(int, int, const std::string&, int, int)>& on_progress) = 0;
    // Returns the number of messages pulled.
    virtual int internet_sync(const IntentContext& ctx) = 0;
    virtual bool send_message(const IntentContext& ctx, const models::Message& msg) = 0;
    virtual ordered_json sync_area(const IntentContext& ctx, const std::string& area_name) = 0;
    virtual bool areafix_cmd(const IntentContext& ctx, const std::string& cmd) = 0;
    virtual std::optional<ordered_json> catalog_request(const IntentContext& ctx, const CatalogRequest& req) = 0;
    // (found, reason)
    virtual std::pair<bool, std::optional<std::string>> rescan_device(const IntentContext& ctx,
                                                                      const std::string& reason) = 0;
};

// The program's runner (network_runner.cpp).
std::shared_ptr<IntentRunner> make_default_runner();

struct NetworkServiceOptions {
    std::shared_ptr<IntentRunner> runner;  // empty: make_default_runner()
    // Monotonic time of the watchdog, wall time of the replication windows.
    std::shared_ptr<clock::Clock> clock = clock::system_clock();
    double status_interval = 1.0;         // seconds between two status collections
    bool publish_status = true;           // tests of the queue switch it off
    nexus_caller::Timing request_timing;  // of the hub request clients of every intent
};

class NetworkService {
public:
    // Starts both threads.
    explicit NetworkService(NetworkHost& host, NetworkServiceOptions options = {});
    // Stops within 1 s when request_stop was not called; a thread that does not end is left
    // behind (everything it uses is shared with it).
    ~NetworkService();
    NetworkService(const NetworkService&) = delete;
    NetworkService& operator=(const NetworkService&) = delete;

    // True when queued. Refused: a MailPoll while one is queued or running; an InternetSync
    // while one is queued (not yet started); anything after request_stop.
    bool submit(Intent intent);

    // Runs the coroutine on the event loop; callable from any thread. Its failure (other than
    // cancellation) is logged and ends up in the future, which callers may drop.
    std::future<void> aio_submit(asio::awaitable<void> coroutine);
    asio::io_context& loop();
    // Runs on the loop thread when the service stops, before the loop ends: owners of objects
    // bound to the loop close them here (a listener must not outlive its loop).
    void add_stop_hook(std::function<void()> hook);

    // Ends the loop and the poll thread: the running mail poll is cancelled, queued intents are
    // dropped, and both threads are waited for at most `wait` seconds in all. Returns whether
    // both ended in time.
    bool request_stop(double wait);
    bool stopped() const;

    // The running intent's type name, nothing when idle.
    std::optional<std::string> current_intent() const;
    // Seconds since the running intent last made progress (0 when idle).
    double seconds_since_progress() const;
    void note_progress();

    bool mail_poll_active() const;
    // A mail poll is queued or running.
    bool mail_poll_pending() const;
    bool mail_poll_cancel_requested() const;
    void cancel_mail_poll();

    // Intents waiting (not counting the running one).
    std::size_t queued() const;

    // Runs queued SendMessage intents now, on the calling (poll) thread.
    void run_queued_sends(const IntentContext& ctx);

    NetworkHost& host() { return host_; }
    // The service's clock (NetworkServiceOptions::clock); any thread.
    const std::shared_ptr<clock::Clock>& clock() const { return options_.clock; }

private:
    struct Shared;
    void poll_loop();
    void run_one(Intent& intent);
    // The mail poll and the internet sync pass of run_one (`name`: the intent's name in log lines).
    void run_mail_poll(MailPoll& poll, const IntentContext& ctx, const std::string& name);
    void run_internet_sync(InternetSync& sync, const IntentContext& ctx, const std::string& name);
    void post_ui(std::function<void()> fn);
    double now() const;
    void publish_status_once();

    NetworkHost& host_;
    NetworkServiceOptions options_;
    std::shared_ptr<Shared> shared_;
    std::thread loop_thread_;
    std::thread poll_thread_;
};

// The status snapshot pass over what the host holds (network_status::collect_once).
void collect_status(NetworkHost& host);

}  // namespace vesk::shell
