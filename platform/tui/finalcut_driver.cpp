#include "platform/tui/finalcut_driver.h"

#include "platform/tui/term_colors.h"

#include <final/final.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

// FINAL CUT times its event loop (the pause between two rounds), the end of a key sequence, a
// double click and its output flushes by this one function, which it reads as the wall clock.
// Its loop takes keys only once the time passed the last round's: a wall clock set back (as NTP
// corrects one that ran ahead) would stop it taking any key, at full load, until the wall clock
// caught up again. The program gives it the monotonic clock instead: the library only compares
// and subtracts these times, and never shows them. (The library calls it through its symbol
// table, so this definition stands in for the library's own.)
TimeValue finalcut::FObject::getCurrentTime() {
    return TimeValue(
        std::chrono::duration_cast<TimeValue::duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

namespace vesk::tui {

namespace fc = finalcut;

namespace {

std::string base64(std::string_view in) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    while (i + 2 < in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += tbl[(v >> 18) & 63], out += tbl[(v >> 12) & 63], out += tbl[(v >> 6) & 63], out += tbl[v & 63];
        i += 3;
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += tbl[(v >> 18) & 63], out += tbl[(v >> 12) & 63], out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += tbl[(v >> 18) & 63], out += tbl[(v >> 12) & 63], out += tbl[(v >> 6) & 63], out += '=';
    }
    return out;
}

Key printable(char32_t cp, std::string_view prefix = {}) {
    std::string ch;
    text::append_utf8(ch, cp);
    Key k;
    if (prefix.empty()) {
        k.name = cp == U' ' ? "space" : cp == U'?' ? "question_mark" : ch;
        k.character = ch;
    } else {
        k.name = normalize_key(std::string(prefix) + (cp == U' ' ? std::string("space") : ch));
    }
    return k;
}

// The stop signals only leave their number and wake the loop, which ends as on
// a quit; both stores are lock-free, the wake is one write to an eventfd.
std::atomic<int> g_stop_signal{0};
std::atomic<InputWait*> g_signal_waiter{nullptr};

void on_stop_signal(int sig) {
    const int saved = errno;
    g_stop_signal.store(sig);
    if (InputWait* w = g_signal_waiter.load()) w->wake();
    errno = saved;
}

void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

// Whether the terminal has input that FINAL CUT has not read yet.
bool terminal_input_waiting() {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

}  // namespace

std::string osc52_sequence(std::string_view text) { return "\033]52;c;" + base64(text) + "\a"; }

std::optional<Key> key_from_finalcut(std::uint32_t v) {
    using K = fc::FKey;
    auto is = [&](K k) { return v == static_cast<std::uint32_t>(k); };
    struct Named {
        K key;
        const char* name;
    };
    static const Named named[] = {
        {K::Return, "enter"},
        {K::Enter, "enter"},
        {K::Escape, "escape"},
        {K::Escape_mintty, "escape"},
        {K::Tab, "tab"},
        {K::Back_tab, "shift+tab"},
        {K::Backspace, "backspace"},
        {K::Erase, "backspace"},
        {K::Del_char, "delete"},
        {K::Insert, "insert"},
        {K::Home, "home"},
        {K::End, "end"},
        {K::Page_up, "pageup"},
        {K::Page_down, "pagedown"},
        {K::Up, "up"},
        {K::Down, "down"},
        {K::Left, "left"},
        {K::Right, "right"},
        {K::Shift_insert, "shift+insert"},
        {K::Shift_del_char, "shift+delete"},
        {K::Shift_home, "shift+home"},
        {K::Shift_end, "shift+end"},
        {K::Shift_left, "shift+left"},
        {K::Shift_right, "shift+right"},
        {K::Shift_up, "shift+up"},
        {K::Shift_down, "shift+down"},
        {K::Shift_page_up, "shift+pageup"},
        {K::Shift_page_down, "shift+pagedown"},
        {K::Ctrl_insert, "ctrl+insert"},
        {K::Ctrl_del_char, "ctrl+delete"},
        {K::Ctrl_home, "ctrl+home"},
        {K::Ctrl_end, "ctrl+end"},
        {K::Ctrl_left, "ctrl+left"},
        {K::Ctrl_right, "ctrl+right"},
        {K::Ctrl_up, "ctrl+up"},
        {K::Ctrl_down, "ctrl+down"},
        {K::Ctrl_page_up, "ctrl+pageup"},
        {K::Ctrl_page_down, "ctrl+pagedown"},
        {K::Shift_Ctrl_left, "ctrl+shift+left"},
        {K::Shift_Ctrl_right, "ctrl+shift+right"},
        {K::Shift_Ctrl_home, "ctrl+shift+home"},
        {K::Shift_Ctrl_end, "ctrl+shift+end"},
        {K::Meta_insert, "alt+insert"},
        {K::Meta_del_char, "alt+delete"},
        {K::Meta_left, "alt+left"},
        {K::Meta_right, "alt+right"},
        {K::Meta_up, "alt+up"},
        {K::Meta_down, "alt+down"},
        {K::Meta_tab, "alt+tab"},
        {K::Meta_enter, "alt+enter"},
        {K::Ctrl_space, "ctrl+space"},
    };
    for (const auto& n : named)
        if (is(n.key)) return Key::named(n.name);
    auto f1 = static_cast<std::uint32_t>(K::F1), f10 = static_cast<std::uint32_t>(K::F10);
    if (v >= f1 && v <= f10) return Key::named("f" + std::to_string(v - f1 + 1));
    if (is(K::F11)) return Key::named("f11");
    if (is(K::F12)) return Key::named("f12");
    // xterm reports shift+F1..F12 as F13..F24 and ctrl+F1..F12 as F25..F36.
    auto f13 = static_cast<std::uint32_t>(K::F13);
    if (v >= f13 && v < f13 + 12) return Key::named("shift+f" + std::to_string(v - f13 + 1));
    if (v >= f13 + 12 && v < f13 + 24) return Key::named("ctrl+f" + std::to_string(v - f13 - 11));
    auto mf1 = static_cast<std::uint32_t>(K::Meta_f1);
    if (v >= mf1 && v < mf1 + 12) return Key::named("alt+f" + std::to_string(v - mf1 + 1));
    // Control letters (tab, enter and backspace are matched above).
    if (v >= 1 && v <= 26) return Key::named(std::string("ctrl+") + static_cast<char>('a' + v - 1));
    // Meta with a printable ASCII character.
    auto meta_offset = static_cast<std::uint32_t>(K::Meta_offset);
    if (v >= static_cast<std::uint32_t>(K::Meta_space) && v <= static_cast<std::uint32_t>(K::Meta_tilde))
        return printable(static_cast<char32_t>(v - meta_offset), "alt+");
    // Printable characters come as their code points.
    if (v >= 0x20 && v < 0x01000000 && v != 0x7F && !(v >= 0x80 && v < 0xA0))
        return printable(static_cast<char32_t>(v));
    return std::nullopt;
}

// ---- FINAL CUT side ------------------------------------------------------------

namespace {

fc::FColor to_fc(const std::optional<Color>& c) {
    if (!c || c->kind == Color::Kind::Default) return fc::FColor::Default;
    int idx = c->to_xterm256();
    if (idx < 0) return fc::FColor::Default;
    return static_cast<fc::FColor>(idx);
}

class Surface;

class LoopApp : public fc::FApplication {
public:
    LoopApp(int argc, char** argv) : fc::FApplication(argc, argv) {}
    std::function<void()> on_idle;

private:
    void processExternalUserEvent() override {
        if (on_idle) on_idle();
    }
};

class Surface : public fc::FWidget {
public:
    Surface(fc::FWidget* parent, Application& app) : fc::FWidget(parent), app_(app) { setFocusable(true); }

    void set_frame(Canvas frame) {
        const bool reshaped = rows_changed(frame_, frame) >= kReshapedRows;
        frame_ = std::move(frame);
        painted_ = true;
        redraw();
        // FINAL CUT writes only the cells it believes changed. When many rows change at once
        // (a list that gained rows at its top, another screen), every cell goes out again, so
        // that a terminal which drew an earlier update differently (a scroll, a character of
        // another width) shows this frame as it is.
        if (reshaped) putVTerm();
    }

    // True once after a frame was handed to FINAL CUT: it still has to be
    // written out, so the loop must not sleep before the next round.
    bool take_painted() { return std::exchange(painted_, false); }

    void tick() {
        if (busy_) return;
        busy_ = true;
        app_.pump();
        if (app_.exit_requested()) {
            busy_ = false;
            fc::FApplication::getApplicationObject()->quit();
            return;
        }
        int w = static_cast<int>(getDesktopWidth()), h = static_cast<int>(getDesktopHeight());
        if (w != static_cast<int>(getWidth()) || h != static_cast<int>(getHeight())) {
            setGeometry(fc::FPoint{1, 1}, fc::FSize{static_cast<std::size_t>(w), static_cast<std::size_t>(h)}, false);
            app_.refresh();
        }
        if (app_.needs_redraw()) {
            set_frame(app_.render(w, h));
            last_frame_ = std::chrono::steady_clock::now();
        }
        busy_ = false;
    }

private:
    void draw() override {
        for (int y = 0; y < frame_.height(); ++y) {
            print() << fc::FPoint{1, y + 1};
            for (int x = 0; x < frame_.width(); ++x) {
                const Cell& c = frame_.at(x, y);
                if (c.ch.empty()) continue;  // right half of a wide character
                const Style& s = c.style;
                if (colors_)
                    setColor(to_fc(s.fg), to_fc(s.bg));
                else
                    setColor(fc::FColor::Default, fc::FColor::Default);
                s.bold.value_or(false) ? setBold(true) : unsetBold();
                s.dim.value_or(false) ? setDim(true) : unsetDim();
                s.italic.value_or(false) ? setItalic(true) : unsetItalic();
                s.underline.value_or(false) ? setUnderline(true) : unsetUnderline();
                s.reverse.value_or(false) ? setReverse(true) : unsetReverse();
                print(fc::FString(c.ch));
            }
        }
        setNormal();
    }

    void onKeyPress(fc::FKeyEvent* ev) override {
        auto k = key_from_finalcut(static_cast<std::uint32_t>(ev->key()));
        ev->accept();
        if (!k) return;
        app_.dispatch_key(*k);
        // The keys of one read (a paste, a held key) are drawn once, after the last of them
        // (the loop's next round draws): a frame per key would cost a paste a whole frame per
        // character. A long burst still shows a frame every kBurstFrame.
        // Keys still to come are those FINAL CUT holds and those waiting in the terminal.
        auto& keyboard = fc::FKeyboard::getInstance();
        const bool more = keyboard.hasDataInQueue() || keyboard.hasUnprocessedInput() || terminal_input_waiting();
        if (more && std::chrono::steady_clock::now() - last_frame_ < kBurstFrame) return;
        tick();
    }

    void onMouseDown(fc::FMouseEvent* ev) override {
        if (ev->getButton() != fc::MouseButton::Left) return;
        app_.click(ev->getX() - 1, ev->getY() - 1);
        tick();
    }

    void onAccel(fc::FAccelEvent* ev) override { ev->accept(); }

    static constexpr int kReshapedRows = 3;
    static constexpr std::chrono::milliseconds kBurstFrame{100};

    static int rows_changed(const Canvas& before, const Canvas& after) {
        if (before.width() != after.width() || before.height() != after.height()) return after.height();
        int changed = 0;
        for (int y = 0; y < after.height(); ++y) {
            for (int x = 0; x < after.width(); ++x) {
                if (!(before.at(x, y) == after.at(x, y))) {
                    ++changed;
                    break;
                }
            }
        }
        return changed;
    }

public:
    void set_colors(bool on) { colors_ = on; }

private:
    Application& app_;
    Canvas frame_;
    bool colors_ = true;
    std::chrono::steady_clock::time_point last_frame_{};
    bool busy_ = false;
    bool painted_ = false;
};

}  // namespace

struct FinalCutDriver::Impl {
    explicit Impl(int input_fd) : waiter(input_fd) {}
    InputWait waiter;
    LoopApp* fapp = nullptr;
    Surface* surface = nullptr;
};

FinalCutDriver::FinalCutDriver(int argc, char** argv, FinalCutOptions options)
    : argc_(argc), argv_(argv), options_(options), impl_(std::make_unique<Impl>(options.input_fd)) {}

void FinalCutDriver::wake() { impl_->waiter.wake(); }

InputWait::Reason FinalCutDriver::idle_wait(const Application* app) {
    auto cap = options_.idle_cap;
    // A lone ESC or a cut-off sequence is resolved by FINAL CUT after its
    // key time-out, which only a later round sees.
    if (impl_->fapp && fc::FKeyboard::getInstance().hasUnprocessedInput())
        cap = std::min(cap, std::chrono::milliseconds(fc::FKeyboard::getKeypressTimeout() / 1000 + 1));
    if (!app) return impl_->waiter.wait(cap);
    return impl_->waiter.wait(InputWait::timeout_for(app->next_due(), app->now(), cap));
}

// FINAL CUT takes at most 32 keys a round, and its rounds come at least 5 ms apart: a paste
// would come in at some 6,000 characters a second whatever the program does with them. The
// keys already waiting are taken here, in the same round, through the keyboard's own
// reading and parsing (sequences and their time-outs stay its own), for at most a bounded
// time, so that a long paste still gives a frame and the timers their turn.
void FinalCutDriver::take_waiting_keys(const Application& app) {
    auto& keyboard = fc::FKeyboard::getInstance();
    const auto until = std::chrono::steady_clock::now() + kKeyRound;
    while (!app.exit_requested() && std::chrono::steady_clock::now() < until) {
        if (!keyboard.hasUnprocessedInput() && !keyboard.isKeyPressed(0)) break;
        keyboard.fetchKeyCode();
        // Nothing complete (a sequence cut off by the read): its time-out decides later.
        if (!keyboard.hasDataInQueue()) break;
        keyboard.processQueuedInput();
    }
}

FinalCutDriver::~FinalCutDriver() = default;

int FinalCutDriver::width() const { return impl_->surface ? static_cast<int>(impl_->surface->getDesktopWidth()) : 80; }

int FinalCutDriver::height() const {
    return impl_->surface ? static_cast<int>(impl_->surface->getDesktopHeight()) : 24;
}

void FinalCutDriver::present(const Canvas& frame) {
    if (impl_->surface) impl_->surface->set_frame(frame);
}

bool FinalCutDriver::set_clipboard(const std::string& text) {
    const char* term = std::getenv("TERM");
    if (term && std::string_view(term) == "linux") return false;  // the console has no clipboard
    std::string seq = osc52_sequence(text);
    std::fwrite(seq.data(), 1, seq.size(), stdout);
    std::fflush(stdout);
    return true;
}

int FinalCutDriver::run(Application& app) {
    // FINAL CUT's keyboard check would otherwise sleep 100 ms per round
    // without watching anything; the idle wait below sleeps instead.
    fc::FKeyboard::setReadBlockingTime(0);
    // No colours where the description of TERM has none (FINAL CUT, which asks the terminal
    // program, would assume colours for a vt100 session in an xterm-like one) or the user
    // asked for none (NO_COLOR, any non-empty value): the screens then show their states in
    // reverse video. Asked before FINAL CUT sets up the terminal.
    const char* no_color = std::getenv("NO_COLOR");
    const bool colors = (no_color == nullptr || *no_color == '\0') && terminfo_colors(std::getenv("TERM")) >= 8;
    LoopApp fapp(argc_, argv_);
    Surface surface(&fapp, app);
    impl_->fapp = &fapp;
    impl_->surface = &surface;
    fc::FWidget::setMainWidget(&surface);
    surface.setGeometry(fc::FPoint{1, 1}, fc::FSize{surface.getDesktopWidth(), surface.getDesktopHeight()});
    surface.show();
    surface.setFocus();
    app.set_colors(colors);
    surface.set_colors(colors);
    // FINAL CUT sets its signal handlers while it sets the terminal up; ours
    // replace them once it has (and again at the first round of its loop).
    g_signal_waiter.store(&impl_->waiter);
    catch_stop_signals();
    bool signals_caught = false;
    fapp.on_idle = [this, &surface, &app, &signals_caught] {
        if (!signals_caught) {
            catch_stop_signals();
            signals_caught = true;
        }
        if (const int sig = g_stop_signal.exchange(0); sig != 0 && !app.exit_requested()) {
            if (options_.on_stop_signal) options_.on_stop_signal(sig);
            app.exit(0);
        }
        take_waiting_keys(app);
        surface.tick();
        if (surface.take_painted() || app.exit_requested()) return;  // write the frame out first
        // A terminal that hung up gives no more keys and shows nothing: the
        // program ends as on a quit instead of spinning on the dead input.
        if (idle_wait(&app) == InputWait::Reason::HangUp) app.exit(0);
    };
    surface.tick();
    int rc = fapp.exec();
    g_signal_waiter.store(nullptr);
    // FINAL CUT may have put its handlers back while restoring the terminal.
    catch_stop_signals();
    fapp.on_idle = nullptr;
    impl_->surface = nullptr;
    impl_->fapp = nullptr;
    return rc;
}

}  // namespace vesk::tui
