/*
 * Runs NetworkService against fake runners and a fake UI thread, to check how intents are queued,
 * refused, cancelled, reported and stopped. A submitted intent waits in the service's queue, is
 * carried out by the IntentRunner, and its callback goes through post_to_ui() to the host, which
 * runs it on its own thread. Many tests hold a mail poll open at a gate, look at the queue while
 * it is busy, and then open the gate. Callbacks write to locals of the test, so these are atomic
 * or guarded by a mutex, and a test waits for the result before reading them. The host has to
 * outlive the service.
 */
#include "app/shell/network_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/locale_manager.h"
#include "platform/meshlink/link.h"
#include "store/database.h"

namespace vesk::shell {
namespace {

using namespace std::chrono_literals;

// Polls `cond` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
    // The limit is real time, not the manual clock, so a test that moves or freezes that clock can
    // still wait here.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
}

// A UI thread of its own: tasks run there in order.
class FakeUiHost final : public NetworkHost {
public:
    FakeUiHost() {
        // The thread starts in the constructor's body, when the mutex, the queue and the stop flag
        // it uses are already constructed.
        thread_ = std::thread([this] {
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
                    // After a stop the loop ends once the queue is empty, so tasks accepted
                    // earlier still run before the destructor's join returns.
                    if (tasks_.empty()) return;
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                }
                // The task runs with the lock released, so it may itself call post_to_ui() without
                // a deadlock.
                task();
            }
        });
        // Set before the constructor returns, so before a task can be posted that asks on_ui().
        ui_id_ = thread_.get_id();
    }
    ~FakeUiHost() override {
        {
            std::lock_guard lock(mu_);
            // Changed under the mutex so that the waiting thread cannot miss it between testing
            // its condition and going to sleep.
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    std::shared_ptr<device::DeviceManager> current_device() const override { return nullptr; }
    bool post_to_ui(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        // False tells the caller that the task was not taken and will not run. Tests set refuse_
        // to get this answer while the thread is still alive.
        if (refuse_ || stop_) return false;
        tasks_.push_back(std::move(fn));
        cv_.notify_all();
        return true;
    }
    bool on_ui() const { return std::this_thread::get_id() == ui_id_; }
    std::atomic<bool> refuse_{false};

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
    std::thread::id ui_id_;
};

// A runner whose mail poll waits for the test to release it.
class GateRunner final : public IntentRunner {
public:
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu. Once set it stays set, so later polls pass straight through until a test
    // closes the gate again.
    bool release = false;
    std::atomic<int> polls{0};
    // Not cleared between polls, so it marks the start of the first poll of a runner and says
    // nothing about a second one.
    std::atomic<bool> poll_started{false};
    std::atomic<bool> saw_cancel{false};
    // Makes the poll ignore its cancel event, leaving open() as the way to end it.
    std::atomic<bool> hang_forever{false};
    std::vector<std::string> sent;  // msg ids, under mu
    // How many times the waiting poll shall call its checkpoint; each call uses up one.
    std::atomic<int> checkpoints_wanted{0};

    void open() {
        {
            std::lock_guard lock(mu);
            release = true;
        }
        cv.notify_all();
    }

    // Reports progress once with fixed numbers, then wakes about every 5 ms until the gate opens
    // or a cancel is seen. Each round can also call the checkpoint, where the service may send
    // queued messages in the middle of the poll. A cancelled poll returns the same counts as a
    // finished one, so the cancelled flag has to come from the service.
    ordered_json mail_poll(const IntentContext& ctx,
                           const std::function<void(int, int, const std::string&, int, int)>& on_progress) override {
        ++polls;
        poll_started = true;
        on_progress(1, 2, "EN.TALK", 3, 4);
        for (;;) {
            std::unique_lock lock(mu);
            if (cv.wait_for(lock, 5ms, [&] { return release; })) break;
            // The mutex must be free before the checkpoint: that can lead to send_message(), which
            // locks the same non-recursive mutex.
            lock.unlock();
            if (ctx.cancel->is_set() && !hang_forever) {
                saw_cancel = true;
                break;
            }
            if (checkpoints_wanted.load() > 0) {
                --checkpoints_wanted;
                ctx.checkpoint();
            }
        }
        return {{"pulled", 5}, {"expected", 6}, {"pushed", 1}};
    }
    int internet_sync(const IntentContext&) override { return 2; }
    bool send_message(const IntentContext&, const models::Message& msg) override {
        std::lock_guard lock(mu);
        sent.push_back(msg.msg_id);
        return true;
    }
    // A string where a map is expected, to see what the service makes of a malformed result.
    ordered_json sync_area(const IntentContext&, const std::string&) override { return "not a map"; }
    bool areafix_cmd(const IntentContext&, const std::string&) override { return true; }
    std::optional<ordered_json> catalog_request(const IntentContext&, const CatalogRequest&) override {
        // Stands for a request that fails by exception; the caller should get an empty optional
        // instead.
        throw std::runtime_error("no hub");
    }
    std::pair<bool, std::optional<std::string>> rescan_device(const IntentContext&,
                                                              const std::string& reason) override {
        return {reason == "manual", std::nullopt};
    }
};

// The members are in order of need: the host comes first and so is destroyed last, after the
// service that posts to it.
struct Fixture {
    FakeUiHost host;
    std::shared_ptr<GateRunner> runner = std::make_shared<GateRunner>();
    std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(1000.0);
    std::unique_ptr<NetworkService> net;
    explicit Fixture(bool publish = false) {
        NetworkServiceOptions o;
        o.runner = runner;
        o.clock = clock;
        o.publish_status = publish;
        net = std::make_unique<NetworkService>(host, o);
    }
    ~Fixture() {
        // A poll still held at the gate would keep the service from finishing, so the gate is
        // opened before the service is destroyed.
        runner->open();
        net.reset();
    }
};

models::Message msg(const std::string& id) {
    models::Message m;
    m.msg_id = id;
    m.area_name = "EN.TALK";
    return m;
}

// The same poll object is submitted four times: accepted, refused while running, accepted behind
// another intent, refused again. Two accepted polls make two runs.
TEST(NetworkService, SecondMailPollIsRefusedWhileOneIsQueuedOrRunning) {
    Fixture f;
    std::atomic<int> completed{0};
    std::atomic<bool> completed_on_ui{false};
    ordered_json result;
    std::mutex rmu;
    MailPoll poll{.on_progress = {}, .on_completed = [&](const ordered_json& r, bool cancelled) {
                      // Records the thread for the test to check later; the counter goes up last,
                      // so a test that sees it also sees the other values.
                      completed_on_ui = f.host.on_ui();
                      std::lock_guard lock(rmu);
                      result = r;
                      EXPECT_FALSE(cancelled);
                      ++completed;
                  }};
    ASSERT_TRUE(f.net->submit(poll));
    ASSERT_TRUE(eventually([&] { return f.runner->poll_started.load(); }));
    EXPECT_TRUE(f.net->mail_poll_active());
    EXPECT_EQ(f.net->current_intent(), "MailPoll");
    EXPECT_FALSE(f.net->submit(poll));  // running
    // The refusal concerns a second poll; an intent of another kind is still queued behind the
    // running one.
    EXPECT_TRUE(f.net->submit(InternetSync{}));
    f.runner->open();
    ASSERT_TRUE(eventually([&] { return completed.load() == 1; }));
    EXPECT_TRUE(completed_on_ui.load());
    {
        std::lock_guard lock(rmu);
        EXPECT_EQ(result["pulled"], 5);
        EXPECT_EQ(result["expected"], 6);
    }
    // The completion callback runs on the UI thread and may be seen before the service has cleared
    // its active mark, so this needs a wait of its own.
    ASSERT_TRUE(eventually([&] { return !f.net->mail_poll_active(); }));
    // Queued but not running is refused too.
    {
        std::lock_guard lock(f.runner->mu);
        // The gate is closed again; otherwise the next poll could finish before the second submit
        // and that submit would be accepted.
        f.runner->release = false;
    }
    ASSERT_TRUE(f.net->submit(SyncArea{.area_name = "X"}));
    EXPECT_TRUE(f.net->submit(poll));
    EXPECT_FALSE(f.net->submit(poll));
    f.runner->open();
    ASSERT_TRUE(eventually([&] { return completed.load() == 2; }));
    EXPECT_EQ(f.runner->polls.load(), 2);
}

// Pressing C again and again while a poll runs must not pile up internet syncs: one waits
// at most, and another is taken again once that one has started.
TEST(NetworkService, AtMostOneInternetSyncWaits) {
    Fixture f;
    ASSERT_TRUE(f.net->submit(MailPoll{}));
    ASSERT_TRUE(eventually([&] { return f.runner->poll_started.load(); }));
    EXPECT_TRUE(f.net->mail_poll_pending());
    std::atomic<int> syncs{0};
    int accepted = 0;
    // The running poll keeps the first sync in the queue, so the five results add up as 1+0+0+0+0.
    for (int i = 0; i < 5; ++i) accepted += f.net->submit(InternetSync{.on_reload = [&] { ++syncs; }}) ? 1 : 0;
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(f.net->queued(), 1u);
    f.runner->open();
    // The callback alone does not show that the service is idle again, so the current intent has
    // to be gone too.
    ASSERT_TRUE(eventually([&] { return syncs.load() == 1 && !f.net->current_intent(); }));
    EXPECT_FALSE(f.net->mail_poll_pending());
    EXPECT_TRUE(f.net->submit(InternetSync{.on_reload = [&] { ++syncs; }}));
    ASSERT_TRUE(eventually([&] { return syncs.load() == 2; }));
}

// The gate stays shut for the first poll, so the cancel is what ends it. Completion is still
// reported, since a caller waits for it to learn that the poll is over.
TEST(NetworkService, CancelledPollStillCompletesWithCancelledFlag) {
    Fixture f;
    std::atomic<int> progress_calls{0};
    std::atomic<int> completed{0};
    std::atomic<bool> was_cancelled{false};
    ASSERT_TRUE(f.net->submit(MailPoll{.on_progress =
                                           [&](int done, int total, const std::string& area, int pulled, int expected) {
                                               EXPECT_TRUE(f.host.on_ui());
                                               EXPECT_EQ(done, 1);
                                               EXPECT_EQ(total, 2);
                                               EXPECT_EQ(area, "EN.TALK");
                                               EXPECT_EQ(pulled, 3);
                                               EXPECT_EQ(expected, 4);
                                               ++progress_calls;
                                           },
                                       .on_completed =
                                           [&](const ordered_json&, bool cancelled) {
                                               // Written before the counter, so the test reads the
                                               // right flag once it sees the count.
                                               was_cancelled = cancelled;
                                               ++completed;
                                           }}));
    ASSERT_TRUE(eventually([&] { return f.runner->poll_started.load(); }));
    EXPECT_FALSE(f.net->mail_poll_cancel_requested());
    f.net->cancel_mail_poll();
    EXPECT_TRUE(f.net->mail_poll_cancel_requested());
    ASSERT_TRUE(eventually([&] { return completed.load() == 1; }));
    EXPECT_TRUE(f.runner->saw_cancel.load());
    EXPECT_TRUE(was_cancelled.load());
    EXPECT_EQ(progress_calls.load(), 1);
    // A later poll gets a fresh cancel event.
    f.runner->saw_cancel = false;
    // With the gate open the second poll ends by itself. The flag still holds true from the first
    // poll, so a false afterwards proves that the second callback ran with a fresh state.
    f.runner->open();
    ASSERT_TRUE(f.net->submit(MailPoll{.on_completed = [&](const ordered_json&, bool cancelled) {
        was_cancelled = cancelled;
        ++completed;
    }}));
    ASSERT_TRUE(eventually([&] { return completed.load() == 2; }));
    EXPECT_FALSE(was_cancelled.load());
}

// Queues send, area command, send behind a poll that is held open. One checkpoint takes both sends
// in their order and passes over the command between them, so the queue goes from 3 to 1.
TEST(NetworkService, QueuedSendsGoOutAtThePollsCheckpoint) {
    Fixture f;
    ASSERT_TRUE(f.net->submit(MailPoll{}));
    ASSERT_TRUE(eventually([&] { return f.runner->poll_started.load(); }));
    ASSERT_TRUE(f.net->submit(SendMessage{.wire_msg = msg("aaaa0001")}));
    ASSERT_TRUE(f.net->submit(AreaFixCmd{.cmd = "+EN.TALK"}));
    ASSERT_TRUE(f.net->submit(SendMessage{.wire_msg = msg("aaaa0002")}));
    EXPECT_EQ(f.net->queued(), 3u);
    // Asked for after the three submits, so that a single checkpoint finds both messages waiting.
    f.runner->checkpoints_wanted = 1;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(f.runner->mu);
        return f.runner->sent.size() == 2;
    }));
    // Still active: the messages went out during the poll, not after it.
    EXPECT_TRUE(f.net->mail_poll_active());
    EXPECT_EQ(f.net->queued(), 1u);  // the areafix command waits for its turn
    {
        std::lock_guard lock(f.runner->mu);
        EXPECT_EQ(f.runner->sent, (std::vector<std::string>{"aaaa0001", "aaaa0002"}));
    }
    f.runner->open();
    // An empty queue is not enough, because the last intent leaves the queue when it starts; it
    // must also have finished.
    ASSERT_TRUE(eventually([&] { return f.net->queued() == 0 && !f.net->current_intent(); }));
}

