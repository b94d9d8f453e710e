// A fresh base directory, a UI host that records what the shell asks of the screens, and an
// application object running on it with recording service factories.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "store/database.h"
#include "app/shell/app.h"
#include "app/shell/tests/app_test_peer.h"
#include "app/shell/ui_host.h"
#include "echo_desk/echo_desk.h"
#include "frame_forge/deployment.h"
#include "tools/testkit/scratch.h"

namespace vesk::shell::testing {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

class TempHome : public testkit::ScratchHome {
public:
    TempHome() : ScratchHome("vesk-shell") {
        // A base directory with its language folder (an empty one: every text shows as its key).
        std::filesystem::create_directories(path() / "language");
        // Deployment values pointing nowhere public: loopback ports nothing listens on.
        frame_forge::Deployment d;
        d.relay_host = "127.0.0.1:9";
        d.relay_token = "TESTTOKEN000000000";
        d.github_repo_slug = "owner/name";
        d.github_raw_host = "127.0.0.1:9";
        d.network_stats_host = "127.0.0.1:9";
        d.root_pubkeys = {};
        frame_forge::use_deployment(d);
    }
    void write_config(const nlohmann::ordered_json& cfg) const { write("config.json", cfg.dump(2)); }
};

// The area list as the tests see it: counts of what the shell asked.
class RecordingAreaList final : public AreaListView {
public:
    std::atomic<int> polls{0}, footers{0}, reloads{0};
    bool trigger_mail_poll() override {
        ++polls;
        return true;
    }
    void update_footer() override { ++footers; }
    void reload_areas() override { ++reloads; }
};

class TestHost final : public UiHost {
public:
    int run(MeshtasticVeskApp& app) override {
        ui_thread_ = std::this_thread::get_id();
        {
            std::lock_guard lock(mu_);
            running_ = true;
            tasks_.emplace_front([&app] { app.on_mount(); });
        }
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return exit_ || !tasks_.empty(); });
                if (exit_) break;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
        std::lock_guard lock(mu_);
        running_ = false;
        return 0;
    }
    void exit() override {
        std::lock_guard lock(mu_);
        exit_ = true;
        running_ = false;
        cv_.notify_all();
    }
    bool post(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        if (!running_) return false;
        tasks_.push_back(std::move(fn));
        cv_.notify_all();
        return true;
    }
    bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
    void show_first_screen(FirstScreen screen) override {
        record(screen == FirstScreen::AreaList ? "screen:area_list"
               : screen == FirstScreen::Terms  ? "screen:terms"
                                               : "screen:wizard");
        area_list_current = screen == FirstScreen::AreaList;
    }
    AreaListView* current_area_list() override { return area_list_current ? &area_list : nullptr; }
    void notify(const std::string& text, const std::string&, Severity, double) override { record("notify:" + text); }
    void clear_notifications() override { record("clear"); }
    std::string theme() const override { return theme_; }
    void set_theme(const std::string& name) override { theme_ = name; }

    void record(const std::string& e) {
        std::lock_guard lock(events_mu_);
        events_.push_back(e);
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(events_mu_);
        return events_;
    }
    bool has_event(const std::string& e) const {
        auto ev = events();
        return std::find(ev.begin(), ev.end(), e) != ev.end();
    }
    // Runs `fn` on the UI thread and waits for it.
    void on_ui(const std::function<void()>& fn) {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        ASSERT_TRUE(post([fn, done] {
            fn();
            done->set_value();
        }));
        ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    }

    RecordingAreaList area_list;
    std::atomic<bool> area_list_current{false};

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    bool exit_ = false;
    std::thread::id ui_thread_;
    std::string theme_;
    mutable std::mutex events_mu_;
    std::vector<std::string> events_;
};

// A service that records its start and stop into the host's event list.
class RecordingService final : public BrokerHandle {
public:
    RecordingService(TestHost& host, std::string name, bool start_result = true)
        : host_(host), name_(std::move(name)), start_result_(start_result) {}
    bool start() override {
        host_.record("start:" + name_);
        return start_result_;
    }
    void stop() override { host_.record("stop:" + name_); }
    bool is_connected() const override { return connected; }
    void set_vesk_priority(bool) override {}
    std::atomic<bool> connected{false};

private:
    TestHost& host_;
    std::string name_;
    bool start_result_;
};

// Factories that build recording services; the hub request server is a real one on a free
// loopback port.
inline ServiceFactories recording_factories(TestHost& host, std::shared_ptr<RecordingService>* broker_out = nullptr,
                                            bool broker_start = true) {
    ServiceFactories f;
    f.echo_desk = [&host](MeshtasticVeskApp& app, device::DeviceManager& dev) {
        host.record("create:echo_desk");
        echo_desk::EchoDeskOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.on_message_stored = [&app](const std::string& area) { app._on_message_pushed(area); };
        return std::make_shared<echo_desk::EchoDesk>(dev.node_id(), o);
    };
    f.broker_span = [&host, broker_out, broker_start](MeshtasticVeskApp&, device::DeviceManager&) {
        auto b = std::make_shared<RecordingService>(host, "broker_span", broker_start);
        if (broker_out) *broker_out = b;
        return std::static_pointer_cast<BrokerHandle>(b);
    };
    auto simple = [&host](std::string name) {
        return [&host, name](MeshtasticVeskApp&, device::DeviceManager&) -> std::shared_ptr<ServiceHandle> {
            return std::make_shared<RecordingService>(host, name);
        };
    };
    f.relay_registration = simple("relay_registration");
    f.relay_watcher = simple("relay_watcher");
    f.near_scout = simple("near_scout");
    f.gateway_leaser = simple("gateway_lease");
    return f;
}

