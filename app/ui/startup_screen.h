#pragma once
// The screen that says why the start-up stopped (a damaged or read-only store, a base
// directory that takes no writes, another program on it, ...) or what the user must know
// before the first screen (a damaged settings file that was kept aside). Its texts come from
// the report (app/shell/startup_checks.h), which carries a built-in English form, so the
// screen is readable even when no language file could be loaded.
#include <functional>

#include "app/shell/startup_checks.h"
#include "platform/tui/app.h"

namespace vesk::screens {

class StartupReportScreen : public tui::Screen {
public:
    // `leave`: the one way on, by its button, Enter, Esc or Q; `button_text` names it.
    StartupReportScreen(shell::StartupReport report, std::string button_text, std::function<void()> leave);
    void compose() override;
    void on_mount() override;

private:
    shell::StartupReport report_;
    std::string button_text_;
    std::function<void()> leave_;
};

}  // namespace vesk::screens
