// The terminal application: screen stack, key dispatch, timers, workers,
// the UI-thread hand-off, notifications, theme and clipboard.
//
// The thread that calls `run()` is the UI thread; everything on screens and
// widgets happens there. A driver gives the application a terminal: the
// FINAL CUT driver (finalcut_driver.h) for the real program, or none at all
// in tests, which call `pump()`, `press()` and `render()` themselves.
//
// Screens:
//     app.push_screen(std::make_unique<AreaListScreen>());          // over the current one
//     app.switch_screen(std::make_unique<TermsScreen>());           // replaces the current one
//     app.pop_screen();                                             // back to the one below
//     app.push_screen(std::make_unique<ConfirmQuitModal>(),         // a dialog with a result
//                     [](std::optional<bool> yes) { ... });
//
// Threads:
//     app.run_worker([](tui::Worker& w) { ... blocking work ...;
//                                         w.call_from_thread([=] { ... on the UI thread ... }); },
//                    {.group = "device-reconnect", .exclusive = true});
//     app.call_from_thread(fn);     // from any thread: runs fn on the UI thread soon
// Workers of one exclusive group run one at a time: a new exclusive worker
// asks the running one to stop (its stop token), drops any that still wait,
// and starts when the running one has ended. Non-exclusive workers start at
// once. Workers run on the application's executor (a thread each when it
// has none); a thread carries the worker's group name (15 characters) while
// it runs the worker. The destructor cancels every worker and waits for the
// threads of its own (an executor's tasks are the executor's).
//
// Timers: `widget.set_interval(2.0, fn)`, `widget.set_timer(60.0, fn)`, or
// application-wide `app.set_interval(...)`. They and the toasts run on the
// monotonic time of the application's clock (AppOptions::clock, the program's
// one clock type), so tests move time by hand with a ManualClock. The bounds of
// pump_until and join_workers and the driver's frame pacing run on real time.
//
// Notifications: `app.notify("text", {.title = "Meshtastic", .severity =
// Severity::Warning, .timeout = 40.0})`. A string message is shown
// literally; pass a Text for styled content.
//
// Keys: priority bindings (application, then screen, then the focus chain
// from the top down) first; then the focused widget; then the bindings of
// the focused widget, its ancestors, the screen and the application. Tab and
// shift+tab move the focus when nothing else took them. Only the top screen
// and the application see keys. The application's own bindings end the run
// on every screen: ctrl+q always, ctrl+c when the focused widget does not
// take it (a text area copies with it).
//
// Locking: the hand-off queue and the worker groups are guarded by one
// mutex each (never held while user code runs); the rest is UI thread only.
#pragma once

#include "platform/clock/clock.h"
#include "platform/tui/canvas.h"
#include "platform/tui/keys.h"
#include "platform/tui/styles.h"
#include "platform/tui/widget.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace vesk::tui {

// The type of the loop's time points: the monotonic seconds of the application's
// clock (AppOptions::clock) as steady-clock time points, so that the drivers'
// sleeps count in them.
using Clock = std::chrono::steady_clock;
struct AppShared;

enum class Severity { Information, Warning, Error };

struct NotifyOptions {
    std::string title;
    Severity severity = Severity::Information;
    double timeout = 5.0;  // seconds shown
};

struct Notification {
    std::uint64_t id = 0;
    Text message;
    std::string title;
    Severity severity = Severity::Information;
    Clock::time_point raised;
    Clock::time_point expires;
};

struct WorkerOptions {
    std::string group = "default";
    bool exclusive = false;
    std::string name;  // for logs; the group when empty
};

class Worker {
public:
    enum class State { Pending, Running, Cancelled, Succeeded, Failed };
    State state() const { return state_.load(); }
    bool is_cancelled() const { return stop_.stop_requested(); }
    std::stop_token stop_token() const { return stop_.get_token(); }
    void cancel() { stop_.request_stop(); }
    const std::string& group() const { return group_; }
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }
    // Runs `fn` on the UI thread (dropped when the application has ended).
    void call_from_thread(std::function<void()> fn) const;
    bool wait(std::chrono::milliseconds timeout) const;  // true once ended

