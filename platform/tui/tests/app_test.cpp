/*
 * Drives an Application without a terminal: the tests push screens, send keys with press and
 * type_text, and check state, shared logs or a rendered canvas. Timers and calls posted from
 * workers take effect when a test pumps, so the usual order is to move the hand-driven clock or
 * let a worker post, then pump, then check. push_screen takes ownership of a screen. A test that
 * needs the screen later keeps a raw pointer from before the move, which is good only while the
 * screen is on the stack. Logs and counters captured by reference must outlive the callbacks that
 * write to them.
 */
#include "platform/tui/app.h"
#include "platform/tui/text_area.h"
#include "platform/tui/widgets.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vesk::tui {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
    // Shared with the application through AppOptions, so advancing it here moves the time the
    // application reads. It starts at 0.0, which lets the tests reason in plain seconds.
    std::shared_ptr<clock::ManualClock> c = std::make_shared<clock::ManualClock>(0.0);
    void advance(double s) { c->advance(s); }
};

// Sets the clock and leaves every other option at its default.
AppOptions fake(FakeClock& c) { return AppOptions{.clock = c.c}; }

// Records its lifecycle into a shared log.
class LogScreen : public Screen {
public:
    // The base gets its own copy of the name as the screen id before the member moves from it;
    // bases are initialised first, so this order holds. The log is kept by reference and must
    // outlive the screen.
    LogScreen(std::string name, std::vector<std::string>& log) : Screen(name), name_(std::move(name)), log_(log) {}
    void compose() override { log_.push_back(name_ + ":compose"); }
    void on_mount() override { log_.push_back(name_ + ":mount"); }
    void on_resume() override { log_.push_back(name_ + ":resume"); }
    void on_suspend() override { log_.push_back(name_ + ":suspend"); }
    void on_unmount() override { log_.push_back(name_ + ":unmount"); }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

// A dialog with three outcomes: true from "Yes", false from "No", and no value when it is closed
// in some other way. The opener receives them as an optional bool.
class YesNo : public ModalScreen<bool> {
public:
    YesNo() {
        // The last argument keeps the key out of the visible bindings. Its action calls dismiss()
        // without a value, which reaches the opener as nullopt rather than false.
        bind("escape", "dismiss_modal", "Cancel", false);
        on_action("dismiss_modal", [this] { dismiss(); });
    }
    void compose() override {
        auto* box = mount<Vertical>("dialog-confirm");
        box->mount<Static>(Text::plain("Sure?"), "confirm-prompt");
        auto* row = box->mount<Horizontal>();
        // mount returns the widget it has placed in the tree, so the handler is set on the live
        // button. It may capture this because the button belongs to this screen.
        row->mount<Button>(Text::plain("Yes"), "btn-yes", Variant::Error)->on_pressed = [this](Button&) {
            dismiss(true);
        };
        row->mount<Button>(Text::plain("No"), "btn-no")->on_pressed = [this](Button&) { dismiss(false); };
    }
};

// Pushing suspends the old top before the new screen composes, and popping unmounts the top before
// the one below resumes. Switching unmounts "a" before "c" composes, so the stack stays at one.
TEST(TuiScreenStack, PushPopSwitchRunHooksInOrder) {
    std::vector<std::string> log;
    Application app;
    app.push_screen(std::make_unique<LogScreen>("a", log));
    app.push_screen(std::make_unique<LogScreen>("b", log));
    EXPECT_EQ(app.stack_size(), 2u);
    app.pop_screen();
    app.switch_screen(std::make_unique<LogScreen>("c", log));
    EXPECT_EQ(app.stack_size(), 1u);
    EXPECT_EQ(app.screen()->id(), "c");
    std::vector<std::string> want = {"a:compose", "a:mount",   "a:resume",  "a:suspend", "b:compose",
                                     "b:mount",   "b:resume",  "b:suspend", "b:unmount", "a:resume",
                                     "a:suspend", "a:unmount", "c:compose", "c:mount",   "c:resume"};
    EXPECT_EQ(log, want);
}

// Every way of closing the dialog must call the opener's callback exactly once, with the value
// belonging to that way. Closing without a choice must stay distinct from "No".
TEST(TuiScreenStack, DialogResultsReachTheOpenerOnce) {
    struct Case {
        std::string how;
        std::optional<bool> want;
    };
    std::vector<Case> cases = {
        {"btn-yes", true}, {"btn-no", false}, {"escape", std::nullopt}, {"pop", std::nullopt}, {"exit", std::nullopt}};
    for (const auto& c : cases) {
        std::vector<std::string> log;
        Application app;
        app.push_screen(std::make_unique<LogScreen>("base", log));
        int calls = 0;
        // Starts as true so that a nullopt seen later must have been written by the callback.
        std::optional<bool> got = true;
        std::size_t stack_in_callback = 0;
        app.push_screen(std::make_unique<YesNo>(), [&](std::optional<bool> r) {
            ++calls;
            got = r;
            // The dialog must be off the stack before the callback runs: a size of 1 here means
            // only "base" is left, so a callback can push another screen on top of it.
            stack_in_callback = app.stack_size();
        });
        // The two button cases fall through to the last branch, where the case name is the button
        // id. The "exit" case takes the dialog at index 1, above "base" at 0, and removes it
        // through its application instead of popping.
        if (c.how == "escape")
            app.press("escape");
        else if (c.how == "pop")
            app.pop_screen();
        else if (c.how == "exit")
            app.screen_at(1)->application()->remove_screen(app.screen());
        else
            app.screen()->query_one<Button>(c.how).press();
        // Gives pending work a chance to run before counting, so a late second call would show up
        // in calls.
        app.pump();
        EXPECT_EQ(calls, 1) << c.how;
        EXPECT_EQ(got, c.want) << c.how;
        EXPECT_EQ(stack_in_callback, 1u) << c.how;  // the opener is current again
        EXPECT_EQ(app.screen()->id(), "base");
    }
}

// The key bound on the covered screen goes unhandled, so press returns false and its action does
// not run. A binding on the application still works while the dialog is open.
TEST(TuiScreenStack, OnlyTheTopScreenAndTheAppSeeKeys) {
    std::vector<std::string> log;
    Application app;
    int below = 0, app_level = 0;
    auto base = std::make_unique<LogScreen>("base", log);
    base->bind("x", "x_action");
    base->on_action("x_action", [&] { ++below; });
    app.bind("f8", "app_theme");
    app.on_action("app_theme", [&] { ++app_level; });
    app.push_screen(std::move(base));
    app.push_screen(std::make_unique<YesNo>(), [](std::optional<bool>) {});
    EXPECT_FALSE(app.press("x"));
    EXPECT_TRUE(app.press("f8"));
    EXPECT_EQ(below, 0);
    EXPECT_EQ(app_level, 1);
}

// Two focusable widgets in a known order: the field is mounted first and gets the focus, and tab
// moves on to the list. The pointers stay null until compose runs, which push_screen brings about.
class Form : public Screen {
public:
    void compose() override {
        input = mount<Input>("", "name", "input-name");
        list = mount<ListView>("list");
        for (auto s : {"one", "two", "three"}) list->append(Text::plain(s));
    }
    Input* input = nullptr;
    ListView* list = nullptr;
};

// With the field focused, "a" is typed and its plain binding stays silent, while the priority
// binding takes "space" first and the value stays "ab". Once the list has the focus, "a" reaches
// its binding.
TEST(TuiKeys, PriorityBindingsBeatTheFocusedWidgetOthersDoNot) {
    Application app;
    auto form = std::make_unique<Form>();
    int a_count = 0, space_count = 0;
    form->bind("a", "a_action", "label_a");
    form->on_action("a_action", [&] { ++a_count; });
    form->bind("space", "smart", "label_space", true, /*priority=*/true);
    form->on_action("smart", [&] { ++space_count; });
    Form* f = form.get();
    app.push_screen(std::move(form));
    ASSERT_EQ(f->focused(), f->input);  // first focusable widget
    app.type_text("ab");
    EXPECT_EQ(f->input->value(), "ab");  // typed into the field
    EXPECT_EQ(a_count, 0);
    app.press("space");
    EXPECT_EQ(space_count, 1);
    EXPECT_EQ(f->input->value(), "ab");
    app.press("tab");
    EXPECT_EQ(f->focused(), f->list);
    app.press("a");
    EXPECT_EQ(a_count, 1);  // no text field has the focus now
    app.press("down");
    EXPECT_EQ(f->list->index(), 1u);
}

// The framework's own way out works on every screen, even one that binds
// nothing: ctrl+q always, ctrl+c only when the focused widget leaves it.
TEST(TuiKeys, CtrlQAndCtrlCEndTheRunOnAnyScreen) {
    struct Case {
        const char* key;
        bool text_area_focused;
        bool ends;
    } cases[] = {{"ctrl+q", false, true}, {"ctrl+c", false, true}, {"ctrl+q", true, true}, {"ctrl+c", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.text_area_focused ? " in a text area" : " in a text field"));
        Application app;
        auto form = std::make_unique<Form>();
        Form* f = form.get();
        app.push_screen(std::move(form));
        TextArea* area = nullptr;
        if (c.text_area_focused) {
            // Mounted on a screen already on the stack, where the field has the focus, so the area
            // has to ask for it.
            area = f->mount<TextArea>("some text", "editor");
            area->focus();
        }
        // The cast gives both branches a common type; TextArea* and Input* do not convert to each
        // other.
        ASSERT_EQ(f->focused(), c.text_area_focused ? static_cast<Widget*>(area) : f->input);
        app.press(c.key);
        EXPECT_EQ(app.exit_requested(), c.ends);
        if (c.ends) EXPECT_EQ(app.exit_code(), 0);
    }
}

