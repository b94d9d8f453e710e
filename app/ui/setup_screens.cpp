/*
 * Takes the user from the set-up form through the terms to the area list. The form loads a usable
 * language first, shows the address fields that fit the chosen device, and can fill them from a
 * scan run on a worker. Confirming saves the choices, reloads the language and has the shell
 * replace the device before the terms screen opens. Accepting the terms stores that answer and
 * opens the area list, while declining leaves the program.
 */
#include "app/ui/screens.h"

#include "core/config.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "app/device/device_view.h"
#include "app/shell/ui_host.h"
#include "app/ui/ui_context.h"
#include "app/ui/ui_text.h"
#include "app/ui/wizard_model.h"

namespace vesk::screens {

using locale::LocaleManager;

namespace {

// The result is markup and has to go through Text::markup; Text::plain would show the tags as
// text.
std::string dim(const char* key) { return "[dim]" + tr(key) + "[/dim]"; }

// Only the label is translated. The value stays the same in every language, which lets relabel()
// rebuild a list and select the same entry again.
std::vector<tui::Select::Option> localized(const std::vector<std::pair<std::string, std::string>>& choices) {
    std::vector<tui::Select::Option> out;
    for (const auto& [key, value] : choices) out.emplace_back(tui::Text::plain(tr(key.c_str())), value);
    return out;
}

std::vector<tui::Select::Option> entries_to_options(const std::vector<ScanEntry>& entries) {
    std::vector<tui::Select::Option> out;
    // Labels found by a scan are made plain text, so brackets in a device name are not read as
    // markup.
    for (const auto& e : entries) out.emplace_back(tui::Text::plain(e.label), e.value);
    return out;
}

}  // namespace

// Runs before compose(), so the first tr() calls there already find a language. A current language
// that is not on offer is replaced by the first available one, and "en" is used only when the list
// is empty.
LanguageSelectScreen::LanguageSelectScreen() {
    std::string current = LocaleManager::current_language();
    const auto languages = LocaleManager::get_available_languages();
    bool known = false;
    for (const auto& l : languages) known = known || l.second == current;
    if (!known) current = languages.empty() ? "en" : languages.front().second;
    LocaleManager::load_language(current);
}

// Stores the widget pointers that the handlers, relabel(), the scans and ok() use without null
// checks, so it has to run before any of them.
void LanguageSelectScreen::compose() {
    mount<tui::HeaderBar>();
    auto* wrapper = mount<tui::Container>("setup-wrapper");
    auto* box = wrapper->mount<tui::Vertical>("setup-container");
    const std::vector<std::string> field{"field-label"};
    box->mount<tui::Label>(tui::Text::markup(dim("lbl_first_name")), "lbl-first-name", field);
    first_ = box->mount<tui::Input>("", tr("placeholder_first_name"), "input-first-name");
    box->mount<tui::Label>(tui::Text::markup(dim("lbl_last_name")), "lbl-last-name", field);
    last_ = box->mount<tui::Input>("", tr("placeholder_last_name"), "input-last-name");
    box->mount<tui::Label>(tui::Text::markup(dim("lbl_device")), "lbl-device", field);
    device_ = box->mount<tui::Select>(localized(device_choices()), tr("lbl_device"), false, "device-select");
    // The preset comes before the handler is attached: apply_transport_fields() uses ble_scan_ and
    // tcp_scan_, which are still null at this point. on_mount() makes the first call instead.
    device_->preset(DEMO_DEVICE_ID);
    device_->on_changed = [this](tui::Select&) { apply_transport_fields(); };
    box->mount<tui::Label>(tui::Text::markup(dim("lbl_ble_address")), "lbl-ble-address", field);
    auto* ble_row = box->mount<tui::Horizontal>("ble-address-row");
    ble_addr_ = ble_row->mount<tui::Input>("", tr("placeholder_ble_address"), "input-ble-address");
    ble_row->mount<tui::Button>(tui::Text::plain(tr("btn_scan_ble")), "btn-scan-ble")->on_pressed =
        [this](tui::Button&) { scan_ble(); };
    ble_scan_ =
        box->mount<tui::Select>(std::vector<tui::Select::Option>{}, tr("opt_ble_scan_prompt"), true, "select-ble-scan");
    // A picked scan result is copied into the address field, and ok() reads only that field, so
    // typed and picked addresses take the same way. A cleared selection leaves the typed text
    // alone.
    ble_scan_->on_changed = [this](tui::Select& s) {
        if (s.value()) ble_addr_->set_value(*s.value());
    };
    box->mount<tui::Label>(tui::Text::plain(tr("warn_ble_wifi_conflict")), "warn-ble-experimental",
                           std::vector<std::string>{"warning-text"});
    box->mount<tui::Label>(tui::Text::markup(dim("lbl_tcp_host")), "lbl-tcp-host", field);
    auto* tcp_row = box->mount<tui::Horizontal>("tcp-host-row");
    tcp_host_ = tcp_row->mount<tui::Input>("", tr("placeholder_tcp_host"), "input-tcp-host");
    tcp_row->mount<tui::Button>(tui::Text::plain(tr("btn_scan_tcp")), "btn-scan-tcp")->on_pressed =
        [this](tui::Button&) { scan_tcp(); };
    tcp_scan_ =
        box->mount<tui::Select>(std::vector<tui::Select::Option>{}, tr("opt_tcp_scan_prompt"), true, "select-tcp-scan");
    tcp_scan_->on_changed = [this](tui::Select& s) {
        if (s.value()) tcp_host_->set_value(*s.value());
    };
    box->mount<tui::Label>(tui::Text::markup(dim("lbl_language")), "lbl-language", field);
    std::vector<tui::Select::Option> langs;
    for (const auto& [label, code] : LocaleManager::get_available_languages()) {
        langs.emplace_back(tui::Text::plain(label), code);
    }
    lang_ = box->mount<tui::Select>(std::move(langs), tr("lbl_language"), true, "lang-select");
    // A current language missing from the options must not stop the form from being built.
    try {
        lang_->preset(LocaleManager::current_language());
    } catch (const std::invalid_argument&) {}
    // The language is loaded before relabel(), which reads each text anew through tr(). The change
    // shows at once, but is written to the settings only by ok().
    lang_->on_changed = [this](tui::Select& s) {
        if (!s.value()) return;
        LocaleManager::load_language(*s.value());
        relabel();
    };
    box->mount<tui::Label>(tui::Text::markup(dim("lbl_replication_period")), "lbl-replication-period", field);
    period_ = box->mount<tui::Select>(localized(replication_choices()), tr("lbl_replication_period"), false,
                                      "replication-period-select");
    period_->preset("week");
    box->mount<tui::Label>(tui::Text::plain(tr("hint_replication_period")), "hint-replication-period",
                           std::vector<std::string>{"warning-text"});
    ok_btn_ = box->mount<tui::Button>(tui::Text::plain(tr("btn_ok")), "btn-next", tui::Variant::Primary);
    ok_btn_->on_pressed = [this](tui::Button&) { ok(); };
    mount<tui::Static>(tui::Text{}, "custom-footer");
}

// Brings the visible fields into line with the preset device, which no change event has done yet.
void LanguageSelectScreen::on_mount() {
    apply_transport_fields();
    first_->focus();
}

// Shows the address fields of one transport at most: "ble" shows the BLE label, row and warning
// and hides the TCP ones, "tcp" does the reverse, and another or empty choice hides both groups.
void LanguageSelectScreen::apply_transport_fields() {
    const std::string choice = device_->value().value_or("");
    const bool ble = choice == "ble";
    const bool tcp = choice == "tcp";
    for (const char* id : {"lbl-ble-address", "ble-address-row", "warn-ble-experimental"}) {
        query_one(id).set_visible(ble);
    }
    for (const char* id : {"lbl-tcp-host", "tcp-host-row"}) query_one(id).set_visible(tcp);
    // Both result lists are emptied and hidden on each device change, so no results of an earlier
    // scan stay on the form. A new scan brings its list back.
    for (auto* s : {ble_scan_, tcp_scan_}) {
        s->set_options({});
        s->set_visible(false);
    }
}

// Rewrites the texts in place instead of composing again, so names and addresses already typed
// survive a language change. The ids must match those given in compose(), and a new translated
// widget there needs its line here. The language list is not rebuilt, since its labels do not come
// from tr().
void LanguageSelectScreen::relabel() {
    auto label = [this](const char* id, const char* key) {
        query_one<tui::Label>(id).update(tui::Text::markup(dim(key)));
    };
    label("lbl-first-name", "lbl_first_name");
    label("lbl-last-name", "lbl_last_name");
    label("lbl-device", "lbl_device");
    label("lbl-ble-address", "lbl_ble_address");
    label("lbl-tcp-host", "lbl_tcp_host");
    label("lbl-language", "lbl_language");
    label("lbl-replication-period", "lbl_replication_period");
    query_one<tui::Label>("warn-ble-experimental").update(tui::Text::plain(tr("warn_ble_wifi_conflict")));
    query_one<tui::Label>("hint-replication-period").update(tui::Text::plain(tr("hint_replication_period")));
    first_->set_placeholder(tr("placeholder_first_name"));
    last_->set_placeholder(tr("placeholder_last_name"));
    ble_addr_->set_placeholder(tr("placeholder_ble_address"));
    tcp_host_->set_placeholder(tr("placeholder_tcp_host"));
    query_one<tui::Button>("btn-scan-ble").set_label(tui::Text::plain(tr("btn_scan_ble")));
    query_one<tui::Button>("btn-scan-tcp").set_label(tui::Text::plain(tr("btn_scan_tcp")));
    ok_btn_->set_label(tui::Text::plain(tr("btn_ok")));
    ble_scan_->set_prompt(tr("opt_ble_scan_prompt"));
    tcp_scan_->set_prompt(tr("opt_tcp_scan_prompt"));
    // The selection is read before set_options() replaces the list and is put back afterwards. The
    // same applies to the period below.
    const auto device_value = device_->value();
    device_->set_options(localized(device_choices()));
    device_->preset(device_value);
    const auto period_value = period_->value();
    period_->set_options(localized(replication_choices()));
    period_->preset(period_value);
}

// The scan runs on a worker so that the interface keeps responding. The callback that touches
// widgets is made here, before the worker starts, and the worker only carries it along and has it
// called on the UI thread.
void LanguageSelectScreen::scan_ble() {
    show_notice(app(), {tr("msg_ble_scanning")});
    app().run_worker([done = guard([this](std::vector<ScanEntry> entries) {
                          if (entries.empty()) {
                              show_notice(app(), {tr("msg_ble_none_found"), Severity::warning});
                              return;
                          }
                          ble_scan_->set_options(entries_to_options(entries));
                          ble_scan_->set_visible(true);
                      })](tui::Worker& w) {
        std::vector<ScanEntry> entries;
        try {
            entries = ble_entries(meshlink::ble::scan());
        } catch (const std::exception&) {
            // A failed scan ends as an empty list, so the user gets the same notice as when
            // nothing was found and the exception does not leave the worker.
            entries.clear();
        }
        // The entries are captured by copy, because the worker's local list can be gone when the
        // callback runs.
        w.call_from_thread([done, entries] { done(entries); });
    });
}

// Works like scan_ble(), with the results going to the TCP list.
void LanguageSelectScreen::scan_tcp() {
    show_notice(app(), {tr("msg_tcp_scanning")});
    app().run_worker([done = guard([this](std::vector<ScanEntry> entries) {
                          if (entries.empty()) {
                              show_notice(app(), {tr("msg_tcp_none_found"), Severity::warning});
                              return;
                          }
                          tcp_scan_->set_options(entries_to_options(entries));
                          tcp_scan_->set_visible(true);
                      })](tui::Worker& w) {
        std::vector<ScanEntry> entries;
        try {
            // The browse is given four seconds, which would freeze the form if it ran on the UI
            // thread.
            entries = mdns_entries(meshlink::browse_meshtastic(std::chrono::seconds(4)));
        } catch (const std::exception&) {
            entries.clear();
        }
        w.call_from_thread([done, entries] { done(entries); });
    });
}

// The steps build on each other: the fields are read, the settings saved, the language loaded from
// what was saved, and the saved settings passed on to the device replacement.
void LanguageSelectScreen::ok() {
    // An empty device selection becomes the demo device and an empty period becomes "week", the
    // same values compose() presets. An empty language stays empty here; the current language goes
    // along separately as the fallback.
    WizardChoice choice{.language = lang_->value().value_or(""),
                        .device = device_->value().value_or(DEMO_DEVICE_ID),
                        .first_name = first_->value(),
                        .last_name = last_->value(),
                        .ble_address = ble_addr_->value(),
                        .tcp_host = tcp_host_->value(),
                        .replication_period = period_->value().value_or("week")};
    const std::string fallback = LocaleManager::current_language();
    const auto saved =
        config::ConfigManager::update([&](nlohmann::ordered_json& cfg) { apply_wizard_choice(cfg, choice, fallback); });
    // If the saved settings hold no language, the one in use stays loaded.
    LocaleManager::load_language(config::get_string(saved, config::settings::LANGUAGE.key).value_or(fallback));
    // Keeps a second press from starting another replacement while the first is still connecting.
    ok_btn_->set_disabled(true);
    set_focus(nullptr);
    show_notice(app(), {tr("msg_wizard_connecting"), Severity::information, "Meshtastic", 40.0});
    // The shell replaces the board: it stops the services, connects the new board with its
    // own device callbacks on a worker and starts the services again, then this runs.
    auto to_terms = guard([this](std::shared_ptr<const device::DeviceView>) {
        // Removes the connecting notice, which could otherwise still be up over the terms screen.
        app().clear_notifications();
        // Comes last because it replaces the very screen this callback belongs to.
        app().switch_screen(std::make_unique<TermsScreen>());
    });
    if (auto* sh = shell_of(app())) {
        sh->replace_device(saved, to_terms);
    } else {
        // Without a shell there is no device to replace, so the wizard goes straight on. The
        // callback ignores its argument, which makes null fine here.
        to_terms(nullptr);
    }
}

// ---- terms --------------------------------------------------------------------------

TermsScreen::TermsScreen() {
    // These two have no description of their own; the footer line in compose() names the keys.
    bind("left", "focus_previous", "", false);
    bind("right", "focus_next", "", false);
}

void TermsScreen::compose() {
    mount<TarvelHeader>();
    auto* wrapper = mount<tui::Container>("setup-wrapper");
    auto* box = wrapper->mount<tui::Vertical>("setup-container");
    box->mount<tui::Label>(tui::Text::plain(tr("terms_title")), "setup-title");
    box->mount<tui::Label>(tui::Text::plain(tr("terms_text")), "terms-body");
    auto* row = box->mount<tui::Horizontal>("terms-buttons");
    row->mount<tui::Button>(tui::Text::plain(tr("btn_accept")), "btn-accept", tui::Variant::Success)->on_pressed =
        [this](tui::Button&) {
            // The acceptance is stored before the screen changes, so it is already in the settings
            // when the area list opens.
            config::ConfigManager::update(
                [](nlohmann::ordered_json& cfg) { cfg[config::settings::TERMS_ACCEPTED.key] = true; });
            app().switch_screen(std::make_unique<MainAreaListScreen>());
        };
    row->mount<tui::Button>(tui::Text::plain(tr("btn_decline")), "btn-decline", tui::Variant::Error)->on_pressed =
        [this](tui::Button&) {
            // Declining writes nothing to the settings, so the stored answer stays as it was.
            if (auto* sh = shell_of(app())) sh->ui().exit();
        };
    mount<tui::Static>(tui::Text::markup("  [dim]Left/Right:[/dim] " + tr("nav_switch") +
                                         "   [dim]Enter/Click:[/dim] " + tr("nav_select")),
                       "custom-footer")
        ->set_wrap_gap(kKeyLineGap);
}

void TermsScreen::on_mount() {
    // The override replaces the base step, so it has to be called by hand for the key descriptions
    // to be localised.
    LocalizedScreen::on_mount();
    // Gives Left and Right a starting point, and Enter then acts on the accept button.
    query_one("btn-accept").focus();
}

}  // namespace vesk::screens