private:
    friend class Application;
    friend class WorkerGroups;
    std::atomic<State> state_{State::Pending};
    std::atomic<bool> ended_{false};
    std::stop_source stop_;
    std::string group_, name_, error_;
    std::shared_ptr<struct AppShared> shared_;
    std::function<void(Worker&)> fn_;
    mutable std::mutex done_mu_;
    mutable std::condition_variable done_cv_;
};

// What a terminal driver offers the application.
class Driver {
public:
    virtual ~Driver() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Shows a finished frame.
    virtual void present(const Canvas& frame) = 0;
    // Sends text to the terminal's clipboard; false when it has none.
    virtual bool set_clipboard(const std::string& text) = 0;
    // Wakes the UI loop from another thread.
    virtual void wake() = 0;
    // Runs the loop until `Application::exit`; calls Application::pump and
    // feeds keys and clicks in.
    virtual int run(Application& app) = 0;
};

struct AppOptions {
    std::string title;
    std::shared_ptr<clock::Clock> clock;                     // empty: the process's system clock
    std::function<std::string(std::string_view)> translate;  // binding descriptions; identity when empty
    std::function<void(std::string_view)> log_error;  // errors of callbacks; logger "meshtastic_vesk.tui" when empty
    bool dark = true;
    // Runs each worker's body; a thread of its own per worker when empty. A
    // bounded pool here bounds how many workers run at once.
    std::function<void(std::function<void()>)> executor;
};

class Application : public BindingHost {
public:
    explicit Application(AppOptions options = {});
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // ---- Screens
    void push_screen(std::unique_ptr<Screen> screen);
    // A dialog (derived from ModalScreen<R>) whose result goes to `on_result`,
    // a callable taking std::optional<R>.
    template <class D, class F>
    requires std::is_base_of_v<ModalBase, D>
    void push_screen(std::unique_ptr<D> dialog, F&& on_result) {
        using R = typename D::Result;
        dialog->set_result_callback(std::function<void(std::optional<R>)>(std::forward<F>(on_result)));
        push_screen(std::unique_ptr<Screen>(std::move(dialog)));
    }
    void pop_screen();
    void switch_screen(std::unique_ptr<Screen> screen);
    // Removes a given screen wherever it lies in the stack.
    void remove_screen(Screen* screen);
    Screen* screen() const;  // current (top), or nullptr
    std::size_t stack_size() const { return stack_.size(); }
    Screen* screen_at(std::size_t i) const { return stack_.at(i).get(); }
    template <class S>
    S* current_as() const {
        return dynamic_cast<S*>(screen());
    }

    // ---- Loop
    int run(Driver& driver);
    // Ends `run` after the next refresh with `code`; pops every screen.
    void exit(int code = 0);
    bool exit_requested() const { return exit_requested_; }
    int exit_code() const { return exit_code_; }
    Driver* driver() const { return driver_; }

    // One round of the loop: posted calls, due timers, expired toasts,
    // deferred removals. Returns true when anything ran.
    bool pump();
    // Pumps until `done` answers true or `timeout` passes (tests).
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // ---- Input
    bool press(std::string_view key_name);
    bool dispatch_key(const Key& key);
    void type_text(std::string_view text);  // one key per character
    bool click(int x, int y);
    // Called when a key, click or action handler failed, after its error was logged: the user
    // acted and nothing came of it, so the program can say so where they are. UI thread.
    void on_handler_failure(std::function<void(const std::exception&)> fn) { on_handler_failure_ = std::move(fn); }

    // ---- Drawing
    // Lays out and draws the stack into a frame of the given size.
    Canvas render(int width, int height);
    // Render and hand to the driver when something changed.
    void refresh() { dirty_ = true; }
    bool needs_redraw() const { return dirty_; }

    // ---- Threads
    void call_from_thread(std::function<void()> fn);  // any thread
    std::shared_ptr<Worker> run_worker(std::function<void(Worker&)> fn, WorkerOptions options = {});
    std::vector<std::shared_ptr<Worker>> workers() const;
    void cancel_group(const std::string& group);
    // Waits (bounded) for every worker to end; for orderly shutdown and tests.
    bool join_workers(std::chrono::milliseconds timeout);
    std::thread::id ui_thread() const { return ui_thread_; }

