/*
 * Drives the neighbour list and the subscription dialog, and supplies store-backed answers for the
 * latter. The neighbour list polls the device link on a timer, has build_neighbor_table lay the
 * snapshots out and refills its table. The subscription dialog leaves its choices to the
 * SubscribeFlow: widget events go into the flow, and render_view copies the flow's view back into
 * the widgets. The rendering_ flag keeps those writes from being taken for user input.
 * store_subscribe_backend reads the catalogue and area views at the time of each question.
 */
#include "app/ui/dialogs/network_dialogs.h"

#include <chrono>

#include "store/database.h"
#include "core/network_status.h"
#include "app/ui/footer.h"
#include "app/ui/store_views.h"

namespace vesk::modals {

// ---- neighbours -------------------------------------------------------------------

NeighborListModal::NeighborListModal(DeviceSource device) : device_(std::move(device)) {
    bind("f6", "dismiss_modal", "", false);
}

void NeighborListModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-neighbors");
    title_ = box->mount<tui::Label>(literal(t("nbr_title", "Соседние узлы")), "neighbors-title");
    table_ = box->mount<tui::DataTable>("neighbors-table");
    auto* ok = box->mount<tui::Button>(literal(t("btn_ok", "ОК")), "btn-close-neighbors", tui::Variant::Primary);
    ok->on_pressed = [this](tui::Button&) { dismiss(); };
}

// Fills the table at once, because the timer first fires after 2 s. Needs the widgets mounted by
// compose().
void NeighborListModal::on_mount() {
    refresh_table();
    set_interval(2.0, [this] { refresh_table(); });
    table_->focus();
}

void NeighborListModal::refresh_table() {
    // The shared pointer keeps this device view alive for the whole refresh, even if the link is
    // replaced meanwhile. With no device the table keeps what it last showed.
    const auto dev = device_ ? device_() : nullptr;
    if (!dev) return;
    NeighborInputs in;
    in.nodes = dev->get_active_nodes_snapshot();
    in.peers = dev->get_internet_peers_snapshot();
    in.self = dev->get_self_node_info();
    in.known_nodes_total = dev->known_nodes_total();
    in.node_timeout = dev->node_timeout();
    // Captures the pointer by value, so the callback holds the device view for as long as the
    // inputs exist.
    in.is_identity_verified = [dev](const std::string& id) { return dev->is_identity_verified(id); };
    const auto st = network_status::get();
    // A caller-supplied self_online takes the place of the status snapshot. Without either, the
    // own node counts as offline.
    if (self_online) {
        in.self_online = self_online();
    } else {
        in.self_online = st && (st->mqtt_connected || st->has_internet_route);
    }
    // The link counts as down only when a real, non-mock status reports a board link in a state
    // other than "up". With no status or no board link entry the rows are drawn as live.
    if (st && !st->is_mock && st->board_link && st->board_link->state != "up") {
        in.board_link_down = screens::board_link_text(*st->board_link);
    }
    in.dark_theme = application() ? application()->dark() : true;
    in.now = clock->wall();
    const NeighborTable t = build_neighbor_table(in);

    title_->update(literal(t.title));
    // Cursor and scroll offset must be read before the table is emptied below.
    const int row = static_cast<int>(table_->cursor_row());
    const int scroll = table_->scroll_y();
    // Columns are cleared too, because add_columns() puts the full set back at each refresh.
    table_->clear(/*columns=*/true);
    std::vector<tui::Text> cols;
    for (const auto& c : t.columns) cols.push_back(to_text(c));
    table_->add_columns(std::move(cols));
    for (const auto& r : t.rows) {
        std::vector<tui::Text> cells;
        for (const auto& c : r) cells.push_back(to_text(c));
        table_->add_row(std::move(cells));
    }
    // The cursor returns to a row position, not to a node, so it may rest on another node when
    // rows above it come or go. The move does not scroll; the saved offset is set right after it.
    if (const auto to = restored_cursor_row(row, static_cast<int>(table_->row_count()))) {
        table_->move_cursor(static_cast<std::size_t>(*to), /*scroll=*/false);
        table_->set_scroll_y(scroll);
    }
}

// ---- subscription --------------------------------------------------------------------

SubscribeModal::SubscribeModal(SubscribeBackend backend, bool local_only, bool lora_only)
    : flow_(std::make_shared<SubscribeFlow>(std::move(backend), local_only, lora_only)) {}

