#include "platform/tui/app.h"

#include <spdlog/spdlog.h>

#include <pthread.h>

#include <algorithm>

namespace vesk::tui {

// State that worker threads share with the application; it outlives the
// application when an executor's worker is still running at exit.
struct AppShared {
    std::mutex mu;
    bool alive = true;
    std::deque<std::function<void()>> posted;
    std::atomic<Driver*> driver{nullptr};

    struct Group {
        std::shared_ptr<Worker> running_exclusive;
        std::deque<std::shared_ptr<Worker>> waiting;
    };
    std::mutex workers_mu;  // after `mu` never taken together
    std::map<std::string, Group> groups;
    std::vector<std::weak_ptr<Worker>> all;
    std::function<void(std::function<void()>)> executor;  // set once, before any worker

    // The threads of workers run without an executor, each with its done flag (set when it
    // has nothing left to do but end). A start joins the finished ones; the application's
    // destructor joins the rest. Once `closing`, a worker starts where it is started (it is
    // cancelled by then and ends at once). A leaf lock; a thread never takes it once done.
    std::mutex threads_mu;
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;
    bool closing = false;

    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mu);
            if (!alive) return;
            posted.push_back(std::move(fn));
        }
        if (auto* d = driver.load()) d->wake();
    }
};

// Worker threads: start, run, hand over to the next of an exclusive group.
class WorkerGroups {
public:
    static void start(const std::shared_ptr<AppShared>& shared, const std::shared_ptr<Worker>& w, bool exclusive) {
        if (shared->executor) {
            shared->executor([shared, w, exclusive] { run(shared, w, exclusive); });
            return;
        }
        std::unique_lock lock(shared->threads_mu);
        if (shared->closing) {
            lock.unlock();
            run(shared, w, exclusive);
            return;
        }
        std::erase_if(shared->threads, [](auto& entry) {
            if (!entry.first->load()) return false;
            entry.second.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        shared->threads.emplace_back(done, std::jthread([shared, w, exclusive, done] {
                                         run(shared, w, exclusive);
                                         done->store(true);
                                     }));
    }

    // Joins every worker thread; no new one starts afterwards.
    static void join_all(AppShared& shared) {
        std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;
        {
            std::lock_guard lock(shared.threads_mu);
            shared.closing = true;
            threads.swap(shared.threads);
        }
        for (auto& [done, thread] : threads) {
            if (thread.get_id() == std::this_thread::get_id()) {
                // Not joined: the application is being destroyed by one of its own workers,
                // which cannot wait for itself. Its thread holds the shared state it uses.
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

    static void end_waiting(Worker& w) {
        w.cancel();
        w.state_ = Worker::State::Cancelled;
        w.fn_ = nullptr;
        {
            std::lock_guard done(w.done_mu_);
            w.ended_ = true;
        }
        w.done_cv_.notify_all();
    }

private:
    static void run(const std::shared_ptr<AppShared>& shared, const std::shared_ptr<Worker>& w, bool exclusive) {
        char own_name[16] = {};
        if (pthread_getname_np(pthread_self(), own_name, sizeof(own_name)) != 0) own_name[0] = '\0';
        std::string tname = w->group_.substr(0, 15);
        pthread_setname_np(pthread_self(), tname.c_str());
        if (w->stop_.stop_requested()) {
            w->state_ = Worker::State::Cancelled;
        } else {
            w->state_ = Worker::State::Running;
            try {
                w->fn_(*w);
                w->state_ = w->stop_.stop_requested() ? Worker::State::Cancelled : Worker::State::Succeeded;
            } catch (const std::exception& e) {
                w->error_ = e.what();
                w->state_ = Worker::State::Failed;
            } catch (...) {
                w->error_ = "unknown error";
                w->state_ = Worker::State::Failed;
            }
        }
        w->fn_ = nullptr;
        if (w->state_ == Worker::State::Failed) {
            std::string msg = "worker " + w->name_ + " failed: " + w->error_;
            shared->post([msg] {
                if (auto lg = spdlog::get("meshtastic_vesk.tui")) lg->error("{}", msg);
            });
        }
        // A pool thread goes back to its own name.
        if (own_name[0] != '\0') pthread_setname_np(pthread_self(), own_name);
        finish(shared, w, exclusive);
    }

    static void finish(const std::shared_ptr<AppShared>& shared, const std::shared_ptr<Worker>& w, bool exclusive) {
        {
            std::lock_guard lock(w->done_mu_);
            w->ended_ = true;
        }
        w->done_cv_.notify_all();
        if (!exclusive) return;
        std::shared_ptr<Worker> next;
        {
            std::lock_guard lock(shared->workers_mu);
            auto& g = shared->groups[w->group()];
            if (g.running_exclusive == w) {
                g.running_exclusive.reset();
                if (!g.waiting.empty()) {
                    next = g.waiting.front();
                    g.waiting.pop_front();
                    g.running_exclusive = next;
                }
            }
        }
        if (next) start(shared, next, true);
    }
};

void Worker::call_from_thread(std::function<void()> fn) const {
    if (shared_) shared_->post(std::move(fn));
}

bool Worker::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(done_mu_);
    return done_cv_.wait_for(lock, timeout, [&] { return ended_.load(); });
}

// ---- Application ------------------------------------------------------------

Application::Application(AppOptions options)
    : title_(std::move(options.title)),
      clock_(options.clock ? std::move(options.clock) : clock::system_clock()),
      translate_(options.translate ? std::move(options.translate) : [](std::string_view k) { return std::string(k); }),
      theme_(options.dark ? Theme::dark_theme() : Theme::light()),
      ui_thread_(std::this_thread::get_id()),
      log_error_(std::move(options.log_error)),
      shared_(std::make_shared<AppShared>()) {
    shared_->executor = std::move(options.executor);
    sheet_.parse(default_css(), "default");
    on_action("toggle_dark", [this] { toggle_dark(); });
    on_action("pop_screen", [this] { pop_screen(); });
    // The framework's own way out, on every screen: ctrl+q before anything else, ctrl+c
    // unless the focused widget uses it (a text area copies with it).
    bind("ctrl+q", "quit", "btn_quit", false, true);
    bind("ctrl+c", "quit", "btn_quit", false);
    on_action("quit", [this] { exit(0); });
}

Application::~Application() {
    {
        std::lock_guard lock(shared_->mu);
        shared_->alive = false;
        shared_->posted.clear();
        shared_->driver = nullptr;
    }
    {
        std::lock_guard lock(shared_->workers_mu);
        for (auto& w : shared_->all)
            if (auto p = w.lock()) p->cancel();
    }
    // Cancelled workers end while the screens they may use still stand; what they hand to
    // the UI thread from now on is dropped.
    WorkerGroups::join_all(*shared_);
    for (auto& t : timers_) t->cancelled = true;
    while (!stack_.empty()) {
        auto s = std::move(stack_.back());
        stack_.pop_back();
        s->unmount_tree();
    }
    graveyard_.clear();
}

void Application::report_error(std::string_view what) const {
    if (log_error_) {
        log_error_(what);
    } else if (auto lg = spdlog::get("meshtastic_vesk.tui")) {
        lg->error("{}", what);
    }
}

void Application::report_handler_failure(std::string_view what, const std::exception& e) const {
    report_error(what);
    if (!on_handler_failure_) return;
    try {
        on_handler_failure_(e);
    } catch (const std::exception& again) {
        report_error(std::string("reporting a failed handler failed: ") + again.what());
    }
}

// ---- Screens

void Application::mount_screen(Screen* s) {
    s->attach(this);
    s->compose();
    s->mount_tree(s);
}

void Application::push_screen(std::unique_ptr<Screen> screen) {
    if (!screen) throw std::invalid_argument("push_screen: no screen");
    if (tearing_down_) return;  // a result callback at exit may not open more screens
    if (auto* cur = this->screen()) cur->on_suspend();
    Screen* raw = screen.get();
    stack_.push_back(std::move(screen));
    mount_screen(raw);
    if (stack_.empty() || stack_.back().get() != raw) return;  // popped while mounting
    if (!raw->focused()) {
        auto chain = raw->focus_chain();
        if (!chain.empty()) raw->set_focus(chain.front());
    }
    raw->on_resume();
    refresh();
}

void Application::remove_screen(Screen* screen) {
    auto it = std::find_if(stack_.begin(), stack_.end(), [&](const auto& p) { return p.get() == screen; });
    if (it == stack_.end()) return;
    bool was_top = (it + 1 == stack_.end());
    std::unique_ptr<Screen> s = std::move(*it);
    stack_.erase(it);
    if (was_top) s->on_suspend();
    s->unmount_tree();
    Screen* raw = s.get();
    graveyard_.push_back(std::move(s));
    if (was_top)
        if (auto* cur = this->screen()) cur->on_resume();
    raw->on_popped();
    refresh();
}

void Application::pop_screen() {
    if (!stack_.empty()) remove_screen(stack_.back().get());
}

void Application::switch_screen(std::unique_ptr<Screen> screen) {
    if (!screen) throw std::invalid_argument("switch_screen: no screen");
    if (!stack_.empty()) {
        std::unique_ptr<Screen> old = std::move(stack_.back());
        stack_.pop_back();
        old->on_suspend();
        old->unmount_tree();
        Screen* raw = old.get();
        graveyard_.push_back(std::move(old));
        raw->on_popped();
    }
    push_screen(std::move(screen));
}

Screen* Application::screen() const { return stack_.empty() ? nullptr : stack_.back().get(); }

void Application::defer_destroy(std::unique_ptr<Widget> w) { graveyard_.push_back(std::move(w)); }

// ---- Loop

int Application::run(Driver& driver) {
    ui_thread_ = std::this_thread::get_id();
    driver_ = &driver;
    shared_->driver = &driver;
    int code = driver.run(*this);
    shared_->driver = nullptr;
    driver_ = nullptr;
    tearing_down_ = true;
    while (!stack_.empty()) remove_screen(stack_.back().get());
    graveyard_.clear();
    tearing_down_ = false;
    return exit_requested_ ? exit_code_ : code;
}

void Application::exit(int code) {
    exit_requested_ = true;
    exit_code_ = code;
    refresh();
    if (auto* d = shared_->driver.load()) d->wake();
}

bool Application::pump() {
    bool ran = false;
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(shared_->mu);
        batch.swap(shared_->posted);
    }
    for (auto& fn : batch) {
        ran = true;
        try {
            fn();
        } catch (const std::exception& e) {
            report_error(std::string("call from thread failed: ") + e.what());
        }
    }
    std::size_t before = toasts_.size();
    fire_timers();
    expire_toasts();
    if (toasts_.size() != before) ran = true;
    graveyard_.clear();
    return ran || !batch.empty();
}

bool Application::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// ---- Timers

Clock::time_point Application::now() const {
    // Rounded: the clock's seconds of a steady-clock time point give back that time point.
    return Clock::time_point(std::chrono::round<Clock::duration>(std::chrono::duration<double>(clock_->now())));
}

Timer Application::add_timer(double seconds, bool repeat, std::function<void()> fn,
                             std::vector<std::weak_ptr<TimerRecord>>* owner_list) {
    if (!(seconds >= 0)) throw std::invalid_argument("timer: negative or invalid interval");
    auto rec = std::make_shared<TimerRecord>();
    rec->interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    rec->due = now() + rec->interval;
    rec->repeat = repeat;
    rec->fn = std::move(fn);
    rec->app = this;
    timers_.push_back(rec);
    if (owner_list) {
        std::erase_if(*owner_list, [](const auto& w) { return w.expired(); });
        owner_list->push_back(rec);
    }
    return Timer(rec);
}

Timer Application::set_interval(double seconds, std::function<void()> fn) {
    return add_timer(seconds, true, std::move(fn), &app_timers_);
}

Timer Application::set_timer(double seconds, std::function<void()> fn) {
    return add_timer(seconds, false, std::move(fn), &app_timers_);
}

std::optional<Clock::time_point> Application::next_due() const {
    std::optional<Clock::time_point> best;
    for (const auto& t : timers_)
        if (!t->cancelled && (!best || t->due < *best)) best = t->due;
    for (const auto& n : toasts_)
        if (!best || n.expires < *best) best = n.expires;
    return best;
}

void Application::fire_timers() {
    auto t_now = now();
    // Timers due now, earliest first; a timer started by a callback waits
    // for the next round.
    std::vector<std::shared_ptr<TimerRecord>> due;
    for (const auto& t : timers_)
        if (!t->cancelled && t->due <= t_now) due.push_back(t);
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
    for (auto& t : due) {
        if (t->cancelled) continue;
        auto fn = t->fn;
        if (t->repeat) {
            t->due += t->interval;
            if (t->due <= t_now) t->due = t_now + t->interval;  // missed ticks are not caught up
            if (t->interval == Clock::duration::zero()) t->due = t_now + std::chrono::milliseconds(1);
        } else {
            t->cancelled = true;
            t->fn = nullptr;
        }
        if (fn) {
            try {
                fn();
            } catch (const std::exception& e) {
                report_error(std::string("timer callback failed: ") + e.what());
            }
        }
    }
    std::erase_if(timers_, [](const auto& t) { return t->cancelled; });
}

// ---- Threads

void Application::call_from_thread(std::function<void()> fn) { shared_->post(std::move(fn)); }

std::shared_ptr<Worker> Application::run_worker(std::function<void(Worker&)> fn, WorkerOptions options) {
    auto w = std::make_shared<Worker>();
    w->group_ = options.group.empty() ? "default" : options.group;
    w->name_ = options.name.empty() ? w->group_ : options.name;
    w->fn_ = std::move(fn);
    w->shared_ = shared_;
    bool start_now = true;
    {
        std::lock_guard lock(shared_->workers_mu);
        std::erase_if(shared_->all, [](const auto& p) { return p.expired(); });
        shared_->all.push_back(w);
        if (options.exclusive) {
            auto& g = shared_->groups[w->group_];
            for (auto& waiting : g.waiting) WorkerGroups::end_waiting(*waiting);
            g.waiting.clear();
            if (g.running_exclusive) {
                g.running_exclusive->cancel();
                g.waiting.push_back(w);
                start_now = false;
            } else {
                g.running_exclusive = w;
            }
        }
    }
    if (start_now) WorkerGroups::start(shared_, w, options.exclusive);
    return w;
}

std::vector<std::shared_ptr<Worker>> Application::workers() const {
    std::vector<std::shared_ptr<Worker>> out;
    std::lock_guard lock(shared_->workers_mu);
    for (const auto& w : shared_->all)
        if (auto p = w.lock()) {
            auto s = p->state();
            if (s == Worker::State::Pending || s == Worker::State::Running) out.push_back(p);
        }
    return out;
}

void Application::cancel_group(const std::string& group) {
    std::lock_guard lock(shared_->workers_mu);
    for (const auto& w : shared_->all)
        if (auto p = w.lock(); p && p->group() == group) p->cancel();
}

bool Application::join_workers(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& w : workers()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !w->wait(left)) return false;
    }
    return true;
}

// ---- Notifications

void Application::notify(std::string_view message, NotifyOptions options) {
    notify(Text::plain(message), std::move(options));
}

void Application::notify(Text message, NotifyOptions options) {
    Notification n;
    n.id = next_toast_++;
    n.message = std::move(message);
    n.title = sanitize(options.title);
    n.severity = options.severity;
    n.raised = now();
    double secs = options.timeout > 0 ? options.timeout : 5.0;
    n.expires = n.raised + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    toasts_.push_back(std::move(n));
    while (toasts_.size() > 20) toasts_.pop_front();
    refresh();
}

void Application::clear_notifications() {
    toasts_.clear();
    refresh();
}

void Application::expire_toasts() {
    auto t = now();
    auto n = std::erase_if(toasts_, [&](const Notification& x) { return x.expires <= t; });
    if (n) refresh();
}

// ---- Theme, clipboard

void Application::set_dark(bool dark) {
    if (dark == theme_.dark) return;
    const bool colored = theme_.colored;
    theme_ = dark ? Theme::dark_theme() : Theme::light();
    theme_.colored = colored;
    refresh();
}

void Application::set_colors(bool on) {
    if (on == theme_.colored) return;
    theme_.colored = on;
    refresh();
}

bool Application::copy_to_clipboard(const std::string& text) {
    clipboard_ = text;
    auto* d = shared_->driver.load();
    return d && d->set_clipboard(text);
}

// ---- Keys

std::vector<std::pair<BindingHost*, Widget*>> Application::key_chain() const {
    std::vector<std::pair<BindingHost*, Widget*>> chain;
    Screen* s = screen();
    if (s) {
        Widget* w = s->focused();
        for (; w && w != s; w = w->parent()) chain.emplace_back(w, w);
        chain.emplace_back(s, s);
    }
    chain.emplace_back(const_cast<Application*>(this), nullptr);
    return chain;
}

bool Application::run_binding(const Binding& b, BindingHost* host) {
    try {
        if (host->run_action(b.action)) return true;
        // An action named by a binding may live further up the chain.
        for (auto& [h, w] : key_chain())
            if (h->run_action(b.action)) return true;
    } catch (const std::exception& e) {
        report_handler_failure("action " + b.action + " failed: " + e.what(), e);
        return true;
    }
    return false;
}

bool Application::dispatch_key(const Key& key) {
    if (exit_requested_) return false;
    if (Screen* s = screen())
        if (Widget* f = s->focused(); f && !f->focusable()) s->set_focus(nullptr);  // hidden or disabled since
    auto chain = key_chain();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (const Binding* b = it->first->find_binding(key.name, true)) {
            Binding copy = *b;
            if (run_binding(copy, it->first)) {
                refresh();
                return true;
            }
        }
    if (Screen* s = screen()) {
        if (Widget* f = s->focused()) {
            bool used = false;
            try {
                used = f->on_key(key);
            } catch (const std::exception& e) {
                report_handler_failure(std::string("key handler failed: ") + e.what(), e);
                used = true;
            }
            if (used) {
                refresh();
                return true;
            }
        }
    }
    chain = key_chain();  // the focused widget may have changed
    for (auto& [host, w] : chain)
        if (const Binding* b = host->find_binding(key.name, false)) {
            Binding copy = *b;
            if (run_binding(copy, host)) {
                refresh();
                return true;
            }
        }
    if (Screen* s = screen()) {
        if (key.name == "tab") return s->focus_next(), true;
        if (key.name == "shift+tab") return s->focus_previous(), true;
    }
    return false;
}

bool Application::press(std::string_view key_name) { return dispatch_key(Key::named(key_name)); }

void Application::type_text(std::string_view text) {
    for (char32_t cp : text::to_code_points(text)) {
        Key k;
        std::string ch;
        text::append_utf8(ch, cp);
        if (cp == U'\n') {
            k = Key::named("enter");
        } else {
            k.name = cp == U' ' ? "space" : cp == U'?' ? "question_mark" : ch;
            k.character = ch;
        }
        dispatch_key(k);
    }
}

bool Application::click(int x, int y) {
    Screen* s = screen();
    if (!s) return false;
    Widget* w = s->widget_at(x, y);
    // A click outside a dialog's box does nothing.
    for (Widget* cur = w; cur && cur != s; cur = cur->parent()) {
        if (cur->focusable()) {
            s->set_focus(cur);
            break;
        }
    }
    for (Widget* cur = w; cur && cur != s; cur = cur->parent()) {
        const Rect& r = cur->content_region();
        try {
            if (cur->on_click(x - r.x, y - r.y)) {
                refresh();
                return true;
            }
        } catch (const std::exception& e) {
            report_handler_failure(std::string("click handler failed: ") + e.what(), e);
            return true;
        }
    }
    return false;
}

std::vector<Binding> Application::visible_bindings() const {
    std::vector<Binding> out;
    std::vector<std::string> seen;
    for (auto& [host, w] : key_chain())
        for (const auto& b : host->bindings()) {
            if (!b.show || std::find(seen.begin(), seen.end(), b.key) != seen.end()) continue;
            seen.push_back(b.key);
            out.push_back(b);
        }
    return out;
}

// ---- Drawing

void draw_toasts(Canvas& c, const std::deque<Notification>& toasts, const Theme& theme);

Canvas Application::render(int width, int height) {
    Canvas c(width, height);
    Style base;
    base.fg = theme_.color("foreground");
    base.bg = theme_.color("background");
    c.fill(Rect{0, 0, width, height}, base);
    std::size_t first = 0;
    for (std::size_t i = stack_.size(); i-- > 0;)
        if (!stack_[i]->is_modal()) {
            first = i;
            break;
        }
    for (std::size_t i = first; i < stack_.size(); ++i) {
        Screen* s = stack_[i].get();
        if (s->is_modal()) c.overlay_style(Rect{0, 0, width, height}, Style{.dim = true});
        s->layout(Rect{0, 0, width, height});
        s->draw(c, base);
    }
    draw_toasts(c, toasts_, theme_);
    dirty_ = false;
    return c;
}

void draw_toasts(Canvas& c, const std::deque<Notification>& toasts, const Theme& theme) {
    int w = std::min(c.width() - 2, 44);
    if (w < 10) return;
    int bottom = c.height() - 1;
    for (auto it = toasts.rbegin(); it != toasts.rend() && bottom > 0; ++it) {
        std::vector<Text> lines;
        if (!it->title.empty()) lines.push_back(Text::plain(it->title, Style{.bold = true}));
        for (auto& l : it->message.wrap(w - 3)) lines.push_back(l);
        int h = static_cast<int>(lines.size());
        int top = bottom - h + 1;
        if (top < 0) break;
        int x = c.width() - w - 1;
        Style box;
        box.bg = theme.color("panel");
        box.fg = theme.color("foreground");
        const char* key = it->severity == Severity::Error     ? "error"
                          : it->severity == Severity::Warning ? "warning"
                                                              : "primary";
        Style bar = box;
        bar.fg = theme.color(key);
        c.fill(Rect{x, top, w, h}, box);
        for (int i = 0; i < h; ++i) {
            c.put(x, top + i, "▌", bar);
            c.put_line(x + 2, top + i, lines[static_cast<std::size_t>(i)], box, w - 3);
        }
        bottom = top - 2;
    }
}

}  // namespace vesk::tui
