/*
 * Connects the screens to the running program by way of the application object they are given.
 * Shell lookup comes first, and the own node id is read through it, with a fixed id standing in
 * when the shell or its device is absent. Failures of user actions become localised notices, which
 * take the same route to the toast as other notices.
 */
#include "app/ui/ui_context.h"

#include "core/locale_manager.h"
#include "app/device/device_view.h"
#include "app/shell/ui_host.h"
#include "app/ui/compose.h"
#include "platform/tui/app.h"

namespace vesk::screens {

shell::ScreenShell* shell_of(const tui::Application& app) {
    const auto* shell_app = dynamic_cast<const ShellApplication*>(&app);
    return shell_app != nullptr ? shell_app->shell() : nullptr;
}

std::string own_node_id(const tui::Application& app) {
    const auto* sh = shell_of(app);
    if (sh == nullptr) return "0xDEMO1234";
    // Held in a local so that the null test and the call below use the same device.
    const auto device = sh->device_view();
    return device ? device->node_id() : "0xDEMO1234";
}

void show_notice(tui::Application& app, const Notice& notice) {
    tui::NotifyOptions options;
    options.title = notice.title.value_or("");
    // Anything other than error or warning is shown as information.
    options.severity = notice.severity == Severity::error     ? tui::Severity::Error
                       : notice.severity == Severity::warning ? tui::Severity::Warning
                                                              : tui::Severity::Information;
    // An unset timeout leaves the default of NotifyOptions in force.
    if (notice.timeout_seconds) options.timeout = *notice.timeout_seconds;
    app.notify(notice.text, options);
}

void say_action_failed(tui::Application& app, const std::exception& e) {
    show_notice(app, {locale::LocaleManager::tr("err_action_failed", {{"reason", failure_reason(e)}}), Severity::error,
                      std::nullopt, 15.0});
}

std::string tr(const char* key) { return locale::LocaleManager::tr(key); }

}  // namespace vesk::screens