// Shift with a letter becomes the capital, unless ctrl is there too, when the modifiers stay
// spelled out. Names and modifiers become lower case, and some characters and aliases get a name,
// such as "?" and "Return". An empty key throws.
TEST(TuiKeys, NamesNormalise) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {{"shift+a", "A"},    {"?", "question_mark"},           {"Ctrl+T", "ctrl+t"},
                               {"alt+q", "alt+q"},  {"shift+Insert", "shift+insert"}, {" ", "space"},
                               {"Return", "enter"}, {"ctrl+shift+x", "ctrl+shift+x"}, {"F5", "f5"}};
    for (const auto& c : cases) EXPECT_EQ(normalize_key(c.in), c.out) << c.in;
    EXPECT_THROW(normalize_key(""), std::invalid_argument);
}

TEST(TuiKeys, VisibleBindingsHideHiddenKeysAndCarryLocalisedText) {
    // The translator wraps its key in T(...), so the final check can tell a translated description
    // from an untouched one.
    Application app(AppOptions{.translate = [](std::string_view k) { return "T(" + std::string(k) + ")"; }});
    auto s = std::make_unique<Screen>();
    s->bind("f4", "toggle", "binding_tree_mode");
    s->bind("ctrl+t", "toggle", "binding_tree_mode", /*show=*/false);
    s->localize_bindings(app.translator());
    app.push_screen(std::move(s));
    auto shown = app.visible_bindings();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].key, "f4");
    EXPECT_EQ(shown[0].description, "T(binding_tree_mode)");
}

