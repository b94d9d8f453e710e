// What every screen reaches of the running program: the application object of the shell as a
// ScreenShell (a read-only view of the device link, the network service, announcements,
// governance, and the named calls that replace the device link). It is held by the terminal
// application of the run (ShellApplication, owned by the terminal host), never by a process-wide
// pointer: a screen reaches it through its own app(). UI thread only.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "app/ui/notice.h"
#include "platform/tui/app.h"

namespace vesk::shell {
class ScreenShell;
}

namespace vesk::screens {

// The terminal application of a run, with the shell whose screens it shows. The host sets the
// shell for the life of its UI loop.
class ShellApplication final : public tui::Application {
public:
    explicit ShellApplication(tui::AppOptions options = {}) : tui::Application(std::move(options)) {}
    shell::ScreenShell* shell() const { return shell_; }
    void set_shell(shell::ScreenShell* shell) { shell_ = shell; }

private:
    shell::ScreenShell* shell_ = nullptr;
};

// The shell the application `app` serves; null before the host runs, after it, and for an
// application that serves none (a plain tui::Application, as in the screen tests).
shell::ScreenShell* shell_of(const tui::Application& app);

// The own node id of the current device link of `app`'s shell, read at every call (the link
// is replaced on reconnects); "0xDEMO1234" while there is none.
std::string own_node_id(const tui::Application& app);

// Shows a notice as a toast of the terminal application.
void show_notice(tui::Application& app, const Notice& notice);
// A key, click or action the user set off failed with `e`: an error toast with the reason, on
// screen long enough to be read.
void say_action_failed(tui::Application& app, const std::exception& e);

// The localised text of a key with placeholders filled.
std::string tr(const char* key);
inline std::string tr(const std::string& key) { return tr(key.c_str()); }

}  // namespace vesk::screens
