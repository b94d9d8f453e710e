#include "app/shell/headless_host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/shell/app.h"
#include "app/shell/app_log.h"
#include "app/shell/startup_checks.h"

namespace vesk::shell {

HeadlessHost::HeadlessHost(HeadlessOptions options) : options_(options) {}

namespace {

// SIGINT and SIGTERM reach whichever thread the kernel picks, also threads that existed before
// the watch began (a signal mask would not cover those), so the handler only writes the signal's
// number into a pipe that the watching thread reads.
int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
    // The handler may interrupt code that is about to read errno after a failed call, and write
    // can change it.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

}  // namespace

// The thread must be joined, since destroying a joinable std::thread ends the program. If the
// watch never began, nothing is written to the pipe.
HeadlessHost::~HeadlessHost() {
    if (signal_thread_.joinable()) {
        // A zero byte ends the watching thread.
        const unsigned char stop = 0;
        (void)!::write(g_signal_pipe[1], &stop, 1);
        signal_thread_.join();
    }
}

void HeadlessHost::watch_signals() {
    // The pipe is created once and reused by a later watch. Without it no handler is installed,
    // and the signals keep the handling they had.
    if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // System calls that a signal interrupts in other threads are resumed where the system allows
    // it, instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGUSR1, &sa, nullptr);
    signal_thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "tvesk-signals");
        for (;;) {
            unsigned char sig = 0;
            const ssize_t n = ::read(g_signal_pipe[0], &sig, 1);
            if (n < 0 && errno == EINTR) continue;
            // No signal has the number 0, so the destructor's byte cannot be mistaken for one.
            if (n <= 0 || sig == 0) return;
            if (sig == SIGUSR1) {
                // The user's own poll, as the area list's key asks for it.
                applog()->info("{}", tr("log_headless_poll_asked"));
                // The area list belongs to the UI thread, so the poll is started there. A signal
                // that comes before the list exists does nothing.
                post([this] {
                    if (!area_list_) return;
                    applog()->info("{}", tr(area_list_->trigger_mail_poll() ? "log_headless_user_poll_started"
                                                                            : "log_hotkey_c_poll_not_started"));
                });
                continue;
            }
            applog()->info("{}", tr("log_headless_signal", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}}));
            exit();
        }
    });
}

int HeadlessHost::run(MeshtasticVeskApp& app) {
    app_ = &app;
    // Set before the first task runs, so on_ui_thread already holds inside on_mount.
    ui_thread_.store(std::this_thread::get_id());
    {
        std::lock_guard lock(mu_);
        // An exit asked for before run stays in force: the loop then ends before on_mount is
        // called.
        running_ = !exit_requested_;
        tasks_.emplace_front([&app] { app.on_mount(); });
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return exit_requested_ || !tasks_.empty(); });
            // Exit wins over waiting tasks; those left in the queue are dropped, not run.
            if (exit_requested_) break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            // Runs with mu_ released, so a task may itself call post or exit without a deadlock. A
            // task that throws is logged and the loop goes on.
            task();
        } catch (const std::exception& e) {
            applog()->error("{}", tr("log_ui_task_failed", {{"error", e.what()}}));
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

// False means fn was not taken and will never run, so the caller must release what it meant to
// hand over. True means only that it is queued.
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
        // Neither screen can be filled in here, so there is only a warning; the loop keeps running
        // without an area list.
        case FirstScreen::SetupWizard:
            applog()->warn("{}", tr("log_headless_needs_setup"));
            break;
    }
}

// Nobody can dismiss a notice here, so start-up continues at once after the text is printed.
void HeadlessHost::show_startup_notice(const StartupReport& report, std::function<void()> then) {
    std::fprintf(stderr, "tk-vesk: %s: %s\n", report.title.c_str(), report.text.c_str());
    std::fflush(stderr);
    then();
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

bool HeadlessAreaList::trigger_mail_poll() { return start_poll(false); }

bool HeadlessAreaList::start_poll(bool timed) {
    if (app_.startup_connecting()) return false;
    auto* net = app_.net();
    if (!net) return false;
    if (!pacer_) {
        const auto& o = host_.options();
        // A longest spell of 0 or less means ten times the interval: an interval of 600 gives
        // 6000.
        pacer_.emplace(o.mail_poll_interval, o.mail_poll_longest > 0 ? o.mail_poll_longest : 10 * o.mail_poll_interval);
    }
    if (!timed) pacer_->wake();
    net->submit(InternetSync{});
    const bool accepted = net->submit(MailPoll{
        .on_progress = {},
        .on_completed =
            [this, timed](const ordered_json& result, bool cancelled) {
                applog()->info("{}", tr("log_headless_poll_done",
                                        {{"result", result.dump()}, {"cancelled", cancelled ? "true" : "false"}}));
                // The next timer is set only when this poll has ended, so the spell counts from
                // its end and depends on its result.
                arm_poll_timer(pacer_->after_poll(result, timed));
            },
    });
    if (accepted) ++polls_started_;
    return accepted;
}

void HeadlessAreaList::arm_poll_timer(double delay) {
    // At most one poll timer is pending: a poll the user started replaces the waiting one when it
    // completes.
    if (poll_timer_) app_.timers().cancel(*poll_timer_);
    poll_timer_ = app_.timers().set_timer(delay, [this, delay] {
        poll_timer_.reset();
        // A timed poll waits while the board's air budget holds timed polls back.
        if (const auto wait = app_.timed_poll_wait()) {
            arm_poll_timer(*wait);
            return;
        }
        // A timed poll that the service refused is tried again after the same spell.
        if (!start_poll(true)) arm_poll_timer(delay);
    });
}

// With no screen there is nothing to redraw, so this and reload_areas are empty.
void HeadlessAreaList::update_footer() {}

void HeadlessAreaList::reload_areas() {}

}  // namespace vesk::shell
