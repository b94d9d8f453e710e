// Widgets, screens and modal dialogs.
//
// A `Widget` has an id, style classes, children it owns, bindings and
// actions (BindingHost), and timers it owns. Build a screen's widgets in its
// constructor or in `compose()`; they are mounted when the screen is pushed:
//
//     class AreaList : public tui::Screen {
//     public:
//         AreaList() {
//             bind("q,escape", "quit", "btn_quit");
//             on_action("quit", [this] { ask_quit(); });
//         }
//         void compose() override {
//             mount<tui::Static>(tui::Text::markup("[BOLD]Title[/BOLD]"), "app-title");
//             list_ = mount<tui::ListView>("area-list");
//             mount<tui::Static>(tui::Text{}, "custom-footer");
//         }
//         void on_mount() override { set_interval(2.0, [this] { update_footer(); }); }
//         void on_resume() override { reload(); }   // each time it is current again
//     };
//
// Dialogs derive from `ModalScreen<R>` and end with `dismiss(result)` or
// `dismiss()` (no result). The opener receives the result on the UI thread:
//
//     app().push_screen(std::make_unique<ConfirmQuit>(),
//                       [this](std::optional<bool> yes) { if (yes && *yes) app().exit(); });
//
// The callback runs exactly once: with the result, or with nothing when the
// dialog was closed otherwise (popped, or the application ended).
//
// Lifetime: a widget lives as long as its parent keeps it; `remove()` and
// `remove_children()` destroy at the end of the current event. Timers of a
// widget stop when it is unmounted or destroyed. A callback that may arrive
// after its widget is gone (network answers, worker results) goes through
// `guard(fn)`: the returned function does nothing once the widget has been
// unmounted.
//
// Everything here is UI thread only.
#pragma once

#include "platform/tui/canvas.h"
#include "platform/tui/keys.h"
#include "platform/tui/styles.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::tui {

class Application;
class Screen;
struct TimerRecord;

// A timer owned by a widget (or the application). Copyable handle; stopping
// a finished or already stopped timer does nothing.
class Timer {
public:
    Timer() = default;
    explicit Timer(std::weak_ptr<TimerRecord> rec) : rec_(std::move(rec)) {}
    void stop();
    bool active() const;
    // Starts the wait again from now (one-shot or interval).
    void reset();

private:
    std::weak_ptr<TimerRecord> rec_;
};

// Thrown by query_one when no widget (of that type) has the id.
class NoMatches : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Widget : public BindingHost, public StyleTarget {
public:
    explicit Widget(std::string id = {}, std::vector<std::string> classes = {});
    ~Widget() override;
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;

    virtual std::string_view type_name() const { return "Widget"; }

    const std::string& id() const { return id_; }
    void set_id(std::string id) { id_ = std::move(id); }

    void add_class(std::string_view cls);
    void remove_class(std::string_view cls);
    void set_class(bool on, std::string_view cls);
    bool has_class(std::string_view cls) const;
    const std::vector<std::string>& classes() const { return classes_; }

    // Shown or not (display); a hidden widget takes no room and no focus.
    bool visible() const { return visible_; }
    void set_visible(bool v);
    bool disabled() const;  // also true when an ancestor is disabled
    void set_disabled(bool d);

    // Focus.
    virtual bool can_focus() const { return false; }
    bool focusable() const;  // can_focus, shown, enabled, mounted
    bool has_focus() const;
    void focus();
    void blur();

    // Tree.
    template <class W, class... Args>
    W* mount(Args&&... args) {
        return add(std::make_unique<W>(std::forward<Args>(args)...));
    }
    template <class W>
    W* add(std::unique_ptr<W> child) {
        W* raw = child.get();
        add_child(std::unique_ptr<Widget>(std::move(child)));
        return raw;
    }
    void remove_children();
    void remove();  // from its parent
    Widget* parent() const { return parent_; }
    const std::vector<std::unique_ptr<Widget>>& children() const { return children_; }
    virtual Screen* screen() const;
    Application* app_ptr() const;
    Application& app() const;  // throws std::logic_error when not on a screen of an application
    bool is_mounted() const { return mounted_; }

    // Finds a descendant by id ("x" or "#x").
    Widget* find(std::string_view id) const;
    template <class W>
    W* find(std::string_view id) const {
        return dynamic_cast<W*>(find(id));
    }
    template <class W = Widget>
    W& query_one(std::string_view id) const {
        auto* w = find<W>(id);
        if (!w) throw NoMatches("no widget matches #" + std::string(id));
        return *w;
    }
    // Descendants of one type, in tree order.
    template <class W>
    std::vector<W*> query() const {
        std::vector<W*> out;
        walk([&](Widget& w) {
            if (auto* x = dynamic_cast<W*>(&w)) out.push_back(x);
        });
        return out;
    }
    void walk(const std::function<void(Widget&)>& fn) const;  // descendants, pre-order

    // Timers owned by this widget (seconds); need a mounted widget.
    Timer set_interval(double seconds, std::function<void()> fn);
    Timer set_timer(double seconds, std::function<void()> fn);

