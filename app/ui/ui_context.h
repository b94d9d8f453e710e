// What every screen reaches of the running program: the application object
// of the shell as a ScreenShell (device link, network service, announcements,
// governance, replacing the device link), set by the terminal host for the
// life of the UI loop. UI thread only.
#pragma once

#include <exception>
#include <string>

#include "app/ui/notice.h"

namespace vesk::shell {
class ScreenShell;
}
namespace vesk::tui {
class Application;
}

namespace vesk::screens {

// The application object of this run; null before the host runs.
shell::ScreenShell* shell_app();
void set_shell_app(shell::ScreenShell* app);

// The own node id of the current device link, read at every call (the link
// is replaced on reconnects); "0xDEMO1234" while there is none.
std::string own_node_id();

// Shows a notice as a toast of the terminal application.
void show_notice(tui::Application& app, const Notice& notice);
// A key, click or action the user set off failed with `e`: an error toast with the reason, on
// screen long enough to be read.
void say_action_failed(tui::Application& app, const std::exception& e);

// The localised text of a key with placeholders filled.
std::string tr(const char* key);
inline std::string tr(const std::string& key) { return tr(key.c_str()); }

}  // namespace vesk::screens