TEST(NetworkService, ProgressClockAndStuckIntent) {
    Fixture f;
    // With no intent running the value is zero, so an idle service does not look stuck.
    EXPECT_EQ(f.net->seconds_since_progress(), 0.0);
    EXPECT_FALSE(f.net->current_intent());
    ASSERT_TRUE(f.net->submit(MailPoll{}));
    ASSERT_TRUE(eventually([&] { return f.runner->poll_started.load(); }));
    f.clock->advance(480.1);
    // Measured on the manual clock: from 1000.0 to 1480.1 makes 480.1. The comparison leaves room
    // for rounding.
    EXPECT_NEAR(f.net->seconds_since_progress(), 480.1, 1e-6);
    // Restarts the measure at the present clock time, while the intent goes on running.
    f.net->note_progress();
    EXPECT_NEAR(f.net->seconds_since_progress(), 0.0, 1e-6);
    f.runner->open();
}

TEST(NetworkService, CallbacksAndResultsOfTheOtherIntents) {
    Fixture f;
    // Starts at -1 so that a callback that never came differs from one that reported 0;
    // sync_pulled below depends on this, as 0 is its expected value.
    std::atomic<int> pulled{-1};
    std::atomic<int> reloads{0};
    std::atomic<int> sync_pulled{-1};
    std::atomic<int> catalog_calls{0};
    std::atomic<bool> catalog_none{false};
    std::atomic<int> rescans{0};
    std::atomic<bool> found{false};
    ASSERT_TRUE(f.net->submit(InternetSync{.on_reload = [&] { ++reloads; }, .on_pulled = [&](int n) { pulled = n; }}));
    // A runner that gives a malformed result still yields a map with whole "pulled".
    ASSERT_TRUE(f.net->submit(SyncArea{
        .area_name = "NETMAIL", .on_done = [&](const ordered_json& r) { sync_pulled = r.at("pulled").get<int>(); }}));
    // A failing catalogue request answers nothing.
    ASSERT_TRUE(
        f.net->submit(CatalogRequest{.kind = "geo_index", .on_result = [&](const std::optional<ordered_json>& a) {
                                         catalog_none = !a.has_value();
                                         ++catalog_calls;
                                     }}));
    ASSERT_TRUE(
        f.net->submit(RescanDevice{.reason = "manual", .on_done = [&](bool ok, const std::optional<std::string>&) {
                                       found = ok;
                                       ++rescans;
                                   }}));
    // The rescan was submitted last. Intents run in order and so do the host's tasks, so its
    // callback implies that the earlier ones have run.
    ASSERT_TRUE(eventually([&] { return rescans.load() == 1; }));
    EXPECT_EQ(pulled.load(), 2);
    EXPECT_EQ(reloads.load(), 1);
    EXPECT_EQ(sync_pulled.load(), 0);
    EXPECT_EQ(catalog_calls.load(), 1);
    EXPECT_TRUE(catalog_none.load());
    EXPECT_TRUE(found.load());
}

