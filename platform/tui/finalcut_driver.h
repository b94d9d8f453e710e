// The terminal driver over FINAL CUT: the real program's event loop.
//
//     int main(int argc, char** argv) {
//         tui::Application app({.title = "tk-vesk"});
//         app.push_screen(std::make_unique<FirstScreen>());
//         tui::FinalCutDriver driver(argc, argv);
//         return app.run(driver);
//     }
//
// FINAL CUT owns the terminal (raw mode, alternate screen, mouse, restoring
// the terminal at exit). Colours are off (Application::set_colors(false), and
// no colour is written) when the terminal's description gives it fewer than
// 8 or when NO_COLOR is set to any non-empty value (no-color.org). The driver
// turns its key and mouse events into the application's keys and clicks, pumps the application (posted calls,
// timers, toasts) on every round of FINAL CUT's loop and paints the
// application's frame with FINAL CUT's virtual terminal. Keys that arrive in
// one read (a paste) are handled one by one and drawn once, after the last
// (at least every 100 ms during a long one), so a paste costs its keys, not
// a frame per character. The thread that
// calls run() is the UI thread.
//
// Between rounds the loop sleeps in one wait on the terminal input and a
// wake-up descriptor, until a key comes, another thread posts a call
// (`wake`), or the application's next timer or toast falls due; FINAL CUT's
// own blind keyboard sleep is switched off, so nothing waits for a key. A
// terminal that hangs up ends the loop like a quit, and so do SIGINT and
// SIGTERM: FINAL CUT's own handlers for them would abort the process, so the
// driver replaces them while the loop runs and keeps its own afterwards, for
// the rest of the process (a signal then changes nothing).
#pragma once

#include "platform/tui/app.h"
#include "platform/tui/input_wait.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vesk::tui {

struct FinalCutOptions {
    // The longest idle sleep when nothing is due (a safety net: input,
    // wakes and timers end the sleep earlier).
    std::chrono::milliseconds idle_cap{250};
    // The terminal input the idle wait watches; -1 for none (tests).
    int input_fd = 0;
    // Called on the UI thread when SIGINT or SIGTERM ended the loop (the
    // signal's number), before the loop ends as on a quit.
    std::function<void(int)> on_stop_signal;
};

class FinalCutDriver : public Driver {
public:
    FinalCutDriver(int argc, char** argv, FinalCutOptions options = {});
    ~FinalCutDriver() override;

    int width() const override;
    int height() const override;
    void present(const Canvas& frame) override;
    bool set_clipboard(const std::string& text) override;
    void wake() override;
    int run(Application& app) override;

    // One idle sleep of the loop: until input, a wake, the next timer of
    // `app` (when given) or `idle_cap`.
    InputWait::Reason idle_wait(const Application* app);

    struct Impl;

private:
    // Takes the keys waiting in the terminal now (a paste), for at most kKeyRound.
    void take_waiting_keys(const Application& app);
    static constexpr std::chrono::milliseconds kKeyRound{50};

    int argc_;
    char** argv_;
    FinalCutOptions options_;
    std::unique_ptr<Impl> impl_;
};

// The application key for a FINAL CUT key code; nothing for codes that
// are no key of ours (mouse reports, unknown keys).
std::optional<Key> key_from_finalcut(std::uint32_t fkey);

// The OSC 52 sequence that hands `text` to the terminal's clipboard.
std::string osc52_sequence(std::string_view text);

}  // namespace vesk::tui
