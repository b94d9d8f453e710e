// Governance records in the message store: intake, verification through the
// installed rules, the state tables and their queries.
//
// Scopes, by kind: "area" per area; "msg" per area and message id; "author"
// and "mod" per area and key (keys compared in lower case); "warn" per area
// and key, where every warning counts; "root" one for the network; "ad" per
// target and text; "adx" per hash. gov_state holds the deciding record of
// each scope; a later applied record replaces it only when its (ts, sig) is
// greater, so records may arrive in any order and every node ends in the
// same state.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <mutex>

#include "store/database.h"
#include "store/database_gov.h"
#include "store/database_sql.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "platform/text/ascii.h"

namespace vesk::database {

namespace {

std::optional<std::string> field_text(const nlohmann::ordered_json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void log_rules_error(const std::string& msg_id, const std::exception& e) {
    logging::get_logger("database")
        ->warn(locale::LocaleManager::tr("log_db_gov_rules_error", {{"msg_id", msg_id}, {"error", e.what()}}));
}

std::optional<std::int64_t> field_int(const nlohmann::ordered_json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

void install_governance_rules(std::shared_ptr<const GovernanceRules> rules) {
    auto& state = detail::store_state();
    {
        std::lock_guard lock(state.rules_mutex);
        state.rules = rules;
    }
    if (rules) {
        state.warn_limit.store(rules->warn_limit());
        DatabaseManager::reexamine_governance();
    }
}

std::shared_ptr<const GovernanceRules> governance_rules() {
    auto& state = detail::store_state();
    std::lock_guard lock(state.rules_mutex);
    return state.rules;
}

}  // namespace vesk::database

namespace vesk::database::detail {

namespace {

struct Applied {
    bool applied = false;
    std::optional<std::string> moderators_changed_in;
};

// What a verified record says, once every field the store needs is present.
struct Placement {
    std::string act;
    std::int64_t ts = 0;
    std::string sig;
    std::string arg;
    std::optional<std::int64_t> exp;
    GovernanceEffect effect;
};

// The scope a record decides: the (area, arg) key of its kind.
struct Scope {
    std::string area;
    std::string arg;
};

// Parses the body through the rules and stores the record's area. A body the
// rules cannot parse as an object is marked unreadable; nothing is returned
// then, nor when the rules fail.
std::optional<nlohmann::ordered_json> read_record(Connection& c, const GovernanceRules& rules,
                                                  const std::string& msg_id, const std::string& body) {
    std::optional<nlohmann::ordered_json> rec;
    try {
        rec = rules.parse_body(body);
    } catch (const std::exception& e) {
        log_rules_error(msg_id, e);
        return std::nullopt;
    }
    if (!rec || !rec->is_object()) {
        Stmt st = c.prepare("UPDATE gov_records SET status = 2 WHERE msg_id = ?1");
        st.bind(1, msg_id).run();
        return std::nullopt;
    }
    Stmt st = c.prepare("UPDATE gov_records SET area = ?2 WHERE msg_id = ?1");
    st.bind(1, msg_id).bind(2, field_text(*rec, "area").value_or("")).run();
    return rec;
}

// Whether the rules accept the record against the area's current moderators;
// a record they do not accept stays pending.
bool verified(Connection& c, const GovernanceRules& rules, const nlohmann::ordered_json& rec, const std::string& area,
              const std::string& msg_id) {
    bool valid = false;
    try {
        valid = rules.verify_record(rec, moderators(c, area, now_seconds()));
    } catch (const std::exception& e) {
        log_rules_error(msg_id, e);
    }
    if (!valid) {
        logging::get_logger("database")
            ->debug(locale::LocaleManager::tr("log_db_gov_record_pending", {{"msg_id", msg_id}}));
    }
    return valid;
}

// The fields of a verified record, or nothing when the rules passed a record
// the store cannot place (it then stays pending).
std::optional<Placement> placement_of(const GovernanceRules& rules, const nlohmann::ordered_json& rec,
                                      const std::string& msg_id) {
    auto act = field_text(rec, "act");
    auto ts = field_int(rec, "ts");
    auto sig = field_text(rec, "sig");
    std::optional<std::int64_t> exp;
    if (auto it = rec.find("exp"); it != rec.end() && !it->is_null()) {
        exp = field_int(rec, "exp");
        if (!exp) return std::nullopt;
    }
    std::optional<GovernanceEffect> effect;
    if (act) {
        try {
            effect = rules.effect_of(*act);
        } catch (const std::exception& e) {
            log_rules_error(msg_id, e);
        }
    }
    if (!act || !ts || !sig || !effect) return std::nullopt;
    return Placement{.act = std::move(*act),
                     .ts = *ts,
                     .sig = std::move(*sig),
                     .arg = field_text(rec, "arg").value_or(""),
                     .exp = exp,
                     .effect = std::move(*effect)};
}

Scope scope_of(const std::string& kind, const std::string& area, const std::string& arg) {
    Scope scope{area, arg};
    if (kind == "area") {
        scope.arg.clear();
    } else if (kind == "root") {
        scope.area.clear();
        scope.arg.clear();
    } else if (kind == "author" || kind == "warn" || kind == "mod") {
        scope.arg = text::ascii_lower(arg);
    } else if (kind == "adx") {
        scope.area.clear();
    }
    return scope;
}

// Writes the record's effect into the state tables: a warning adds a row (every
// warning counts), any other kind replaces its scope's deciding record when its
// (ts, sig) is greater. Returns the area whose moderators changed, if any.
std::optional<std::string> write_effect(Connection& c, const Placement& p, const Scope& scope,
                                        const std::string& msg_id) {
    const std::string& kind = p.effect.kind;
    if (kind == "warn") {
        if (!p.effect.state.empty()) {
            Stmt st = c.prepare(
                "INSERT INTO gov_warnings(area, author, ts, sig, exp, msg_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                "ON CONFLICT DO NOTHING");
            st.bind(1, scope.area)
                .bind(2, scope.arg)
                .bind_int(3, p.ts)
                .bind(4, p.sig)
                .bind_opt_int(5, p.exp)
                .bind(6, msg_id)
                .run();
        }
        return std::nullopt;
    }
    Stmt st = c.prepare(
        "INSERT INTO gov_state(kind, area, arg, act, state, ts, sig, exp, msg_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(kind, area, arg) DO UPDATE SET act = excluded.act, state = excluded.state, "
        "ts = excluded.ts, sig = excluded.sig, exp = excluded.exp, msg_id = excluded.msg_id "
        "WHERE excluded.ts > gov_state.ts OR (excluded.ts = gov_state.ts AND excluded.sig > gov_state.sig)");
    int changed = st.bind(1, kind)
                      .bind(2, scope.area)
                      .bind(3, scope.arg)
                      .bind(4, p.act)
                      .bind(5, p.effect.state)
                      .bind_int(6, p.ts)
                      .bind(7, p.sig)
                      .bind_opt_int(8, p.exp)
                      .bind(9, msg_id)
                      .run();
    if (kind == "author" && p.effect.state.empty()) {
        Stmt ub = c.prepare(
            "INSERT INTO gov_unblocks(area, author, ts, sig) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(area, author) DO UPDATE SET ts = excluded.ts, sig = excluded.sig "
            "WHERE excluded.ts > gov_unblocks.ts OR (excluded.ts = gov_unblocks.ts AND excluded.sig > "
            "gov_unblocks.sig)");
        ub.bind(1, scope.area).bind(2, scope.arg).bind_int(3, p.ts).bind(4, p.sig).run();
    }
    if (kind == "mod" && changed > 0) return scope.area;
    return std::nullopt;
}

void mark_applied(Connection& c, const Placement& p, const std::string& msg_id) {
    Stmt st = c.prepare(
        "UPDATE gov_records SET status = 1, act = ?2, kind = ?3, arg = ?4, ts = ?5, exp = ?6, sig = ?7 "
        "WHERE msg_id = ?1");
    st.bind(1, msg_id)
        .bind(2, p.act)
        .bind(3, p.effect.kind)
        .bind(4, p.arg)
        .bind_int(5, p.ts)
        .bind_opt_int(6, p.exp)
        .bind(7, p.sig)
        .run();
}

Applied process_record(Connection& c, const GovernanceRules& rules, const std::string& msg_id,
                       const std::string& body) {
    // The rules run inside the write transaction of the change that examines the record.
    assert(!sqlite3_get_autocommit(c.handle()) && "governance records are applied inside a write transaction");
    auto rec = read_record(c, rules, msg_id, body);
    if (!rec) return {};
    std::string area = field_text(*rec, "area").value_or("");
    if (!verified(c, rules, *rec, area, msg_id)) return {};
    auto placement = placement_of(rules, *rec, msg_id);
    if (!placement) return {};

    Applied result;
    result.applied = true;
    result.moderators_changed_in =
        write_effect(c, *placement, scope_of(placement->effect.kind, area, placement->arg), msg_id);
    mark_applied(c, *placement, msg_id);
    logging::get_logger("database")
        ->info(locale::LocaleManager::tr("log_db_gov_record_applied", {{"act", placement->act}, {"area", area}}));
    return result;
}

// The moderators of `area` changed: every applied act that a moderator may
// sign there (message, author and warning scopes) goes back to pending and its
// effects are dropped, so that it is judged again against the new moderators.
// The state then depends only on which records the store holds, never on the
// order in which they came: a removed moderator's acts lose their effect, and
// regain it when the moderator is appointed again.
void reopen_moderated_acts(Connection& c, const std::string& area) {
    c.prepare(
         "UPDATE gov_records SET status = 0 WHERE status = 1 AND area = ?1 "
         "AND kind IN ('msg', 'author', 'warn')")
        .bind(1, area)
        .run();
    c.prepare("DELETE FROM gov_state WHERE area = ?1 AND kind IN ('msg', 'author')").bind(1, area).run();
    c.prepare("DELETE FROM gov_warnings WHERE area = ?1").bind(1, area).run();
    c.prepare("DELETE FROM gov_unblocks WHERE area = ?1").bind(1, area).run();
}

// Examines the pending records of `area` (all of them without one) and of
// every area whose moderators change on the way; a named area is one whose
// moderators changed, so its moderated acts are judged afresh. Returns how
// many applied.
int reexamine(Connection& c, const GovernanceRules& rules, std::optional<std::string> area) {
    int applied = 0;
    std::vector<std::optional<std::string>> work{std::move(area)};
    while (!work.empty()) {
        auto current = std::move(work.back());
        work.pop_back();
        if (current) reopen_moderated_acts(c, *current);
        std::vector<std::pair<std::string, std::string>> pending;
        {
            Stmt st = c.prepare(
                "SELECT msg_id, body FROM gov_records WHERE status = 0 "
                "AND (?1 IS NULL OR area IS NULL OR area = ?1) ORDER BY ts, msg_id");
            st.bind(1, current);
            while (st.step()) pending.emplace_back(st.text(0), st.text(1));
        }
        for (const auto& [id, body] : pending) {
            Applied r = process_record(c, rules, id, body);
            if (r.applied) ++applied;
            if (r.moderators_changed_in) work.emplace_back(*r.moderators_changed_in);
        }
    }
    return applied;
}

}  // namespace

std::optional<std::string> area_state(Connection& c, std::string_view area, std::int64_t now) {
    Stmt st = c.prepare(
        "SELECT state FROM gov_state WHERE kind = 'area' AND area = ?1 AND arg = '' AND state <> '' "
        "AND (exp IS NULL OR exp > ?2)");
    st.bind(1, area).bind_int(2, now);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

std::vector<std::string> moderators(Connection& c, std::string_view area, std::int64_t now) {
    Stmt st = c.prepare(
        "SELECT arg FROM gov_state WHERE kind = 'mod' AND area = ?1 AND state <> '' "
        "AND (exp IS NULL OR exp > ?2) ORDER BY arg");
    st.bind(1, area).bind_int(2, now);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

void take_in_record(Connection& c, std::string_view msg_id, std::string_view body) {
    {
        Stmt st = c.prepare("INSERT INTO gov_records(msg_id, body) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
        if (st.bind(1, msg_id).bind(2, body).run() == 0) return;
    }
    auto rules = governance_rules();
    if (!rules) return;
    Applied r = process_record(c, *rules, std::string(msg_id), std::string(body));
    if (r.moderators_changed_in) reexamine(c, *rules, r.moderators_changed_in);
}

}  // namespace vesk::database::detail

namespace vesk::database {

using detail::conn;
using detail::Connection;
using detail::ReadTxn;
using detail::Stmt;
using detail::WriteTxn;

std::optional<std::string> DatabaseManager::get_area_state(std::string_view area) {
    return detail::area_state(conn(), area, now_seconds());
}

std::map<std::string, std::string> DatabaseManager::get_area_states() {
    Connection& c = conn();
    Stmt st = c.prepare(
        "SELECT area, state FROM gov_state WHERE kind = 'area' AND arg = '' AND state <> '' "
        "AND (exp IS NULL OR exp > ?1)");
    st.bind_int(1, now_seconds());
    std::map<std::string, std::string> out;
    while (st.step()) out.emplace(st.text(0), st.text(1));
    return out;
}

std::vector<std::string> DatabaseManager::get_moderators(std::string_view area) {
    return detail::moderators(conn(), area, now_seconds());
}

AuthorStatus DatabaseManager::get_author_status(std::string_view area, std::string_view pubkey) {
    std::string key = text::ascii_lower(pubkey);
    std::int64_t now = now_seconds();
    Connection& c = conn();
    ReadTxn txn(c);
    AuthorStatus status;
    bool blocked = false;
    std::optional<std::int64_t> block_until;
    {
        Stmt st = c.prepare(
            "SELECT exp FROM gov_state WHERE kind = 'author' AND area = ?1 AND arg = ?2 AND state <> '' "
            "AND (exp IS NULL OR exp > ?3)");
        st.bind(1, area).bind(2, key).bind_int(3, now);
        if (st.step()) {
            blocked = true;
            block_until = st.opt_integer(0);
        }
    }
    // Warnings in force given after the latest unblock, latest end first (no
    // end counts as the latest).
    std::vector<std::optional<std::int64_t>> ends;
    {
        Stmt st = c.prepare(
            "SELECT w.exp FROM gov_warnings w LEFT JOIN gov_unblocks u "
            "ON u.area = w.area AND u.author = w.author "
            "WHERE w.area = ?1 AND w.author = ?2 AND (w.exp IS NULL OR w.exp > ?3) "
            "AND (u.ts IS NULL OR w.ts > u.ts OR (w.ts = u.ts AND w.sig > u.sig)) "
            "ORDER BY w.exp IS NULL DESC, w.exp DESC");
        st.bind(1, area).bind(2, key).bind_int(3, now);
        while (st.step()) ends.push_back(st.opt_integer(0));
    }
    status.warnings = static_cast<int>(ends.size());
    int limit = detail::store_state().warn_limit.load();
    bool warned_out = limit > 0 && status.warnings >= limit;
    // A ban by warnings lasts while `limit` of them stay in force: until the
    // limit-th latest end.
    std::optional<std::int64_t> warn_until = warned_out ? ends[static_cast<std::size_t>(limit - 1)] : std::nullopt;
    status.banned = blocked || warned_out;
    if (blocked && warned_out) {
        if (block_until && warn_until) status.ban_until = std::max(*block_until, *warn_until);
    } else if (blocked) {
        status.ban_until = block_until;
    } else if (warned_out) {
        status.ban_until = warn_until;
    }
    return status;
}

bool DatabaseManager::is_msg_retracted(std::string_view area, std::string_view msg_id) {
    Connection& c = conn();
    Stmt st = c.prepare(
        "SELECT 1 FROM gov_state WHERE kind = 'msg' AND area = ?1 AND arg = ?2 AND state <> '' "
        "AND (exp IS NULL OR exp > ?3)");
    st.bind(1, area).bind(2, msg_id).bind_int(3, now_seconds());
    return st.step();
}

std::set<std::string> DatabaseManager::get_retracted_ids(std::string_view area) {
    Connection& c = conn();
    Stmt st = c.prepare(
        "SELECT arg FROM gov_state WHERE kind = 'msg' AND area = ?1 AND state <> '' "
        "AND (exp IS NULL OR exp > ?2)");
    st.bind(1, area).bind_int(2, now_seconds());
    std::set<std::string> out;
    while (st.step()) out.insert(st.text(0));
    return out;
}

std::optional<std::string> DatabaseManager::get_root_node_id() {
    // The scope of "root" is the whole network; the node id is the deciding
    // record's own argument.
    Connection& c = conn();
    Stmt st = c.prepare(
        "SELECT r.arg FROM gov_state g JOIN gov_records r ON r.msg_id = g.msg_id "
        "WHERE g.kind = 'root' AND g.area = '' AND g.arg = '' AND g.state <> '' "
        "AND (g.exp IS NULL OR g.exp > ?1)");
    st.bind_int(1, now_seconds());
    if (!st.step()) return std::nullopt;
    auto id = st.text(0);
    if (id.empty()) return std::nullopt;
    return id;
}

std::vector<AdRecord> DatabaseManager::get_active_ads() {
    Connection& c = conn();
    Stmt st = c.prepare(
        "SELECT area, arg, exp FROM gov_state WHERE kind = 'ad' AND state <> '' "
        "AND (exp IS NULL OR exp > ?1) ORDER BY ts, sig");
    st.bind_int(1, now_seconds());
    std::vector<AdRecord> out;
    while (st.step()) out.push_back(AdRecord{st.text(0), st.text(1), st.opt_integer(2)});
    return out;
}

std::vector<AdExemption> DatabaseManager::get_ad_exemptions() {
    Connection& c = conn();
    Stmt st = c.prepare(
        "SELECT arg, exp FROM gov_state WHERE kind = 'adx' AND state <> '' "
        "AND (exp IS NULL OR exp > ?1) ORDER BY ts, sig");
    st.bind_int(1, now_seconds());
    std::vector<AdExemption> out;
    while (st.step()) out.push_back(AdExemption{st.text(0), st.opt_integer(1)});
    return out;
}

bool DatabaseManager::is_ad_exempt(std::string_view pubkey_hex) {
    auto rules = governance_rules();
    if (!rules) return false;
    std::string hash = rules->ad_exempt_hash(pubkey_hex);
    Connection& c = conn();
    Stmt st = c.prepare(
        "SELECT 1 FROM gov_state WHERE kind = 'adx' AND area = '' AND arg = ?1 AND state <> '' "
        "AND (exp IS NULL OR exp > ?2)");
    st.bind(1, hash).bind_int(2, now_seconds());
    return st.step();
}

int DatabaseManager::reexamine_governance() {
    auto rules = governance_rules();
    if (!rules) return 0;
    Connection& c = conn();
    WriteTxn txn(c);
    int applied = detail::reexamine(c, *rules, std::nullopt);
    txn.commit();
    return applied;
}

int DatabaseManager::pending_governance_count() {
    Connection& c = conn();
    Stmt st = c.prepare("SELECT COUNT(*) FROM gov_records WHERE status = 0");
    return st.step() ? static_cast<int>(st.integer(0)) : 0;
}

}  // namespace vesk::database
