/*
 * Turns the snapshots in NeighborInputs into a title, column heads and styled rows ready for a
 * table widget. build_neighbor_table first sorts the radio nodes into groups, because the set of
 * VESK node ids gathered there decides which confirmed relay peers are kept out of the internet
 * group. Node records are laid out by node_row, while the status line of a peer comes from
 * peer_status_text. The small field readers at the top turn an absent or wrongly typed JSON value
 * into an empty or missing one, so an incomplete record still gives a row. No state is kept here
 * between calls, and even the current time comes in with the argument.
 */
#include "app/ui/dialogs/neighbor_rows.h"

#include <cmath>
#include <ctime>
#include <set>

#include "core/locale_manager.h"
#include "core/config.h"
#include "app/device/device_types.h"
#include "app/ui/dialogs/dialog_text.h"
#include "platform/text/time_text.h"

namespace vesk::modals {
namespace {

using nlohmann::ordered_json;

std::string str_field(const ordered_json& r, const char* key) {
    const auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes integers as well as floating values. NaN and infinity count as missing, so the age test
// and the time formatting get finite numbers.
std::optional<double> num_field(const ordered_json& r, const char* key) {
    const auto it = r.find(key);
    if (it == r.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Stricter than num_field: a value stored as 2.0 is not an integer to the JSON library and gives
// nothing; it is not rounded.
std::optional<int> int_field(const ordered_json& r, const char* key) {
    const auto it = r.find(key);
    if (it == r.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
}

// Absent, non-boolean and false all read as false here; opt_bool_field keeps them apart.
bool bool_field(const ordered_json& r, const char* key) {
    const auto it = r.find(key);
    return it != r.end() && it->is_boolean() && it->get<bool>();
}

// Keeps "not stated" separate from false, since neighbor_path_text overrides the board's mark only
// when a real true or false was given.
std::optional<bool> opt_bool_field(const ordered_json& r, const char* key) {
    const auto it = r.find(key);
    if (it == r.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::string local_hhmm(double t) { return vesk::text::local_time_text(static_cast<std::time_t>(t), "%H:%M"); }

struct StatusGlyph {
    const char* glyph;
    const char* style;
    const char* key;
    const char* fallback;
};

// Picks the glyph, its style and the text key for a peer status. A status other than the two
// tested, the empty one included, is shown as pending.
StatusGlyph status_glyph(const std::string& status) {
    if (status == "confirmed")
        return {"✓", "green", "nbr_via_internet_confirmed", "{method}, подтверждён протоколом в {time}"};
    if (status == "unresponsive")
        return {"✗", "red", "nbr_via_internet_unresponsive", "{method}, не отвечает по протоколу (с {time})"};
    return {"○", "dim", "nbr_via_internet_pending", "{method}, обнаружен в {time}, не проверен"};
}

std::string method_label(const std::string& via) {
    if (via == "relay") return dialog_text("nbr_via_method_relay", "Релей");
    if (via == "lan") return dialog_text("nbr_via_method_lan", "LAN");
    return dialog_text("nbr_via_method_dht", "DHT");
}

// A peer without a "via" field counts as "dht", which matches the fallback label in method_label.
std::string peer_via(const ordered_json& p) {
    const std::string v = str_field(p, "via");
    return v.empty() ? std::string("dht") : v;
}

// The node id of a relay peer, or its address and port for the others.
std::string peer_address(const ordered_json& p) {
    const auto it = p.find("addr");
    if (it == p.end()) return "-";
    if (it->is_string()) return it->get<std::string>();
    // A pair is joined with a colon: ["host", 4403] gives "host:4403", because dump() writes a
    // number without quotes.
    if (it->is_array() && it->size() == 2) {
        const auto& host = (*it)[0];
        const auto& port = (*it)[1];
        std::string h = host.is_string() ? host.get<std::string>() : host.dump();
        std::string pt = port.is_string() ? port.get<std::string>() : port.dump();
        return h + ":" + pt;
    }
    // Any other shape is shown as its JSON text, so the row still carries something to tell the
    // peer by.
    return it->dump();
}

// A confirmed peer shows its confirmation time and falls back to last_seen when that is missing;
// the other states use last_seen directly. With neither time the text carries "-".
std::string peer_status_text(const ordered_json& p, const NeighborInputs& in) {
    const std::string status = str_field(p, "status");
    const StatusGlyph g = status_glyph(status);
    std::optional<double> t;
    if (status == "confirmed") t = num_field(p, "confirmed_at");
    if (!t) t = num_field(p, "last_seen");
    const auto fmt = in.format_time ? in.format_time : local_hhmm;
    const std::string time = t ? fmt(*t) : std::string("-");
    return dialog_text(g.key, g.fallback, {{"method", method_label(peer_via(p))}, {"time", time}});
}

// Gives an object in every case, so the caller can look up fields without testing whether the peer
// sent any info.
ordered_json info_of(const ordered_json& p) {
    const auto it = p.find("info");
    return it != p.end() && it->is_object() ? *it : ordered_json::object();
}

// Tells whether a confirmed relay peer belongs to this node and is recent enough to be listed
// under it. With a node_timeout of 300, a confirmation at 1000 still passes when now is 1300 and
// fails at 1301; a peer without confirmed_at fails.
bool is_fresh_relay_of(const ordered_json& p, const std::string& node_id, const NeighborInputs& in) {
    if (peer_via(p) != "relay" || str_field(p, "status") != "confirmed") return false;
    const auto it = p.find("addr");
    if (it == p.end() || !it->is_string() || it->get<std::string>() != node_id) return false;
    const auto at = num_field(p, "confirmed_at");
    return at && in.now - *at <= in.node_timeout;
}

// Has no age test, unlike is_fresh_relay_of. A confirmed relay of a listed VESK node therefore
// stays out of the internet group even after its confirmation has aged past node_timeout, and then
// has no row in either place.
bool is_merged_relay(const ordered_json& p, const std::set<std::string>& vesk_ids) {
    if (peer_via(p) != "relay" || str_field(p, "status") != "confirmed") return false;
    const auto it = p.find("addr");
    return it != p.end() && it->is_string() && vesk_ids.contains(it->get<std::string>());
}

// Fills the first cell and leaves the others blank, so a group header has the same number of cells
// as a data row.
std::vector<StyledText> header_row(const std::string& title, const std::string& colour) {
    std::vector<StyledText> row(NEIGHBOR_COLUMNS);
    row[0] = styled("── " + title + " ──", "bold " + colour);
    return row;
}

StyledText internet_dot(bool on) { return on ? styled("●", "green") : styled("-"); }

// A missing level or one above 100 is shown as "-". The threshold itself is not low: 19 is bold
// red, 20 is plain.
StyledText battery_cell(std::optional<int> level) {
    if (!level || *level > 100) return styled("-");
    const std::string text = std::to_string(*level) + "%";
    return *level < LOW_BATTERY_THRESHOLD ? styled(text, "bold red") : styled(text);
}

std::string name_or_dash(const std::string& name) { return name.empty() ? std::string("-") : name; }

// Cells must stay in the order of t.columns in build_neighbor_table. The check mark before the
// name needs a verifier callback, a non-empty id and a positive answer. The internet dot needs
// three things at once: the board link up, a hub role and the node's own internet mark.
std::vector<StyledText> node_row(const ordered_json& r, const std::string& colour, const NeighborInputs& in) {
    const std::string id = str_field(r, "node_id");
    std::string name = name_or_dash(str_field(r, "short_name"));
    if (in.is_identity_verified && !id.empty() && in.is_identity_verified(id)) name = "✓ " + name;
    const std::string role = str_field(r, "role");
    return {styled(id, colour),
            styled(name, colour),
            styled(role, colour),
            styled(neighbor_path_text(int_field(r, "hops_away"), bool_field(r, "via_mqtt"),
                                      opt_bool_field(r, "proto_via_mqtt")),
                   colour),
            internet_dot(!in.board_link_down && config::is_hub_role(role) && bool_field(r, "internet")),
            battery_cell(int_field(r, "battery_level"))};
}

}  // namespace

std::string neighbor_path_text(std::optional<int> hops, bool via_mqtt, std::optional<bool> proto_via_mqtt) {
    // The node's own frames say more about the road than the board's node
    // database: an MQTT-only node may still be listed there as direct.
    if (proto_via_mqtt == true && !via_mqtt) {
        // The board's hop count describes a radio path, so it is dropped together with its mark.
        // Hops 0, via_mqtt false and proto_via_mqtt true thus give "MQTT" and not "direct".
        via_mqtt = true;
        hops.reset();
    } else if (proto_via_mqtt == false && via_mqtt) {
        // Here the hop count is kept: hops 2, via_mqtt true and proto_via_mqtt false read as two
        // hops with no mention of MQTT.
        via_mqtt = false;
    }
    if (via_mqtt) {
        if (!hops) return dialog_text("nbr_via_mqtt", "MQTT");
        return dialog_text("nbr_path_mqtt", "{hops} от вас, через MQTT",
                           {{"hops", locale::LocaleManager::format_hops(*hops)}});
    }
    if (!hops) return dialog_text("nbr_via_unknown", "Неизвестно");
    if (*hops == 0) return dialog_text("nbr_via_direct", "Напрямую");
    return dialog_text("nbr_path_relay", "{hops} от вас", {{"hops", locale::LocaleManager::format_hops(*hops)}});
}

// Works on row positions. Remembered row 7 in a table of 5 rows gives 4, and a negative one gives
// the first row.
std::optional<int> restored_cursor_row(int remembered, int row_count) {
    if (row_count <= 0) return std::nullopt;
    if (remembered < 0) return 0;
    return remembered < row_count ? remembered : row_count - 1;
}

NeighborTable build_neighbor_table(const NeighborInputs& in) {
    NeighborTable t;
    const int heard = static_cast<int>(in.nodes.size());
    // While the board link is down the title counts no node as reachable, although the rows heard
    // earlier are still listed.
    const int live = in.board_link_down ? 0 : heard;
    t.title =
        dialog_text("nbr_title_totals", "Соседние узлы — доступные: {live} / известные: {total}",
                    {{"live", std::to_string(live)}, {"total", std::to_string(in.known_nodes_total.value_or(heard))}});
    if (in.board_link_down) {
        t.title += " — " + *in.board_link_down + " — " +
                   dialog_text("nbr_board_link_down", "связи с платой нет: что плата слышала последним");
    }
    const std::string stale = "grey58";
    t.columns = {
        styled(dialog_text("nbr_col_node", "Узел")),         styled(dialog_text("nbr_col_short_name", "Имя")),
        styled(dialog_text("nbr_col_role", "Роль")),         styled(dialog_text("nbr_col_via", "Путь")),
        styled(dialog_text("nbr_col_internet", "Интернет")), styled(dialog_text("nbr_col_battery", "Батарея"))};

    // Own node.
    t.rows.push_back(header_row(dialog_text("nbr_group_self", "Этот узел"), "cyan"));
    t.rows.push_back({styled(str_field(in.self, "node_id"), "cyan"),
                      styled(name_or_dash(str_field(in.self, "short_name")), "cyan"),
                      styled(str_field(in.self, "role"), "cyan"), styled(dialog_text("nbr_via_self", "Вы"), "cyan"),
                      internet_dot(in.self_online), styled("-")});

    // These vectors hold pointers into in.nodes, so they are valid only while the input lives and
    // its vectors are not changed; both hold for this call.
    std::vector<const ordered_json*> vesk, participants, technical;
    std::set<std::string> vesk_ids;
    for (const auto& r : in.nodes) {
        const std::string role = str_field(r, "role");
        // The technical role is tested before is_vesk. A VESK node with such a role is listed as
        // technical and its id stays out of vesk_ids, so its confirmed relay peers remain in the
        // internet group.
        if (device::TECHNICAL_ROLES.contains(role)) {
            technical.push_back(&r);
        } else if (bool_field(r, "is_vesk")) {
            vesk.push_back(&r);
            vesk_ids.insert(str_field(r, "node_id"));
        } else {
            participants.push_back(&r);
        }
    }

    // A lost board link wins over the theme: the grey replaces gold in both the light and the dark
    // one.
    const std::string gold = in.board_link_down ? stale : in.dark_theme ? "gold1" : "#8a6d00";
    if (!vesk.empty()) {
        t.rows.push_back(header_row(dialog_text("nbr_group_vesk", "Хабы/Клиенты VESK"), gold));
        for (const auto* r : vesk) {
            t.rows.push_back(node_row(*r, gold, in));
            const std::string id = str_field(*r, "node_id");
            // Adds one more row per fresh relay route right below the node, repeating its id, name
            // and role. Its dot is green even with the board link down, since the route was
            // confirmed over the internet and not heard by the board.
            for (const auto& p : in.peers) {
                if (!is_fresh_relay_of(p, id, in)) continue;
                t.rows.push_back({styled(id, gold), styled(name_or_dash(str_field(*r, "short_name")), gold),
                                  styled(str_field(*r, "role"), gold), styled(peer_status_text(p, in), gold),
                                  styled("●", "green"), styled("-", gold)});
            }
        }
    }

    std::vector<const ordered_json*> internet;
    for (const auto& p : in.peers)
        if (str_field(p, "status") == "confirmed" && !is_merged_relay(p, vesk_ids)) internet.push_back(&p);
    if (!internet.empty()) {
        t.rows.push_back(header_row(dialog_text("nbr_group_internet", "Внешняя сеть"), "magenta"));
        for (const auto* p : internet) {
            const ordered_json info = info_of(*p);
            // The address is the fallback label; an id the peer reported about itself replaces it.
            std::string node = peer_address(*p);
            const std::string info_id = str_field(info, "id");
            if (!info_id.empty()) node = info_id;
            const std::string info_name = str_field(info, "name");
            const StatusGlyph g = status_glyph(str_field(*p, "status"));
            StyledText role = styled(g.glyph, g.style);
            const std::string info_role = str_field(info, "role");
            // The role cell is made of two spans, so the glyph keeps its status style while the
            // role text takes the group colour.
            if (!info_role.empty()) role.push_back(Span{" " + info_role, "magenta"});
            t.rows.push_back({styled(node, "magenta"), styled(name_or_dash(info_name), "magenta"), role,
                              styled(peer_status_text(*p, in), "magenta"), styled("●", "green"),
                              styled("-", "magenta")});
        }
    }

    if (!participants.empty()) {
        const std::string green = in.board_link_down ? stale : "green";
        t.rows.push_back(header_row(dialog_text("nbr_group_participants", "Участники"), green));
        for (const auto* r : participants) t.rows.push_back(node_row(*r, green, in));
    }
    if (!technical.empty()) {
        // This group is grey with the link up as well, so it needs no separate stale colour.
        t.rows.push_back(header_row(dialog_text("nbr_group_technical", "Технические узлы"), "grey58"));
        for (const auto* r : technical) t.rows.push_back(node_row(*r, "grey58", in));
    }
    return t;
}

}  // namespace vesk::modals