// Arms its timers through the screen itself, which ties them to its lifetime. The handles are
// public so the test can stop, replace and copy them.
class TimerScreen : public Screen {
public:
    explicit TimerScreen(std::vector<std::string>& log) : log_(log) {}
    void on_mount() override {
        // The first tick comes a full 2.0 s after mounting, not at once.
        every = set_interval(2.0, [this] { log_.push_back("tick"); });
        once = set_timer(60.0, [this] { log_.push_back("poll"); });
    }
    Timer every, once;

private:
    std::vector<std::string>& log_;
};

TEST(TuiTimers, IntervalsOneShotsAndOwnership) {
    FakeClock clock;
    Application app(fake(clock));
    std::vector<std::string> log;
    auto s = std::make_unique<TimerScreen>(log);
    TimerScreen* ts = s.get();
    app.push_screen(std::move(s));
    // Just short of the 2.0 s interval nothing may fire; the next 0.1 s makes it due.
    clock.advance(1.9);
    app.pump();
    EXPECT_TRUE(log.empty());
    clock.advance(0.1);
    app.pump();
    EXPECT_EQ(log, std::vector<std::string>{"tick"});
    // The clock goes from 2.0 to 9.0 s, past the ticks at 4, 6 and 8, yet the log grows only from
    // one entry to two.
    clock.advance(7);  // missed ticks are not caught up: one tick
    app.pump();
    EXPECT_EQ(log.size(), 2u);
    // Re-arming a one-shot: stop and start a new one; there is never more than one.
    ts->once.stop();
    EXPECT_FALSE(ts->once.active());
    ts->once = ts->set_timer(60.0, [&] { log.push_back("poll2"); });
    // Armed at 9 s, the new one-shot is due at 69. The interval is overdue by then as well, so
    // finding "poll2" last also shows that the one-shot ran after the tick.
    clock.advance(60);
    app.pump();
    EXPECT_EQ(log.back(), "poll2");
    EXPECT_FALSE(ts->once.active());
    // Timers die with their widget.
    Timer every = ts->every;
    // The handle was copied first because ts dangles once the screen is destroyed. The copy can
    // still be asked whether its timer is active.
    app.pop_screen();
    app.pump();
    EXPECT_FALSE(every.active());
    std::size_t n = log.size();
    clock.advance(10);
    app.pump();
    EXPECT_EQ(log.size(), n);
}