TEST(NetworkService, RefusedHandOffDropsTheCallback) {
    Fixture f;
    // Set before the submit, so that the intent's result meets a host that takes no tasks.
    f.host.refuse_ = true;
    std::atomic<int> calls{0};
    ASSERT_TRUE(f.net->submit(SyncArea{.area_name = "A", .on_done = [&](const ordered_json&) { ++calls; }}));
    // The intent itself still runs to its end; a refused hand-off must not leave the service busy.
    ASSERT_TRUE(eventually([&] { return !f.net->current_intent() && f.net->queued() == 0; }));
    // Gives a callback that was posted in spite of the refusal time to show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 0);
}

TEST(NetworkService, AioSubmitRunsOnTheLoopThread) {
    Fixture f;
    std::atomic<bool> ran{false};
    std::thread::id loop_id;
    // The captures live in the lambda object, not in the coroutine's frame, so the lambda has to
    // outlive the coroutine. Waiting on the future before leaving the scope ensures that.
    auto coro = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        // The wait suspends the coroutine, so the lines after it run when the loop resumes it.
        co_await t.async_wait(asio::use_awaitable);
        loop_id = std::this_thread::get_id();
        ran = true;
    };
    auto fut = f.net->aio_submit(coro());
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    // A plain thread id is enough for loop_id: it is written before the future becomes ready and
    // read after get().
    fut.get();
    EXPECT_TRUE(ran.load());
    EXPECT_NE(loop_id, std::this_thread::get_id());
    // A failing coroutine reports through its future and does not end the loop.
    auto bad = [&]() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would be
        // thrown by the call bad() on the test's thread and not reach the future.
        co_return;
    };
    auto fut2 = f.net->aio_submit(bad());
    ASSERT_EQ(fut2.wait_for(20s), std::future_status::ready);
    EXPECT_THROW(fut2.get(), std::runtime_error);
    // Cleared so that the last check proves a new run on the same loop after the failure.
    ran = false;
    auto fut3 = f.net->aio_submit(coro());
    ASSERT_EQ(fut3.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(ran.load());
}

