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
// the terminal at exit); the driver turns its key and mouse events into the
// application's keys and clicks, pumps the application every `tick`
// (posted calls, timers, toasts) and paints the application's frame with
// FINAL CUT's virtual terminal. The thread that calls run() is the UI thread.
#pragma once

#include "platform/tui/app.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace vesk::tui {

struct FinalCutOptions {
    std::chrono::milliseconds tick{20};  // pump period of the loop
};

class FinalCutDriver : public Driver {
public:
    FinalCutDriver(int argc, char** argv, FinalCutOptions options = {});
    ~FinalCutDriver() override;

    int width() const override;
    int height() const override;
    void present(const Canvas& frame) override;
    bool set_clipboard(const std::string& text) override;
    void wake() override {}
    int run(Application& app) override;

    struct Impl;

private:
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
