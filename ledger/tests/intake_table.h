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
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    };
}

// The key table after every row, read through the store.
inline std::map<std::string, database::NodeIdentity> expected_identities() {
    return {
        {"0xaaaa", {std::nullopt, author_key(1)}},
        {"0xbbbb", {std::nullopt, author_key(2)}},
        {"0xdddd", {std::nullopt, author_key(4)}},
    };
}
inline std::map<std::string, std::optional<std::string>> expected_encryption_keys() {
    return {{"0xaaaa", encryption_key(1)},
            {"0xbbbb", encryption_key(2)},
            {"0xcccc", std::nullopt},
            {"0xdddd", encryption_key(4)},
            {"0xeeee", std::nullopt}};
}

// One path: takes in a row's messages.
using Path = std::function<void(const std::vector<Message>&)>;

// Runs every row through `path` on the fixture's store and checks what it holds.
inline void run_rows(const Path& path, Rule rule) {
    decide_areas();
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        path(row.messages);
        const auto& want = rule == Rule::governance ? row.governance : row.store;
        for (const auto& w : want) EXPECT_EQ(held(w.id), w);
    }
    for (const auto& [node, identity] : expected_identities()) {
        EXPECT_EQ(DatabaseManager::get_node_identity(node), identity) << node;
    }
    for (const auto& [node, key] : expected_encryption_keys()) {
        EXPECT_EQ(DatabaseManager::get_known_encryption_key(node), key) << node;
    }
    EXPECT_EQ(DatabaseManager::get_node_identity("0xeeee"), std::nullopt);
    EXPECT_EQ(DatabaseManager::get_node_identity("0xcccc"), std::nullopt);
}

}  // namespace vesk::ledger::table
