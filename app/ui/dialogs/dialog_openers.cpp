// The openers the screens call: each pushes its dialog over the current
// screen and hands the result to the caller's callback on the UI thread.
// What a dialog needs of the running program (a view of the current device
// link, the network service, governance publishing) is read from the shell
// that the terminal application serves, at the moment the dialog opens or
// acts, never kept.
#include "app/ui/dialog_openers.h"

#include "core/config.h"
#include "core/network_status.h"
#include "app/device/device_view.h"
#include "app/shell/network_service.h"
#include "app/shell/ui_host.h"
#include "app/ui/dialogs/ads_dialogs.h"
#include "app/ui/dialogs/dialog_text.h"
#include "app/ui/dialogs/governance_dialogs.h"
#include "app/ui/dialogs/network_dialogs.h"
#include "app/ui/dialogs/simple_dialogs.h"
#include "app/ui/store_views.h"
#include "app/ui/ui_context.h"

namespace vesk::screens {

namespace {

using modals::NoResult;

// Publishing through the application, read at each act; without one (no
// running program) nothing is published.
modals::PublishGovernance publish_through_app(tui::Application& app) {
    // The lambda keeps a reference to `app`, which must outlive the dialog or context that holds
    // the publisher. A missing shell gives false, the same answer as a refused act, so
    // AdsActions::publish_ad then shows its "no rights" message.
    return [&app](const std::string& act, const std::string& area, const std::string& arg, std::optional<int> days) {
        auto* sh = shell_of(app);
        return sh != nullptr && sh->publish_governance(act, area, arg, days);
    };
}

// The catalogue questions of the subscription dialog through the network
// service; its callbacks arrive on the UI thread.
modals::SubscribeBackend network_subscribe_backend(tui::Application& app) {
    // Both requests capture `app` by reference and look the shell up again on each call, so a
    // service that appears or goes away while the dialog is open is noticed at the next question.
    modals::SubscribeBackend b;
    b.request_geo_index = [&app](modals::SubscribeBackend::GeoCallback cb) {
        auto* sh = shell_of(app);
        // On this path `cb` is dropped without being called, so the caller has to go by the
        // returned false and not wait for an answer.
        if (sh == nullptr || sh->net() == nullptr) return false;
        return sh->net()->submit(shell::CatalogRequest{
            .kind = "geo_index",
            .country = {},
            .region = std::nullopt,
            .on_result = [cb = std::move(cb)](const std::optional<nlohmann::ordered_json>& a) { cb(a); }});
    };
    // Country and region are copied into the request; a region of nullopt is passed on as it is.
    b.request_leaf = [&app](const std::string& country, const std::optional<std::string>& region,
                            modals::SubscribeBackend::LeafCallback cb) {
        auto* sh = shell_of(app);
        if (sh == nullptr || sh->net() == nullptr) return false;
        return sh->net()->submit(shell::CatalogRequest{
            .kind = "leaf",
            .country = country,
            .region = region,
            .on_result = [cb = std::move(cb)](const std::optional<nlohmann::ordered_json>& a) { cb(a); }});
    };
    return b;
}

// Esc closes a dialog without a result, and value_or(false) turns that into a "no", so `done`
// hears only true or false. An empty `done` is allowed.
void yes_no(tui::Application& app, std::unique_ptr<modals::ConfirmModal> dialog, std::function<void(bool)> done) {
    app.push_screen(std::move(dialog), [done = std::move(done)](std::optional<bool> yes) {
        if (done) done(yes.value_or(false));
    });
}

}  // namespace

void open_help(tui::Application& app) {
    // The key tables of the screen the help is asked on, read before the help covers it:
    // the screen's own, those of its shown widgets (the editor's keys in a composer), then
    // the program-wide ones.
    std::vector<const tui::BindingHost*> hosts;
    // Without a current screen only the program-wide keys are listed.
    if (tui::Screen* screen = app.screen()) {
        hosts.push_back(screen);
        screen->walk([&](tui::Widget& w) {
            // Hidden widgets are left out, since their keys are of no use on the screen as the
            // user sees it.
            if (w.visible()) hosts.push_back(&w);
        });
    }
    hosts.push_back(&app);
    // The lines are built before push_screen, while the collected raw pointers still refer to the
    // screen being explained. The lambda is needed because default arguments do not belong to a
    // function's type, so dialog_text itself cannot be called through a one-argument callable.
    auto lines = modals::help_lines(hosts, [](std::string_view key) { return modals::dialog_text(key, key); });
    app.push_screen(std::make_unique<modals::HelpModal>(std::move(lines)), [](std::optional<NoResult>) {});
}

void open_log_viewer(tui::Application& app) {
    app.push_screen(std::make_unique<modals::LogViewerModal>(), [](std::optional<NoResult>) {});
}

void open_neighbors(tui::Application& app) {
    // The dialog gets a function and not a view, so each call returns the shell's current device
    // view, or null when there is no shell.
    modals::DeviceSource device = [&app]() -> std::shared_ptr<const device::DeviceView> {
        auto* sh = shell_of(app);
        return sh != nullptr ? sh->device_view() : nullptr;
    };
    app.push_screen(std::make_unique<modals::NeighborListModal>(std::move(device)), [](std::optional<NoResult>) {});
}

void open_taglines(tui::Application& app) {
    app.push_screen(std::make_unique<modals::TaglinesModal>(), [](std::optional<NoResult>) {});
}

void open_confirm_action(tui::Application& app, const std::string& prompt, std::function<void(bool)> done) {
    yes_no(app, std::make_unique<modals::ConfirmActionModal>(prompt), std::move(done));
}

void open_confirm_quit(tui::Application& app, std::function<void(bool)> done) {
    yes_no(app, std::make_unique<modals::ConfirmQuitModal>(), std::move(done));
}

void open_confirm_quit_unsent(tui::Application& app, std::function<void(bool)> done) {
    // The ordinary quit dialog with a stronger message. `t` is static, so the text can be looked
    // up before the dialog exists.
    yes_no(app,
           std::make_unique<modals::ConfirmQuitModal>(modals::ConfirmQuitModal::t(
               "confirm_quit_unsent_msg", "Письмо не отправлено, и набранный текст будет потерян. Всё равно выйти?")),
           std::move(done));
}

void open_confirm_discard_unsent(tui::Application& app, std::function<void(bool)> done) {
    yes_no(app, std::make_unique<modals::ConfirmDiscardModal>(), std::move(done));
}

void open_confirm_same_text(tui::Application& app, const std::string& area, std::function<void(bool)> done) {
    yes_no(app, std::make_unique<modals::ConfirmSameTextModal>(area), std::move(done));
}

void open_confirm_unsubscribe(tui::Application& app, const std::string& area, std::function<void(bool)> done) {
    yes_no(app, std::make_unique<modals::ConfirmUnsubscribeModal>(area), std::move(done));
}

void open_area_search(tui::Application& app, std::vector<AreaSearchItem> candidates,
                      std::function<void(std::optional<std::string>)> done) {
    // `candidates` is taken by value, so its strings can be moved out without touching the
    // caller's list.
    std::vector<modals::SearchCandidate> all;
    all.reserve(candidates.size());
    for (auto& c : candidates) all.push_back({std::move(c.key), std::move(c.label)});
    app.push_screen(std::make_unique<modals::AreaSearchModal>(std::move(all)),
                    [done = std::move(done)](std::optional<std::string> key) {
                        // nullopt reaches `done` unchanged and means that the search was
                        // cancelled.
                        if (done) done(std::move(key));
                    });
}

void open_subscribe(tui::Application& app, bool local_only,
                    std::function<void(std::optional<nlohmann::ordered_json>)> done) {
    const auto status = network_status::get();
    // An absent status counts as no internet, so the dialog then opens as LoRa-only; either a live
    // MQTT connection or an internet route is enough to clear the flag. It is worked out once, at
    // opening, and does not follow later changes.
    const bool lora_only = !(status && (status->mqtt_connected || status->has_internet_route));
    auto backend = local_only ? modals::store_subscribe_backend() : network_subscribe_backend(app);
    // Set for both backends, after the choice, so either one reports subscriptions the same way.
    // The area list is read on each call, not captured at opening.
    backend.subscribed = [] {
        std::set<std::string> names;
        for (const auto& a : screens::area_list_view().areas())
            if (a.is_subscribed) names.insert(a.name);
        return names;
    };
    app.push_screen(std::make_unique<modals::SubscribeModal>(std::move(backend), local_only, lora_only),
                    [done = std::move(done)](std::optional<modals::SubscribeResult> r) {
                        if (!done) return;
                        // The result is handed on as JSON, so callers need not know the dialog's
                        // own result type; nullopt stays distinct from it and means cancelled.
                        if (r)
                            done(r->to_json());
                        else
                            done(std::nullopt);
                    });
}

void open_echo_request(tui::Application& app, std::optional<std::string> root_node_id,
                       std::function<void(std::optional<nlohmann::ordered_json>)> done) {
    const auto cfg = config::ConfigManager::load_config();
    // The configured language is only the starting value of the form's language field; the
    // constant stands in when the setting is missing.
    const std::string language =
        config::get_string(cfg, config::settings::LANGUAGE.key).value_or(modals::ECHO_REQUEST_LANGUAGE_DEFAULT);
    app.push_screen(
        std::make_unique<modals::EchoRequestModal>(std::move(root_node_id), language),
        [done = std::move(done)](std::optional<modals::EchoRequestInput> r) {
            if (!done) return;
            if (!r) {
                done(std::nullopt);
                return;
            }
            // ordered_json keeps the keys in the order written here.
            done(nlohmann::ordered_json{{"area", r->area}, {"title", r->title}, {"desc", r->desc}, {"lang", r->lang}});
        });
}

void open_moderation(tui::Application& app, std::function<void()> closed) {
    // The dialog publishes its acts itself while it is open and returns nothing, so `closed` runs
    // after any way of closing it and is the caller's chance to refresh.
    app.push_screen(std::make_unique<modals::ModerationModal>(publish_through_app(app), own_node_id(app)),
                    [closed = std::move(closed)](std::optional<NoResult>) {
                        if (closed) closed();
                    });
}

void open_ads_info(tui::Application& app) {
    app.push_screen(std::make_unique<modals::AdsInfoModal>(), [](std::optional<NoResult>) {});
}

void open_ads_manage(tui::Application& app, std::function<void()> closed) {
    // Only the publisher is given; the ad source and the hash function keep their default
    // arguments.
    app.push_screen(std::make_unique<modals::AdsModal>(publish_through_app(app)),
                    [closed = std::move(closed)](std::optional<NoResult>) {
                        // Runs whether or not an act was published, since the dialog does not
                        // report which.
                        if (closed) closed();
                    });
}

void fill_reader_moderation(modals::ReaderModerationContext& ctx, tui::Application& app) {
    // An earlier `publish` in the context is replaced, and use_dialogs likewise replaces `confirm`
    // and `punish`; a `notify` already set is kept. The context must not be used after `app` is
    // gone.
    ctx.publish = publish_through_app(app);
    modals::use_dialogs(ctx, app);
}

}  // namespace vesk::screens
