#include "app/ui/compose.h"

#include <algorithm>
#include <set>

#include "core/config.h"
#include "core/locale_manager.h"
#include "app/shell/network_service.h"
#include "app/ui/editor_ops.h"
#include "app/ui/ui_text.h"
#include "platform/clock/clock.h"
#include "platform/text/utf8.h"
#include "frame_forge/constants.h"
#include "frame_forge/frame_forge.h"
#include "frame_forge/node_id.h"

namespace vesk::screens {

using locale::LocaleManager;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Message base_message(std::string area, const Sender& from, std::string body) {
    Message m;
    m.msg_id = new_message_id();
    m.area_name = std::move(area);
    m.from_user = from.name;
    m.from_node = from.node_id;
    m.timestamp = time_stamp(from.wall > 0 ? from.wall : clock::system_clock()->wall());
    m.body = std::move(body);
    m.is_read = true;
    return m;
}

std::string lower(std::string_view s) { return config::to_lower(s); }

}  // namespace

namespace {

// Hexadecimal digits as a signature, a key or a sealed body has them: they barely compress.
std::string stand_in_hex(std::size_t digits, std::uint64_t seed) {
    static const char* hex = "0123456789abcdef";
    std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
    std::string out;
    out.reserve(digits);
    while (out.size() < digits) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out.push_back(hex[x & 15]);
    }
    return out;
}

}  // namespace

bool fits_radio_frame(const Message& m, int mtu) {
    // What the ledger adds before the message travels, at the sizes it has.
    Message wire = m;
    if (!wire.signature) wire.signature = stand_in_hex(128, 1);
    if (!wire.from_pubkey) wire.from_pubkey = stand_in_hex(64, 2);
    if (!wire.sender_enc_pubkey) wire.sender_enc_pubkey = stand_in_hex(64, 3);
    if (wire.area_name == database::NETMAIL_AREA && !wire.encrypted_body) {
        wire.encrypted_body = stand_in_hex(2 * (wire.body.size() + 48), 4);
        wire.body.clear();
    }
    nlohmann::ordered_json payload = wire.to_dict();
    payload["area"] = wire.area_name;
    payload["area_title"] = wire.area_name;
    // The header has the same size whichever node sends it.
    const auto frame = frame_forge::FrameForge::pack(frame_forge::ECHO_MSG, "0x00000001", payload);
    return frame.size() <= frame_forge::radio_message_max_bytes(mtu);
}

int configured_radio_mtu() {
    const auto& setting = config::settings::RADIO_MTU_BYTES;
    const auto cfg = config::ConfigManager::load_config();
    const nlohmann::ordered_json* stored = config::stored(cfg, setting.key);
    if (stored == nullptr) return static_cast<int>(setting.fallback);
    try {
        return frame_forge::FrameForge::mtu_from_setting(*stored);
    } catch (const std::exception&) {
        return static_cast<int>(setting.fallback);
    }
}

std::string reply_subject(std::string_view subject) {
    if (starts_with(subject, "Re:")) return std::string(subject);
    return "Re: " + std::string(subject);
}

std::string forward_subject(std::string_view subject) {
    if (starts_with(subject, "Fwd:")) return std::string(subject);
    return "Fwd: " + std::string(subject);
}

std::string quote_initials(std::string_view from_user) {
    const std::u32string cps = vesk::text::to_code_points(from_user);
    std::string initials;
    bool in_word = false;
    for (char32_t cp : cps) {
        if (is_unicode_space(cp)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            initials += config::to_upper(vesk::text::to_utf8(std::u32string(1, cp)));
        }
    }
    return initials.empty() ? "AU" : initials;
}

std::string quote_text(const Message& replied) {
    if (replied.body.empty()) return "";
    const std::string initials = quote_initials(replied.from_user);
    std::string out;
    bool first = true;
    for (const auto& line : split_lines(replied.body, false)) {
        if (!first) out += "\n";
        first = false;
        out += initials + "> " + line;
    }
    return out + "\n\n";
}

std::string forward_text(const Message& source) {
    return "--- " +
           LocaleManager::tr("lbl_forwarded_from", {{"area", source.area_name}, {"author", source.display_from()}}) +
           " ---\n\n" + source.body;
}

std::string new_message_area(std::string_view list_area, bool is_virtual) {
    return is_virtual ? std::string(database::NETMAIL_AREA) : std::string(list_area);
}

bool reply_is_personal(std::string_view area_name, const Message& replied, bool is_personal) {
    return is_personal || area_name == database::NETMAIL_AREA || replied.area_name == database::NETMAIL_AREA;
}

std::variant<Message, ComposeError> build_reply(std::string_view area_name, const Message& replied, bool personal,
                                                std::string body, const Sender& from) {
    Message m =
        base_message(personal ? std::string(database::NETMAIL_AREA) : std::string(area_name), from, std::move(body));
    m.to_user = replied.from_user;
    if (personal) {
        const std::optional<std::string> target = frame_forge::same_node_id(replied.from_node, from.node_id)
                                                      ? replied.to_node
                                                      : std::optional(replied.from_node);
        const auto canonical = target ? frame_forge::try_canonical_node_id(*target) : std::nullopt;
        if (!canonical) return ComposeError{"err_netmail_no_recipient"};
        m.to_node = *canonical;
    }
    m.subject = reply_subject(replied.subject);
    m.reply_to_id = replied.msg_id;
    return m;
}

Message build_forward(std::string_view target_area, const Message& source, std::string body, const Sender& from) {
    Message m = base_message(std::string(target_area), from, std::move(body));
    m.to_user = "All";
    m.to_node = "*";
    m.subject = forward_subject(source.subject);
    return m;
}