// A runner that does nothing and answers at once (tests of the shell, not of the sync).
class IdleRunner final : public IntentRunner {
public:
    std::atomic<int> polls{0};
    std::atomic<int> sends{0};
    std::atomic<int> rescans{0};
    ordered_json mail_poll(const IntentContext&,
                           const std::function<void(int, int, const std::string&, int, int)>&) override {
        ++polls;
        return {{"pulled", 0}, {"expected", 0}};
    }
    int internet_sync(const IntentContext&) override { return 0; }
    bool send_message(const IntentContext&, const models::Message& wire) override {
        {
            std::lock_guard lock(sent_mu_);
            sent_ids_.push_back(wire.msg_id);
        }
        ++sends;
        return true;
    }
    // The ids of the messages sent, in order.
    std::vector<std::string> sent_ids() const {
        std::lock_guard lock(sent_mu_);
        return sent_ids_;
    }
    ordered_json sync_area(const IntentContext&, const std::string&) override { return {{"pulled", 0}}; }
    bool areafix_cmd(const IntentContext&, const std::string&) override { return true; }
    std::optional<ordered_json> catalog_request(const IntentContext&, const CatalogRequest&) override {
        return std::nullopt;
    }
    std::pair<bool, std::optional<std::string>> rescan_device(const IntentContext&, const std::string&) override {
        ++rescans;
        return {true, std::nullopt};
    }

private:
    mutable std::mutex sent_mu_;
    std::vector<std::string> sent_ids_;
};

// Small waits for everything the shell times.
inline AppTimings fast_timings() {
    AppTimings t;
    t.startup_retry_delay = 0.01;
    t.bye_resend_delay = 0.01;
    t.new_mail_announce_debounce = 0.3;
    t.pushed_notice_delay = 0.3;
    return t;
}

// Device options of the tests: no internet probe toward public hosts.
inline std::function<std::shared_ptr<device::DeviceManager>(const ordered_json&, device::DeviceOptions)> test_devices(
    bool internet = false) {
    return [internet](const ordered_json& cfg, device::DeviceOptions o) {
        o.internet_probe = [internet] { return internet; };
        o.open_timeout = 20.0;
        o.close_timeout = 5.0;
        return std::make_shared<device::DeviceManager>(cfg, std::move(o));
    };
}

// The application on a test host, its UI loop on a thread of its own.
struct RunningApp {
    TestHost host;
    std::shared_ptr<IdleRunner> runner = std::make_shared<IdleRunner>();
    std::unique_ptr<MeshtasticVeskApp> app;
    std::thread ui;
    std::atomic<int> exit_code{-1};

    explicit RunningApp(AppOptions options = {}, std::function<ServiceFactories(TestHost&)> make_factories = {}) {
        if (!options.services) options.services = make_factories ? make_factories(host) : recording_factories(host);
        if (!options.network.runner) options.network.runner = runner;
        options.network.status_interval = 0.05;
        if (!options.make_device) options.make_device = test_devices();
        options.init_logging = false;
        options.arm_hang_log = false;
        options.start_stall_watchdog = false;
        options.reexec = [](const std::vector<std::string>&) {};
        app = std::make_unique<MeshtasticVeskApp>(host, std::move(options));
    }
    void start() {
        ui = std::thread([this] { exit_code = app->run(); });
        // The network service is the UI thread's: it is looked at there, after on_mount (the
        // loop's first task), and the test thread reads it only once that answer came back.
        ASSERT_TRUE(eventually([&] {
            auto seen = std::make_shared<std::promise<bool>>();
            auto answer = seen->get_future();
            if (!host.post([this, seen] { seen->set_value(app->net() != nullptr); })) return false;
            return answer.wait_for(30s) == std::future_status::ready && answer.get();
        }));
    }
    // The hub request server's bound port, read on the network loop that owns its listener.
    int desk_port() {
        auto desk = AppTestPeer::echo_desk(*app);
        if (!desk || !app->net()) return 0;
        auto p = std::make_shared<std::promise<int>>();
        auto f = p->get_future();
        asio::post(app->net()->loop(), [desk, p] { p->set_value(desk->bound_port()); });
        if (f.wait_for(30s) != std::future_status::ready) return 0;
        return f.get();
    }
    void stop() {
        host.exit();
        if (ui.joinable()) ui.join();
    }
    ~RunningApp() {
        stop();
        app.reset();
    }
};

}  // namespace vesk::shell::testing
