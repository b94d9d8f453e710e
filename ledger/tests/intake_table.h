// The received messages every intake is measured against, one row each, and what
// the store holds after each row. A path takes in a row's messages in order (a
// batch form takes the row as one batch); rows run in order on one store, so the
// keys a row pins hold for the rows after it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "frame_forge/node_id.h"
#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/models.h"
#include "stewardry/governance.h"
#include "stewardry/requests.h"
#include "stewardry/tests/temp_store.h"

namespace vesk::ledger::table {

using database::DatabaseManager;
using models::Message;

inline constexpr const char* kOwn = "0x1234";
inline constexpr double kRecordTime = 1'690'000'000.0;  // before the store's clock

// Which area rule a path applies: the hub's (governance admits the area) or the
// client's (every area the store takes).
enum class Rule { governance, store };

inline crypto::SigningKey signer(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(seed);
    return crypto::SigningKey(bytes);
}

inline crypto::EncryptionKey sealer(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(static_cast<std::uint8_t>(seed + 100));
    return crypto::EncryptionKey(bytes);
}

inline std::string author_key(std::uint8_t seed) { return signer(seed).public_key_hex(); }
inline std::string encryption_key(std::uint8_t seed) { return sealer(seed).public_key_hex(); }

inline Message signed_by(std::uint8_t seed, std::string id, std::string area, std::string from_node,
                         std::string body = "Hello") {
    Message m;
    m.msg_id = std::move(id);
    m.area_name = std::move(area);
    m.from_user = "Author";
    m.from_node = std::move(from_node);
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Subject";
    m.timestamp = "2026-12-15 20:00";
    m.body = std::move(body);
    crypto::sign_message(m, signer(seed), sealer(seed));
    m.is_verified.reset();  // a receiver learns nothing from the sender's flag
    return m;
}

// Personal mail to this node, sealed for its encryption key as a push carries it.
inline Message sealed_to_us(std::uint8_t seed, std::string id, std::string from_node) {
    Message m = signed_by(seed, std::move(id), database::NETMAIL_AREA, std::move(from_node), "Just for you");
    m.to_user = "Me";
    m.to_node = kOwn;
    crypto::sign_message(m, signer(seed), sealer(seed));
    m.is_verified.reset();
    const auto own = crypto::load_or_create_encryption_identity();
    m.encrypted_body = crypto::seal_for_key(m.body, own->public_key());
    m.body.clear();
    return m;
}

// Sealed for a key that is not this node's.
inline Message sealed_to_another(std::uint8_t seed, std::string id, std::string from_node) {
    Message m = sealed_to_us(seed, std::move(id), std::move(from_node));
    m.to_node = "0x4321";
    m.encrypted_body = crypto::seal_for_key("Not for you", sealer(99).public_key());
    return m;
}

// `original` carried again by another sender under a new id: its signature, author key
// and signed fields as they were, the unsigned fields the carrier's (the node it names,
// the sealing key it offers). It verifies by its signature alone.
inline Message carried_again(const Message& original, std::string id, std::string from_node,
                             std::optional<std::string> sealing_key) {
    Message m = original;
    m.msg_id = std::move(id);
    m.from_node = std::move(from_node);
    m.subject = "Carried again";
    m.sender_enc_pubkey = std::move(sealing_key);
    return m;
}

// What the store holds under an id after a row: absent, or the message with its
// verification and body.
struct Held {
    std::string id;
    bool present = false;
    std::optional<bool> verified{};
    std::string body{};
    bool operator==(const Held&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Held& h) {
    out << h.id << ": ";
    if (!h.present) return out << "absent";
    return out << "held, verified " << (h.verified ? (*h.verified ? "true" : "false") : "none") << ", body \"" << h.body
               << "\"";
}

inline Held held(const std::string& id) {
    Held h{id};
    if (auto m = DatabaseManager::get_message(id)) {
        h.present = true;
        h.verified = m->is_verified;
        h.body = m->body;
    }
    return h;
}

struct Row {
    std::string name;
    std::vector<Message> messages;
    // What the store holds afterwards, under each rule.
    std::vector<Held> governance;
    std::vector<Held> store;
};

inline Held kept(std::string id, std::optional<bool> verified, std::string body = "Hello") {
    return Held{std::move(id), true, verified, std::move(body)};
}
inline Held absent(std::string id) { return Held{std::move(id)}; }

// Area states before the first row: ZH.TALK (a base area) frozen, RU.OLD retired,
// EN.CLUB approved; XX.NEW has no decision.
inline void decide_areas() {
    using stewardry::testing::root_key;
    int n = 0;
    for (const auto& [act, area] : std::vector<std::pair<std::string, std::string>>{
             {"AREA_FREEZE", "ZH.TALK"}, {"AREA_RETIRE", "RU.OLD"}, {"AREA_APPROVE", "EN.CLUB"}}) {
        const auto rec = stewardry::make_record(
            act, root_key(), {.area = area, .clock = stewardry::testing::wall_at(kRecordTime + n++)});
        auto carrier = stewardry::build_governance_message(rec, "Root", "0x1");
        carrier.msg_id = rec["sig"].get<std::string>().substr(0, 8);
        ASSERT_TRUE(DatabaseManager::add_message(carrier));
    }
    ASSERT_EQ(DatabaseManager::get_area_state("ZH.TALK"), "frozen");
    ASSERT_EQ(DatabaseManager::get_area_state("RU.OLD"), "retired");
}

// Spellings of node 0xaaaa, and texts that are no node id (an empty sender claims no
// node: its own row).
inline constexpr std::array<const char*, 5> kSpellings = {"0xAAAA", "43690", "0x0000aaaa", "+43690", "0xaaaa "};
inline constexpr std::array<const char*, 5> kNoIds = {" 0xaaaa", "!0000aaaa", "0xaaaa!", "aaaa", "0x"};

inline std::vector<Row> rows() {
    const Message plain = signed_by(1, "a0000001", "EN.TALK", "0xaaaa");
    Message bad = signed_by(1, "a0000002", "EN.TALK", "0xaaaa");
    bad.body = "Changed on the way";
    const Message first = signed_by(4, "d0000001", "EN.TALK", "0xdddd", "First");
    const Message known = signed_by(4, "d0000002", "EN.TALK", "0xdddd", "Known");
    const Message changed = signed_by(6, "a0000003", "EN.TALK", "0xaaaa", "Another key");
    const Message no_node = signed_by(5, "e0000001", "EN.TALK", "!0000eeee");
    const Message nobody = signed_by(5, "e0000002", "EN.TALK", "", "No sender");
    const Message again = signed_by(1, "a0000004", "EN.TALK", "0xAAAA", "Other spelling");
    // The victim (key 7, node 0x7777) writes without a sealing key first; a stranger
    // carries its signature again with a sealing key of its own (key 8).
    Message unsealed = signed_by(7, "70000001", "EN.TALK", "0x7777", "Victim");
    unsealed.sender_enc_pubkey.reset();
    const std::string stranger_key = encryption_key(8);
    const Message later = signed_by(7, "70000004", "EN.TALK", "0x7777", "Victim again");
    const Message fresh_node_own = signed_by(9, "79000001", "EN.TALK", "0x7778", "My own");
    // The author's message, and a copy of its signature over another body pushed first.
    const Message first_of_two = signed_by(1, "7b000002", "EN.TALK", "0xaaaa", "Kept as written");
    Message changed_copy = first_of_two;
    changed_copy.msg_id = "7b000001";
    changed_copy.body = "Changed";
    // A post (key 11, node 0x0b0b) and copies of its signature under new ids, each
    // changing only what the signature does not cover.
    const Message post = signed_by(11, "0b000001", "EN.TALK", "0x0b0b", "See you at the club.");
    auto copy_of = [&post](std::string id, const std::function<void(Message&)>& change) {
        Message m = post;
        m.msg_id = std::move(id);
        change(m);
        return m;
    };
    const std::vector<Message> copies = {
        copy_of("0b000002", [](Message& m) { m.subject = "FORGED: I resign"; }),
        copy_of("0b000003",
                [](Message& m) {
                    m.to_user = "Bob";
                    m.reply_to_id = "0badc0de";
                }),
        copy_of("0b000004", [](Message& m) { m.to_node = "0xbbbb"; }),
        copy_of("0b000005", [](Message& m) { m.from_node = "0x0c0c"; }),
        copy_of("0b000006", [](Message& m) { m.signature = text::ascii_upper(*m.signature); }),
        copy_of("0b000007",
                [](Message& m) {
                    m.from_node = "0x0d0d";
                    m.from_pubkey = text::ascii_upper(*m.from_pubkey);
                }),
        copy_of("0b000008", [](Message&) {}),
    };
    std::vector<Message> post_and_copies = {post};
    std::vector<Held> post_and_copies_held = {kept("0b000001", true, post.body)};
    for (const auto& c : copies) {
        post_and_copies.push_back(c);
        post_and_copies_held.push_back(kept(c.msg_id, false, post.body));
    }
    post_and_copies.push_back(copies.back());  // the same copy again changes nothing
    // The post's signature named with another author key, and that author's own
    // message of the same text.
    Message foreign = copy_of("0b000009", [](Message& m) {
        m.from_node = "0x0e0e";
        m.from_pubkey = author_key(12);
    });
    const Message same_text = signed_by(12, "0e000001", "EN.TALK", "0x0e0e", post.body);
    // A forger's copy of a post (key 13, node 0x1313) taken in before the post.
    const Message raced = signed_by(13, "13000002", "EN.TALK", "0x1313", "Raced");
    Message raced_copy = raced;
    raced_copy.msg_id = "13000001";
    raced_copy.subject = "FORGED: I resign";
    // Mail sealed for another node whose sender claims it verified; sealed mail naming
    // another author key.
    Message claimed = sealed_to_another(3, "c0000002", "0xcccc");
    claimed.is_verified = true;
    Message sealed_foreign = sealed_to_us(2, "b0000002", "0xbbbb");
    sealed_foreign.from_pubkey = author_key(6);
    Message keyless = signed_by(1, "a0000006", "EN.TALK", "0xaaaa", "No key");
    keyless.from_pubkey = std::string();
    // Node 0xaaaa (key 1 pinned) named in every spelling: another key (14) under each,
    // and under texts that are no node id, verifies nowhere; its own key under each
    // spelling does.
    std::vector<Message> spellings;
    std::vector<Held> spellings_held;
    int n = 0;
    for (const char* claim : kSpellings) {
        const std::string body = std::string("Forged as ") + claim;
        spellings.push_back(signed_by(14, "5a00000" + std::to_string(++n), "EN.TALK", claim, body));
        spellings_held.push_back(kept(spellings.back().msg_id, false, body));
        const std::string own = std::string("Own as ") + claim;
        spellings.push_back(signed_by(1, "5c00000" + std::to_string(n), "EN.TALK", claim, own));
        spellings_held.push_back(kept(spellings.back().msg_id, true, own));
    }
    n = 0;
    for (const char* claim : kNoIds) {
        const std::string body = std::string("Forged as no id ") + claim;
        spellings.push_back(signed_by(14, "5b00000" + std::to_string(++n), "EN.TALK", claim, body));
        spellings_held.push_back(kept(spellings.back().msg_id, false, body));
    }
    return {
        {"plain echo", {plain}, {kept("a0000001", true)}, {kept("a0000001", true)}},
        {"sealed personal mail",
         {sealed_to_us(2, "b0000001", "0xbbbb")},
         {kept("b0000001", true, "Just for you")},
         {kept("b0000001", true, "Just for you")}},
        {"sealed for another node",
         {sealed_to_another(3, "c0000001", "0xcccc")},
         {kept("c0000001", false, "")},
         {kept("c0000001", false, "")}},
        {"bad signature", {bad}, {kept("a0000002", false, bad.body)}, {kept("a0000002", false, bad.body)}},
        {"unknown key, then known key",
         {first, known},
         {kept("d0000001", true, "First"), kept("d0000002", true, "Known")},
         {kept("d0000001", true, "First"), kept("d0000002", true, "Known")}},
        {"changed key", {changed}, {kept("a0000003", false, "Another key")}, {kept("a0000003", false, "Another key")}},
        {"known key, another spelling of the node",
         {again},
         {kept("a0000004", true, "Other spelling")},
         {kept("a0000004", true, "Other spelling")}},
        {"from_node no node id", {no_node}, {kept("e0000001", false)}, {kept("e0000001", false)}},
        {"no from_node", {nobody}, {kept("e0000002", true, "No sender")}, {kept("e0000002", true, "No sender")}},
        {"frozen area", {signed_by(1, "f0000001", "ZH.TALK", "0xaaaa")}, {absent("f0000001")}, {absent("f0000001")}},
        {"retired area",
         {signed_by(1, "f0000002", "RU.OLD", "0xaaaa")},
         {absent("f0000002")},
         {kept("f0000002", true)}},
        {"area without a decision",
         {signed_by(1, "f0000003", "XX.NEW", "0xaaaa")},
         {absent("f0000003")},
         {kept("f0000003", true)}},
        {"approved area",
         {signed_by(1, "f0000004", "EN.CLUB", "0xaaaa")},
         {kept("f0000004", true)},
         {kept("f0000004", true)}},
        {"duplicate", {plain, plain}, {kept("a0000001", true)}, {kept("a0000001", true)}},
        {"duplicate with a bad signature",
         {bad},
         {kept("a0000002", false, bad.body)},
         {kept("a0000002", false, bad.body)}},
        {"author without a sealing key",
         {unsealed},
         {kept("70000001", true, "Victim")},
         {kept("70000001", true, "Victim")}},
        {"replay under its author's node with a sealing key",
         {carried_again(unsealed, "70000002", "0x7777", stranger_key)},
         {kept("70000002", false, "Victim")},
         {kept("70000002", false, "Victim")}},
        {"replay under a fresh node with a sealing key",
         {carried_again(unsealed, "70000003", "0x7778", stranger_key)},
         {kept("70000003", false, "Victim")},
         {kept("70000003", false, "Victim")}},
        {"replays and the original in one batch",
         {carried_again(plain, "a0000005", "0xaaab", stranger_key), plain,
          carried_again(unsealed, "70000005", "0x7779", stranger_key)},
         {kept("a0000005", false), kept("a0000001", true), kept("70000005", false, "Victim")},
         {kept("a0000005", false), kept("a0000001", true), kept("70000005", false, "Victim")}},
        {"a known id under a fresh node with a sealing key",
         {carried_again(plain, "a0000001", "0xaaac", stranger_key)},
         {kept("a0000001", true)},
         {kept("a0000001", true)}},
        {"the victim's later message",
         {later},
         {kept("70000004", true, "Victim again")},
         {kept("70000004", true, "Victim again")}},
        {"the fresh node's own message",
         {fresh_node_own},
         {kept("79000001", true, "My own")},
         {kept("79000001", true, "My own")}},
        {"a changed copy first, then the author's message",
         {changed_copy, first_of_two},
         {kept("7b000001", false, "Changed"), kept("7b000002", true, "Kept as written")},
         {kept("7b000001", false, "Changed"), kept("7b000002", true, "Kept as written")}},
        {"a post and copies of its signature", post_and_copies, post_and_copies_held, post_and_copies_held},
        {"a signature named with another author key",
         {foreign},
         {kept("0b000009", false, post.body)},
         {kept("0b000009", false, post.body)}},
        {"another author's message of the same text",
         {same_text},
         {kept("0e000001", true, post.body)},
         {kept("0e000001", true, post.body)}},
        {"a forger's copy first, then the post",
         {raced_copy, raced},
         {kept("13000001", true, "Raced"), kept("13000002", false, "Raced")},
         {kept("13000001", true, "Raced"), kept("13000002", false, "Raced")}},
        {"sealed for another node, claimed verified",
         {claimed},
         {kept("c0000002", false, "")},
         {kept("c0000002", false, "")}},
        {"sealed, naming another author key",
         {sealed_foreign},
         {kept("b0000002", false, "Just for you")},
         {kept("b0000002", false, "Just for you")}},
        {"no author key", {keyless}, {kept("a0000006", false, "No key")}, {kept("a0000006", false, "No key")}},
        {"the node in every spelling", spellings, spellings_held, spellings_held},
        {"a fresh node in an area the hub refuses",
         {signed_by(10, "7a000001", "XX.NEW", "0x777a")},
         {absent("7a000001")},
         {kept("7a000001", true)}},
    };
}

// The key table after every row, read through the store (absent: nothing known).
inline std::map<std::string, std::optional<database::NodeIdentity>> expected_identities(Rule rule) {
    std::optional<database::NodeIdentity> refused_area_node;
    if (rule == Rule::store) refused_area_node = database::NodeIdentity{std::nullopt, author_key(10)};
    return {
        {"0xaaaa", database::NodeIdentity{std::nullopt, author_key(1)}},
        {"0xbbbb", database::NodeIdentity{std::nullopt, author_key(2)}},
        {"0xcccc", std::nullopt},
        {"0xdddd", database::NodeIdentity{std::nullopt, author_key(4)}},
        {"0xeeee", std::nullopt},
        {"0x7777", database::NodeIdentity{std::nullopt, author_key(7)}},
        {"0x7778", database::NodeIdentity{std::nullopt, author_key(9)}},
        {"0x7779", std::nullopt},
        {"0xaaab", std::nullopt},
        {"0xaaac", std::nullopt},
        {"0x777a", refused_area_node},
        {"0x0b0b", database::NodeIdentity{std::nullopt, author_key(11)}},
        {"0x0c0c", std::nullopt},
        {"0x0d0d", std::nullopt},
        {"0x0e0e", database::NodeIdentity{std::nullopt, author_key(12)}},
        {"0x1313", database::NodeIdentity{std::nullopt, author_key(13)}},
    };
}
inline std::map<std::string, std::optional<std::string>> expected_encryption_keys(Rule rule) {
    return {{"0xaaaa", encryption_key(1)},
            {"0xbbbb", encryption_key(2)},
            {"0xcccc", std::nullopt},
            {"0xdddd", encryption_key(4)},
            {"0xeeee", std::nullopt},
            {"0x7777", encryption_key(7)},
            {"0x7778", encryption_key(9)},
            {"0x7779", std::nullopt},
            {"0xaaab", std::nullopt},
            {"0xaaac", std::nullopt},
            {"0x777a", rule == Rule::store ? std::optional<std::string>(encryption_key(10)) : std::nullopt},
            {"0x0b0b", encryption_key(11)},
            {"0x0c0c", std::nullopt},
            {"0x0d0d", std::nullopt},
            {"0x0e0e", encryption_key(12)},
            {"0x1313", encryption_key(13)}};
}

// Every node the key table holds an entry for, read from the file itself.
inline std::set<std::string> key_table_nodes() {
    std::set<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database::db_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT node_id FROM node_keys", -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// What an intake answered for one message: its id, whether it was stored now, and
// the verification it reported.
struct Answer {
    std::string id;
    bool stored = false;
    std::optional<bool> verified{};
};

// One path: takes in a row's messages and answers for each, in order.
using Path = std::function<std::vector<Answer>(const std::vector<Message>&)>;

// Runs every row through `path` on the fixture's store and checks what it holds.
inline void run_rows(const Path& path, Rule rule) {
    decide_areas();
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        const auto answers = path(row.messages);
        EXPECT_EQ(answers.size(), row.messages.size());
        const auto& want = rule == Rule::governance ? row.governance : row.store;
        for (const auto& w : want) EXPECT_EQ(held(w.id), w);
        // What the intake reports of a message it stored is what the store holds.
        for (const auto& a : answers) {
            if (!a.stored) continue;
            EXPECT_EQ(a.verified, held(a.id).verified) << a.id;
        }
    }
    for (const auto& [node, identity] : expected_identities(rule)) {
        EXPECT_EQ(DatabaseManager::get_node_identity(node), identity) << node;
    }
    std::set<std::string> known_nodes;
    for (const auto& [node, identity] : expected_identities(rule)) {
        if (identity) known_nodes.insert(*frame_forge::try_canonical_node_id(node));
    }
    for (const auto& [node, key] : expected_encryption_keys(rule)) {
        EXPECT_EQ(DatabaseManager::get_known_encryption_key(node), key) << node;
        if (key) known_nodes.insert(*frame_forge::try_canonical_node_id(node));
    }
    // Keys are kept under the canonical id alone: no spelling and no text that is no
    // node id has an entry of its own.
    EXPECT_EQ(key_table_nodes(), known_nodes);
    // Mail sealed for the victim now opens with its own key.
    const auto sealed = crypto::encrypt_for_recipient("For the victim", "0x7777");
    ASSERT_TRUE(sealed);
    const auto bytes = text::from_hex(*sealed);
    ASSERT_TRUE(bytes);
    const auto opened = sealer(7).open(*bytes);
    ASSERT_TRUE(opened) << "sealed for another key than the victim's";
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "For the victim");
}

}  // namespace vesk::ledger::table
