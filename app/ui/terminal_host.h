// The terminal UI host of the program: runs the UI loop of the terminal
// layer on the main thread, shows the first screen the shell asks for, and
// hands the shell the area list while it is the current screen.
#pragma once

#include <functional>
#include <memory>

#include "app/shell/ui_host.h"
#include "platform/clock/clock.h"

namespace vesk::tui {
class Application;
}

namespace vesk::ui {

// The program-wide keys of the terminal application (F8: the theme, not on the key bar);
// `on_toggle_theme` runs for F8. The quit keys (Ctrl+Q, Ctrl+C) ask first while a
// composer holds unsent text. A key, click or action that fails is said on screen, with its
// reason (an error toast).
void bind_application_keys(tui::Application& app, std::function<void()> on_toggle_theme);

// A host over the terminal whose timers and toasts run on `clock` (the program's clock, the
// one the shell runs on).
std::unique_ptr<shell::UiHost> make_terminal_host(std::shared_ptr<clock::Clock> clock);

}  // namespace vesk::ui
