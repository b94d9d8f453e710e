/*
 * Keeps a tree of widgets alive, styled, laid out and drawn. Parents own their children; mounting
 * hands down the screen pointer, through which a widget reaches the application for timers,
 * redraws and the style sheet. Layout runs top-down and stores an outer and a content rectangle on
 * the widgets, and drawing and hit testing read those rectangles afterwards, so layout has to come
 * first. The screen keeps one focus pointer into the tree, so hiding, disabling and unmounting
 * report back to it.
 */
#include "platform/tui/widget.h"

#include "platform/tui/app.h"

#include <algorithm>

namespace vesk::tui {

// ---- Timer handle ----------------------------------------------------------

void Timer::stop() {
    // The handle holds no ownership: once the record is gone the lock fails and the call does
    // nothing. Clearing `fn` releases whatever the callback captured without waiting for the
    // record to go.
    if (auto r = rec_.lock()) {
        r->cancelled = true;
        r->fn = nullptr;
    }
}

bool Timer::active() const {
    auto r = rec_.lock();
    return r && !r->cancelled;
}

void Timer::reset() {
    // Counts a full interval from now. A stopped timer stays stopped, as its callback has already
    // been dropped.
    if (auto r = rec_.lock(); r && !r->cancelled && r->app) r->due = r->app->now() + r->interval;
}

// ---- Widget ----------------------------------------------------------------

Widget::Widget(std::string id, std::vector<std::string> classes) : id_(std::move(id)), classes_(std::move(classes)) {}

Widget::~Widget() {
    // Inside a destructor virtual calls resolve to Widget's own versions, so a subclass that needs
    // its unmount hook must be unmounted before it is destroyed.
    if (mounted_) unmount_tree();
    for (auto& t : timers_) Timer(t).stop();
    children_.clear();
}

void Widget::add_class(std::string_view cls) {
    if (!has_class(cls)) {
        classes_.emplace_back(cls);
        refresh();
    }
}

void Widget::remove_class(std::string_view cls) {
    // Erases every equal entry, since the constructor accepts a class list with duplicates.
    auto n = std::erase(classes_, std::string(cls));
    if (n) refresh();
}

void Widget::set_class(bool on, std::string_view cls) { on ? add_class(cls) : remove_class(cls); }

bool Widget::has_class(std::string_view cls) const {
    return std::find(classes_.begin(), classes_.end(), cls) != classes_.end();
}

void Widget::set_visible(bool v) {
    if (v == visible_) return;
    visible_ = v;
    if (!v && screen_) {
        // Walks up from the focused widget instead of searching down this subtree: focus is
        // dropped when it sits on this widget or anywhere below it, so keys don't go to something
        // hidden.
        if (auto* f = screen_->focused(); f && (f == this || [&] {
                                              for (auto* p = f->parent(); p; p = p->parent())
                                                  if (p == this) return true;
                                              return false;
                                          }()))
            screen_->set_focus(nullptr);
    }
    refresh();
}

bool Widget::disabled() const {
    // Disabling a container disables its whole subtree, without touching the flags of the
    // children.
    for (const Widget* w = this; w; w = w->parent_)
        if (w->disabled_) return true;
    return false;
}

void Widget::set_disabled(bool d) {
    disabled_ = d;
    if (d && screen_ && screen_->focused() == this) screen_->set_focus(nullptr);
    refresh();
}

bool Widget::focusable() const {
    if (!can_focus() || !mounted_ || disabled()) return false;
    // One hidden ancestor is enough to rule the widget out, whether hidden by flag or by style.
    for (const Widget* w = this; w; w = w->parent_)
        if (!w->visible_ || !w->displayed()) return false;
    return true;
}

bool Widget::has_focus() const { return screen_ && screen_->focused() == this; }

void Widget::focus() {
    if (screen_) screen_->set_focus(this);
}

void Widget::blur() {
    if (has_focus()) screen_->set_focus(nullptr);
}

void Widget::add_child(std::unique_ptr<Widget> child) {
    // The parent link is set and the child stored before mounting, so the child's mount hook can
    // already look up its ancestors. Under an unmounted parent the child waits for mount_tree().
    child->parent_ = this;
    Widget* raw = child.get();
    children_.push_back(std::move(child));
    if (mounted_) raw->mount_tree(screen_);
    refresh();
}

void Widget::remove_children() {
    // The list is moved out first, so unmount hooks that look at or change this widget's children
    // don't disturb the loop.
    auto kids = std::move(children_);
    children_.clear();
    for (auto& c : kids) {
        if (c->mounted_) c->unmount_tree();
        c->parent_ = nullptr;
        // Passing ownership to the application lets a child ask for its own removal from a running
        // handler. Without an application the children die when `kids` goes out of scope.
        if (auto* a = app_ptr()) a->defer_destroy(std::move(c));
    }
    refresh();
}

void Widget::remove() {
    if (!parent_) return;
    auto& sib = parent_->children_;
    auto it = std::find_if(sib.begin(), sib.end(), [&](const auto& p) { return p.get() == this; });
    if (it == sib.end()) return;
    // Takes ownership before the slot is erased; otherwise the erase would destroy this object in
    // the middle of its own method.
    std::unique_ptr<Widget> self = std::move(*it);
    sib.erase(it);
    // Needed because unmounting clears this widget's screen and the parent link is reset next,
    // leaving the old parent as the way to the application.
    Widget* old_parent = parent_;
    if (mounted_) unmount_tree();
    parent_ = nullptr;
    old_parent->refresh();
    // Ownership leaves this method here. With no application, `self` destroys the widget on
    // return, so a caller must not use it afterwards.
    if (auto* a = old_parent->app_ptr()) a->defer_destroy(std::move(self));
}

Screen* Widget::screen() const { return screen_; }

Application* Widget::app_ptr() const {
    auto* s = screen();
    return s ? s->application() : nullptr;
}

Application& Widget::app() const {
    auto* a = app_ptr();
    // Thrown before mounting and after unmounting. In a mount hook the screen is already set, so
    // the call works there if the screen has an application.
    if (!a) throw std::logic_error("widget is not on a screen of an application");
    return *a;
}

Widget* Widget::find(std::string_view id) const {
    // Accepts both "name" and "#name". The search is depth first in child order, excludes this
    // widget itself, and returns the first match when ids repeat.
    if (!id.empty() && id.front() == '#') id.remove_prefix(1);
    for (const auto& c : children_) {
        if (c->id_ == id) return c.get();
        if (auto* w = c->find(id)) return w;
    }
    return nullptr;
}

void Widget::walk(const std::function<void(Widget&)>& fn) const {
    // Visits a parent before its children and leaves out this widget. `fn` must not add or remove
    // children on the way, as that would invalidate the iterators.
    for (const auto& c : children_) {
        fn(*c);
        c->walk(fn);
    }
}

Timer Widget::set_interval(double seconds, std::function<void()> fn) {
    // Passing `timers_` ties the timer to this widget, so unmounting stops it. Throws through
    // app() when the widget is not on a screen.
    return app().add_timer(seconds, true, std::move(fn), &timers_);
}

Timer Widget::set_timer(double seconds, std::function<void()> fn) {
    return app().add_timer(seconds, false, std::move(fn), &timers_);
}

bool Widget::on_click(int, int) {
    if (on_clicked) {
        // Runs a copy, so the handler may replace `on_clicked` or remove the widget without
        // destroying the closure being executed.
        auto fn = on_clicked;
        fn();
        return true;
    }
    return false;
}

void Widget::mount_tree(Screen* screen) {
    screen_ = screen;
    // Uses an index because a child's mount hook may add siblings here and reallocate the vector.
    // `mounted_` is still false then, so add_child() leaves the newcomer unmounted and this loop
    // reaches it.
    for (std::size_t i = 0; i < children_.size(); ++i) children_[i]->mount_tree(screen);
    mounted_ = true;
    *alive_ = true;
    // Runs after the children are mounted, and with `mounted_` set, so children added by the hook
    // are mounted at once.
    on_mount();
}

void Widget::unmount_tree() {
    for (auto& c : children_)
        if (c->mounted_) c->unmount_tree();
    // Timers stop before the hook runs, so no callback outlives the mounted state.
    for (auto& t : timers_) Timer(t).stop();
    timers_.clear();
    // The screen pointer is still set here, so the hook can reach the application.
    if (mounted_) on_unmount();
    mounted_ = false;
    *alive_ = false;
    // Lets the screen drop its focus pointer before it dangles. Descendants have already reported
    // themselves through their own unmount.
    if (screen_ && screen_ != this) screen_->widget_leaving(this);
    screen_ = nullptr;
}

void Widget::refresh() {
    if (auto* a = app_ptr()) a->refresh();
}

bool Widget::displayed() const {
    // An inline setting beats the style sheet, and a widget neither mentions is shown.
    if (inline_style_.display) return *inline_style_.display;
    if (auto* a = app_ptr())
        if (auto d = a->stylesheet().display(*this, a->theme())) return *d;
    return true;
}

BoxStyle Widget::computed_style() const {
    // Without an application there is no sheet, and the inline style alone counts. The result is
    // not kept in the widget, so callers fetch it once and reuse it.
    BoxStyle base;
    if (auto* a = app_ptr()) base = a->stylesheet().resolve(*this, a->theme());
    return base.merged(inline_style_);
}

std::vector<std::string_view> Widget::style_types() const {
    std::vector<std::string_view> t{type_name()};
    if (type_name() != "Widget") t.emplace_back("Widget");
    return t;
}

bool Widget::style_pseudo(std::string_view pseudo) const {
    if (pseudo == "focus") return has_focus();
    if (pseudo == "disabled") return disabled();
    if (pseudo == "dark" || pseudo == "light") {
        auto* a = app_ptr();
        // A widget without an application counts as dark. The comparison answers both names: for
        // "light" on a light theme it is false == false, hence true.
        bool dark = a ? a->dark() : true;
        return (pseudo == "dark") == dark;
    }
    return false;
}

int Widget::content_height(int width) const { return children_height(width); }

int Widget::content_width() const {
    int w = 0;
    for (const auto& c : children_)
        if (c->visible_) w = std::max(w, c->content_width());
    return w;
}

void Widget::render(Canvas&, const Rect&) const {}

void Widget::layout(const Rect& area) { layout_vertical(area); }

namespace {

int border_cells(const BoxStyle& s) { return s.border && *s.border != Border::None ? 1 : 0; }

// The four values run top, right, bottom, left, as the sums below and set_region() rely on.
std::array<int, 4> pad(const BoxStyle& s) { return s.padding.value_or(std::array<int, 4>{0, 0, 0, 0}); }

// Rows taken by border and padding together: a border with padding {1, 2, 1, 2} costs 2 + 1 + 1 =
// 4 rows, and 6 columns in frame_h().
int frame_v(const BoxStyle& s) {
    auto p = pad(s);
    return 2 * border_cells(s) + p[0] + p[2];
}
int frame_h(const BoxStyle& s) {
    auto p = pad(s);
    return 2 * border_cells(s) + p[1] + p[3];
}

int clamp_h(const BoxStyle& s, int h) {
    // The maximum is applied last and so wins a conflict: a minimum of 5 with a maximum of 3 gives
    // 3.
    if (s.min_height) h = std::max(h, *s.min_height);
    if (s.max_height) h = std::min(h, *s.max_height);
    return std::max(0, h);
}

// `display` is optional; unset compares unequal to false and therefore counts as shown.
bool shown(const Widget& w, const BoxStyle& s) { return w.visible() && s.display != false; }

}  // namespace

void Widget::set_region(const Rect& r) {
    region_ = r;
    auto s = computed_style();
    int b = border_cells(s);
    auto p = pad(s);
    // A 20 by 5 region at (0, 0) with a border and padding {0, 1, 0, 1} gives content at (2, 1),
    // sized 16 by 3. Sizes stop at zero when the frame is larger than the region.
    content_ = Rect{r.x + b + p[3], r.y + b + p[0], std::max(0, r.w - 2 * b - p[1] - p[3]),
                    std::max(0, r.h - 2 * b - p[0] - p[2])};
}

int Widget::children_height(int width) const {
    int total = 0;
    for (const auto& c : children_) {
        auto s = c->computed_style();
        if (!shown(*c, s)) continue;
        Length h = s.height.set() ? s.height : c->default_height();
        int inner_w = std::max(0, width - frame_h(s));
        // Fractions and percentages are measured by content like automatic heights, because no
        // area height exists yet to take a share of.
        if (h.kind == Length::Kind::Cells)
            total += static_cast<int>(h.value);
        else
            total += clamp_h(s, c->content_height(inner_w) + frame_v(s));
    }
    return total;
}

void Widget::layout_vertical(const Rect& area, int scroll_y) {
    struct Item {
        Widget* w;
        BoxStyle s;
        int h;
        double fr;
        int width;
    };
    std::vector<Item> items;
    int fixed = 0;
    double frs = 0;
    for (auto& c : children_) {
        auto s = c->computed_style();
        if (!shown(*c, s)) {
            // An empty region keeps a hidden child from catching clicks at its former place.
            c->set_region(Rect{area.x, area.y, 0, 0});
            continue;
        }
        Length wl = s.width.set() ? s.width : c->default_width();
        int width = area.w;
        if (wl.kind == Length::Kind::Cells)
            width = std::min(area.w, static_cast<int>(wl.value));
        else if (wl.kind == Length::Kind::Percent)
            width = static_cast<int>(area.w * wl.value / 100);
        else if (wl.kind == Length::Kind::Auto)
            width = std::min(area.w, c->content_width() + frame_h(s));
        if (s.max_width) width = std::min(width, *s.max_width);
        Length hl = s.height.set() ? s.height : c->default_height();
        Item it{c.get(), s, 0, 0, width};
        // Text may wrap, so the width has to be final, including its maximum, before the height is
        // measured.
        int inner_w = std::max(0, width - frame_h(s));
        switch (hl.kind) {
            case Length::Kind::Cells:
                it.h = clamp_h(s, static_cast<int>(hl.value));
                break;
            case Length::Kind::Percent:
                it.h = clamp_h(s, static_cast<int>(area.h * hl.value / 100));
                break;
            case Length::Kind::Fraction:
                // A share of zero or less counts as 1, which keeps `fr == 0` free to mean a height
                // that is already settled.
                it.fr = hl.value > 0 ? hl.value : 1;
                break;
            default:
                it.h = clamp_h(s, c->content_height(inner_w) + frame_v(s));
                break;
        }
        if (it.fr == 0) fixed += it.h;
        frs += it.fr;
        items.push_back(it);
    }
    int remaining = std::max(0, area.h - fixed);
    int given = 0;
    int fr_count = 0;
    for (auto& it : items)
        if (it.fr > 0) ++fr_count;
    int seen = 0;
    for (auto& it : items) {
        if (it.fr <= 0) continue;
        ++seen;
        // The last fractional child takes what rounding left over: 10 rows among three equal
        // shares become 3, 3 and 4.
        int h = seen == fr_count ? remaining - given : static_cast<int>(remaining * it.fr / frs);
        it.h = clamp_h(it.s, h);
        // Adds the share before clamping, so a child held by its minimum or maximum does not
        // change what the others get.
        given += h;
    }
    // Scrolling shifts the children upwards, possibly above the area; draw() clips what sticks
    // out.
    int y = area.y - scroll_y;
    for (auto& it : items) {
        it.w->set_region(Rect{area.x, y, it.width, it.h});
        // Must follow set_region(), which computes the `content_` passed here.
        it.w->layout(it.w->content_);
        y += it.h;
    }
}

void Widget::layout_horizontal(const Rect& area) {
    struct Item {
        Widget* w;
        BoxStyle s;
        int width;
        double fr;
    };
    std::vector<Item> items;
    int fixed = 0;
    double frs = 0;
    for (auto& c : children_) {
        auto s = c->computed_style();
        if (!shown(*c, s)) {
            c->set_region(Rect{area.x, area.y, 0, 0});
            continue;
        }
        Length wl = s.width.set() ? s.width : c->default_width();
        Item it{c.get(), s, 0, 0};
        switch (wl.kind) {
            case Length::Kind::Cells:
                it.width = static_cast<int>(wl.value);
                break;
            case Length::Kind::Percent:
                it.width = static_cast<int>(area.w * wl.value / 100);
                break;
            case Length::Kind::Auto:
                it.width = c->content_width() + frame_h(s);
                break;
            default:
                // Here the default branch is the sharing one, unlike in layout_vertical(), where
                // it measures content.
                it.fr = wl.value > 0 ? wl.value : 1;
                break;
        }
        if (it.fr == 0) fixed += it.width;
        frs += it.fr;
        items.push_back(it);
    }
    int remaining = std::max(0, area.w - fixed);
    int fr_count = 0, seen = 0, given = 0;
    for (auto& it : items)
        if (it.fr > 0) ++fr_count;
    for (auto& it : items) {
        if (it.fr <= 0) continue;
        ++seen;
        it.width = seen == fr_count ? remaining - given : static_cast<int>(remaining * it.fr / frs);
        given += it.width;
    }
    int x = area.x;
    for (auto& it : items) {
        // Cuts a child to the space left: widths 15 and 10 in an area of 20 become 15 and 5, and
        // later children get 0.
        int w = std::max(0, std::min(it.width, area.x + area.w - x));
        Length hl = it.s.height.set() ? it.s.height : it.w->default_height();
        int h = area.h;
        if (hl.kind == Length::Kind::Cells)
            h = static_cast<int>(hl.value);
        else if (hl.kind == Length::Kind::Auto)
            h = clamp_h(it.s, it.w->content_height(std::max(0, w - frame_h(it.s))) + frame_v(it.s));
        h = std::min(h, area.h);
        it.w->set_region(Rect{x, area.y, w, h});
        it.w->layout(it.w->content_);
        x += w;
    }
}

int Horizontal::content_height(int width) const {
    int h = 0;
    int n = 0;
    for (const auto& c : children())
        if (c->visible()) ++n;
    // Also guards the division by `n` below.
    if (n == 0) return 0;
    for (const auto& c : children()) {
        auto s = c->computed_style();
        if (!c->visible() || s.display == false) continue;
        Length hl = s.height.set() ? s.height : c->default_height();
        // Real column widths are not worked out here, so each child is measured at an even split:
        // width 60 with three visible children means 20 each.
        int ch = hl.kind == Length::Kind::Cells ? static_cast<int>(hl.value)
                                                : clamp_h(s, c->content_height(width / n) + frame_v(s));
        h = std::max(h, ch);
    }
    return h;
}

namespace {

struct BorderGlyphs {
    const char *tl, *tr, *bl, *br, *h, *v;
};
BorderGlyphs glyphs(Border b) {
    switch (b) {
        case Border::Round:
            return {"╭", "╮", "╰", "╯", "─", "│"};
        case Border::Heavy:
            return {"┏", "┓", "┗", "┛", "━", "┃"};
        case Border::Double:
            return {"╔", "╗", "╚", "╝", "═", "║"};
        case Border::Tall:
            return {"▊", "▎", "▊", "▎", "▔", "▊"};
        default:
            return {"┌", "┐", "└", "┘", "─", "│"};
    }
}

}  // namespace

void Widget::draw(Canvas& canvas, const Style& inherited) const {
    auto s = computed_style();
    if (!shown(*this, s) || region_.empty()) return;
    // Kept in the widget so render() can use the merged text style, and passed to the children as
    // their inherited one.
    effective_text_ = inherited.merged(s.text);
    Rect saved = canvas.clip();
    // Intersecting with the caller's clip keeps a widget inside all its ancestors, even when
    // scrolled partly out.
    canvas.set_clip(saved.intersect(region_));
    // Fills just for a background of its own; otherwise what the parent painted stays visible.
    if (s.text.bg) canvas.fill(region_, Style{.bg = s.text.bg});
    if (s.border && *s.border != Border::None) {
        auto g = glyphs(*s.border);
        Style bs;
        bs.fg = s.border_color ? s.border_color : effective_text_.fg;
        bs.bg = effective_text_.bg;
        // `x1` and `y1` are the last cells inside the region, not one past it.
        int x0 = region_.x, y0 = region_.y, x1 = region_.x + region_.w - 1, y1 = region_.y + region_.h - 1;
        for (int x = x0 + 1; x < x1; ++x) canvas.put(x, y0, g.h, bs), canvas.put(x, y1, g.h, bs);
        for (int y = y0 + 1; y < y1; ++y) canvas.put(x0, y, g.v, bs), canvas.put(x1, y, g.v, bs);
        canvas.put(x0, y0, g.tl, bs);
        canvas.put(x1, y0, g.tr, bs);
        canvas.put(x0, y1, g.bl, bs);
        canvas.put(x1, y1, g.br, bs);
    }
    Rect inner = saved.intersect(content_);
    canvas.set_clip(inner);
    if (!inner.empty()) render(canvas, content_);
    // Children come after the widget's own content, so they cover it, and later siblings cover
    // earlier ones.
    for (const auto& c : children_) c->draw(canvas, effective_text_);
    canvas.set_clip(saved);
}

Widget* Widget::widget_at(int x, int y) {
    if (!visible_ || !region_.contains(x, y)) return nullptr;
    // Goes backwards through the drawing order, so where siblings overlap the one drawn on top
    // gets the hit.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it)
        if (auto* w = (*it)->widget_at(x, y)) return w;
    return this;
}

// ---- Screen ----------------------------------------------------------------

Screen::Screen(std::string id) : Widget(std::move(id)) {
    on_action("focus_next", [this] { focus_next(); });
    on_action("focus_previous", [this] { focus_previous(); });
}

void Screen::set_focus(Widget* w) {
    if (w == focused_) return;
    // Stores the widget without asking focusable(), so that check is up to the caller; null clears
    // the focus.
    focused_ = w;
    refresh();
}

std::vector<Widget*> Screen::focus_chain() const {
    std::vector<Widget*> out;
    // Built afresh in tree order for each move, so hidden, disabled or removed widgets drop out by
    // themselves.
    walk([&](Widget& w) {
        if (w.focusable()) out.push_back(&w);
    });
    return out;
}

void Screen::focus_next() {
    auto chain = focus_chain();
    if (chain.empty()) return;
    auto it = std::find(chain.begin(), chain.end(), focused_);
    // `++it` runs only when the focused widget was found. From the last entry, or with nothing in
    // the chain focused, focus goes to the first.
    set_focus(it == chain.end() || ++it == chain.end() ? chain.front() : *it);
}

void Screen::focus_previous() {
    auto chain = focus_chain();
    if (chain.empty()) return;
    auto it = std::find(chain.begin(), chain.end(), focused_);
    set_focus(it == chain.end() || it == chain.begin() ? chain.back() : *(it - 1));
}

void Screen::widget_leaving(Widget* w) {
    // Written directly, not through set_focus(), as remove() and remove_children() request the
    // redraw themselves.
    if (focused_ == w) focused_ = nullptr;
}

void Screen::layout(const Rect& area) {
    // A screen receives its full outer area and must set its own region, whereas a child's
    // layout() is handed a content area after its parent placed it.
    set_region(area);
    layout_vertical(content_region());
}

void ModalBase::layout(const Rect& area) {
    set_region(area);
    for (const auto& c : children()) {
        // The class is added before the style is computed, so rules for it already apply in this
        // pass.
        if (!c->has_class("-dialog")) c->add_class("-dialog");
        auto s = c->computed_style();
        if (!c->visible() || s.display == false) continue;
        // Without a set width the dialog leaves one column free on both sides, up to 76: an area
        // of 100 gives 76, one of 50 gives 48.
        int w = std::min(area.w - 2, 76);
        if (s.width.kind == Length::Kind::Cells)
            w = static_cast<int>(s.width.value);
        else if (s.width.kind == Length::Kind::Percent)
            w = static_cast<int>(area.w * s.width.value / 100);
        if (s.max_width) w = std::min(w, *s.max_width);
        w = std::max(1, std::min(w, area.w));
        // Counts both borders at once, unlike border_cells(), which gives one side.
        int b = s.border && *s.border != Border::None ? 2 : 0;
        auto p = s.padding.value_or(std::array<int, 4>{0, 0, 0, 0});
        int h;
        if (s.height.kind == Length::Kind::Cells)
            h = static_cast<int>(s.height.value);
        else if (s.height.kind == Length::Kind::Percent)
            h = static_cast<int>(area.h * s.height.value / 100);
        else
            h = c->content_height(w - b - p[1] - p[3]) + b + p[0] + p[2];
        if (s.max_height) h = std::min(h, *s.max_height);
        // Keeps a free row above and below, so 24 rows allow 22; an area of two rows or fewer is
        // used whole.
        h = std::max(1, std::min(h, area.h - 2 > 0 ? area.h - 2 : area.h));
        // Centres each child on its own. An odd spare cell goes right or below: width 76 in 81
        // starts at offset 2 and leaves 3.
        Rect r{area.x + (area.w - w) / 2, area.y + (area.h - h) / 2, w, h};
        c->set_region(r);
        c->layout(c->content_region());
    }
}

}  // namespace vesk::tui
