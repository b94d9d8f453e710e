#include "app/shell/network_service.h"

#include <pthread.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "air_carrier/air_carrier.h"
#include "app/device/device_manager.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "platform/meshlink/link.h"
#include "store/database.h"

namespace vesk::shell {

namespace {

// A time of day, "14:05", local time, from seconds since the epoch.
std::string local_clock_text(double unix_seconds) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    char text[8] = "?";
    if (::localtime_r(&t, &local) != nullptr) std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

auto log() { return logging::get_logger("network_service"); }

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::optional<std::string> store_failure_text(const std::exception& e) {
    using locale::LocaleManager;
    const auto* db = dynamic_cast<const database::DatabaseError*>(&e);
    if (db == nullptr) return std::nullopt;
    switch (db->fault()) {
        case database::StoreFault::disk_full:
            return LocaleManager::tr("err_store_disk_full");
        case database::StoreFault::read_only:
            return LocaleManager::tr("err_store_read_only");
        case database::StoreFault::io:
            return LocaleManager::tr("err_store_io");
        case database::StoreFault::busy:
            return LocaleManager::tr("err_store_busy");
        case database::StoreFault::damaged:
            return LocaleManager::tr("err_store_damaged");
        case database::StoreFault::other:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string failure_text(const std::exception& e) {
    using locale::LocaleManager;
    if (auto store = store_failure_text(e)) return *store;
    if (dynamic_cast<const meshlink::LinkError*>(&e) != nullptr) {
        return LocaleManager::tr("err_poll_board_unreachable", {{"reason", e.what()}});
    }
    return e.what();
}

namespace {

// The board link's trouble in the user's words, or nothing while it is up (or there is no
// board: the demo device, a stand-in).
std::optional<std::string> board_link_trouble(const std::shared_ptr<device::DeviceManager>& dev) {
    if (!dev || dev->is_mock()) return std::nullopt;
    const auto health = dev->link_health();
    if (!health || health->state == meshlink::LinkHealth::State::up) return std::nullopt;
    return locale::LocaleManager::tr("err_poll_board_unreachable",
                                     {{"reason", health->reason.empty() ? std::string("?") : health->reason}});
}

// Whether a poll's result shows a hub answered: the radio pass names the peer it synced with,
// the internet pass says whether any hub responded.
bool hub_answered(const ordered_json& result) {
    if (!result.is_object()) return false;
    if (const auto it = result.find("radio_peer"); it != result.end()) {
        return it->is_string() && !it->get<std::string>().empty();
    }
    if (const auto it = result.find("responded"); it != result.end()) return it->is_boolean() && it->get<bool>();
    return true;  // a runner that says neither: taken as answered
}

// Runs one step of the intent `name`; a failure is logged and returned in the user's words
// (failure_text), never thrown on.
template <class Step>
std::optional<std::string> guarded(const std::string& name, Step&& step) {
    try {
        step();
        return std::nullopt;
    } catch (const std::exception& e) {
        log()->warn("{}", locale::LocaleManager::tr("log_net_intent_failed", {{"intent", name}, {"error", e.what()}}));
        return failure_text(e);
    }
}

// A result always carries its counts as whole numbers.
void with_counts(ordered_json& result, std::initializer_list<const char*> keys) {
    if (!result.is_object()) result = ordered_json::object();
    for (const char* key : keys) {
        if (!result.contains(key) || !result[key].is_number_integer()) result[key] = 0;
    }
}

}  // namespace

std::string intent_name(const Intent& intent) {
    return std::visit(Overloaded{
                          [](const MailPoll&) { return std::string("MailPoll"); },
                          [](const InternetSync&) { return std::string("InternetSync"); },
                          [](const SendMessage&) { return std::string("SendMessage"); },
                          [](const SyncArea&) { return std::string("SyncArea"); },
                          [](const AreaFixCmd&) { return std::string("AreaFixCmd"); },
                          [](const CatalogRequest&) { return std::string("CatalogRequest"); },
                          [](const RescanDevice&) { return std::string("RescanDevice"); },
                      },
                      intent);
}

void IntentContext::progress() const { service.note_progress(); }

void IntentContext::checkpoint() const {
    service.note_progress();
    service.run_queued_sends(*this);
}

struct NetworkService::Shared {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<Intent> queue;
    std::optional<std::string> running;  // type name of the running intent
    bool poll_queued = false;
    bool poll_running = false;
    bool internet_sync_queued = false;  // one waiting internet sync at most: a second would do the same work
    bool stopping = false;
    std::shared_ptr<CancelEvent> poll_cancel = std::make_shared<CancelEvent>();
    std::atomic<double> last_progress{0.0};
    std::vector<std::function<void()>> stop_hooks;     // under mu
    std::shared_ptr<asio::steady_timer> status_timer;  // loop thread only

    // Completion flags of the two threads, for the bounded wait of request_stop.
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool loop_done = false;
    bool poll_done = false;
};

NetworkService::NetworkService(NetworkHost& host, NetworkServiceOptions options)
    : host_(host), options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    if (!options_.runner) options_.runner = make_default_runner();
    if (!options_.clock) options_.clock = clock::system_clock();
    shared_->work.emplace(asio::make_work_guard(shared_->io));

    loop_thread_ = std::thread([this, sh = shared_] {
        name_thread("tvesk-net-loop");
        if (options_.publish_status) {
            // The status snapshot is collected in the pauses of the loop.
            auto timer = std::make_shared<asio::steady_timer>(sh->io);
            sh->status_timer = timer;
            auto tick = std::make_shared<std::function<void()>>();
            *tick = [this, timer, tick, sh] {
                {
                    std::lock_guard lock(sh->mu);
                    if (sh->stopping) return;
                }
                publish_status_once();
                // A timer of the event loop, which keeps real time.
                timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
                    std::chrono::duration<double>(options_.status_interval)));
                timer->async_wait([tick](const std::error_code& ec) {
                    if (!ec) (*tick)();
                });
            };
            asio::post(sh->io, [tick] { (*tick)(); });
            for (;;) {
                try {
                    sh->io.run();
                    break;
                } catch (const std::exception& e) {
                    log()->error("{}", locale::LocaleManager::tr("log_net_loop_task_failed", {{"error", e.what()}}));
                }
            }
            // Break the timer's self-reference.
            *tick = nullptr;
            sh->status_timer.reset();
        } else {
            for (;;) {
                try {
                    sh->io.run();
                    break;
                } catch (const std::exception& e) {
                    log()->error("{}", locale::LocaleManager::tr("log_net_loop_task_failed", {{"error", e.what()}}));
                }
            }
        }
        std::lock_guard lock(sh->done_mu);
        sh->loop_done = true;
        sh->done_cv.notify_all();
    });