// reset starts the full 5 s again from the moment it is called: called at 4 s it moves the
// deadline from 5 to 9, so nothing fires at 8 and the timer fires once at 9.
TEST(TuiTimers, ResetPushesTheDeadline) {
    FakeClock clock;
    Application app(fake(clock));
    int fired = 0;
    Timer t = app.set_timer(5.0, [&] { ++fired; });
    clock.advance(4);
    t.reset();
    clock.advance(4);
    app.pump();
    EXPECT_EQ(fired, 0);
    clock.advance(1);
    app.pump();
    EXPECT_EQ(fired, 1);
}

TEST(TuiWorkers, ResultsComeBackOnTheUiThread) {
    Application app;
    // Atomic because the worker thread writes it. The posted call runs on the test's own thread,
    // so value and callback_thread need no lock.
    std::atomic<bool> worker_ran_off_ui{false};
    std::thread::id ui = std::this_thread::get_id();
    std::optional<std::thread::id> callback_thread;
    int value = 0;
    app.run_worker([&](Worker& w) {
        worker_ran_off_ui = std::this_thread::get_id() != ui;
        w.call_from_thread([&] {
            callback_thread = std::this_thread::get_id();
            value = 42;
        });
    });
    // The posted call needs this thread to pump, so merely waiting for the worker would leave
    // value at 0.
    ASSERT_TRUE(app.pump_until([&] { return value == 42; }, 10s));
    EXPECT_TRUE(worker_ran_off_ui);
    EXPECT_EQ(callback_thread, ui);
}

// Starting "second" cancels the running "first", and "third" then replaces "second" before its
// body ever starts. Only two bodies therefore leave an entry in order.
TEST(TuiWorkers, ExclusiveGroupRunsOneAtATimeLatestWins) {
    Application app;
    std::mutex mu;
    std::vector<std::string> order;
    std::atomic<int> running{0}, max_running{0};
    std::atomic<bool> release{false};
    // Builds a worker body that stays busy until it is released or cancelled, then records which
    // of the two ended it.
    auto body = [&](std::string name) {
        return [&, name](Worker& w) {
            int now = ++running;
            max_running = std::max(max_running.load(), now);
            while (!release && !w.is_cancelled()) std::this_thread::sleep_for(1ms);
            {
                std::lock_guard lock(mu);
                order.push_back(name + (w.is_cancelled() ? ":cancelled" : ":done"));
            }
            --running;
        };
    };
    auto first = app.run_worker(body("first"), {.group = "device-reconnect", .exclusive = true});
    while (running == 0) std::this_thread::sleep_for(1ms);  // first is under way
    // The loop above makes sure "first" has started, so it is cancelled in mid-run and logs that,
    // instead of being replaced while waiting.
    auto second = app.run_worker(body("second"), {.group = "device-reconnect", .exclusive = true});
    auto third = app.run_worker(body("third"), {.group = "device-reconnect", .exclusive = true});
    ASSERT_TRUE(first->wait(10s));
    ASSERT_TRUE(second->wait(10s));
    // Set only after "first" has ended, so cancellation alone can have ended it. "third" is then
    // free to finish normally.
    release = true;
    ASSERT_TRUE(third->wait(10s));
    EXPECT_EQ(second->state(), Worker::State::Cancelled);  // replaced while it waited
    EXPECT_EQ(max_running.load(), 1);
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"first:cancelled", "third:done"}));
}

