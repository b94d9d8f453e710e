#pragma once
// HeadlessHost: runs the program without a terminal UI.
//
// The UI thread is the thread that calls `run`: it executes the tasks handed to it in order
// until `exit`. There are no screens; the area list is a stand-in that polls mail as the area
// list does (at start-up, on announcements, and a paced interval after each completed poll:
// PollPacer) and logs what a screen would show. SIGINT and SIGTERM end the loop, SIGUSR1
// starts the user's own poll (`watch_signals`).
//
// Threads: `post`, `exit` and `on_ui_thread` from any thread; the rest on the UI thread.
// Lock: `mu_` (leaf) guards the task queue and the running flag.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/shell/poll_pacer.h"
#include "app/shell/ui_host.h"

namespace vesk::shell {

class HeadlessHost;

class HeadlessAreaList final : public AreaListView {
public:
    HeadlessAreaList(HeadlessHost& host, MeshtasticVeskApp& app) : host_(host), app_(app) {}
    bool trigger_mail_poll() override;
    void update_footer() override;
    void reload_areas() override;
    int polls_started() const { return polls_started_; }

private:
    bool start_poll(bool timed);
    void arm_poll_timer(double delay);
    HeadlessHost& host_;
    MeshtasticVeskApp& app_;
    std::optional<std::uint64_t> poll_timer_;
    int polls_started_ = 0;
    std::optional<PollPacer> pacer_;  // made with the host's interval at the first poll
};

struct HeadlessOptions {
    // The area list's one-shot poll timer after a poll that brought mail (or was not timed);
    // it doubles after each timed poll that brought nothing, up to ten times this (PollPacer).
    double mail_poll_interval = 60.0;
    // The longest interval the doubling reaches; 0: ten times mail_poll_interval. Set to the
    // interval itself, the timed poll keeps that fixed interval.
    double mail_poll_longest = 0.0;
};

class HeadlessHost final : public UiHost {
public:
    explicit HeadlessHost(HeadlessOptions options = {});
    ~HeadlessHost() override;

    int run(MeshtasticVeskApp& app) override;
    void exit() override;
    bool post(std::function<void()> fn) override;
    bool on_ui_thread() const override;

    void show_first_screen(FirstScreen screen) override;
    AreaListView* current_area_list() override;
    void notify(const std::string& text, const std::string& title, Severity severity, double timeout) override;
    void clear_notifications() override {}
    // The notice goes to standard error (the application has logged it), then the first screen.
    void show_startup_notice(const StartupReport& report, std::function<void()> then) override;
    bool has_screens() const override { return false; }
    std::string theme() const override { return theme_; }
    void set_theme(const std::string& name) override { theme_ = name; }

    // SIGINT and SIGTERM end the loop; SIGUSR1 asks for a mail poll now, as the user's key
    // does on the area list. Call before run.
    void watch_signals();
    const HeadlessOptions& options() const { return options_; }
    std::optional<FirstScreen> screen() const { return screen_; }

private:
    HeadlessOptions options_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    bool exit_requested_ = false;
    std::atomic<std::thread::id> ui_thread_{};
    MeshtasticVeskApp* app_ = nullptr;
    std::optional<FirstScreen> screen_;
    std::unique_ptr<HeadlessAreaList> area_list_;
    std::string theme_ = THEME_LIGHT;
    std::thread signal_thread_;
};

}  // namespace vesk::shell
