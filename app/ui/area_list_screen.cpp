/*
 * Runs the main list of message areas: it shows the areas, the network line and the footer, and
 * turns keys into named actions. An action opens another screen or dialog, or submits work to the
 * shell's network service, whose callbacks then refresh the rows and the footer. The timed mail
 * poll is a chain of single timers: a timer starts a poll, and its completion sets the next timer,
 * so a path that starts no poll must set one itself. The entries of items_ and the rows of list_
 * match by index, and reload_areas replaces both together.
 */
#include "app/ui/screens.h"

#include "core/config.h"
#include "frame_forge/constants.h"
#include "store/database.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "core/network_status.h"
#include "app/device/device_view.h"
#include "app/shell/network_service.h"
#include "app/shell/ui_host.h"
#include "app/ui/dialog_openers.h"
#include "app/ui/dialogs/ads_dialogs.h"
#include "app/ui/store_views.h"
#include "app/ui/ui_context.h"
#include "app/ui/ui_text.h"
#include "app/shell/hand_on.h"
#include "ledger/post.h"
#include "stewardry/powers.h"
#include "stewardry/requests.h"

namespace vesk::screens {

using database::DatabaseManager;
using locale::LocaleManager;

namespace {

const auto& log() {
    static const auto logger = logging::get_logger("screens");
    return logger;
}

std::string b(bool v) { return v ? "True" : "False"; }

}  // namespace

// Keys are bound to action names and the names to handlers, so the strings in both halves must
// match exactly. Several keys may share one action, as "d" and "delete" do.
MainAreaListScreen::MainAreaListScreen() {
    bind("enter", "select_area", "btn_open_echo");
    bind("space", "next_unread_area", "btn_next_unread");
    bind("a", "search_area", "binding_search_area");
    bind("alt+a", "search_area", "binding_search_area", false);
    bind("r", "read_all_new", "binding_read_all");
    bind("o", "select_area_show_all", "binding_open_all");
    bind("ctrl+enter", "select_area_show_all", "binding_open_all", false);
    bind("s", "open_subscribe", "binding_subscribe");
    bind("e", "request_echo", "binding_request_echo", false);
    bind("m", "moderation", "binding_moderation", false);
    bind("i", "ads_info", "binding_ads_info", false);
    bind("A", "ads_manage", "binding_ads_manage", false);
    bind("d", "unsubscribe_selected", "binding_unsubscribe");
    bind("delete", "unsubscribe_selected", "binding_unsubscribe", false);
    bind("q", "quit", "btn_quit");
    bind("escape", "quit", "btn_quit");
    bind("question_mark", "show_help", "binding_help");
    bind("f1", "show_help", "binding_help");
    bind("f5", "rescan_device", "binding_rescan");
    bind("f6", "show_neighbors", "nbr_title");
    bind("f9", "show_log", "btn_show_log");
    bind("f3", "manage_taglines", "btn_taglines");
    bind("c", "cancel_or_retry_mail_poll", "binding_mail_poll_cancel_retry");

    on_action("select_area", [this] { select_area(true); });
    on_action("select_area_show_all", [this] { select_area(false); });
    on_action("next_unread_area", [this] { next_unread_area(); });
    on_action("search_area", [this] { search_area(); });
    on_action("read_all_new", [this] { read_all_new(); });
    on_action("open_subscribe", [this] { open_subscribe(); });
    on_action("request_echo", [this] { request_echo(); });
    on_action("unsubscribe_selected", [this] { unsubscribe_selected(); });
    on_action("moderation", [this] {
        // The key is bound on every node, so the right to moderate is tested when it is pressed,
        // and other nodes get a notice instead of the dialog.
        if (!stewardry::is_root_node()) {
            notify({tr("mod_not_root"), Severity::warning});
            return;
        }
        open_moderation(app(), guard([this] { reload_areas(); }));
    });
    on_action("ads_info", [this] { open_ads_info(app()); });
    on_action("ads_manage", [this] {
        if (!stewardry::is_root_node()) {
            notify({tr("mod_not_root"), Severity::warning});
            return;
        }
        open_ads_manage(app(), guard([this] { reload_banner(); }));
    });
    on_action("quit", [this] {
        // The callback holds the application and not this screen, so it needs no guard; the shell
        // is looked up only once the user has answered.
        open_confirm_quit(app(), [&application = app()](bool yes) {
            if (auto* sh = shell_of(application); yes && sh != nullptr) sh->ui().exit();
        });
    });
    on_action("show_help", [this] { open_help(app()); });
    on_action("show_log", [this] { open_log_viewer(app()); });
    on_action("show_neighbors", [this] { open_neighbors(app()); });
    on_action("manage_taglines", [this] { open_taglines(app()); });
    on_action("rescan_device", [this] { rescan_device(); });
    on_action("cancel_or_retry_mail_poll", [this] { cancel_or_retry_mail_poll(); });
}

void MainAreaListScreen::notify(const Notice& n) { show_notice(app(), n); }

// Builds the widgets and keeps pointers to those that change later. The reload and footer methods
// test these pointers and the mounted state, because they can be called when there is nothing to
// draw on.
void MainAreaListScreen::compose() {
    mount<TarvelHeader>();
    mount<tui::Static>(tui::Text::markup("[BOLD]" + tr("app_title") + "[/BOLD]   [dim]" + tr("lbl_version") + ": " +
                                         literal(config::get_version()) + "[/dim]"),
                       "app-title");
    network_ = mount<tui::Static>(tui::Text{}, "app-network");
    mount<tui::Static>(tui::Text::markup(escape_markup(area_column_header())), "area-header");
    list_ = mount<tui::ListView>("area-list");
    // Choosing a row in the list takes the same way as the "select_area" action and opens the area
    // at its unread mail.
    list_->on_selected = [this](tui::ListView&, std::size_t) { select_area(true); };
    banner_ = mount<modals::AdBanner>(std::nullopt);
    footer_ = mount<tui::Static>(tui::Text{}, "custom-footer");
    footer_->set_wrap_gap(kKeyLineGap);
}

void MainAreaListScreen::on_mount() {
    LocalizedScreen::on_mount();
    update_footer();
    // The timed poll's heartbeat runs at the program's time scale, as its radio waits do.
    const double scale = app().time_scale();
    // The pacer must be set before its interval is used for the first timer. Both values are
    // scaled alike, so their ratio of ten holds: at a scale of 0.5, a heartbeat of 60 would give
    // 30 and 300.
    pacer_ = shell::PollPacer(config::HEARTBEAT_INTERVAL * scale, 10 * config::HEARTBEAT_INTERVAL * scale);
    schedule_next_mail_poll(pacer_.interval());
    set_interval(2.0, [this] {
        // The footer is refreshed even while another screen is on top. The rows are rebuilt only
        // when this screen is the current one and the store's mark has moved since the last load.
        update_footer();
        // Mail stored by the radio or another process between polls shows in the counts.
        if (app().screen() == this && database::change_mark() != loaded_mark_) reload_areas();
    });
}

// Screens opened from here may have read or changed messages, so the counts are built again on the
// way back, without waiting for the two-second timer.
void MainAreaListScreen::on_resume() {
    update_footer();
    reload_areas();
    reload_banner();
}

void MainAreaListScreen::reload_banner() {
    if (banner_ != nullptr && is_mounted()) banner_->reload_ads();
}

// Notes the cursor and the scroll, reads the areas anew and puts both back. With the cursor on row
// 5 and two areas added above it, the area's key is found again in row 7 and the cursor goes
// there.
void MainAreaListScreen::reload_areas() {
    if (list_ == nullptr || !is_mounted()) return;
    const auto remembered = list_->index();
    // The cursor stays on its area when a poll or a subscription adds rows above it.
    std::optional<std::string> remembered_key;
    // A header is not an area to return to, so in that case only the row number is remembered.
    if (remembered && *remembered < items_.size() && items_[*remembered].type != "header")
        remembered_key = items_[*remembered].key;
    const std::size_t scroll = list_->scroll_offset();
    loaded_mark_ = database::change_mark();  // before reading: a commit meanwhile reads again
    auto items = build_area_items(read_area_list_source(own_node_id(app())));
    // The row count is compared as well, since equal items do not prove that the widget shows
    // them.
    if (items == items_ && list_->size() == items_.size()) {
        list_->focus();
        return;  // nothing changed: the cursor and the scroll stay
    }
    items_ = std::move(items);
    list_->clear();
    for (const auto& item : items_) list_->append(tui::Text::markup(item.text));
    if (!items_.empty()) {
        std::optional<std::size_t> row = remembered_key ? row_of_key(items_, *remembered_key) : std::nullopt;
        // The area may be gone, or the cursor may have stood on a header; then the old row number
        // is used, together with the new number of rows.
        if (!row) row = restore_cursor(remembered, items_.size());
        list_->set_index(row);
        // The scroll is set after the cursor, so that placing the cursor does not have the last
        // word on what is visible.
        list_->set_scroll_offset(scroll);
    }
    list_->focus();
}

// Draws both status lines from one snapshot of the network state. progress_ holds a value while a
// poll is under way, and the footer line shows it.
void MainAreaListScreen::update_footer() {
    if (footer_ == nullptr || network_ == nullptr || !is_mounted()) return;
    const auto status = network_status::get();
    footer_->update(tui::Text::markup(footer_line(*status, progress_, app().dark())));
    const std::string census = census_line(status->network_census.value_or(nlohmann::ordered_json()), app().wall());
    network_->update(tui::Text::markup(census));
    // The class follows the text: without a census the line is empty and loses "has-data".
    network_->set_class(!census.empty(), "has-data");
}

// Queues a pull from the internet and returns whether the service took it; false also means that
// there is no shell or no service. The results arrive later through the callbacks.
bool MainAreaListScreen::trigger_internet_sync() {
    auto* sh = shell_of(app());
    if (sh == nullptr || sh->net() == nullptr) return false;
    return sh->net()->submit(shell::InternetSync{
        .on_reload = guard([this] {
            reload_areas();
            update_footer();
        }),
        // The mail poll that follows tells the count; this road only
        // what it brought, or why it failed.
        .on_pulled = guard([this](int count) {
            // A pull that brought nothing stays silent.
            if (count > 0) {
                notify({LocaleManager::tr("msg_sync_pulled", {{"count", std::to_string(count)}})});
            }
        }),
        .on_failed = guard([this](const std::string& reason) {
            notify({LocaleManager::tr("msg_internet_sync_failed", {{"reason", reason}}), Severity::error});
        })});
}

// Queues a sync and then a mail poll. It returns true only when the poll was accepted, and callers
// rely on this: after true, on_mail_poll_completed sets the next timer; after false,
// background_mail_poll has to do it.
bool MainAreaListScreen::trigger_mail_poll() {
    auto* sh = shell_of(app());
    if (sh == nullptr || sh->net() == nullptr || sh->startup_connecting()) return false;
    // One waiting poll is enough; another would only repeat the work.
    if (sh->net()->mail_poll_pending()) return false;
    // A poll not started by the timer (the user's, an announcement's, a new hub's) brings
    // the timed poll back to its first interval.
    const bool timed = std::exchange(timed_poll_, false);
    if (!timed) pacer_.wake();
    // Queued before the poll, so that mail from the internet can be in the store when the poll
    // reports. Its result is ignored: a refused sync does not stop the poll.
    trigger_internet_sync();
    progress_ = MailPollProgress{0, 0, ""};
    return sh->net()->submit(
        shell::MailPoll{.on_progress = guard([this](int, int, const std::string& area, int pulled, int expected) {
                            progress_ = MailPollProgress{pulled, expected, area};
                            reload_areas();
                        }),
                        .on_completed = guard([this, timed](const nlohmann::ordered_json& result, bool cancelled) {
                            on_mail_poll_completed(result, cancelled, timed);
                        })});
}

// Ends each poll, also a cancelled one. The progress is cleared before the footer is drawn, or the
// footer would still show a running poll.
void MainAreaListScreen::on_mail_poll_completed(const nlohmann::ordered_json& result, bool cancelled, bool timed) {
    log()->debug(tr("log_ui_reload_areas_started"));
    progress_.reset();
    reload_areas();
    log()->debug(tr("log_ui_reload_areas_finished"));
    update_footer();
    // The pacer picks the delay from the result and from whether the timer started the poll.
    // Setting the timer here keeps the chain of timed polls alive.
    schedule_next_mail_poll(pacer_.after_poll(result, timed));
    if (auto notice = mail_poll_notice(result, cancelled, no_hub_said_)) notify(*notice);
}

void MainAreaListScreen::schedule_next_mail_poll(double delay) {
    // Only one timer may run. When a poll started by hand ends while a timed one is still waiting,
    // the old timer is dropped; otherwise two chains would go on side by side.
    poll_timer_.stop();
    // The delay travels with the timer, so a poll that could not start is tried again after the
    // same time.
    poll_timer_ = set_timer(delay, [this, delay] { background_mail_poll(delay); });
}

void MainAreaListScreen::background_mail_poll(double delay) {
    // A timed poll waits while the board's air budget holds timed polls back.
    auto* sh = shell_of(app());
    if (sh != nullptr) {
        if (const auto wait = sh->timed_poll_wait()) {
            // Nothing is polled now; the timer is set for the wait that the shell gave, and the
            // question is asked again then.
            schedule_next_mail_poll(*wait);
            return;
        }
    }
    // The flag is up only during this call. It is lowered again below because trigger_mail_poll
    // can return before it has taken the flag.
    timed_poll_ = true;
    const bool started = trigger_mail_poll();
    timed_poll_ = false;
    // A poll that did not start has no completion to set the next timer, so the chain would end
    // here.
    if (!started) schedule_next_mail_poll(delay);
}

// One key with three meanings: it cancels a running poll, leaves a queued one alone, and starts a
// new one when there is neither.
void MainAreaListScreen::cancel_or_retry_mail_poll() {
    auto* sh = shell_of(app());
    if (sh == nullptr || sh->net() == nullptr) return;
    auto* net = sh->net();
    log()->debug(LocaleManager::tr("log_hotkey_c_pressed", {{"running", b(net->mail_poll_active())},
                                                            {"cancel_set", b(net->mail_poll_cancel_requested())}}));
    if (net->mail_poll_active()) {
        // Cancelling takes time, and the poll counts as active until it is over. A second press in
        // that time is only logged.
        if (!net->mail_poll_cancel_requested()) {
            net->cancel_mail_poll();
            log()->info(tr("log_hotkey_c_marked_cancel"));
            notify({tr("msg_mail_poll_cancelling")});
        } else {
            log()->debug(tr("log_hotkey_c_cancel_ignored"));
        }
        return;
    }
    if (net->mail_poll_pending()) {
        // Queued behind other work: it starts by itself, nothing more is queued.
        log()->debug(tr("log_hotkey_c_poll_not_started"));
        notify({tr("msg_mail_poll_queued")});
        return;
    }
    if (trigger_mail_poll()) {
        log()->info(tr("log_hotkey_c_poll_started"));
        notify({tr("msg_mail_poll_started")});
    } else {
        log()->debug(tr("log_hotkey_c_poll_not_started"));
        // A refusal during startup gets its own text, since the user then has to wait for the
        // device and not for other work.
        notify({sh->startup_connecting() ? tr("msg_startup_connecting_wait") : tr("msg_mail_poll_queued"),
                Severity::warning});
    }
}

void MainAreaListScreen::rescan_device() {
    auto* sh = shell_of(app());
    if (sh == nullptr || sh->net() == nullptr) return;
    // The device is still being connected, and a rescan would get in the way of that.
    if (sh->startup_connecting()) {
        notify({tr("msg_startup_connecting_wait"), Severity::warning, "Meshtastic"});
        return;
    }
    notify({tr("msg_rescan_started"), Severity::information, "Meshtastic"});
    // The shell stops the services, rescans and starts them again before this runs.
    sh->rescan_device(
        "manual", guard([this](bool found, const std::optional<std::string>& reason) {
            // The callback runs later, so the shell is looked up again and not carried over from
            // the key press.
            auto* s = shell_of(app());
            if (found && s != nullptr) {
                const auto device = s->device_view();
                notify({LocaleManager::tr("msg_rescan_found", {{"role", device ? device->role() : ""},
                                                               {"node_id", device ? device->node_id() : ""}}),
                        Severity::information, "Meshtastic"});
            } else {
                // The reason given by the rescan comes first; the general text stands in when
                // there is none or it is empty.
                notify({reason && !reason->empty() ? *reason : tr("msg_rescan_not_found"), Severity::warning,
                        "Meshtastic"});
            }
            update_footer();
        }));
}

void MainAreaListScreen::select_area(bool start_at_unread) {
    const auto idx = list_ ? list_->index() : std::nullopt;
    // Without a cursor, with an index past the items, or on a header there is nothing to open.
    if (!idx || *idx >= items_.size() || items_[*idx].type == "header") return;
    const auto& item = items_[*idx];
    app().push_screen(
        std::make_unique<MessageListScreen>(item.key, item.desc, item.type == "virtual", start_at_unread));
}

void MainAreaListScreen::next_unread_area() {
    if (items_.empty()) return;
    const auto row = next_unread_row(items_, list_->index());
    if (!row) return;
    // The cursor has to move first, because select_area opens whichever row it stands on.
    list_->set_index(*row);
    select_area(true);
}

// Opens the reader directly on the next unread message, without the message list between. When no
// target is left, the user is told that all is read.
void MainAreaListScreen::read_all_new() {
    const auto target = find_next_unread_target(std::nullopt, own_node_id(app()), hidden_areas_active());
    if (!target) {
        notify({tr("msg_read_all_done")});
        return;
    }
    app().push_screen(
        std::make_unique<MessageReaderScreen>(target->name, target->index, target->kind == "virtual", true));
}

// Searches only the areas listed at the moment. Choosing one moves the cursor there and does not
// open the area.
void MainAreaListScreen::search_area() {
    std::vector<AreaSearchItem> candidates;
    for (const auto& c : search_candidates(items_)) candidates.push_back({c.key, c.label});
    if (candidates.empty()) return;
    open_area_search(app(), std::move(candidates), guard([this](std::optional<std::string> key) {
                         if (!key || key->empty()) return;
                         // The rows may have been rebuilt while the dialog was open, so the key is
                         // turned into a row only now; a key that has gone leaves the cursor in
                         // place.
                         if (auto row = row_of_key(items_, *key)) list_->set_index(*row);
                     }));
}

void MainAreaListScreen::open_subscribe() {
    const auto status = network_status::get();
    const bool hub = config::is_hub_role(status->role);
    auto* sh = shell_of(app());
    const bool polling = sh != nullptr && sh->net() != nullptr && sh->net()->mail_poll_active();
    log()->debug(LocaleManager::tr("log_hotkey_s_pressed", {{"nearby_hubs", std::to_string(status->nearby_hubs)},
                                                            {"i_am_hub", b(hub)},
                                                            {"mail_poll_active", b(polling)}}));
    // A plain node needs a hub in reach to subscribe. A hub may go on without one.
    if (status->nearby_hubs == 0 && !hub) {
        log()->debug(tr("log_hotkey_s_blocked"));
        notify({tr("err_no_hub_nearby"), Severity::error});
        return;
    }
    // Past the check above, zero nearby hubs is possible only on a hub. So a hub with three others
    // nearby gives true, and a plain node with one hub gives false.
    const bool local_only = hub || status->nearby_hubs == 0;
    log()->debug(LocaleManager::tr("log_hotkey_s_opened", {{"local_only", b(local_only)}}));
    // The full name is needed: inside the class, open_subscribe alone would mean this method and
    // not the dialog.
    vesk::screens::open_subscribe(
        app(), local_only, guard([this](std::optional<nlohmann::ordered_json> result) {
            if (!result || !result->is_object()) return;
            // One period is chosen in the dialog and used for all the picked areas.
            const auto period = config::get_string(*result, "period");
            int count = 0;
            if (auto it = result->find("picks"); it != result->end() && it->is_array()) {
                for (const auto& pick : *it) {
                    const auto name = config::get_string(pick, "name");
                    // A pick without a name cannot be joined and is left out of the count too.
                    if (!name) continue;
                    subscribe_to_area(*name, config::get_string(pick, "title").value_or(""),
                                      config::get_string(pick, "scope"), config::get_string(pick, "country"),
                                      config::get_string(pick, "region"), period);
                    ++count;
                }
            }
            if (count > 0) notify({LocaleManager::tr("msg_subscribed_count", {{"count", std::to_string(count)}})});
        }));
}

// Joins in the local store first, then asks the hub, then keeps the record and redraws. Without a
// network service the local join and the record are still made, but no command goes out.
void MainAreaListScreen::subscribe_to_area(const std::string& name, std::string title, std::optional<std::string> scope,
                                           std::optional<std::string> country, std::optional<std::string> region,
                                           std::optional<std::string> period) {
    if (title.empty()) title = tr("default_echo_desc");
    // Without a scope, all three geographic fields are taken from the area name, replacing a
    // country or region passed in, so that they belong together.
    if (!scope) {
        const auto geo = config::parse_geo_from_name(name);
        scope = geo.scope;
        country = geo.country;
        region = geo.region;
    }
    area_list_view().join_area(name, title, scope, country, region, period);
    if (auto* sh = shell_of(app()); sh != nullptr && sh->net() != nullptr) {
        sh->net()->submit(shell::AreaFixCmd{"+" + name});
    }
    store_control_message("%JOIN", name);
    reload_areas();
    update_footer();
}

// Writes a netmail from this node to the areafix address, such as subject "%JOIN" with the body
// "%JOIN" and the area name. An error while storing it is raised to the caller.
void MainAreaListScreen::store_control_message(const std::string& verb, const std::string& area) {
    models::Message m;
    m.msg_id = new_message_id();
    m.area_name = database::NETMAIL_AREA;
    m.from_user = own_name(config::ConfigManager::load_config());
    m.from_node = own_node_id(app());
    m.to_user = std::string(frame_forge::AREAFIX_USER);
    m.to_node = std::string(frame_forge::AREAFIX_NODE_ID);
    m.subject = verb;
    m.timestamp = time_stamp(app().wall());
    m.body = verb + " " + area;
    // The user's own command must not show up as unread mail.
    m.is_read = true;
    // Kept here as the record of the join or leave; the command itself went to the hub as an
    // AreaFixCmd, so nothing is handed on.
    ledger::post({std::move(m)}).rethrow_error();
}

void MainAreaListScreen::unsubscribe_selected() {
    const auto idx = list_ ? list_->index() : std::nullopt;
    if (!idx || *idx >= items_.size()) return;
    const auto item = items_[*idx];
    // Only echo areas can be left. The governance and netmail areas are kept even if they are
    // listed as echoes.
    if (item.type != "echo" || item.key == database::GOV_AREA || item.key == database::NETMAIL_AREA) return;
    // The key is copied into the callback, because items_ may be replaced while the dialog is
    // open.
    open_confirm_unsubscribe(app(), item.key, guard([this, area = item.key](bool yes) {
                                 if (!yes) return;
                                 if (auto* sh = shell_of(app()); sh != nullptr && sh->net() != nullptr) {
                                     sh->net()->submit(shell::AreaFixCmd{"-" + area});
                                 }
                                 area_list_view().leave_area(area);
                                 store_control_message("%LEAVE", area);
                                 reload_areas();
                             }));
}

void MainAreaListScreen::request_echo() {
    // The root may be unknown. The dialog receives the empty optional as it is, while the
    // recipient list below gets an empty string instead.
    const auto root = address_view().root_node_id();
    open_echo_request(app(), root, guard([this, root](std::optional<nlohmann::ordered_json> req) {
                          if (!req || !req->is_object()) return;
                          const std::string area = config::get_string(*req, "area").value_or("");
                          const std::string sender = own_name(config::ConfigManager::load_config());
                          const std::string own = own_node_id(app());
                          // A separate message is built and posted for each recipient, so three
                          // recipients give three messages with the same request.
                          for (const auto& node : address_view().netmail_recipients(root.value_or(""), own)) {
                              auto m = stewardry::build_request_message(
                                  area, config::get_string(*req, "title").value_or(""),
                                  config::get_string(*req, "desc").value_or(""),
                                  config::get_string(*req, "lang").value_or(""), sender, own, node);
                              // Unlike the join and leave records, these messages are passed on
                              // through the hand-on callback. An error raised here ends the loop
                              // before the notice that the request was sent.
                              ledger::post({std::move(m)}, shell::hand_on_posted(shell_of(app()))).rethrow_error();
                          }
                          notify({LocaleManager::tr("echo_req_sent", {{"area", area}})});
                          reload_areas();
                      }));
}

}  // namespace vesk::screens