// Each body waits for the other to arrive, so running them one after the other would leave the
// first stuck and its wait would run out. The exception leaving the second body becomes its state
// and error text.
TEST(TuiWorkers, NonExclusiveRunTogetherAndFailuresAreKept) {
    Application app;
    std::atomic<int> arrived{0};
    auto a = app.run_worker([&](Worker&) {
        ++arrived;
        while (arrived < 2) std::this_thread::sleep_for(1ms);
    });
    auto b = app.run_worker([&](Worker&) {
        ++arrived;
        while (arrived < 2) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("scan failed");
    });
    ASSERT_TRUE(a->wait(10s));
    ASSERT_TRUE(b->wait(10s));
    EXPECT_EQ(a->state(), Worker::State::Succeeded);
    EXPECT_EQ(b->state(), Worker::State::Failed);
    EXPECT_EQ(b->error(), "scan failed");
}

// With an executor every worker runs on it; its thread carries the group's
// name while the worker runs and gets its own name back afterwards.
TEST(TuiWorkers, AnExecutorRunsTheWorkersOnItsThreads) {
    std::mutex mu;
    std::vector<std::thread> pool;
    std::vector<std::string> names_after;
    std::atomic<int> handed{0};
    AppOptions o;
    // Receives each worker as a task and runs it on a thread it names itself, so the test can see
    // whether that name comes back. mu guards both pool and names_after.
    o.executor = [&](std::function<void()> task) {
        ++handed;
        std::lock_guard lock(mu);
        pool.emplace_back([&, task = std::move(task)] {
            pthread_setname_np(pthread_self(), "test-pool");
            task();
            // Linux limits a thread name to 16 bytes with the closing zero; both group names fit.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            std::lock_guard l(mu);
            names_after.emplace_back(name);
        });
    };
    Application app(std::move(o));
    // One slot per worker, so the two threads write without a lock; the slots are read after both
    // waits.
    std::vector<std::string> names_during(2);
    auto seen = [&](std::size_t i) {
        return [&, i](Worker&) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            names_during[i] = name;
        };
    };
    auto a = app.run_worker(seen(0), {.group = "ble-scan"});
    auto b = app.run_worker(seen(1), {.group = "device-close", .exclusive = true});
    ASSERT_TRUE(a->wait(10s));
    ASSERT_TRUE(b->wait(10s));
    EXPECT_EQ(handed.load(), 2);
    EXPECT_EQ(names_during, (std::vector<std::string>{"ble-scan", "device-close"}));
    std::vector<std::thread> threads;
    {
        // The threads are moved out under the lock and joined without it: each takes mu to record
        // its name, so joining with mu held could deadlock.
        std::lock_guard lock(mu);
        threads.swap(pool);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(names_after, (std::vector<std::string>{"test-pool", "test-pool"}));
}

// The worker still spins on go when the application is destroyed, so the destructor must not
// depend on it finishing. It is cancelled, and the call it posts afterwards is never run. The
// shared pointer keeps the worker usable for the checks.
TEST(TuiWorkers, HandOffAfterTheAppEndedIsDropped) {
    std::shared_ptr<Worker> w;
    std::atomic<bool> go{false};
    bool ran = false;
    {
        Application app;
        w = app.run_worker([&](Worker& self) {
            while (!go) std::this_thread::sleep_for(1ms);
            self.call_from_thread([&] { ran = true; });
        });
    }
    go = true;
    ASSERT_TRUE(w->wait(10s));
    EXPECT_TRUE(w->is_cancelled());
    EXPECT_FALSE(ran);
}

TEST(TuiNotifications, SeverityTitleAndTime) {
    FakeClock clock;
    Application app(fake(clock));
    // A plain string is shown literally, brackets included, while Text::markup in the next call
    // parses its tags. This one lasts 40 s instead of the default.
    app.notify("[red]literal[/red]", {.title = "Meshtastic", .severity = Severity::Warning, .timeout = 40});
    app.notify(Text::markup("[b]styled[/b]"));
    ASSERT_EQ(app.notifications().size(), 2u);
    EXPECT_EQ(app.notifications()[0].message.plain_text(), "[red]literal[/red]");
    EXPECT_EQ(app.notifications()[0].title, "Meshtastic");
    EXPECT_EQ(app.notifications()[0].severity, Severity::Warning);
    EXPECT_EQ(app.notifications()[1].severity, Severity::Information);
    clock.advance(5);
    app.pump();
    ASSERT_EQ(app.notifications().size(), 1u);  // default time is 5 s
    // Brings the clock to 40 s, the end of the first notification's own time.
    clock.advance(35);
    app.pump();
    EXPECT_TRUE(app.notifications().empty());
    app.notify("x");
    app.clear_notifications();
    EXPECT_TRUE(app.notifications().empty());
}