// Builds its parts by hand because the gate must stay shut while the service is being stopped.
// Cancelling does not help here, since the runner ignores it.
TEST(NetworkService, StopIsBoundedWhenAnIntentHangs) {
    auto host = std::make_unique<FakeUiHost>();
    auto runner = std::make_shared<GateRunner>();
    runner->hang_forever = true;
    NetworkServiceOptions o;
    o.runner = runner;
    o.publish_status = false;
    auto net = std::make_unique<NetworkService>(*host, o);
    ASSERT_TRUE(net->submit(MailPoll{}));
    ASSERT_TRUE(eventually([&] { return runner->poll_started.load(); }));
    ASSERT_TRUE(net->submit(SendMessage{.wire_msg = msg("bbbb0001")}));
    EXPECT_FALSE(net->request_stop(0.2));  // the poll thread is still inside the hung intent
    // The false above says that the thread has not ended in time; the service counts as stopped
    // all the same and takes no new work.
    EXPECT_TRUE(net->stopped());
    EXPECT_FALSE(net->submit(SyncArea{.area_name = "A"}));
    EXPECT_EQ(net->queued(), 0u);  // queued work was dropped
    runner->open();
    // A stop may be asked for again. With the gate open the hung poll returns and this call can
    // see the thread end.
    EXPECT_TRUE(net->request_stop(20.0));
    // The service is destroyed before the list is read, so a late send could no longer slip in
    // after the check.
    net.reset();
    std::lock_guard lock(runner->mu);
    EXPECT_TRUE(runner->sent.empty());
}

