#include "app/shell/headless_host.h"

#include <signal.h>

#include "app/shell/app.h"
#include "app/shell/app_log.h"

namespace vesk::shell {

HeadlessHost::HeadlessHost(HeadlessOptions options) : options_(options) {}

HeadlessHost::~HeadlessHost() {
    if (signal_thread_.joinable()) {
        // Wake the signal thread so that it ends.
        ::pthread_kill(signal_thread_.native_handle(), SIGTERM);
        signal_thread_.join();
    }
}

void HeadlessHost::watch_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Every thread started from now on inherits the mask, so only this thread takes them.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal_thread_ = std::thread([this, set] {
        pthread_setname_np(pthread_self(), "tvesk-signals");
        int sig = 0;
        if (::sigwait(&set, &sig) == 0) {
            applog()->info("{}", tr("log_headless_signal", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}}));
            exit();
        }
    });
}

int HeadlessHost::run(MeshtasticVeskApp& app) {
    app_ = &app;
    ui_thread_.store(std::this_thread::get_id());
    {
        std::lock_guard lock(mu_);
        running_ = !exit_requested_;
        tasks_.emplace_front([&app] { app.on_mount(); });
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return exit_requested_ || !tasks_.empty(); });
            if (exit_requested_) break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            applog()->error("UI task failed: {}", e.what());
        }
    }
    std::lock_guard lock(mu_);
    running_ = false;
    tasks_.clear();
    return 0;
}

void HeadlessHost::exit() {
    std::lock_guard lock(mu_);
    exit_requested_ = true;
    running_ = false;
    cv_.notify_all();
}

bool HeadlessHost::post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    tasks_.push_back(std::move(fn));
    cv_.notify_all();
    return true;
}

bool HeadlessHost::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_.load(); }

void HeadlessHost::show_first_screen(FirstScreen screen) {
    screen_ = screen;
    switch (screen) {
        case FirstScreen::AreaList:
            area_list_ = std::make_unique<HeadlessAreaList>(*this, *app_);
            applog()->info("{}", tr("log_headless_running"));
            break;
        case FirstScreen::Terms:
        case FirstScreen::SetupWizard:
            applog()->warn("{}", tr("log_headless_needs_setup"));
            break;
    }
}

AreaListView* HeadlessHost::current_area_list() { return area_list_.get(); }

void HeadlessHost::notify(const std::string& text, const std::string& title, Severity severity, double) {
    const auto line = title.empty() ? text : title + ": " + text;
    if (severity == Severity::Information) {
        applog()->info("{}", line);
    } else {
        applog()->warn("{}", line);
    }
}

// ---- the area list stand-in -----------------------------------------------------------------

bool HeadlessAreaList::trigger_mail_poll() {
    if (app_._startup_connecting) return false;
    auto* net = app_.net();
    if (!net) return false;
    net->submit(InternetSync{});
    const bool accepted = net->submit(MailPoll{
        .on_progress = {},
        .on_completed =
            [this](const ordered_json& result, bool cancelled) {
                applog()->info("{}", tr("log_headless_poll_done", {{"result", result.dump()},
                                                                   {"cancelled", cancelled ? "true" : "false"}}));
                arm_poll_timer();
            },
    });
    if (accepted) ++polls_started_;
    return accepted;
}

void HeadlessAreaList::arm_poll_timer() {
    if (poll_timer_) app_.timers().cancel(*poll_timer_);
    poll_timer_ = app_.timers().set_timer(host_.options().mail_poll_interval, [this] {
        poll_timer_.reset();
        // A timed poll that the service refused is tried again after the same spell.
        if (!trigger_mail_poll()) arm_poll_timer();
    });
}

void HeadlessAreaList::update_footer() {}

void HeadlessAreaList::reload_areas() {}

}  // namespace vesk::shell
