#include "app/ui/area_rows.h"

#include "core/config.h"
#include "core/locale_manager.h"
#include "app/ui/posting.h"
#include "app/ui/store_views.h"
#include "app/ui/ui_text.h"
#include "platform/text/cells.h"

namespace vesk::screens {

using locale::LocaleManager;

namespace {

constexpr int kTitleCells = 35;

std::string num(std::int64_t n) { return std::to_string(n); }

bool is_system_or_netmail(std::string_view name) {
    return name == database::GOV_AREA || name == database::NETMAIL_AREA;
}

void add_target(std::vector<AreaItem>& items, int& counter, std::string type, std::string key, std::string desc,
                const database::FolderStats& counts) {
    AreaItem item{
        .type = std::move(type), .key = std::move(key), .desc = std::move(desc), .unread = counts.unread_count};
    item.text = area_target_row(counter++, item.desc, counts.total_count, counts.unread_count, item.key);
    items.push_back(std::move(item));
}

void add_header(std::vector<AreaItem>& items, std::string_view title_key) {
    items.push_back(AreaItem{.type = "header", .unread = 0, .text = area_section_row(LocaleManager::tr(title_key))});
}

}  // namespace

AreaListSource read_area_list_source(std::string_view own_node_id) {
    AreaListSource s;
    const AreaListView& store = area_list_view();
    s.areas = store.areas();
    s.netmail = store.folder_stats(database::FOLDER_NETMAIL, own_node_id);
    s.archive = store.folder_stats("ARCHIVE", own_node_id);
    s.in = store.folder_stats("IN", std::nullopt);
    s.out = store.folder_stats("OUT", std::nullopt);
    s.cfg = config::ConfigManager::load_config();
    return s;
}

std::string area_column_header() {
    return " " + rjust(LocaleManager::tr("col_num"), 3) + "  " + ljust(LocaleManager::tr("col_desc"), kTitleCells) +
           " " + rjust(LocaleManager::tr("col_total"), 7) + " " + rjust(LocaleManager::tr("col_unread"), 7) + "  " +
           LocaleManager::tr("col_echo");
}

std::string area_target_row(int number, std::string_view title, std::int64_t total, std::int64_t unread,
                            std::string_view echo_id) {
    const std::string fitted = vesk::text::fit_to_cells(sanitize_controls(title, false), kTitleCells);
    return " " + rjust(std::to_string(number), 2) + "\u25BA " + escape_markup(fitted) + " " + rjust(num(total), 7) +
           " " + rjust(num(unread), 7) + "  " + literal(echo_id);
}

std::string area_section_row(std::string_view title) {
    return " [dim]\u2500\u2500\u2500 " + std::string(title) + " \u2500\u2500\u2500[/dim]";
}

std::vector<AreaItem> build_area_items(const AreaListSource& source) {
    std::vector<AreaItem> items;
    int counter = 1;
    for (const auto& rec : source.areas) {
        if (rec.name == database::GOV_AREA) {
            add_header(items, "section_system");
            add_target(items, counter, "echo", rec.name, rec.description, {rec.total_count, rec.unread_count});
            break;
        }
    }
    add_header(items, "section_netmail");
    add_target(items, counter, "virtual", database::FOLDER_NETMAIL, LocaleManager::tr("folder_netmail"),
               source.netmail);
    add_header(items, "section_local");
    add_target(items, counter, "virtual", "ARCHIVE", LocaleManager::tr("folder_archive"), source.archive);
    add_target(items, counter, "virtual", "IN", LocaleManager::tr("folder_inbox"), source.in);
    add_target(items, counter, "virtual", "OUT", LocaleManager::tr("folder_outbox"), source.out);

    std::vector<const database::AreaRecord*> echoes;
    for (const auto& rec : source.areas) {
        if (is_system_or_netmail(rec.name)) continue;
        if (config::area_hidden(rec.to_json(), source.cfg)) continue;
        echoes.push_back(&rec);
    }
    if (!echoes.empty()) {
        add_header(items, "section_echoes");
        for (const auto* rec : echoes) {
            add_target(items, counter, "echo", rec->name, rec->description + gov_area_tag(rec->gov_state),
                       {rec->total_count, rec->unread_count});
        }
    }
    return items;
}

std::optional<std::size_t> restore_cursor(std::optional<std::size_t> remembered, std::size_t rows) {
    if (rows == 0) return std::nullopt;
    if (remembered && *remembered < rows) return remembered;
    return 0;
}

std::optional<std::size_t> next_unread_row(const std::vector<AreaItem>& items, std::optional<std::size_t> cursor) {
    const std::size_t n = items.size();
    if (n == 0) return std::nullopt;
    const std::size_t cur = (cursor && *cursor < n) ? *cursor : 0;
    auto qualifies = [&](std::size_t i) { return items[i].type != "header" && items[i].unread > 0; };
    if (qualifies(cur)) return cur;
    for (std::size_t off = 1; off < n; ++off) {
        const std::size_t i = (cur + off) % n;
        if (qualifies(i)) return i;
    }
    return std::nullopt;
}

std::vector<SearchCandidate> search_candidates(const std::vector<AreaItem>& items) {
    std::vector<SearchCandidate> out;
    for (const auto& item : items) {
        if (item.type == "header") continue;
        out.push_back({item.key, item.key + " \u2014 " + item.desc});
    }
    return out;
}

std::optional<std::size_t> row_of_key(const std::vector<AreaItem>& items, std::string_view key) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].type != "header" && items[i].key == key) return i;
    }
    return std::nullopt;
}

std::vector<ReadTarget> read_targets_of(const std::vector<database::AreaRecord>& areas,
                                        const nlohmann::ordered_json& cfg, bool apply_hidden) {
    std::vector<ReadTarget> out;
    for (const auto& rec : areas) {
        if (rec.name == database::GOV_AREA) {
            out.push_back({"echo", std::string(database::GOV_AREA)});
            break;
        }
    }
    out.push_back({"virtual", database::FOLDER_NETMAIL});
    for (const auto& rec : areas) {
        if (is_system_or_netmail(rec.name)) continue;
        if (apply_hidden && config::area_hidden(rec.to_json(), cfg)) continue;
        out.push_back({"echo", rec.name});
    }
    return out;
}

std::vector<ReadTarget> get_global_read_targets(bool apply_hidden) {
    return read_targets_of(area_list_view().areas(), config::ConfigManager::load_config(), apply_hidden);
}

std::vector<models::Message> load_list_messages(std::string_view name, bool is_virtual, std::string_view own_node_id) {
    return message_list_view().messages(name, is_virtual, own_node_id);
}

std::optional<UnreadTarget> find_next_unread_target(std::optional<std::string> after_key, std::string_view own_node_id,
                                                    bool apply_hidden) {
    const auto targets = get_global_read_targets(apply_hidden);
    const std::size_t n = targets.size();
    std::size_t start = 0;
    if (after_key) {
        for (std::size_t i = 0; i < n; ++i) {
            if (targets[i].name == *after_key) {
                start = i + 1;
                break;
            }
        }
    }
    for (std::size_t off = 0; off < n; ++off) {
        const auto& t = targets[(start + off) % n];
        const auto msgs = load_list_messages(t.name, t.kind == "virtual", own_node_id);
        for (std::size_t i = 0; i < msgs.size(); ++i) {
            if (!msgs[i].is_read) return UnreadTarget{t.kind, t.name, i};
        }
    }
    return std::nullopt;
}

}  // namespace vesk::screens