TEST(NetworkService, IntentNames) {
    EXPECT_EQ(intent_name(MailPoll{}), "MailPoll");
    EXPECT_EQ(intent_name(InternetSync{}), "InternetSync");
    EXPECT_EQ(intent_name(SendMessage{}), "SendMessage");
    EXPECT_EQ(intent_name(SyncArea{}), "SyncArea");
    EXPECT_EQ(intent_name(AreaFixCmd{}), "AreaFixCmd");
    EXPECT_EQ(intent_name(CatalogRequest{}), "CatalogRequest");
    EXPECT_EQ(intent_name(RescanDevice{}), "RescanDevice");
}

// A runner whose every step does what the case says: return a result or throw.
class StepRunner final : public IntentRunner {
public:
    // Used for both the mail poll and the area sync, so one case drives two intents. It must be
    // set before a submit, because calling an empty std::function throws.
    std::function<ordered_json()> poll;
    std::function<int()> sync;
    ordered_json mail_poll(const IntentContext&,
                           const std::function<void(int, int, const std::string&, int, int)>&) override {
        return poll();
    }
    int internet_sync(const IntentContext&) override { return sync(); }
    bool send_message(const IntentContext&, const models::Message&) override { return true; }
    ordered_json sync_area(const IntentContext&, const std::string&) override { return poll(); }
    bool areafix_cmd(const IntentContext&, const std::string&) override { return true; }
    std::optional<ordered_json> catalog_request(const IntentContext&, const CatalogRequest&) override {
        return std::nullopt;
    }
    std::pair<bool, std::optional<std::string>> rescan_device(const IntentContext&, const std::string&) override {
        return {false, std::nullopt};
    }
};

