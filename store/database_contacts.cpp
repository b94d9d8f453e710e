// Address book, node keys and per-hub push acknowledgements of the message
// store.
//
// Every table here is keyed by the node, not by how a caller spelled its id:
// the canonical node id is the key, whichever spelling came in, and a text
// that is no node id has no entry (lookups find nothing, writes store nothing).
#include "store/database.h"
#include "store/database_gov.h"
#include "store/database_sql.h"

#include "frame_forge/node_id.h"

namespace vesk::database {

using detail::conn;
using detail::Connection;
using detail::Stmt;
using detail::WriteTxn;

namespace {

// Gate for the lookups and writes below: they turn the caller's text into the canonical id first
// and stop when it yields nothing, so two spellings of one node share a row.
std::optional<std::string> node_key(std::string_view node_id) { return frame_forge::try_canonical_node_id(node_id); }

}  // namespace

// --- keys inside a transaction ----------------------------------------------

std::string detail::pin_author(Connection& c, std::string_view node_id, std::string_view key) {
    {
        // The WHERE on the update makes the first key stick. A node with no row gets one, a row
        // that so far holds only another kind of key has its author key filled in, and a row that
        // already has an author key is left alone.
        Stmt st = c.prepare(
            "INSERT INTO node_keys(node_id, author_pubkey) VALUES (?1, ?2) "
            "ON CONFLICT(node_id) DO UPDATE SET author_pubkey = excluded.author_pubkey "
            "WHERE author_pubkey IS NULL");
        st.bind(1, node_id).bind(2, key).run();
    }
    // Read back rather than returning `key`, because the insert may have changed nothing: with K1
    // pinned, a call with K2 returns K1. The two statements are one step only inside the caller's
    // write transaction, as in pin_node_author.
    Stmt st = c.prepare("SELECT author_pubkey FROM node_keys WHERE node_id = ?1");
    st.bind(1, node_id);
    return st.step() ? st.text(0) : std::string();
}

bool detail::remember_encryption_key(Connection& c, std::string_view node_id, std::string_view pubkey_hex) {
    // One statement: two first contacts at once store one key.
    Stmt st = c.prepare(
        "INSERT INTO node_keys(node_id, enc_pubkey) VALUES (?1, ?2) "
        "ON CONFLICT(node_id) DO UPDATE SET enc_pubkey = excluded.enc_pubkey WHERE enc_pubkey IS NULL");
    // The count of changed rows tells the cases apart: it is zero when the node already had an
    // encryption key, even the same one.
    return st.bind(1, node_id).bind(2, pubkey_hex).run() > 0;
}

// --- contacts ---------------------------------------------------------------

std::vector<Contact> DatabaseManager::search_contacts(int limit) {
    // SQLite reads a negative LIMIT as no limit at all, so such values have to stop here.
    if (limit <= 0) return {};
    Connection& c = conn();
    Stmt st = c.prepare("SELECT node_id, display_name FROM contacts ORDER BY noted DESC LIMIT ?1");
    st.bind_int(1, limit);
    std::vector<Contact> out;
    while (st.step()) out.push_back(Contact{st.text(0), st.text(1)});
    return out;
}

std::vector<std::string> DatabaseManager::frequent_netmail_correspondents(std::string_view own_node_id, int limit) {
    if (own_node_id.empty() || limit <= 0) return {};
    // Both ends compared, and the peers counted, by the node they name.
    Connection& c = conn();
    // The inner query picks the other end of each personal message: the recipient when the own
    // node wrote it, otherwise the sender. Three messages to node B and two from it count as five
    // for B. Mail from the own node to itself yields the own id as peer and is dropped by the
    // outer filter, as is "*". Equal counts are ordered by the most recently stored message,
    // through the highest `seq`.
    Stmt st = c.prepare(
        "SELECT peer, COUNT(*) AS n, MAX(seq) AS latest FROM ("
        " SELECT node_key(CASE WHEN node_key(from_node) = ?1 THEN to_node ELSE from_node END) AS peer, seq"
        " FROM messages WHERE area_name = 'NETMAIL' AND is_deleted = 0"
        " AND (node_key(from_node) = ?1 OR node_key(to_node) = ?1) AND to_user <> 'AREAFIX')"
        " WHERE peer IS NOT NULL AND peer <> '' AND peer <> ?1 AND peer <> '*'"
        " GROUP BY peer ORDER BY n DESC, latest DESC LIMIT ?2");
    st.bind(1, frame_forge::canonicalize_node_id_text(own_node_id)).bind_int(2, limit);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

void DatabaseManager::note_contact(std::string_view node_id_text, std::string_view name, std::string_view source) {
    const auto node_id = node_key(node_id_text);
    if (!node_id) return;
    Connection& c = conn();
    // `noted` is a running number, not a time, so the order of the address book does not depend on
    // the clock. With entries at 1, 2 and 3, noting the first again moves it to 4 and to the top
    // of search_contacts. The source is overwritten each time, while the name changes only when
    // the new one is not empty.
    Stmt st = c.prepare(
        "INSERT INTO contacts(node_id, display_name, source, noted) "
        "VALUES (?1, ?2, ?3, (SELECT COALESCE(MAX(noted), 0) + 1 FROM contacts)) "
        "ON CONFLICT(node_id) DO UPDATE SET "
        "display_name = CASE WHEN excluded.display_name <> '' THEN excluded.display_name ELSE display_name END, "
        "source = excluded.source, noted = excluded.noted");
    st.bind(1, *node_id).bind(2, name).bind(3, source).run();
}

// --- keys -------------------------------------------------------------------

std::optional<std::string> DatabaseManager::get_known_encryption_key(std::string_view node_id_text) {
    const auto node_id = node_key(node_id_text);
    if (!node_id) return std::nullopt;
    Connection& c = conn();
    // A row may exist for the sake of the node's other keys alone, so a missing encryption key has
    // to be filtered out here.
    Stmt st = c.prepare("SELECT enc_pubkey FROM node_keys WHERE node_id = ?1 AND enc_pubkey IS NOT NULL");
    st.bind(1, *node_id);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

bool DatabaseManager::remember_encryption_key(std::string_view node_id_text, std::string_view pubkey_hex) {
    const auto node_id = node_key(node_id_text);
    // An empty key must not reach the table: it is not NULL, so it would take the slot and block
    // the real key for good.
    if (!node_id || pubkey_hex.empty()) return false;
    return detail::remember_encryption_key(conn(), *node_id, pubkey_hex);
}

std::optional<NodeIdentity> DatabaseManager::get_node_identity(std::string_view node_id_text) {
    const auto node_id = node_key(node_id_text);
    if (!node_id) return std::nullopt;
    Connection& c = conn();
    // A node of which only the encryption key is known counts as unknown here. When one of the two
    // keys is missing, its field stays absent in the result.
    Stmt st = c.prepare(
        "SELECT board_pubkey, author_pubkey FROM node_keys WHERE node_id = ?1 "
        "AND (board_pubkey IS NOT NULL OR author_pubkey IS NOT NULL)");
    st.bind(1, *node_id);
    if (!st.step()) return std::nullopt;
    return NodeIdentity{st.opt_text(0), st.opt_text(1)};
}

void DatabaseManager::remember_node_board_key(std::string_view node_id_text, std::string_view key) {
    const auto node_id = node_key(node_id_text);
    if (!node_id || key.empty()) return;
    Connection& c = conn();
    // Unlike the author pin and the encryption key, a board key is replaced by each later one.
    Stmt st = c.prepare(
        "INSERT INTO node_keys(node_id, board_pubkey) VALUES (?1, ?2) "
        "ON CONFLICT(node_id) DO UPDATE SET board_pubkey = excluded.board_pubkey");
    st.bind(1, *node_id).bind(2, key).run();
}

void DatabaseManager::remember_node_author(std::string_view node_id_text, std::string_view key) {
    const auto node_id = node_key(node_id_text);
    if (!node_id || key.empty()) return;
    Connection& c = conn();
    // There is no IS NULL condition here, so this replaces an author key that pin_node_author has
    // pinned. Callers that want the first key to stay must use the pin instead.
    Stmt st = c.prepare(
        "INSERT INTO node_keys(node_id, author_pubkey) VALUES (?1, ?2) "
        "ON CONFLICT(node_id) DO UPDATE SET author_pubkey = excluded.author_pubkey");
    st.bind(1, *node_id).bind(2, key).run();
}

std::string DatabaseManager::pin_node_author(std::string_view node_id_text, std::string_view key) {
    // With an empty node id the key comes back as given and nothing is stored, whereas a non-empty
    // text that is no node id gives an empty string.
    if (node_id_text.empty() || key.empty()) return std::string(key);
    // No node, no pin: nothing is in force for a text that is no node id.
    const auto node_id = node_key(node_id_text);
    if (!node_id) return std::string();
    Connection& c = conn();
    // The write transaction keeps the insert and the read back together, so another writer cannot
    // change the row between them.
    WriteTxn txn(c);
    std::string pinned = detail::pin_author(c, *node_id, key);
    txn.commit();
    return pinned;
}

// --- per-hub push acknowledgements ------------------------------------------

void DatabaseManager::record_hub_acks(std::string_view hub_node_id, const std::vector<std::string>& msg_ids) {
    const auto hub = node_key(hub_node_id);
    if (!hub || msg_ids.empty()) return;
    // One time stamp serves the whole batch. Acknowledging an id again moves its mark forward and
    // restarts its window.
    std::int64_t now = now_seconds();
    Connection& c = conn();
    WriteTxn txn(c);
    for (const auto& id : msg_ids) {
        Stmt st = c.prepare(
            "INSERT INTO hub_acks(hub, msg_id, acked_at) VALUES (?1, ?2, ?3) "
            "ON CONFLICT(hub, msg_id) DO UPDATE SET acked_at = excluded.acked_at");
        st.bind(1, *hub).bind(2, id).bind_int(3, now).run();
    }
    // Marks past the window mean nothing any more.
    Stmt prune = c.prepare("DELETE FROM hub_acks WHERE acked_at < ?1");
    // Prunes the marks of all hubs, not just this one. The strict comparison matches the `>=` of
    // the readers: a mark set at 1000000 still counts at 1604800 and can be deleted from 1604801
    // on.
    prune.bind_int(1, now - HUB_ACK_WINDOW_SECONDS).run();
    txn.commit();
}

bool DatabaseManager::is_hub_acked(std::string_view hub_node_id, std::string_view msg_id) {
    const auto hub = node_key(hub_node_id);
    if (!hub) return false;
    Connection& c = conn();
    // The age is tested here as well because expired marks stay in the table until the next
    // record_hub_acks call that gets as far as pruning.
    Stmt st = c.prepare("SELECT 1 FROM hub_acks WHERE hub = ?1 AND msg_id = ?2 AND acked_at >= ?3");
    st.bind(1, *hub).bind(2, msg_id).bind_int(3, now_seconds() - HUB_ACK_WINDOW_SECONDS);
    return st.step();
}

std::set<std::string> DatabaseManager::get_hub_acked_ids(std::string_view hub_node_id, std::string_view area) {
    const auto hub = node_key(hub_node_id);
    if (!hub) return {};
    Connection& c = conn();
    // A mark does not hold an area, so the area comes from the stored message. Acknowledged ids
    // whose message is not in the store therefore drop out, although is_hub_acked still reports
    // them.
    Stmt st = c.prepare(
        "SELECT h.msg_id FROM hub_acks h JOIN messages m ON m.msg_id = h.msg_id "
        "WHERE h.hub = ?1 AND m.area_name = ?2 AND h.acked_at >= ?3");
    st.bind(1, *hub).bind(2, area).bind_int(3, now_seconds() - HUB_ACK_WINDOW_SECONDS);
    std::set<std::string> out;
    while (st.step()) out.insert(st.text(0));
    return out;
}

}  // namespace vesk::database