    poll_thread_ = std::thread([this, sh = shared_] {
        name_thread("tvesk-net-poll");
        poll_loop();
        std::lock_guard lock(sh->done_mu);
        sh->poll_done = true;
        sh->done_cv.notify_all();
    });
}

NetworkService::~NetworkService() {
    request_stop(1.0);
    // The object's members are used by both threads, so they are waited for here. The program
    // keeps its service for the life of the process and never gets here with a hung thread.
    if (loop_thread_.joinable()) loop_thread_.join();
    if (poll_thread_.joinable()) poll_thread_.join();
}

double NetworkService::now() const { return options_.clock->now(); }

bool NetworkService::submit(Intent intent) {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) return false;
    if (std::holds_alternative<MailPoll>(intent)) {
        if (shared_->poll_queued || shared_->poll_running) return false;
        shared_->poll_queued = true;
    }
    if (std::holds_alternative<InternetSync>(intent)) {
        if (shared_->internet_sync_queued) return false;
        shared_->internet_sync_queued = true;
    }
    shared_->queue.push_back(std::move(intent));
    shared_->cv.notify_all();
    return true;
}

std::future<void> NetworkService::aio_submit(asio::awaitable<void> coroutine) {
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<void> {
        try {
            co_await std::move(inner);
        } catch (const std::system_error& e) {
            if (e.code() != asio::error::operation_aborted)
                log()->debug("{}", locale::LocaleManager::tr("log_net_loop_task_ended", {{"error", e.what()}}));
            throw;
        }
    };
    return asio::co_spawn(shared_->io, wrapped(std::move(coroutine)), asio::use_future);
}

