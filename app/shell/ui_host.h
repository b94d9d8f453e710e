#pragma once
// UiHost: the seam between the application object and whatever runs the UI thread.
//
// The application object (`MeshtasticVeskApp`, app/shell/app.h) owns every service, timer and
// watchdog; a host owns the UI thread, its event loop and the screens. The shell reaches the UI
// only through this interface, so the program runs the same with the terminal UI or headless
// (HeadlessHost, app/shell/headless_host.h: no screens, an area list stand-in that polls).
//
// A terminal host (app/ui) implements UiHost over the terminal UI layer and is made by
//     std::unique_ptr<vesk::shell::UiHost> vesk::ui::make_terminal_host(clock);
// declared in "app/ui/terminal_host.h"; the program uses it when that library is built and a
// terminal is present, else the headless host.
//
// Life of a run (`MeshtasticVeskApp::run`):
//   1. the host's `run(app)` starts the UI loop on the calling (main) thread and, once the loop
//      runs, calls `app.on_mount()` on the UI thread. on_mount does the start-up in order and
//      asks the host for the first screen (`show_first_screen`).
//   2. screens use the app object as a ScreenShell (below): the device link, the network
//      service, announcements, governance and the two ways of replacing the device link, on
//      the UI thread.
//   3. `exit()` (the user quit, or the app asked for a restart) ends the loop; run returns.
//      After that `post` refuses everything.
//
// Threads: `post` and `on_ui_thread` are safe from any thread; every other member is called on
// the UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vesk::device {
class DeviceView;
}

namespace vesk::shell {

class MeshtasticVeskApp;
class NetworkService;
struct StartupReport;

enum class FirstScreen {
    SetupWizard,  // no language chosen: LanguageSelectScreen, which connects the board itself
    Terms,        // terms not accepted: TermsScreen, whose acceptance shows the area list
    AreaList,     // MainAreaListScreen
};

enum class Severity { Information, Warning, Error };

// The area list screen as the shell calls it (UI thread). A host hands it out only while the
// area list is the current screen.
class AreaListView {
public:
    virtual ~AreaListView() = default;
    // False without doing anything while the app's `startup_connecting()` is true; otherwise
    // submits InternetSync and then MailPoll and answers what the MailPoll submit answered.
    virtual bool trigger_mail_poll() = 0;
    // Rebuilds the footer (census line included) from the status snapshot; nothing when the
    // screen's widgets are not mounted.
    virtual void update_footer() = 0;
    // Rebuilds the area list from the message store; nothing when not mounted.
    virtual void reload_areas() = 0;
};

class UiHost {
public:
    virtual ~UiHost() = default;

    // Runs the UI loop on the calling thread until `exit`; calls `app.on_mount()` on the UI
    // thread once the loop runs. Returns the UI's own exit status (0 normally).
    virtual int run(MeshtasticVeskApp& app) = 0;
    // Asks the loop to end (restores the terminal). Any thread.
    virtual void exit() = 0;

    // Call-from-thread hand-off: queues `fn` to run on the UI thread and returns at once.
    // False when refused: the UI has ended or is not running yet. Any thread.
    virtual bool post(std::function<void()> fn) = 0;
    // Whether the calling thread is the UI thread. Any thread.
    virtual bool on_ui_thread() const = 0;

    // ---- UI thread only ----
    virtual void show_first_screen(FirstScreen screen) = 0;
    // The area list when it is the current screen, else nullptr.
    virtual AreaListView* current_area_list() = 0;
    // A toast: `text` is already localised; `timeout` in seconds.
    virtual void notify(const std::string& text, const std::string& title, Severity severity, double timeout) = 0;
    virtual void clear_notifications() = 0;
    // The start-up cannot go on (app/shell/startup_checks.h): shows the report until the user
    // leaves, then ends the loop; a host without screens ends it at once. The application has
    // logged the report and ends the run with STARTUP_FAILED_EXIT_CODE.
    virtual void show_startup_failure(const StartupReport& report);
    // Something the user must read before the first screen (a damaged settings file): shows it,
    // and calls `then` (on the UI thread) once the user has read it; at once without screens.
    virtual void show_startup_notice(const StartupReport& report, std::function<void()> then);
    // Whether the host shows screens a user can answer (the set-up wizard, the terms). A host
    // without them cannot finish the set-up: the start-up fails then (STARTUP_FAILED_EXIT_CODE)
    // instead of idling like a healthy service.
    virtual bool has_screens() const { return true; }
    // The theme's stored name ("light" or "dark"); set_theme switches the screens over.
    virtual std::string theme() const = 0;
    virtual void set_theme(const std::string& name) = 0;
};

// The application object as the screens reach it (MeshtasticVeskApp, app/shell/app.h, has the
// full contracts). UI thread only, but device_view(), which any thread may read. Screens read
// the device link through a DeviceView and act on it only through the named calls below.
class ScreenShell {
public:
    virtual ~ScreenShell() = default;

    virtual UiHost& ui() = 0;
    // The network service; null before the start-up made it.
    virtual NetworkService* net() = 0;
    // The current device link, read-only (replaced on every reconnect).
    virtual std::shared_ptr<const device::DeviceView> device_view() const = 0;
    // True from the start-up connect's begin until its link is current.
    virtual bool startup_connecting() const = 0;
    // A message of `area_name` was stored here: announces it after the debounce.
    virtual void announce_new_mail(const std::string& area_name) = 0;
    // Publishes a governance decision; false when it was not published.
    virtual bool publish_governance(const std::string& act, const std::string& area = "", const std::string& arg = "",
                                    std::optional<int> days = std::nullopt) = 0;
    // The set-up wizard's reconnect with new settings; `done` gets the new link.
    virtual void replace_device(nlohmann::ordered_json settings,
                                std::function<void(std::shared_ptr<const device::DeviceView>)> done = {}) = 0;
    // The rescan key: looks for the board again; false when the network service refused it.
    virtual bool rescan_device(const std::string& reason,
                               std::function<void(bool found, const std::optional<std::string>& reason)> done = {}) = 0;
    // Seconds a timed background poll due now waits, while the board's air budget holds timed
    // polls back (it rests at its duty cycle, or its share nears the limit); nothing when it
    // may start.
    virtual std::optional<double> timed_poll_wait() const { return std::nullopt; }
};

// Stored names of the two themes.
inline constexpr const char* THEME_LIGHT = "light";
inline constexpr const char* THEME_DARK = "dark";

}  // namespace vesk::shell