TEST(TuiGuard, CallbacksForAGoneScreenDoNothing) {
    std::vector<std::string> log;  // outlives the screens, which log their unmount
    Application app;
    app.push_screen(std::make_unique<LogScreen>("base", log));
    app.push_screen(std::make_unique<LogScreen>("list", log));
    int calls = 0;
    // The wrapped callback is tied to the screen "list": the first call adds 1, and after the pop
    // the same call adds nothing, so the total stays 1.
    auto cb = app.screen()->guard([&](int n) { calls += n; });
    cb(1);
    app.pop_screen();
    cb(1);
    EXPECT_EQ(calls, 1);
}

// "one" comes from the form underneath, so a modal dialog must not blank the screen it covers. The
// brackets in the toast must survive as text.
TEST(TuiRender, ScreenDialogAndToastShowOnTheCanvas) {
    Application app;
    auto s = std::make_unique<Form>();
    app.push_screen(std::move(s));
    app.push_screen(std::make_unique<YesNo>(), [](std::optional<bool>) {});
    app.notify("Saved [ok]");
    Canvas c = app.render(60, 16);
    std::string text = c.to_string();
    EXPECT_NE(text.find("one"), std::string::npos);
    EXPECT_NE(text.find("Sure?"), std::string::npos);
    EXPECT_NE(text.find("Yes"), std::string::npos);
    EXPECT_NE(text.find("Saved [ok]"), std::string::npos);
}

TEST(TuiTheme, ToggleAndStyleSheetSelectors) {
    Application app;
    EXPECT_TRUE(app.dark());
    app.toggle_dark();
    EXPECT_FALSE(app.dark());
    // The last rule is malformed on purpose; the rules before it must still apply.
    app.stylesheet().parse(R"(
        #app-network { height: 0; }
        #app-network.has-data { height: 1; color: red; }
        :dark #app-network { color: green; }
        Vertical Static { text-style: bold; }
        broken { color: }
    )");
    auto screen = std::make_unique<Screen>();
    auto* box = screen->mount<Vertical>("box");
    auto* net = box->mount<Static>(Text::plain("census"), "app-network");
    app.push_screen(std::move(screen));
    // The application is light at this point, so the :dark rule does not match and only the plain
    // id rule sets the height.
    EXPECT_EQ(net->computed_style().height.value, 0);
    net->add_class("has-data");
    auto st = net->computed_style();
    // The class rule now overrides the height of 0 and sets red, palette index 1. Bold comes from
    // the "Vertical Static" rule, which matches by widget type and ancestor.
    EXPECT_EQ(st.height.value, 1);
    EXPECT_EQ(st.text.fg, Color::indexed(1));
    EXPECT_EQ(st.text.bold, true);
    app.set_dark(true);
    // The class rule is more specific than the theme one.
    EXPECT_EQ(net->computed_style().text.fg, Color::indexed(1));
    // Without the class only the id rule and the :dark rule match, so the colour becomes green,
    // index 2.
    net->remove_class("has-data");
    EXPECT_EQ(net->computed_style().text.fg, Color::indexed(2));
}

}  // namespace
}  // namespace vesk::tui

#include <cstdlib>

namespace vesk::tui {
namespace {

TEST(TuiTheme, ProgramStyleSheetReadsCleanly) {
    const char* env = std::getenv("VESK_SOURCE_DIR");
    // A non-empty environment variable wins over the path built into the test.
    const char* src = env && *env ? env : VESK_SOURCE_DIR_DEFAULT;
    Application app;
    ASSERT_TRUE(app.stylesheet().load_file(std::filesystem::path(src) / "platform/tui/styles.tcss"));
    // The streamed front() is evaluated only when the check fails, so it is not called on an empty
    // list.
    EXPECT_TRUE(app.stylesheet().errors().empty()) << app.stylesheet().errors().front();
    auto screen = std::make_unique<Screen>();
    auto* net = screen->mount<Static>(Text::plain("census"), "app-network");
    auto* footer = screen->mount<Static>(Text::plain("keys"), "custom-footer");
    app.push_screen(std::move(screen));
    // Renders afresh at each call, so each check sees the classes as they are then.
    auto text = [&] { return app.render(40, 6).to_string(); };
    EXPECT_EQ(text().find("census"), std::string::npos);  // no room without "has-data"
    net->add_class("has-data");
    EXPECT_NE(text().find("census"), std::string::npos);
    EXPECT_NE(text().find("keys"), std::string::npos);
    EXPECT_FALSE(app.stylesheet().load_file("/nonexistent/styles.tcss"));
}

}  // namespace
}  // namespace vesk::tui