    // ---- Timers
    Clock::time_point now() const;
    // Wall-clock seconds since the Unix epoch, for what is shown or stamped (never for a wait).
    double wall() const { return clock_->wall(); }
    // The factor the program's radio-road waits run at (the clock's time scale, 1 for real
    // time): the timed mail poll of the area list runs at it too.
    double time_scale() const { return clock_->time_scale(); }
    Timer set_interval(double seconds, std::function<void()> fn);
    Timer set_timer(double seconds, std::function<void()> fn);
    Timer add_timer(double seconds, bool repeat, std::function<void()> fn,
                    std::vector<std::weak_ptr<TimerRecord>>* owner_list);
    // When the next timer falls due (for drivers that sleep).
    std::optional<Clock::time_point> next_due() const;

    // ---- Notifications
    void notify(std::string_view message, NotifyOptions options = {});
    void notify(Text message, NotifyOptions options = {});
    void clear_notifications();
    const std::deque<Notification>& notifications() const { return toasts_; }

    // ---- Theme and styles
    bool dark() const { return theme_.dark; }
    const Theme& theme() const { return theme_; }
    void set_dark(bool dark);
    // Colours on or off (styles.h): the terminal driver turns them off for a
    // terminal without colours and when NO_COLOR is set.
    void set_colors(bool on);
    bool colors() const { return theme_.colored; }
    void toggle_dark() { set_dark(!dark()); }
    StyleSheet& stylesheet() { return sheet_; }
    const StyleSheet& stylesheet() const { return sheet_; }

    // ---- Clipboard: kept in the application (the text area pastes from
    // it) and sent to the terminal. Answers whether the terminal got it.
    bool copy_to_clipboard(const std::string& text);
    const std::string& clipboard() const { return clipboard_; }

    // ---- Bindings shown in a key display for the current focus chain.
    std::vector<Binding> visible_bindings() const;
    const std::function<std::string(std::string_view)>& translator() const { return translate_; }
    const std::string& title() const { return title_; }
    void set_title(std::string t) {
        title_ = std::move(t);
        refresh();
    }

    // Framework internals.
    void defer_destroy(std::unique_ptr<Widget> w);

    void report_error(std::string_view what) const;
    // A handler the user set off failed with `e`: logged as `what`, then told to the user.
    void report_handler_failure(std::string_view what, const std::exception& e) const;

private:
    bool run_binding(const Binding& b, BindingHost* host);
    void mount_screen(Screen* s);
    void fire_timers();
    void expire_toasts();
    std::vector<std::pair<BindingHost*, Widget*>> key_chain() const;  // focused .. screen, app last

    std::string title_;
    std::shared_ptr<clock::Clock> clock_;
    std::function<std::string(std::string_view)> translate_;
    std::vector<std::unique_ptr<Screen>> stack_;
    std::vector<std::unique_ptr<Widget>> graveyard_;
    std::vector<std::shared_ptr<TimerRecord>> timers_;
    std::vector<std::weak_ptr<TimerRecord>> app_timers_;
    std::deque<Notification> toasts_;
    std::uint64_t next_toast_ = 1;
    Theme theme_;
    StyleSheet sheet_;
    std::string clipboard_;
    Driver* driver_ = nullptr;
    bool exit_requested_ = false;
    bool tearing_down_ = false;
    int exit_code_ = 0;
    bool dirty_ = true;
    std::thread::id ui_thread_;
    std::function<void(std::string_view)> log_error_;
    std::function<void(const std::exception&)> on_handler_failure_;
    std::shared_ptr<struct AppShared> shared_;  // shared with worker threads
};

// A timer's state; owned by the application, referred to by handles.
struct TimerRecord {
    Clock::time_point due;
    Clock::duration interval;
    bool repeat = false;
    bool cancelled = false;
    std::function<void()> fn;
    Application* app = nullptr;
};

template <class R>
void ModalScreen<R>::dismiss(std::optional<R> result) {
    result_ = std::move(result);
    if (auto* a = application()) a->remove_screen(this);
}

}  // namespace vesk::tui
