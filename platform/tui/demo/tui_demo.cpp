// A small program on the terminal UI layer: a screen with a list, a key
// line, a dialog with a result and notifications. Used by the terminal test
// and handy to try the widgets by hand.
//   d  open the yes/no dialog      n  notify      w  run a worker
//   t  toggle the theme            q  quit
#include "platform/tui/app.h"
#include "platform/tui/finalcut_driver.h"
#include "platform/tui/text_area.h"
#include "platform/tui/widgets.h"

#include <chrono>
#include <thread>

using namespace vesk::tui;

namespace {

// Each key and button ends in dismiss, which stores the answer and removes this screen from the
// application's stack. Yes and No pass a value; escape passes none, so the opener can tell a
// cancel from a No.
class ConfirmDialog : public ModalScreen<bool> {
public:
    ConfirmDialog() {
        bind("escape", "dismiss_modal", "Cancel", false);
        on_action("dismiss_modal", [this] { dismiss(); });
        bind("y", "yes", "Yes", false);
        on_action("yes", [this] { dismiss(true); });
    }
    void compose() override {
        auto* box = mount<Vertical>("dialog-confirm");
        box->mount<Static>(Text::markup("[b]Delete the message?[/b]"), "confirm-prompt");
        auto* row = box->mount<Horizontal>("confirm-buttons");
        // The handler captures this dialog, and the button argument goes unused because each
        // button has its own handler.
        row->mount<Button>(Text::plain("Yes"), "btn-yes", Variant::Error)->on_pressed = [this](Button&) {
            dismiss(true);
        };
        row->mount<Button>(Text::plain("No"), "btn-no")->on_pressed = [this](Button&) { dismiss(false); };
    }
};

// The constructor ties keys to action names and names to handlers, while compose builds the
// widgets. The handlers use status_ unchecked, so they may run only after compose.
class DemoScreen : public Screen {
public:
    DemoScreen() {
        bind("d", "dialog", "Dialog");
        bind("n", "note", "Notify");
        bind("w", "work", "Worker");
        bind("t", "toggle_dark", "Theme");
        bind("q", "quit", "Quit");
        on_action("dialog", [this] {
            app().push_screen(std::make_unique<ConfirmDialog>(), [this](std::optional<bool> yes) {
                // An empty optional is tested before its value: no value shows "none", a held
                // false shows "no". Testing yes alone would take a No for a Yes.
                status_->update(Text::plain(!yes ? "Result: none" : *yes ? "Result: yes" : "Result: no"));
                if (yes && *yes) app().notify("Deleted", {.title = "Demo"});
            });
        });
        on_action("note", [this] {
            app().notify("Sync partial: 3 of 5", {.title = "Meshtastic", .severity = Severity::Warning});
        });
        on_action("work", [this] {
            status_->update(Text::plain("Working..."));
            // The callback is wrapped by guard here on the UI thread. The worker only sleeps and
            // posts a copy of it back with 7, because status_ may be touched on the UI thread
            // alone. A second press within the 100 ms starts its body only after the first has
            // returned.
            app().run_worker(
                [cb = guard([this](int n) { status_->update(Text::plain("Worker done: " + std::to_string(n))); })](
                    Worker& w) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    w.call_from_thread([cb] { cb(7); });
                },
                {.group = "demo", .exclusive = true});
        });
        on_action("quit", [this] { app().exit(0); });
    }

    void compose() override {
        mount<Static>(Text::markup("[BOLD]TUI DEMO[/BOLD]   [dim]version 1[/dim]"), "app-title");
        auto* list = mount<ListView>("area-list");
        list->append(Text::plain(" 1► NETMAIL"));
        // Text that looks like markup, followed by a terminal's clear-screen sequence, to try how
        // content that must stay literal is drawn.
        list->append(Text::plain(" 2► [red]literal[/red] \x1b[2J"));
        // Mixes one-cell and two-cell characters: the six Cyrillic letters take 6 cells, the two
        // ideographs take 4.
        list->append(Text::plain(" 3► Привет 世界"));
        status_ = mount<Static>(Text::plain("Result: -"), "status");
        mount<Static>(key_line({{"D:", "dialog"}, {"N:", "notify"}, {"W:", "worker"}, {"Q:", "quit"}}),
                      "custom-footer");
    }

private:
    // Null until compose stores the widget that the dialog result and the worker write to.
    Static* status_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    Application app({.title = "tui demo"});
    app.push_screen(std::make_unique<DemoScreen>());
    // Declared after app, so it is destroyed first, while the application still exists.
    FinalCutDriver driver(argc, argv);
    return app.run(driver);
}