asio::io_context& NetworkService::loop() { return shared_->io; }

void NetworkService::add_stop_hook(std::function<void()> hook) {
    std::lock_guard lock(shared_->mu);
    shared_->stop_hooks.push_back(std::move(hook));
}

bool NetworkService::request_stop(double wait) {
    {
        std::lock_guard lock(shared_->mu);
        if (!shared_->stopping) {
            shared_->stopping = true;
            shared_->queue.clear();
            shared_->poll_queued = false;
            shared_->internet_sync_queued = false;
            shared_->poll_cancel->set();
        }
        shared_->cv.notify_all();
    }
    // The bound runs on real time, not on the service's clock: it bounds how long the threads
    // take to end, and a test's manual clock does not move while a thread hangs.
    const auto until =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait));
    // First a graceful end: the hooks close what is bound to the loop, the status timer stops,
    // and the loop ends by itself once its work is done. What is still running at half the
    // bound is abandoned with the loop.
    // The handler holds the shared state only weakly: when the loop has already ended it is
    // never run, and a strong reference kept inside the loop would keep the loop alive.
    asio::post(shared_->io, [weak = std::weak_ptr<Shared>(shared_)] {
        auto sh = weak.lock();
        if (!sh) return;
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard lock(sh->mu);
            hooks.swap(sh->stop_hooks);
        }
        for (auto& hook : hooks) {
            try {
                hook();
            } catch (const std::exception& e) {
                log()->debug("{}", locale::LocaleManager::tr("log_net_stop_hook_failed", {{"error", e.what()}}));
            }
        }
        if (sh->status_timer) sh->status_timer->cancel();
    });
    {
        std::lock_guard guard(shared_->mu);
        shared_->work.reset();
    }
    std::unique_lock lock(shared_->done_mu);
    const auto half = std::chrono::steady_clock::now() + (until - std::chrono::steady_clock::now()) / 2;
    if (!shared_->done_cv.wait_until(lock, half, [&] { return shared_->loop_done; })) {
        lock.unlock();
        shared_->io.stop();
        lock.lock();
    }
    return shared_->done_cv.wait_until(lock, until, [&] { return shared_->loop_done && shared_->poll_done; });
}

bool NetworkService::stopped() const {
    std::lock_guard lock(shared_->mu);
    return shared_->stopping;
}

std::optional<std::string> NetworkService::current_intent() const {
    std::lock_guard lock(shared_->mu);
    return shared_->running;
}

double NetworkService::seconds_since_progress() const {
    {
        std::lock_guard lock(shared_->mu);
        if (!shared_->running) return 0.0;
    }
    return now() - shared_->last_progress.load();
}

void NetworkService::note_progress() { shared_->last_progress.store(now()); }

bool NetworkService::mail_poll_pending() const {
    std::lock_guard lock(shared_->mu);
    return shared_->poll_queued || shared_->poll_running;
}

bool NetworkService::mail_poll_active() const {
    std::lock_guard lock(shared_->mu);
    return shared_->poll_running;
}

bool NetworkService::mail_poll_cancel_requested() const {
    std::lock_guard lock(shared_->mu);
    return shared_->poll_running && shared_->poll_cancel->is_set();
}

void NetworkService::cancel_mail_poll() {
    std::lock_guard lock(shared_->mu);
    if (shared_->poll_running) shared_->poll_cancel->set();
}

std::size_t NetworkService::queued() const {
    std::lock_guard lock(shared_->mu);
    return shared_->queue.size();
}