// The flow is shared and may outlive the dialog, so it is told explicitly that the dialog is gone.
SubscribeModal::~SubscribeModal() { flow_->close(); }

// Builds the widgets in their waiting state: region disabled, area list hidden, confirm disabled.
// render_view() then sets all three from the flow's view.
void SubscribeModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-subscribe");
    box->mount<tui::Label>(literal(t("hdr_subscribe", "Подписка на эхоконференцию")), "sub-title");
    box->mount<tui::Label>(literal(t("lbl_sub_country", "Страна")), "", std::vector<std::string>{"field-label"});
    auto* country = box->mount<tui::Select>(std::vector<tui::Select::Option>{}, t("msg_hub_loading", "Загрузка…"), true,
                                            "sub-country");
    box->mount<tui::Label>(literal(t("lbl_sub_region", "Регион")), "", std::vector<std::string>{"field-label"});
    auto* region = box->mount<tui::Select>(std::vector<tui::Select::Option>{}, "—", true, "sub-region");
    region->set_disabled(true);
    box->mount<tui::Label>(tui::Text{}, "sub-status", std::vector<std::string>{"warning-text"});
    auto* echoes = box->mount<tui::SelectionList>("sub-echo-list");
    echoes->set_visible(false);
    box->mount<tui::Label>(literal(t("lbl_replication_period", "Глубина истории")), "",
                           std::vector<std::string>{"field-label"});
    std::vector<tui::Select::Option> periods;
    for (const auto& p : flow_->view().periods) periods.emplace_back(literal(p.label), p.value);
    auto* period = box->mount<tui::Select>(std::move(periods), "", false, "sub-period");
    // Set before on_changed is assigned below, so this first value cannot come back as a choice by
    // the user.
    period->preset(flow_->view().period);
    auto* row = box->mount<tui::Horizontal>("sub-buttons");
    auto* ok = row->mount<tui::Button>(literal(t("btn_sub_action", "Подписаться (%JOIN)")), "btn-sub-confirm",
                                       tui::Variant::Success);
    ok->set_disabled(true);
    auto* cancel = row->mount<tui::Button>(literal(t("btn_cancel", "Отмена")), "btn-sub-cancel", tui::Variant::Error);

    // Ignores changes made while render_view() is writing. Without the test, such a change would
    // go back into the flow and start a second render inside the first.
    country->on_changed = [this](tui::Select& s) {
        if (rendering_ || !s.value()) return;
        flow_->choose_country(*s.value());
        render_view();
    };
    region->on_changed = [this](tui::Select& s) {
        if (rendering_ || !s.value()) return;
        flow_->choose_region(*s.value());
        render_view();
    };
    // Needs no rendering_ test, because render_view() never touches the period select.
    period->on_changed = [this](tui::Select& s) {
        if (s.value()) flow_->choose_period(*s.value());
    };
    // Passes the whole selection, not the one row that changed. The redraw afterwards puts back a
    // tick the flow did not let go.
    echoes->on_selection_changed = [this](tui::SelectionList& l) {
        if (rendering_) return;
        const auto v = l.selected();
        flow_->set_ticked(std::set<std::string>(v.begin(), v.end()));
        render_view();
    };
    // An empty result from confirm() leaves the dialog open.
    ok->on_pressed = [this](tui::Button&) {
        if (auto r = flow_->confirm()) dismiss(std::move(*r));
    };
    cancel->on_pressed = [this](tui::Button&) { dismiss(); };
}

void SubscribeModal::on_mount() {
    // Late answers redraw only while the dialog is mounted.
    flow_->set_on_change(guard([this] { render_view(); }));
    // Opened after the change callback is set, so a change reported from here on reaches the
    // dialog.
    flow_->open();
    render_view();
    query_one("sub-country").focus();
}