// A step of a poll that fails reaches its callbacks as a failure with its reason in the
// user's words, never as a count; a poll that worked but that no hub answered says so. A store
// fault of the internet pass that goes before a poll is the poll's to tell: the pass reports
// neither a failure nor a count for it, and logs no WARNING of its own.
TEST(NetworkService, AFailedPollStepIsAFailureWithItsReasonNotACount) {
    using locale::LocaleManager;
    struct Case {
        const char* name;
        std::function<ordered_json()> poll;
        std::optional<std::string> error;  // the words the result carries; nothing: it worked
        bool no_hub = false;
        bool store_fault = false;  // the internet pass leaves it to the poll
    };
    const Case cases[] = {
        {"full disk",
         []() -> ordered_json {
             // For this fault the user's words are chosen by the StoreFault value; the text given
             // here does not appear in the expected result.
             throw database::DatabaseError("message store: database or disk is full", database::StoreFault::disk_full);
         },
         LocaleManager::tr("err_store_disk_full"), false, true},
        {"read-only store",
         []() -> ordered_json {
             throw database::DatabaseError("message store: attempt to write a readonly database",
                                           database::StoreFault::read_only);
         },
         LocaleManager::tr("err_store_read_only"), false, true},
        {"store file that cannot be opened",
         []() -> ordered_json {
             throw database::DatabaseError("message store: unable to open database file", database::StoreFault::io);
         },
         LocaleManager::tr("err_store_io"), false, true},
        {"store held by another program",
         []() -> ordered_json {
             throw database::DatabaseError("message store: database is locked", database::StoreFault::busy);
         },
         LocaleManager::tr("err_store_busy"), false, true},
        {"damaged store",
         []() -> ordered_json {
             throw database::DatabaseError("message store: database disk image is malformed",
                                           database::StoreFault::damaged);
         },
         LocaleManager::tr("err_store_damaged"), false, true},
        {"other store error",
         []() -> ordered_json {
             // The kind "other" has no words of its own, so the exception's text is passed on
             // unchanged.
             throw database::DatabaseError("message store: authorization denied", database::StoreFault::other);
         },
         std::string("message store: authorization denied"), false, true},
        {"board lost", []() -> ordered_json { throw meshlink::LinkError("connection closed by the board"); },
         LocaleManager::tr("err_poll_board_unreachable", {{"reason", "connection closed by the board"}})},
        {"other", []() -> ordered_json { throw std::runtime_error("callback failed"); },
         std::string("callback failed")},
        {"no hub on the radio",
         [] {
             // The two cases without a hub carry different keys, radio_peer here and responded in
             // the next, and both must lead to no_hub.
             return ordered_json{{"pulled", 0}, {"expected", 0}, {"radio_peer", ""}};
         },
         std::nullopt, true},
        {"no hub on the internet",
         [] {
             return ordered_json{{"pulled", 0}, {"expected", 0}, {"responded", false}};
         },
         std::nullopt, true},
        {"worked",
         [] {
             return ordered_json{{"pulled", 2}, {"expected", 2}, {"radio_peer", "0xa9ea0001"}};
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUiHost host;
        auto runner = std::make_shared<StepRunner>();
        runner->poll = c.poll;
        // Throws whatever the poll throws; otherwise it hands on the count, which is 2 for
        // "worked" and 0 for the cases without a hub.
        runner->sync = [&] { return c.poll().value("pulled", 0); };
        NetworkServiceOptions o;
        o.runner = runner;
        o.publish_status = false;
        NetworkService net(host, o);
        std::mutex mu;
        std::optional<ordered_json> poll_result, area_result;
        std::optional<int> sync_count;
        std::optional<std::string> sync_failure;
        // Starts as true, so the check for false below also shows that the callback has written
        // it.
        bool poll_cancelled = true;
        ASSERT_TRUE(net.submit(MailPoll{.on_completed = [&](const ordered_json& r, bool cancelled) {
            std::lock_guard lock(mu);
            poll_result = r;
            poll_cancelled = cancelled;
        }}));
        ASSERT_TRUE(net.submit(InternetSync{.on_pulled =
                                                [&](int n) {
                                                    std::lock_guard lock(mu);
                                                    sync_count = n;
                                                },
                                            .on_failed =
                                                [&](const std::string& why) {
                                                    std::lock_guard lock(mu);
                                                    sync_failure = why;
                                                }}));
        ASSERT_TRUE(net.submit(SyncArea{.area_name = "EN.TALK", .on_done = [&](const ordered_json& r) {
                                            std::lock_guard lock(mu);
                                            area_result = r;
                                        }}));
        // The intents run in order: the area's result comes after the internet pass ended.
        ASSERT_TRUE(eventually([&] {
            // The callbacks write these values on the UI thread, so even the polling test reads
            // them under the mutex.
            std::lock_guard lock(mu);
            return poll_result && area_result;
        }));
        std::lock_guard lock(mu);
        EXPECT_FALSE(poll_cancelled);
        // Holds for failures as well: a caller may read "pulled" as a whole number without first
        // looking for an error.
        EXPECT_TRUE((*poll_result)["pulled"].is_number_integer());
        if (c.error) {
            EXPECT_EQ(poll_result->value("error", ""), *c.error) << poll_result->dump();
            EXPECT_EQ(area_result->value("error", ""), *c.error) << area_result->dump();
            // For "full disk" nothing is expected here, as the poll tells it; for "board lost" the
            // pass reports the same words as the poll.
            EXPECT_EQ(sync_failure, c.store_fault ? std::nullopt : c.error);
            EXPECT_FALSE(sync_count);
        } else {
            EXPECT_FALSE(poll_result->contains("error")) << poll_result->dump();
            EXPECT_FALSE(area_result->contains("error")) << area_result->dump();
            EXPECT_FALSE(sync_failure);
            // A pass that met no hub still delivers its count, which is then 0; missing hubs are
            // not a failure.
            EXPECT_TRUE(sync_count);
        }
        // A missing key counts as false, so the cases that fail and the one that worked need not
        // carry it.
        EXPECT_EQ(poll_result->value("no_hub", false), c.no_hub) << poll_result->dump();
    }
}

}  // namespace
}  // namespace vesk::shell