namespace vesk::tui {
namespace {

// A driver without a terminal: runs a script, then leaves the loop.
struct ScriptDriver : Driver {
    std::function<void(Application&)> script;
    int width() const override { return 80; }
    int height() const override { return 24; }
    void present(const Canvas&) override {}
    bool set_clipboard(const std::string&) override { return false; }
    // Nothing to wake: run does not sleep.
    void wake() override {}
    // Returns 0 whatever the script did, so the 3 that the exit test gets from app.run comes from
    // app.exit(3).
    int run(Application& app) override {
        script(app);
        return 0;
    }
};

class Reopening : public ModalScreen<bool> {};

// Leaving the run closes the open dialog with nullopt. Its callback tries to push another one,
// which must not open: calls stays at 1 and the stack ends empty, with "base" unmounted last.
TEST(TuiScreenStack, ExitClosesDialogsWithNoResultAndOpensNothingMore) {
    std::vector<std::string> log;
    Application app;
    app.push_screen(std::make_unique<LogScreen>("base", log));
    int calls = 0;
    std::optional<bool> got = true;
    // A named std::function lets the callback pass itself on again, which a lambda held in an auto
    // variable could not do.
    std::function<void(std::optional<bool>)> reopen = [&](std::optional<bool> r) {
        ++calls;
        got = r;
        app.push_screen(std::make_unique<Reopening>(), reopen);  // would loop at exit
    };
    app.push_screen(std::make_unique<Reopening>(), reopen);
    ScriptDriver d;
    d.script = [](Application& a) { a.exit(3); };
    EXPECT_EQ(app.run(d), 3);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(app.stack_size(), 0u);
    EXPECT_EQ(log.back(), "base:unmount");
    EXPECT_FALSE(app.copy_to_clipboard("x"));  // no terminal clipboard
    EXPECT_EQ(app.clipboard(), "x");
}

}  // namespace
}  // namespace vesk::tui

namespace vesk::tui {
namespace {

// Four errors are expected: one from the key press, one from the posted call and one from the
// failing timer in each of two pumps. The healthy timer beside it still reaches 2 ticks.
TEST(TuiGuard, FailingCallbacksAreLoggedAndTheLoopGoesOn) {
    FakeClock clock;
    std::vector<std::string> errors;
    Application app(AppOptions{.clock = clock.c, .log_error = [&](std::string_view e) { errors.emplace_back(e); }});
    int ticks = 0;
    app.set_interval(1.0, [] { throw std::runtime_error("timer boom"); });
    app.set_interval(1.0, [&] { ++ticks; });
    // Posted before the key is pressed but run only by the first pump, so its error comes second
    // in the log.
    app.call_from_thread([] { throw std::runtime_error("posted boom"); });
    auto s = std::make_unique<Screen>();
    s->bind("x", "explode");
    s->on_action("explode", [] { throw std::runtime_error("action boom"); });
    app.push_screen(std::move(s));
    // Only what the user set off is handed on to be told to them.
    std::vector<std::string> told;
    app.on_handler_failure([&](const std::exception& e) { told.emplace_back(e.what()); });
    // The key counts as handled even though its action throws.
    EXPECT_TRUE(app.press("x"));
    clock.advance(1);
    app.pump();
    clock.advance(1);
    app.pump();
    EXPECT_EQ(ticks, 2);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_NE(errors[0].find("action boom"), std::string::npos);
    EXPECT_NE(errors[1].find("posted boom"), std::string::npos);
    EXPECT_NE(errors[2].find("timer boom"), std::string::npos);
    EXPECT_EQ(told, std::vector<std::string>{"action boom"});

    // A teller that fails itself is logged; the loop goes on.
    app.on_handler_failure([](const std::exception&) { throw std::runtime_error("teller boom"); });
    errors.clear();
    EXPECT_TRUE(app.press("x"));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("action boom"), std::string::npos);
    EXPECT_NE(errors[1].find("teller boom"), std::string::npos);
}

}  // namespace
}  // namespace vesk::tui
