// Messages, virtual folders, offers and areas of the message store.
#include "store/database.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <limits>

#include "core/config.h"
#include "frame_forge/node_id.h"
#include "platform/text/ascii.h"
#include "store/database_gov.h"
#include "store/database_sql.h"

namespace vesk::database {

using detail::conn;
using detail::Connection;
using detail::ReadTxn;
using detail::Stmt;
using detail::WriteTxn;

namespace {

// Column list shared by every query that returns whole messages; read_message
// reads the columns in this order.
#define MESSAGE_COLUMNS                                                                 \
    "msg_id, area_name, from_user, from_node, to_user, to_node, subject, timestamp, "   \
    "body, is_read, reply_to_id, signature, from_pubkey, is_verified, encrypted_body, " \
    "sender_enc_pubkey"

// A column added to the list needs a new index here, and also a new placeholder and bind in
// store_message, whose INSERT uses the same list.
Message read_message(const Stmt& st) {
    Message m;
    m.msg_id = st.text(0);
    m.area_name = st.text(1);
    m.from_user = st.text(2);
    m.from_node = st.text(3);
    m.to_user = st.text(4);
    m.to_node = st.opt_text(5);
    m.subject = st.text(6);
    m.timestamp = st.text(7);
    m.body = st.text(8);
    m.is_read = st.integer(9) != 0;
    m.reply_to_id = st.opt_text(10);
    m.signature = st.opt_text(11);
    m.from_pubkey = st.opt_text(12);
    // is_verified has three states. A NULL column skips the assignment, so "not known" is not
    // turned into "failed"; store_message writes NULL back for an unset value.
    if (auto v = st.opt_integer(13)) m.is_verified = *v != 0;
    m.encrypted_body = st.opt_text(14);
    m.sender_enc_pubkey = st.opt_text(15);
    return m;
}

// Runs the statement to its end and keeps the order of the query, so the caller must have bound
// every parameter before. No rows give an empty vector.
std::vector<Message> read_messages(Stmt& st) {
    std::vector<Message> out;
    while (st.step()) out.push_back(read_message(st));
    return out;
}

// These two areas skip the frozen check in store_message, so governance records and personal mail
// are taken in whatever state is recorded for the area. IntakeTxn::record_area refuses them by
// assertion.
bool is_exempt_area(std::string_view area) { return area == GOV_AREA || area == NETMAIL_AREA; }

// The own node id to use: the one given (remembered for later calls without
// one), else the one remembered.
std::optional<std::string> resolve_own_node(std::optional<std::string_view> given) {
    Connection& c = conn();
    std::optional<std::string> stored;
    {
        // The inner block ends the reading statement before the write below starts. A missing row
        // and a NULL value both leave stored unset.
        Stmt st = c.prepare("SELECT value FROM meta WHERE key = 'own_node_id'");
        if (st.step()) stored = st.opt_text(0);
    }
    // An empty id counts as no id at all, so it can neither be returned nor overwrite the
    // remembered one.
    if (given && !given->empty()) {
        // Writes when the value differs from the stored one. Callers pass their id on each folder
        // query, and with this test a repeated id costs a read and no write.
        if (!stored || *stored != *given) {
            Stmt st = c.prepare(
                "INSERT INTO meta(key, value) VALUES ('own_node_id', ?1) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
            st.bind(1, *given).run();
        }
        return std::string(*given);
    }
    // A row holding an empty text is reported like a missing one, so callers see either a usable
    // id or nullopt.
    if (stored && !stored->empty()) return stored;
    return std::nullopt;
}

// Used for its side effect alone. The test spares the lookup that resolve_own_node would do for an
// empty id.
void remember_own_node(std::string_view own) {
    if (!own.empty()) resolve_own_node(own);
}

// The indexes follow the select list of AREA_SELECT, where 2, 3 and 10 are subqueries and not
// columns of areas. Column 10 is NULL when the area has no unexpired, non-empty governance state,
// which leaves gov_state unset.
AreaRecord read_area(const Stmt& st) {
    AreaRecord a;
    a.name = st.text(0);
    a.description = st.text(1);
    a.total_count = st.integer(2);
    a.unread_count = st.integer(3);
    a.scope = st.opt_text(4);
    a.country = st.opt_text(5);
    a.region = st.opt_text(6);
    a.is_subscribed = st.integer(7) != 0;
    a.replication_period = st.opt_text(8);
    a.initial_replication_done = st.integer(9) != 0;
    a.gov_state = st.opt_text(10);
    return a;
}

// Counts come from the covering area index.
#define AREA_SELECT                                                                            \
    "SELECT a.name, a.description, "                                                           \
    "(SELECT COUNT(*) FROM messages m WHERE m.area_name = a.name AND m.is_deleted = 0), "      \
    "(SELECT COUNT(*) FROM messages m WHERE m.area_name = a.name AND m.is_deleted = 0 "        \
    " AND m.is_read = 0), a.scope, "                                                           \
    "a.country, a.region, a.is_subscribed, a.replication_period, a.initial_replication_done, " \
    "(SELECT g.state FROM gov_state g WHERE g.kind = 'area' AND g.area = a.name AND "          \
    " g.arg = '' AND g.state <> '' AND (g.exp IS NULL OR g.exp > ?1)) "                        \
    "FROM areas a "

// An area leaves the catalogue when governance retired or rejected it.
#define CATALOG_CONDITION                                                                  \
    "a.name <> 'NETMAIL' AND NOT EXISTS (SELECT 1 FROM gov_state g WHERE g.kind = 'area' " \
    "AND g.area = a.name AND g.arg = '' AND g.state IN ('retired', 'rejected') "           \
    "AND (g.exp IS NULL OR g.exp > ?1)) "

// The three values travel together because geo_for takes them as one unit, either all from the
// caller or all from the area name.
struct Geo {
    std::optional<std::string> scope, country, region;
};

Geo geo_for(std::string_view name, std::optional<std::string> scope, std::optional<std::string> country,
            std::optional<std::string> region) {
    // The scope decides for all three. With a scope given, country and region are kept as passed,
    // even when unset; without one, a passed country or region is dropped and the name is parsed
    // instead, so the parts cannot come from two sources.
    if (scope) return Geo{std::move(scope), std::move(country), std::move(region)};
    auto g = config::parse_geo_from_name(name);
    return Geo{g.scope, g.country, g.region};
}

// The NETMAIL filter and the folders compare recipients and senders by the
// node they name (node_key in SQL, the same rule as canonicalize_node_id_text),
// never by the spelling a sender chose; the stored texts stay as they came.
std::optional<std::string> node_key_of(const std::optional<std::string>& node_id) {
    // Null has to stay null, because the queries read a NULL parameter as "no filter" (?3 IS NULL,
    // ?4 IS NULL) or as "own node unknown" in the folder condition.
    if (!node_id) return std::nullopt;
    return frame_forge::canonicalize_node_id_text(*node_id);
}

std::vector<OfferItem> hashes(std::string_view area, std::string_view since_id,
                              const std::optional<std::string>& recipient, const std::optional<std::string>& exclude,
                              std::string_view since_ts, bool by_arrival = false, bool* after_known = nullptr) {
    Connection& c = conn();
    // One read transaction spans the position lookup and the listing, so a message stored in
    // between cannot make the two disagree.
    ReadTxn txn(c);
    // A "since_id" position is the arrival of that message: everything stored after it,
    // whatever its time stamp, in arrival order (so that the last id listed is the newest
    // arrival). Without a known position the offer is the whole bound in store order.
    std::optional<std::int64_t> after_seq;
    // The id is looked up together with the area, since an id held in another area gives no
    // position in this one. It then counts as unknown, just like an id that is not held.
    if (!since_id.empty()) {
        Stmt st = c.prepare("SELECT seq FROM messages WHERE msg_id = ?1 AND area_name = ?2");
        st.bind(1, since_id).bind(2, area);
        if (st.step()) after_seq = st.integer(0);
    }
    // Tells the caller which kind of list it gets: true for what arrived after since_id, false for
    // everything within the time bound. This is written before the listing runs, so it is set even
    // when the list is empty.
    if (after_known) *after_known = after_seq.has_value();
    // Both forms share the filters and differ in position and order. The time bound is inclusive,
    // and an empty one lets everything through. The exclusion uses IS NOT, so a message whose
    // recipient key is NULL stays in the list, where <> would drop it. Neither form tests
    // is_deleted, so locally deleted messages are still listed.
    Stmt st = c.prepare(after_seq || by_arrival ? "SELECT msg_id, to_node FROM messages WHERE area_name = ?1 "
                                                  "AND (?2 = '' OR timestamp >= ?2) "
                                                  "AND (?3 IS NULL OR node_key(to_node) = ?3) "
                                                  "AND (?4 IS NULL OR node_key(to_node) IS NOT ?4) "
                                                  "AND seq > ?5 ORDER BY seq"
                                                : "SELECT msg_id, to_node FROM messages WHERE area_name = ?1 "
                                                  "AND (?2 = '' OR timestamp >= ?2) "
                                                  "AND (?3 IS NULL OR node_key(to_node) = ?3) "
                                                  "AND (?4 IS NULL OR node_key(to_node) IS NOT ?4) "
                                                  "ORDER BY timestamp, seq");
    st.bind(1, area).bind(2, since_ts).bind(3, node_key_of(recipient)).bind(4, node_key_of(exclude));
    // Only the first form has a ?5, so this condition must stay the same as the one that chose the
    // text. With a known position of 42 the list starts at the next seq above 42; by arrival
    // without a position, the smallest 64-bit value lets the stored messages through from the
    // first.
    if (after_seq || by_arrival) st.bind_int(5, after_seq.value_or(std::numeric_limits<std::int64_t>::min()));
    std::vector<OfferItem> out;
    while (st.step()) out.push_back(OfferItem{st.text(0), st.opt_text(1)});
    return out;
}

}  // namespace

// A message without a recipient node is written with an explicit null, so both keys are present in
// each item.
nlohmann::ordered_json OfferItem::to_json() const {
    nlohmann::ordered_json j;
    j["msg_id"] = msg_id;
    j["to_node"] = to_node ? nlohmann::ordered_json(*to_node) : nlohmann::ordered_json(nullptr);
    return j;
}

// Unset values become JSON null and do not drop the key, so a reader finds the same keys in each
// object that uses this helper.
static nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

static nlohmann::ordered_json opt_json(const std::optional<std::int64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json AreaRecord::to_json() const {
    // ordered_json keeps the order of insertion, so the order of these assignments is the order of
    // the keys in the output.
    nlohmann::ordered_json j;
    j["name"] = name;
    j["description"] = description;
    j["total_count"] = total_count;
    j["unread_count"] = unread_count;
    j["scope"] = opt_json(scope);
    j["country"] = opt_json(country);
    j["region"] = opt_json(region);
    j["is_subscribed"] = is_subscribed;
    // Unlike the optional fields around it, gov_state is left out when unset. A reader has to test
    // for the key and not for null.
    if (gov_state) j["gov_state"] = *gov_state;
    j["replication_period"] = opt_json(replication_period);
    j["initial_replication_done"] = initial_replication_done;
    return j;
}

nlohmann::ordered_json AuthorStatus::to_json() const {
    nlohmann::ordered_json j;
    j["banned"] = banned;
    j["ban_until"] = opt_json(ban_until);
    j["warnings"] = warnings;
    return j;
}

nlohmann::ordered_json AdRecord::to_json() const {
    nlohmann::ordered_json j;
    j["target"] = target;
    j["text"] = text;
    j["exp"] = opt_json(exp);
    return j;
}

nlohmann::ordered_json AdExemption::to_json() const {
    nlohmann::ordered_json j;
    j["hash"] = hash;
    j["exp"] = opt_json(exp);
    return j;
}

nlohmann::ordered_json NodeIdentity::to_json() const {
    nlohmann::ordered_json j;
    j["board_pubkey"] = opt_json(board_pubkey);
    j["author_pubkey"] = opt_json(author_pubkey);
    return j;
}

// --- set-up -----------------------------------------------------------------

void DatabaseManager::init_db() {
    Connection& c = conn();
    // The connection has migrated the file; re-examining pending records
    // picks up rules installed before this file was opened.
    (void)c;
    // The rules must be installed before this call for the re-examination to happen here. Without
    // them this step is skipped and pending records are not looked at.
    if (governance_rules()) reexamine_governance();
}

void DatabaseManager::close_thread_connection() { detail::close_thread_connection(); }

int DatabaseManager::schema_version() { return conn().schema_version(); }

// SQLite answers 1 for read-only, 0 for writable and -1 for an unknown database name, so the
// comparison with 1 keeps -1 from counting as read-only.
bool DatabaseManager::is_read_only() { return sqlite3_db_readonly(conn().handle(), "main") == 1; }

// --- messages ---------------------------------------------------------------

namespace {

// A signature of this author key already held under another id, in a copy
// stored as verified: the copy carries the author's signed fields under an id
// (and subject, recipient, reply) the author never signed. A held copy that did
// not verify (its body changed, say) proves no signature of the author's, so it
// cannot make the author's own message a replay. Signatures and keys compare as
// the bytes their hex names, in either case.
bool is_replay(Connection& c, const Message& msg) {
    // An unsigned message has no signature that could have been copied, so the query is skipped.
    if (!msg.signature || msg.signature->empty()) return false;
    // The first term is the key of the index messages_by_signature_key, word for word.
    Stmt st = c.prepare(
        "SELECT 1 FROM messages WHERE lower(substr(signature, 1, 16)) = lower(substr(?1, 1, 16)) "
        "AND is_verified = 1 AND lower(signature) = lower(?1) AND lower(from_pubkey) = lower(?2) "
        "AND msg_id <> ?3 LIMIT 1");
    // The query narrows by the first 16 characters of the signature, which the index covers, and
    // then compares the whole. The message's own id is excluded, so the same message arriving
    // twice is not a replay of itself; the conflict clause in store_message deals with that case.
    st.bind(1, *msg.signature).bind(2, msg.from_pubkey.value_or(std::string())).bind(3, msg.msg_id);
    return st.step();
}

// The steps of storing one message inside the caller's write transaction. A
// refusal returns before anything is written, so the transaction stays clean.
// `read_state`: the area's governance state when the caller read it in this
// transaction already.
// `check_replay`: false when the caller settled the verdict against replays already.
bool store_message(Connection& c, const Message& msg, const std::optional<std::string>* read_state = nullptr,
                   bool check_replay = true) {
    // An id is what every node tells messages apart by; without one a
    // message could never be offered, fetched or told from another.
    if (msg.msg_id.empty()) return false;
    if (!is_exempt_area(msg.area_name)) {
        // read_state has two levels. A null pointer means the state has not been read, so it is
        // looked up here; a pointer to an empty optional means it was read and there is none,
        // which saves the second lookup and lets the message through.
        const auto state = read_state ? *read_state : detail::area_state(c, msg.area_name, now_seconds());
        if (state && *state == area_names::AREA_FROZEN) return false;
    }
    std::optional<bool> verified = msg.is_verified;
    // A replay is not refused. It is stored with is_verified false, which also keeps it from
    // serving as the verified copy in later replay checks. An unset or false verdict passes
    // through unchanged.
    if (check_replay && verified == true && is_replay(c, msg)) verified = false;
    {
        Stmt st = c.prepare("INSERT INTO messages(" MESSAGE_COLUMNS
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
                            "ON CONFLICT(msg_id) DO NOTHING");
        st.bind(1, msg.msg_id)
            .bind(2, msg.area_name)
            .bind(3, msg.from_user)
            .bind(4, msg.from_node)
            .bind(5, msg.to_user)
            .bind(6, msg.to_node)
            .bind(7, msg.subject)
            .bind(8, msg.timestamp)
            .bind(9, msg.body)
            .bind_int(10, msg.is_read ? 1 : 0)
            .bind(11, msg.reply_to_id)
            .bind(12, msg.signature)
            .bind(13, msg.from_pubkey);
        // An unset verdict is stored as NULL and not as 0, so read_message can tell it from a
        // failed one.
        if (verified) {
            st.bind_int(14, *verified ? 1 : 0);
        } else {
            st.bind_null(14);
        }
        st.bind(15, msg.encrypted_body).bind(16, msg.sender_enc_pubkey);
        // Zero changed rows means the id is already held, and the held row is left as it is.
        // Returning here also keeps a second arrival from reaching the area and governance steps
        // below.
        if (st.run() == 0) return false;
    }
    // The first message of an unknown area creates the area row, unsubscribed and with its name as
    // description. A row that exists keeps its title, geography and subscription.
    if (!msg.area_name.empty() && msg.area_name != NETMAIL_AREA) {
        Geo g = geo_for(msg.area_name, std::nullopt, std::nullopt, std::nullopt);
        Stmt st = c.prepare(
            "INSERT INTO areas(name, description, scope, country, region, is_subscribed) "
            "VALUES (?1, ?1, ?2, ?3, ?4, 0) ON CONFLICT(name) DO NOTHING");
        st.bind(1, msg.area_name).bind(2, g.scope).bind(3, g.country).bind(4, g.region).run();
    }
    // The record is taken in within the transaction that stored its message, so both are committed
    // together. Messages in this area without the prefix are stored as ordinary text.
    if (msg.area_name == GOV_AREA && std::string_view(msg.body).starts_with(GOV_PREFIX)) {
        detail::take_in_record(c, msg.msg_id, msg.body);
    }
    return true;
}

}  // namespace

bool DatabaseManager::add_message(const Message& msg) {
    // store_message makes the same test, but asking here first avoids opening a write transaction
    // for a message that cannot be stored.
    if (msg.msg_id.empty()) return false;
    Connection& c = conn();
    WriteTxn txn(c);
    // A refused message leaves without a commit. Nothing was written by then, so nothing is lost.
    if (!store_message(c, msg)) return false;
    txn.commit();
    return true;
}

// Entry i of the result belongs to msgs[i]. A refused message does not stop the rest: two messages
// with the same new id in an open area give true, then false. All share one transaction, so an
// exception before the commit leaves the whole batch uncommitted.
std::vector<bool> DatabaseManager::add_messages(const std::vector<Message>& msgs) {
    std::vector<bool> stored;
    stored.reserve(msgs.size());
    if (msgs.empty()) return stored;
    Connection& c = conn();
    WriteTxn txn(c);
    for (const auto& msg : msgs) stored.push_back(store_message(c, msg));
    txn.commit();
    return stored;
}

// Uses the time handed over when the intake began, so a state that expires during a long intake
// does not change between two questions.
std::optional<std::string> IntakeTxn::area_state(std::string_view area) { return detail::area_state(c_, area, now_); }

void IntakeTxn::record_area(std::string_view area, std::string_view title) {
    // Callers must rule out empty names and the two exempt areas themselves, as the assertion is
    // gone in builds with NDEBUG.
    assert(!area.empty() && !is_exempt_area(area));
    const Geo g = geo_for(area, std::nullopt, std::nullopt, std::nullopt);
    Stmt st = c_.prepare(
        "INSERT INTO areas(name, description, scope, country, region, is_subscribed) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 0) ON CONFLICT(name) DO NOTHING");
    // To keep the title, this has to run before the first message of a new area is stored.
    // store_message would otherwise create the row with the bare name, and the conflict clause
    // would then ignore the title given here.
    st.bind(1, area).bind(2, title.empty() ? area : title).bind(3, g.scope).bind(4, g.country).bind(5, g.region).run();
}

// Lets the caller settle the replay question itself, with the same test store_message would use.
// It must do so before store(), which skips that test.
bool IntakeTxn::holds_signature_elsewhere(const Message& msg) { return is_replay(c_, msg); }

std::optional<std::string> IntakeTxn::author_key(std::string_view node) {
    // The id is compared literally with node_id, so a different spelling of the same node would
    // find nothing. The caller has to bring it into canonical form first.
    assert(frame_forge::try_canonical_node_id(node) == std::string(node));
    // A row can exist without an author key. The NULL test makes that look like a missing row, so
    // nullopt means "no key known" in both cases.
    Stmt st = c_.prepare("SELECT author_pubkey FROM node_keys WHERE node_id = ?1 AND author_pubkey IS NOT NULL");
    st.bind(1, node);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

std::string IntakeTxn::pin_author(std::string_view node, std::string_view key) {
    assert(frame_forge::try_canonical_node_id(node) == std::string(node) && !key.empty());
    return detail::pin_author(c_, node, key);
}

bool IntakeTxn::remember_encryption_key(std::string_view node, std::string_view key) {
    assert(frame_forge::try_canonical_node_id(node) == std::string(node) && !key.empty());
    return detail::remember_encryption_key(c_, node, key);
}

// The namespace qualifier is needed: an unqualified name would find this member function first and
// call it again without end.
void IntakeTxn::remember_own_node(std::string_view own) { database::remember_own_node(own); }

bool IntakeTxn::store(const Message& msg, const std::optional<std::string>& state) {
    // The caller settled replays: a message it stores as verified is none.
    assert(msg.is_verified != true || !is_replay(c_, msg));
    // For an exempt area the null pointer causes no lookup, since store_message skips the state
    // check there. For other areas the caller's state is used as given, so it should come from
    // area_state() of this same transaction.
    return store_message(c_, msg, is_exempt_area(msg.area_name) ? nullptr : &state, false);
}

// Tells three cases apart for a held message: verified true, verified false, and verified
// untouched when the column is NULL. For an id not held, the default HeldCopy is returned.
HeldCopy IntakeTxn::held(std::string_view msg_id) {
    Stmt st = c_.prepare("SELECT is_verified FROM messages WHERE msg_id = ?1");
    st.bind(1, msg_id);
    HeldCopy out;
    if (!st.step()) return out;
    out.held = true;
    if (!st.is_null(0)) out.verified = st.integer(0) != 0;
    return out;
}

// Runs all steps of the callback in one write transaction. The commit is reached only when work
// returns normally, so an exception leaves its writes uncommitted. The IntakeTxn lives on this
// stack frame and must not be kept beyond the callback.
void DatabaseManager::intake(const std::function<void(IntakeTxn&)>& work) {
    Connection& c = conn();
    WriteTxn txn(c);
    IntakeTxn steps(c, now_seconds());
    work(steps);
    txn.commit();
}

std::vector<Message> DatabaseManager::get_messages_for_area(std::string_view area, bool visible_only,
                                                            std::string_view since_ts) {
    Connection& c = conn();
    Stmt st = c.prepare("SELECT " MESSAGE_COLUMNS
                        " FROM messages WHERE area_name = ?1 AND (?2 = 0 OR is_deleted = 0) "
                        "AND (?3 = '' OR timestamp >= ?3) ORDER BY timestamp, seq");
    // Passing 0 for ?2 switches the deletion test off, so deleted messages are included when
    // visible_only is false. Equal time stamps are ordered by arrival through seq.
    st.bind(1, area).bind_int(2, visible_only ? 1 : 0).bind(3, since_ts);
    return read_messages(st);
}

namespace {

// Folder membership over the personal-mail area. ?1 is the own node id (or
// null), ?2 the folder.
#define FOLDER_CONDITION                                                                          \
    "area_name = 'NETMAIL' AND is_deleted = 0 AND ("                                              \
    " (?2 = 'NETMAIL' AND (?1 IS NULL OR node_key(to_node) = ?1 OR node_key(from_node) = ?1)) OR" \
    " (?2 = 'IN' AND (?1 IS NULL OR node_key(to_node) = ?1)) OR"                                  \
    " (?2 = 'OUT' AND ?1 IS NOT NULL AND node_key(from_node) = ?1) OR"                            \
    " (?2 = 'ARCHIVE' AND ?1 IS NOT NULL AND node_key(to_node) IS NOT ?1 AND node_key(from_node) IS NOT ?1))"

}  // namespace

std::vector<Message> DatabaseManager::get_messages_for_virtual_folder(std::string_view folder,
                                                                      std::optional<std::string_view> own_node_id) {
    // This read can also write, because a newly given own id is remembered for later calls.
    auto own = resolve_own_node(own_node_id);
    Connection& c = conn();
    Stmt st = c.prepare("SELECT " MESSAGE_COLUMNS " FROM messages WHERE " FOLDER_CONDITION " ORDER BY timestamp, seq");
    // With own node A, a message from B to C is in ARCHIVE alone, while one from A to B is in
    // NETMAIL and OUT. Without an own node, NETMAIL and IN show all undeleted personal mail, and
    // OUT and ARCHIVE are empty. An unknown folder name matches no branch and gives an empty list.
    st.bind(1, node_key_of(own)).bind(2, folder);
    return read_messages(st);
}

FolderStats DatabaseManager::get_virtual_folder_stats(std::string_view folder,
                                                      std::optional<std::string_view> own_node_id) {
    auto own = resolve_own_node(own_node_id);
    Connection& c = conn();
    // is_read = 0 yields 1 or 0 per row, so read flags 0, 1, 0 give a total of 3 and 2 unread. SUM
    // over no rows is NULL, which COALESCE turns into 0. The shared condition keeps these counts
    // in step with the folder's listing.
    Stmt st = c.prepare("SELECT COUNT(*), COALESCE(SUM(is_read = 0), 0) FROM messages WHERE " FOLDER_CONDITION);
    st.bind(1, node_key_of(own)).bind(2, folder);
    FolderStats s;
    if (st.step()) {
        s.total_count = st.integer(0);
        s.unread_count = st.integer(1);
    }
    return s;
}

std::optional<Message> DatabaseManager::get_message(std::string_view msg_id) {
    Connection& c = conn();
    // There is no deletion test here, so a message marked as deleted can still be fetched by its
    // id.
    Stmt st = c.prepare("SELECT " MESSAGE_COLUMNS " FROM messages WHERE msg_id = ?1");
    st.bind(1, msg_id);
    if (!st.step()) return std::nullopt;
    return read_message(st);
}

bool DatabaseManager::mark_as_read(std::string_view msg_id) {
    Connection& c = conn();
    // The is_read = 0 term makes the row count meaningful: the first call on an unread message
    // returns true, while a repeated call or an unknown id returns false.
    Stmt st = c.prepare("UPDATE messages SET is_read = 1 WHERE msg_id = ?1 AND is_read = 0");
    return st.bind(1, msg_id).run() > 0;
}

int DatabaseManager::delete_messages(const std::vector<std::string>& ids) {
    if (ids.empty()) return 0;
    Connection& c = conn();
    WriteTxn txn(c);
    int count = 0;
    for (const auto& id : ids) {
        // Deleting sets a flag and keeps the row. The id therefore stays taken, and the same
        // message arriving again is turned away by the conflict clause in store_message. An id
        // listed twice is counted once, as the second update finds the flag already set.
        Stmt st = c.prepare("UPDATE messages SET is_deleted = 1 WHERE msg_id = ?1 AND is_deleted = 0");
        count += st.bind(1, id).run();
    }
    txn.commit();
    return count;
}

// The result is ordered by time and not by the order of ids. A repeated id is returned once, and
// ids that are not held, lie in another area or fail the filter are simply absent. An id that is
// not valid UTF-8 makes the JSON dump throw.
std::vector<Message> DatabaseManager::get_messages_by_ids(std::string_view area, const std::vector<std::string>& ids,
                                                          const NetmailFilter& filter) {
    if (ids.empty()) return {};
    // The ids travel as one JSON array parameter, never as SQL text.
    std::string id_array = nlohmann::json(ids).dump();
    Connection& c = conn();
    // Driven by the ids (a fetch asks for few of a large area's messages);
    // CROSS JOIN keeps that order of the loops.
    Stmt st = c.prepare("SELECT " MESSAGE_COLUMNS
                        " FROM (SELECT DISTINCT value AS id FROM json_each(?2)) AS wanted "
                        "CROSS JOIN messages ON messages.msg_id = wanted.id "
                        "WHERE area_name = ?1 "
                        "AND (?3 IS NULL OR node_key(to_node) = ?3) "
                        "AND (?4 IS NULL OR node_key(to_node) IS NOT ?4) "
                        "ORDER BY timestamp, seq");
    st.bind(1, area)
        .bind(2, id_array)
        .bind(3, node_key_of(filter.recipient_node_id))
        .bind(4, node_key_of(filter.exclude_recipient_node_id));
    return read_messages(st);
}

std::vector<OfferItem> DatabaseManager::get_message_hashes_for_area(std::string_view area, const HashQuery& q) {
    return hashes(area, q.since_id, q.recipient_node_id, q.exclude_recipient_node_id, q.since_ts);
}

std::vector<OfferItem> DatabaseManager::get_message_hashes_for_area(std::string_view area, std::string_view since_id,
                                                                    const NetmailFilter& filter,
                                                                    std::string_view since_ts) {
    // Arrival order is not requested here, so the order depends on since_id: by seq when it is
    // known in this area, otherwise by time stamp.
    return hashes(area, since_id, filter.recipient_node_id, filter.exclude_recipient_node_id, since_ts);
}

ArrivalOffer DatabaseManager::get_offer_by_arrival(std::string_view area, std::string_view since_id,
                                                   const NetmailFilter& filter, std::string_view since_ts) {
    ArrivalOffer out;
    // Forces order by arrival even when since_id is empty or unknown. The last id in the list can
    // thus serve as the next since_id in either case, and after_known tells whether the list
    // continues from the given one.
    out.items = hashes(area, since_id, filter.recipient_node_id, filter.exclude_recipient_node_id, since_ts, true,
                       &out.after_known);
    return out;
}

std::vector<OfferItem> DatabaseManager::get_message_hashes_for_area(std::string_view area, const SinceTs& since_ts,
                                                                    const NetmailFilter& filter) {
    // The empty since_id skips the position lookup, so this form is bounded by time alone and
    // ordered by time stamp.
    return hashes(area, {}, filter.recipient_node_id, filter.exclude_recipient_node_id, since_ts.value);
}

std::string DatabaseManager::netmail_storage_area(std::string_view to_node, std::string_view from_node,
                                                  std::string_view own_node_id) {
    // All personal mail goes into one area whichever nodes are named; the IN, OUT and ARCHIVE
    // views are computed by the folder condition at query time. Only the own id has an effect
    // here, as it is remembered for those queries.
    remember_own_node(own_node_id);
    return NETMAIL_AREA;
}

std::vector<std::string> DatabaseManager::netmail_recipients(std::string_view to_node, std::string_view own_node_id) {
    remember_own_node(own_node_id);
    // Trimming comes before the test, so a recipient of blanks gives an empty list and not a blank
    // address.
    std::string to = text::trim_ascii(to_node);
    if (to.empty()) return {};
    return {to};
}

// --- areas ------------------------------------------------------------------

std::vector<AreaRecord> DatabaseManager::get_areas_with_counts() {
    Connection& c = conn();
    Stmt st = c.prepare(AREA_SELECT "ORDER BY a.name");
    // ?1 is the current time in AREA_SELECT, against which the expiry of governance states is
    // tested. It must be bound in each query built on that text.
    st.bind_int(1, now_seconds());
    std::vector<AreaRecord> out;
    while (st.step()) out.push_back(read_area(st));
    return out;
}

std::optional<AreaRecord> DatabaseManager::get_area(std::string_view name) {
    Connection& c = conn();
    Stmt st = c.prepare(AREA_SELECT "WHERE a.name = ?2");
    // The name is ?2 because AREA_SELECT already uses ?1 for the time.
    st.bind_int(1, now_seconds()).bind(2, name);
    if (!st.step()) return std::nullopt;
    return read_area(st);
}

std::optional<std::string> DatabaseManager::get_area_description(std::string_view area) {
    Connection& c = conn();
    Stmt st = c.prepare("SELECT description FROM areas WHERE name = ?1");
    st.bind(1, area);
    // nullopt means the area has no row, which differs from an area whose description is empty.
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

void DatabaseManager::add_echo_area(std::string_view name, std::string_view title, std::optional<std::string> scope,
                                    std::optional<std::string> country, std::optional<std::string> region,
                                    std::optional<std::string> replication_period) {
    // An empty name is a caller's error here and throws, whereas add_echo_area_if_missing just
    // answers false.
    if (name.empty()) throw std::invalid_argument("add_echo_area: empty area name");
    Geo g = geo_for(name, std::move(scope), std::move(country), std::move(region));
    Connection& c = conn();
    // On an existing area this replaces title and geography and subscribes it again, but leaves
    // initial_replication_done alone. The replication period is replaced only when one is given: a
    // call without it keeps the stored period.
    Stmt st = c.prepare(
        "INSERT INTO areas(name, description, scope, country, region, is_subscribed, replication_period) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6) ON CONFLICT(name) DO UPDATE SET "
        "description = excluded.description, scope = excluded.scope, country = excluded.country, "
        "region = excluded.region, is_subscribed = 1, "
        "replication_period = COALESCE(excluded.replication_period, replication_period)");
    st.bind(1, name)
        .bind(2, title.empty() ? name : title)
        .bind(3, g.scope)
        .bind(4, g.country)
        .bind(5, g.region)
        .bind(6, replication_period)
        .run();
}

bool DatabaseManager::add_echo_area_if_missing(std::string_view name, std::string_view title,
                                               std::optional<std::string> scope, std::optional<std::string> country,
                                               std::optional<std::string> region, bool subscribed) {
    if (name.empty()) return false;
    Geo g = geo_for(name, std::move(scope), std::move(country), std::move(region));
    Connection& c = conn();
    Stmt st = c.prepare(
        "INSERT INTO areas(name, description, scope, country, region, is_subscribed) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(name) DO NOTHING");
    // Returns true only when a new row was made. An existing area is left wholly unchanged, so
    // passing subscribed as true does not subscribe an area that is already known.
    return st.bind(1, name)
               .bind(2, title.empty() ? name : title)
               .bind(3, g.scope)
               .bind(4, g.country)
               .bind(5, g.region)
               .bind_int(6, subscribed ? 1 : 0)
               .run() > 0;
}

bool DatabaseManager::remove_echo_area(std::string_view name) {
    Connection& c = conn();
    // The statement removes the area row and does not touch messages. If another message for this
    // area is stored later, store_message creates the row anew, unsubscribed.
    Stmt st = c.prepare("DELETE FROM areas WHERE name = ?1");
    return st.bind(1, name).run() > 0;
}

void DatabaseManager::mark_initial_replication_done(const std::vector<std::string>& areas) {
    if (areas.empty()) return;
    Connection& c = conn();
    // One transaction marks all the areas together. A name without a row changes nothing and
    // raises no error.
    WriteTxn txn(c);
    for (const auto& a : areas) {
        Stmt st = c.prepare("UPDATE areas SET initial_replication_done = 1 WHERE name = ?1");
        st.bind(1, a).run();
    }
    txn.commit();
}

bool DatabaseManager::is_initial_replication_done(std::string_view area) {
    Connection& c = conn();
    Stmt st = c.prepare("SELECT initial_replication_done FROM areas WHERE name = ?1");
    st.bind(1, area);
    // The step must come first, as the column can be read only once there is a row. An unknown
    // area therefore answers false.
    return st.step() && st.integer(0) != 0;
}

GeoIndex DatabaseManager::geo_index() {
    Connection& c = conn();
    // Only region-scoped areas with both country and region filled can be placed in the index.
    // DISTINCT lists a region once however many areas it has: rows (A, X), (A, Y), (B, Z) give A
    // with X and Y, and B with Z, regions in sorted order.
    Stmt st = c.prepare(
        "SELECT DISTINCT a.country, a.region FROM areas a WHERE a.scope = 'region' "
        "AND COALESCE(a.country, '') <> '' AND COALESCE(a.region, '') <> '' AND " CATALOG_CONDITION
        "ORDER BY a.country, a.region");
    st.bind_int(1, now_seconds());
    GeoIndex out;
    while (st.step()) out[st.text(0)].push_back(st.text(1));
    return out;
}

std::vector<AreaRecord> DatabaseManager::areas_for_leaf(std::string_view country,
                                                        std::optional<std::string_view> region) {
    Connection& c = conn();
    Stmt st = c.prepare(AREA_SELECT
                        "WHERE a.scope = 'region' AND a.country = ?2 "
                        "AND (?3 IS NULL OR a.region = ?3) AND " CATALOG_CONDITION "ORDER BY a.name");
    st.bind_int(1, now_seconds()).bind(2, country);
    // No region means all areas of the country, through the NULL test in the query. An empty
    // region that is given is still a filter and matches areas whose region is the empty text.
    if (region) {
        st.bind(3, *region);
    } else {
        st.bind_null(3);
    }
    std::vector<AreaRecord> out;
    while (st.step()) out.push_back(read_area(st));
    return out;
}

bool DatabaseManager::area_matches_regions(const AreaRecord& area,
                                           const std::optional<std::vector<std::string>>& echo_regions) {
    // No list means no restriction. An empty list is different: it lets through only the areas
    // accepted by the next test, those without a scope or with the global one.
    if (!echo_regions) return true;
    if (!area.scope || area.scope->empty() || *area.scope == "global") return true;
    // Both sides are put into ASCII upper case, so the comparison ignores case for ASCII letters.
    std::string country = text::ascii_upper(area.country.value_or(""));
    std::string region = text::ascii_upper(area.region.value_or(""));
    for (const auto& raw : *echo_regions) {
        std::string r = text::ascii_upper(text::trim_ascii(raw));
        // Blank entries must be skipped, or they would equal the empty country or region of an
        // area that lacks one.
        if (r.empty()) continue;
        // For country "de" and region "by", the entries "DE", "by" and " De.By " match, while
        // "DE.NW" does not. The test for an empty country keeps an entry like ".BY" from matching
        // an area that has no country.
        if (r == country || r == region || (!country.empty() && r == country + "." + region)) return true;
    }
    return false;
}

bool DatabaseManager::is_area_in_catalog(std::string_view name) {
    Connection& c = conn();
    // Answers false for a name without a row, for NETMAIL, and for an area with an unexpired
    // retired or rejected state. Once that state expires, the area counts as listed again without
    // any write.
    Stmt st = c.prepare("SELECT 1 FROM areas a WHERE a.name = ?2 AND " CATALOG_CONDITION);
    st.bind_int(1, now_seconds()).bind(2, name);
    return st.step();
}

}  // namespace vesk::database