Message build_new(std::string_view area_name, std::string_view to_field, std::string_view subject_field,
                  std::string body, std::string_view to_node, const Sender& from) {
    Message m = base_message(std::string(area_name), from, std::move(body));
    const std::string to = config::trim(to_field);
    if (!to.empty()) {
        m.to_user = to;
    } else {
        m.to_user = area_name == database::NETMAIL_AREA ? std::string(to_node) : "All";
    }
    m.to_node = std::string(to_node);
    const std::string subject = config::trim(subject_field);
    m.subject = subject.empty() ? "No subject" : subject;
    return m;
}

std::variant<std::string, ComposeError> netmail_recipient(const std::optional<std::string>& picked,
                                                          std::string_view to_field) {
    if (picked) return *picked;
    const std::string to = config::trim(to_field);
    if (to.empty()) return ComposeError{"err_netmail_no_recipient"};
    if (auto id = frame_forge::try_canonical_node_id(to)) return *id;
    return ComposeError{"err_netmail_bad_node_id"};
}

std::string netmail_addressee(std::string_view to_field, std::string_view picked_label,
                              const std::optional<std::string>& picked_node, std::string_view no_name_text) {
    const std::string to = config::trim(to_field);
    if (to.empty()) return "";
    if (picked_node && to == config::trim(picked_label)) {
        const std::string suffix = " (" + *picked_node + ")";
        std::string name =
            to.size() > suffix.size() && to.ends_with(suffix) ? to.substr(0, to.size() - suffix.size()) : "";
        name = config::trim(name);
        if (name.empty() || name == config::trim(no_name_text)) return "";
        return name;
    }
    if (frame_forge::try_canonical_node_id(to)) return "";
    return to;
}

std::string failure_reason(const std::exception& e) {
    if (auto store = shell::store_failure_text(e)) return *store;
    return e.what();
}

std::vector<ContactCandidate> contact_candidates(const ContactSources& src) {
    // 1. Address book, one entry per node id (a later row renames the first).
    std::vector<ContactCandidate> book;
    for (const auto& row : src.address_book) {
        const std::string label = row.display_name + " (" + row.node_id + ")";
        auto it =
            std::find_if(book.begin(), book.end(), [&](const ContactCandidate& c) { return c.node_id == row.node_id; });
        if (it != book.end()) {
            it->label = label;
        } else {
            book.push_back({row.node_id, label, false, ""});
        }
    }
    auto book_name = [&](const std::string& id) -> std::string {
        for (const auto& c : book) {
            if (c.node_id != id) continue;
            const auto pos = c.label.rfind(" (");
            return pos == std::string::npos ? c.label : c.label.substr(0, pos);
        }
        return "";
    };
    // 2. Live nodes.
    std::vector<ContactCandidate> live;
    std::set<std::string> live_ids;
    for (const auto& rec : src.live_nodes) {
        const auto id = rec.is_object() ? config::get_string(rec, "node_id") : std::nullopt;
        if (!id || id->empty() || live_ids.count(*id)) continue;
        std::string name = config::get_string(rec, "short_name").value_or("");
        if (name.empty()) name = book_name(*id);
        if (name.empty()) name = src.no_name_text;
        live.push_back({*id, name + " (" + *id + ")", true, ""});
        live_ids.insert(*id);
    }
    // 3. The rest of the address book.
    std::vector<ContactCandidate> rest;
    for (const auto& c : book) {
        if (!live_ids.count(c.node_id)) rest.push_back(c);
    }
    // 4. Frequent correspondents, taken out of the pools.
    std::vector<ContactCandidate> frequent;
    if (!src.own_node_id.empty()) {
        std::set<std::string> seen;
        for (const auto& id : src.frequent) {
            if (!seen.insert(id).second) continue;
            auto take = [&](std::vector<ContactCandidate>& pool) -> bool {
                auto it =
                    std::find_if(pool.begin(), pool.end(), [&](const ContactCandidate& c) { return c.node_id == id; });
                if (it == pool.end()) return false;
                frequent.push_back(*it);
                pool.erase(it);
                return true;
            };
            if (!take(live) && !take(rest)) {
                frequent.push_back({id, src.no_name_text + " (" + id + ")", false, ""});
            }
        }
    }
    // 5. Frequent, live, rest.
    std::vector<ContactCandidate> out = std::move(frequent);
    out.insert(out.end(), live.begin(), live.end());
    out.insert(out.end(), rest.begin(), rest.end());
    // 6. The root node first.
    if (src.root_node_id && !src.root_node_id->empty()) {
        const std::string& root = *src.root_node_id;
        std::erase_if(out, [&](const ContactCandidate& c) { return frame_forge::same_node_id(c.node_id, root); });
        out.insert(out.begin(), {root, src.root_label_text + " (" + root + ")", false,
                                 "root root-node root node \u0440\u0443\u0442 \u043A\u043E\u0440\u0435\u043D\u044C"});
    }
    return out;
}

ContactRows filter_contacts(const std::vector<ContactCandidate>& candidates, std::string_view input) {
    ContactRows rows;
    const std::string mask = config::trim(input);
    const std::string m = lower(mask);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        if (m.empty() || lower(c.node_id).find(m) != std::string::npos || lower(c.label).find(m) != std::string::npos ||
            lower(c.search_words).find(m) != std::string::npos) {
            rows.shown.push_back(i);
        }
    }
    if (!mask.empty()) rows.manual_id = frame_forge::try_canonical_node_id(mask);
    return rows;
}

}  // namespace vesk::screens