// Brings the widgets in line with the flow's view. Option lists are replaced only when they differ
// from the copies in the shown_ members, so an unrelated change leaves them in place.
void SubscribeModal::render_view() {
    const SubscribeView& v = flow_->view();
    rendering_ = true;
    auto& country = query_one<tui::Select>("sub-country");
    if (v.countries != shown_countries_) {
        std::vector<tui::Select::Option> opts;
        for (const auto& c : v.countries) opts.emplace_back(literal(c.label), c.value);
        country.set_options(std::move(opts));
        shown_countries_ = v.countries;
    }
    // Writes the value only when the flow has one and the widget shows another; an unset choice
    // leaves the select as it is.
    if (v.country && country.value() != v.country) country.preset(v.country);
    country.set_prompt(v.country_prompt);
    auto& region = query_one<tui::Select>("sub-region");
    if (v.regions != shown_regions_) {
        std::vector<tui::Select::Option> opts;
        for (const auto& r : v.regions) opts.emplace_back(literal(r.label), r.value);
        region.set_options(std::move(opts));
        shown_regions_ = v.regions;
    }
    region.set_disabled(!v.region_enabled);
    if (v.region && region.value() != v.region) region.preset(v.region);
    auto& status = query_one<tui::Label>("sub-status");
    status.update(literal(v.status));
    status.set_visible(!v.status.empty());
    auto& echoes = query_one<tui::SelectionList>("sub-echo-list");
    const auto selected = echoes.selected();
    // Differing ticks force a rebuild even when the rows are the same. If the user unticks an area
    // that the flow keeps in v.ticked, the rows match but the selection does not, and the rebuild
    // ticks it again.
    if (v.echoes != shown_echoes_ || std::set<std::string>(selected.begin(), selected.end()) != v.ticked) {
        const auto keep = echoes.index();
        // Must be worked out before shown_echoes_ is overwritten below, or the rows would look
        // unchanged each time and the cursor would not go to the top of a new list.
        const bool same_rows = v.echoes == shown_echoes_;
        echoes.clear();
        for (const auto& e : v.echoes) echoes.add(literal(e.label), e.value, v.ticked.contains(e.value));
        shown_echoes_ = v.echoes;
        // A row the flow kept ticked (an area subscribed already) keeps the cursor where it was.
        if (same_rows && keep)
            echoes.set_index(*keep);
        else if (!v.echoes.empty())
            echoes.set_index(0);
    }
    echoes.set_visible(v.echo_visible);
    query_one<tui::Button>("btn-sub-confirm").set_disabled(!v.confirm_enabled);
    // Cleared after the last widget write, so that user input counts again.
    rendering_ = false;
    refresh();
}

// Sets local_geo_index and local_leaf and nothing else. Both capture nothing and read the views
// when called, so an answer reflects the store at that moment.
SubscribeBackend store_subscribe_backend() {
    using nlohmann::ordered_json;
    SubscribeBackend b;
    b.local_geo_index = [] {
        ordered_json gi = ordered_json::object();
        for (const auto& [c, rs] : screens::catalog_view().geo_index()) gi[c] = rs;
        // The global areas of the own catalogue, as a hub answers them to its nodes.
        ordered_json globals = ordered_json::array();
        for (const auto& a : screens::area_list_view().areas()) {
            // An area counts as global when its scope is absent, empty or "global", and it must
            // also be in the catalogue. The entry written below says "global" in all three cases.
            if ((a.scope && !a.scope->empty() && *a.scope != "global") || !screens::catalog_view().in_catalog(a.name))
                continue;
            globals.push_back(ordered_json{{"name", a.name},
                                           {"title", a.description},
                                           {"scope", "global"},
                                           {"country", nullptr},
                                           {"region", nullptr}});
        }
        return ordered_json{{"geo_index", gi}, {"global_areas", globals}};
    };
    b.local_leaf = [](const std::string& c, const std::optional<std::string>& r) {
        ordered_json out = ordered_json::array();
        // The view points into r, which outlives the lookup; an absent region is passed on as
        // absent, not as an empty string.
        std::optional<std::string_view> region;
        if (r) region = *r;
        for (const auto& a : screens::catalog_view().areas_for_leaf(c, region)) {
            ordered_json e = ordered_json::object();
            e["name"] = a.name;
            e["title"] = a.description;  // the store's description is the title
            // An absent value becomes a JSON null, so these keys are present in each entry, as
            // they are for the global areas.
            e["scope"] = a.scope ? ordered_json(*a.scope) : ordered_json(nullptr);
            e["country"] = a.country ? ordered_json(*a.country) : ordered_json(nullptr);
            e["region"] = a.region ? ordered_json(*a.region) : ordered_json(nullptr);
            out.push_back(std::move(e));
        }
        return out;
    };
    return b;
}

}  // namespace vesk::modals