    // A function that runs `fn` only while this widget is mounted.
    template <class F>
    auto guard(F fn) const {
        return [alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)](auto&&... args) {
            auto a = alive.lock();
            if (a && *a) fn(std::forward<decltype(args)>(args)...);
        };
    }

    // Lifecycle hooks.
    virtual void on_mount() {}
    virtual void on_unmount() {}

    // Input. Return true when the key was used.
    virtual bool on_key(const Key&) { return false; }
    // A click at (x, y) inside the widget's region (widget coordinates).
    virtual bool on_click(int x, int y);
    std::function<void()> on_clicked;  // called by the default on_click

    // Layout and drawing.
    virtual Length default_height() const { return Length::autos(); }
    virtual Length default_width() const { return Length::fr(); }
    // Content height for `width` cells when the height is auto.
    virtual int content_height(int width) const;
    // Content width when the width is auto.
    virtual int content_width() const;
    // Draws the content into `area` (inside border and padding).
    virtual void render(Canvas& canvas, const Rect& area) const;
    // Lays out children inside `area` (containers).
    virtual void layout(const Rect& area);
    // The region the widget got at the last layout (screen coordinates).
    const Rect& region() const { return region_; }
    const Rect& content_region() const { return content_; }
    void refresh();  // asks for a redraw

    // The computed style.
    BoxStyle computed_style() const;
    // computed_style().display != false, without resolving the rest.
    bool displayed() const;
    // Inline style, wins over the style sheet.
    BoxStyle& styles() { return inline_style_; }

    // StyleTarget
    std::vector<std::string_view> style_types() const override;
    const std::string& style_id() const override { return id_; }
    bool style_has_class(std::string_view cls) const override { return has_class(cls); }
    bool style_pseudo(std::string_view pseudo) const override;
    const StyleTarget* style_parent() const override { return parent_; }

    // Framework internals (called by Application and containers).
    void mount_tree(Screen* screen);
    void unmount_tree();
    void draw(Canvas& canvas, const Style& inherited = {}) const;
    // The text style in effect at the last draw: the inherited one with the
    // widget's own on top. Widgets draw their text with it.
    const Style& text_style() const { return effective_text_; }
    void set_region(const Rect& r);
    Widget* widget_at(int x, int y);

protected:
    virtual void add_child(std::unique_ptr<Widget> child);
    // Shorthand for containers: lays out children top to bottom or side by side.
    void layout_vertical(const Rect& area, int scroll_y = 0);
    void layout_horizontal(const Rect& area);
    int children_height(int width) const;
    std::vector<std::weak_ptr<TimerRecord>> timers_;

private:
    friend class Screen;
    friend class Application;
    std::string id_;
    std::vector<std::string> classes_;
    bool visible_ = true;
    bool disabled_ = false;
    bool mounted_ = false;
    Widget* parent_ = nullptr;
    Screen* screen_ = nullptr;
    std::vector<std::unique_ptr<Widget>> children_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
    Rect region_, content_;
    BoxStyle inline_style_;
    mutable Style effective_text_;
};

// Plain containers.
class Container : public Widget {
public:
    using Widget::Widget;
    std::string_view type_name() const override { return "Container"; }
    void layout(const Rect& area) override { layout_vertical(area); }
    int content_height(int width) const override { return children_height(width); }
};
class Vertical : public Container {
public:
    using Container::Container;
    std::string_view type_name() const override { return "Vertical"; }
};
class Horizontal : public Widget {
public:
    using Widget::Widget;
    std::string_view type_name() const override { return "Horizontal"; }
    void layout(const Rect& area) override { layout_horizontal(area); }
    int content_height(int width) const override;
};

// A full screen. The application owns it while it is on the stack.
class Screen : public Widget {
public:
    // Registers the actions "focus_next" and "focus_previous".
    explicit Screen(std::string id = {});
    std::string_view type_name() const override { return "Screen"; }
    Screen* screen() const override { return const_cast<Screen*>(this); }
    Application* application() const { return app_; }

    // Builds the widgets; called once, when the screen is pushed.
    virtual void compose() {}
    // Each time the screen becomes the current one (also the first time,
    // after on_mount), and when it stops being the current one.
    virtual void on_resume() {}
    virtual void on_suspend() {}

    virtual bool is_modal() const { return false; }

    Widget* focused() const { return focused_; }
    void set_focus(Widget* w);  // nullptr takes the focus off every widget
    void focus_next();
    void focus_previous();
    std::vector<Widget*> focus_chain() const;

    void layout(const Rect& area) override;

    // Framework internals.
    void attach(Application* app) { app_ = app; }
    void widget_leaving(Widget* w);
    // Called once when the screen leaves the stack (dialogs hand their result).
    virtual void on_popped() {}

private:
    Application* app_ = nullptr;
    Widget* focused_ = nullptr;
};

// Base of every dialog: a screen drawn over the one below, ending with a
// result of type R handed to the opener's callback.
class ModalBase : public Screen {
public:
    using Screen::Screen;
    std::string_view type_name() const override { return "ModalScreen"; }
    bool is_modal() const override { return true; }
    void layout(const Rect& area) override;
};

template <class R>
class ModalScreen : public ModalBase {
public:
    using Result = R;
    using Callback = std::function<void(std::optional<R>)>;
    using ModalBase::ModalBase;

    // Closes the dialog and hands `result` (or nothing) to the opener.
    void dismiss(std::optional<R> result = std::nullopt);

    void set_result_callback(Callback cb) { callback_ = std::move(cb); }
    void on_popped() override {
        auto cb = std::move(callback_);
        callback_ = nullptr;
        if (cb) cb(std::move(result_));
    }

private:
    Callback callback_;
    std::optional<R> result_;
};

// A dialog that gives no value (help, log viewer): the callback gets
// std::optional<std::monostate>.
using NoResult = std::monostate;

}  // namespace vesk::tui
