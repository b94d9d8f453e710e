#include "app/ui/terminal_host.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "core/paths.h"
#include "app/shell/app.h"
#include "app/ui/screens.h"
#include "app/ui/startup_screen.h"
#include "app/ui/ui_context.h"
#include "platform/tui/finalcut_driver.h"

namespace vesk::ui {

void bind_application_keys(tui::Application& app, std::function<void()> on_toggle_theme) {
    app.bind("f8", "toggle_theme", "binding_toggle_theme", false);
    app.on_action("toggle_theme", std::move(on_toggle_theme));
    // Ctrl+Q and Ctrl+C: at once, or after asking while a composer holds unsent text.
    app.on_action("quit", [&app] { screens::quit_or_ask(app); });
    // A key or click that failed (a store write on a full disk, say) is said where the user
    // acted.
    app.on_handler_failure([&app](const std::exception& e) { screens::say_action_failed(app, e); });
}

namespace {

// The host: one terminal application for the life of the run.
class TerminalHost final : public shell::UiHost {
public:
    explicit TerminalHost(std::shared_ptr<clock::Clock> clock)
        : tui_(tui::AppOptions{
              .title = "tk-vesk",
              .clock = std::move(clock),
              .translate = [](std::string_view key) { return locale::LocaleManager::tr(key); },
              .dark =  // Dark unless the settings name the light theme; the shell sets the theme of the settings
              // at its start.
              config::get_string(config::ConfigManager::load_config(), config::settings::THEME.key)
                  .value_or(shell::THEME_DARK) != shell::THEME_LIGHT,
              // Blocking screen work shares the shell's bounded pool.
              .executor = shell::run_on_default_executor}) {
        load_styles();
    }

    // The program's style sheet: the base directory's own when it has one,
    // else the one installed beside the program. Without it every screen
    // still works, only unstyled.
    void load_styles() {
        std::error_code ec;
        for (const auto& path : {paths::styles_file(), paths::executable_dir() / paths::kStylesFileName}) {
            if (!std::filesystem::exists(path, ec)) continue;
            if (!tui_.stylesheet().load_file(path)) continue;  // unreadable: try the next
            for (const auto& e : tui_.stylesheet().errors())
                logging::get_logger("screens")->warn(
                    "{}", locale::LocaleManager::tr("log_ui_styles_error", {{"path", path.string()}, {"error", e}}));
            return;
        }
        logging::get_logger("screens")->warn(
            "{}", locale::LocaleManager::tr("log_ui_styles_missing", {{"path", paths::kStylesFileName}}));
    }

    int run(shell::MeshtasticVeskApp& app) override {
        tui_.set_shell(&app);
        bind_application_keys(tui_, [&app] { app.toggle_theme(); });
        running_ = true;
        tui_.call_from_thread([&app] { app.on_mount(); });
        static char arg0[] = "tk-vesk";
        static char* argv[] = {arg0, nullptr};
        // SIGINT and SIGTERM end the run as a quit does, as in the headless run.
        tui::FinalCutDriver driver(
            1, argv, tui::FinalCutOptions{.on_stop_signal = [](int sig) {
                logging::get_logger("app")->info(
                    "{}", locale::LocaleManager::tr("log_headless_signal",
                                                    {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}}));
            }});
        const int code = tui_.run(driver);
        running_ = false;
        ended_ = true;
        tui_.set_shell(nullptr);
        return code;
    }

    void exit() override {
        if (on_ui_thread()) {
            tui_.exit(0);
        } else if (!ended_) {
            tui_.call_from_thread([this] { tui_.exit(0); });
        }
    }

    bool post(std::function<void()> fn) override {
        if (!running_ || ended_) return false;
        tui_.call_from_thread(std::move(fn));
        return true;
    }

    bool on_ui_thread() const override { return running_ && std::this_thread::get_id() == tui_.ui_thread(); }

    void show_first_screen(shell::FirstScreen screen) override {
        switch (screen) {
            case shell::FirstScreen::SetupWizard:
                tui_.push_screen(std::make_unique<screens::LanguageSelectScreen>());
                break;
            case shell::FirstScreen::Terms:
                tui_.push_screen(std::make_unique<screens::TermsScreen>());
                break;
            case shell::FirstScreen::AreaList:
                tui_.push_screen(std::make_unique<screens::MainAreaListScreen>());
                break;
        }
    }

    shell::AreaListView* current_area_list() override {
        return dynamic_cast<screens::MainAreaListScreen*>(tui_.screen());
    }

    void notify(const std::string& text, const std::string& title, shell::Severity severity, double timeout) override {
        tui_.notify(text, {.title = title,
                           .severity = severity == shell::Severity::Error     ? tui::Severity::Error
                                       : severity == shell::Severity::Warning ? tui::Severity::Warning
                                                                              : tui::Severity::Information,
                           .timeout = timeout});
    }

    void clear_notifications() override { tui_.clear_notifications(); }

    void show_startup_failure(const shell::StartupReport& report) override {
        tui_.push_screen(std::make_unique<screens::StartupReportScreen>(
            report, locale::LocaleManager::tr_or("btn_quit", "Quit"), [this] { tui_.exit(0); }));
    }

    void show_startup_notice(const shell::StartupReport& report, std::function<void()> then) override {
        tui_.push_screen(std::make_unique<screens::StartupReportScreen>(
            report, locale::LocaleManager::tr_or("btn_continue", "Continue"), [this, then = std::move(then)] {
                tui_.pop_screen();
                then();
            }));
    }

    std::string theme() const override { return tui_.dark() ? shell::THEME_DARK : shell::THEME_LIGHT; }
    void set_theme(const std::string& name) override { tui_.set_dark(name != shell::THEME_LIGHT); }

private:
    screens::ShellApplication tui_;
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
};

}  // namespace

std::unique_ptr<shell::UiHost> make_terminal_host(std::shared_ptr<clock::Clock> clock) {
    return std::make_unique<TerminalHost>(std::move(clock));
}

}  // namespace vesk::ui