void NetworkService::post_ui(std::function<void()> fn) {
    if (!fn) return;
    try {
        if (!host_.post_to_ui(std::move(fn))) log()->debug("{}", locale::LocaleManager::tr("log_net_callback_dropped"));
    } catch (const std::exception& e) {
        log()->warn("{}", locale::LocaleManager::tr("log_net_callback_handoff_failed", {{"error", e.what()}}));
    }
}

void NetworkService::run_queued_sends(const IntentContext& ctx) {
    for (;;) {
        std::optional<SendMessage> next;
        {
            std::lock_guard lock(shared_->mu);
            for (auto it = shared_->queue.begin(); it != shared_->queue.end(); ++it) {
                if (auto* s = std::get_if<SendMessage>(&*it)) {
                    next = std::move(*s);
                    shared_->queue.erase(it);
                    break;
                }
            }
        }
        if (!next) return;
        try {
            options_.runner->send_message(ctx, next->wire_msg);
        } catch (const std::exception& e) {
            log()->warn("{}", locale::LocaleManager::tr("log_net_intent_failed",
                                                        {{"intent", "SendMessage"}, {"error", e.what()}}));
        }
        note_progress();
    }
}

void NetworkService::poll_loop() {
    for (;;) {
        Intent intent;
        {
            std::unique_lock lock(shared_->mu);
            shared_->cv.wait(lock, [&] { return shared_->stopping || !shared_->queue.empty(); });
            if (shared_->stopping) return;
            intent = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            shared_->running = intent_name(intent);
            // Every intent gets an event of its own: a cancelled poll must not cancel the
            // work that follows it. request_stop sets the running one.
            shared_->poll_cancel = std::make_shared<CancelEvent>();
            if (std::holds_alternative<MailPoll>(intent)) {
                shared_->poll_queued = false;
                shared_->poll_running = true;
            }
            if (std::holds_alternative<InternetSync>(intent)) shared_->internet_sync_queued = false;
            shared_->last_progress.store(now());
        }
        run_one(intent);
        {
            std::lock_guard lock(shared_->mu);
            shared_->running.reset();
            shared_->poll_running = false;
        }
        if (options_.publish_status) asio::post(shared_->io, [this] { publish_status_once(); });
    }
}

void NetworkService::run_one(Intent& intent) {
    std::shared_ptr<CancelEvent> cancel;
    {
        std::lock_guard lock(shared_->mu);
        cancel = shared_->poll_cancel;
    }
    IntentContext ctx{*this, host_, cancel, options_.request_timing};
    auto& runner = *options_.runner;
    const std::string name = intent_name(intent);

    std::visit(Overloaded{
                   [&](MailPoll& poll) { run_mail_poll(poll, ctx, name); },
                   [&](InternetSync& sync) { run_internet_sync(sync, ctx, name); },
                   [&](SendMessage& send) { guarded(name, [&] { runner.send_message(ctx, send.wire_msg); }); },
                   [&](SyncArea& sync) {
                       ordered_json result = {{"pulled", 0}};
                       const auto error = guarded(name, [&] { result = runner.sync_area(ctx, sync.area_name); });
                       with_counts(result, {"pulled"});
                       if (error) result["error"] = *error;
                       if (sync.on_done) post_ui([cb = sync.on_done, result] { cb(result); });
                   },
                   [&](AreaFixCmd& cmd) { guarded(name, [&] { runner.areafix_cmd(ctx, cmd.cmd); }); },
                   [&](CatalogRequest& req) {
                       std::optional<ordered_json> answer;
                       guarded(name, [&] { answer = runner.catalog_request(ctx, req); });
                       if (req.on_result) post_ui([cb = req.on_result, answer] { cb(answer); });
                   },
                   [&](RescanDevice& rescan) {
                       std::pair<bool, std::optional<std::string>> outcome{false, std::nullopt};
                       if (auto error = guarded(name, [&] { outcome = runner.rescan_device(ctx, rescan.reason); })) {
                           outcome = {false, *error};
                       }
                       if (rescan.on_done)
                           post_ui([cb = rescan.on_done, outcome] { cb(outcome.first, outcome.second); });
                   },
               },
               intent);
}

void NetworkService::run_mail_poll(MailPoll& poll, const IntentContext& ctx, const std::string& name) {
    auto& runner = *options_.runner;
    ordered_json result = {{"pulled", 0}, {"expected", 0}};
    auto broker = host_.current_broker();
    if (broker) broker->set_vesk_priority(true);
    auto on_progress = [this, cb = poll.on_progress](int done, int total, const std::string& area, int pulled,
                                                     int expected) {
        note_progress();
        if (cb) post_ui([cb, done, total, area, pulled, expected] { cb(done, total, area, pulled, expected); });
    };
    // A poll while the board link is down would only wait out its time-outs: it
    // says at once that the board cannot be reached.
    std::optional<std::string> error = board_link_trouble(host_.current_device());
    const std::uint64_t too_late_before = air_carrier::sends_too_late();
    if (error) {
        log()->warn("{}", locale::LocaleManager::tr("log_net_intent_failed", {{"intent", name}, {"error", *error}}));
    } else {
        error = guarded(name, [&] { result = runner.mail_poll(ctx, on_progress); });
        // The link dropped under the poll: what it did not reach, it could not.
        if (!error) error = board_link_trouble(host_.current_device());
    }
    if (broker) broker->set_vesk_priority(false);
    const bool answered = hub_answered(result);
    with_counts(result, {"pulled", "expected"});
    // No hub answered while the radio rested at its duty cycle, or a request could
    // not go before its time-out for a rest: the poll says so and until when.
    const auto resting = air_carrier::radio_resting_until();
    if (!error && !answered && (resting || air_carrier::sends_too_late() != too_late_before)) {
        error = resting
                    ? locale::LocaleManager::tr("msg_mail_poll_radio_resting", {{"until", local_clock_text(*resting)}})
                    : locale::LocaleManager::tr("msg_mail_poll_radio_rested");
        if (resting) result["radio_resting_until"] = *resting;
        log()->warn("{}", locale::LocaleManager::tr("log_net_intent_failed", {{"intent", name}, {"error", *error}}));
    }
    if (error) {
        result["error"] = *error;
    } else if (!answered) {
        result["no_hub"] = true;
    }
    // A poll the dropped link ended is a failure, not the user's cancel.
    const bool cancelled = ctx.cancel->is_set() && !error;
    if (poll.on_completed) post_ui([cb = poll.on_completed, result, cancelled] { cb(result, cancelled); });
}

void NetworkService::run_internet_sync(InternetSync& sync, const IntentContext& ctx, const std::string& name) {
    auto& runner = *options_.runner;
    int pulled = 0;
    // The store is the mail poll's too, and the poll goes right after this pass: a
    // store fault here is its fault, said once by the poll (its notice and its log
    // line), not twice. Any other failure is this pass's own.
    bool store_fault = false;
    std::optional<std::string> error;
    try {
        pulled = runner.internet_sync(ctx);
    } catch (const database::DatabaseError& e) {
        store_fault = true;
        log()->debug("{}", locale::LocaleManager::tr("log_net_intent_failed", {{"intent", name}, {"error", e.what()}}));
    } catch (const std::exception& e) {
        log()->warn("{}", locale::LocaleManager::tr("log_net_intent_failed", {{"intent", name}, {"error", e.what()}}));
        error = failure_text(e);
    }
    if (sync.on_reload) post_ui(sync.on_reload);
    if (error) {
        if (sync.on_failed) post_ui([cb = sync.on_failed, reason = *error] { cb(reason); });
    } else if (!store_fault && sync.on_pulled) {
        post_ui([cb = sync.on_pulled, pulled] { cb(pulled); });
    }
}

void NetworkService::publish_status_once() {
    try {
        collect_status(host_);
    } catch (const std::exception& e) {
        log()->debug("{}", locale::LocaleManager::tr("log_net_status_collect_failed", {{"error", e.what()}}));
    }
}

}  // namespace vesk::shell
