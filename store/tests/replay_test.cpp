// A signed message carried again under another id: its signature covers the
// author's name, area, time stamp and body only, so a copy with a new id and
// a changed subject, recipient or reply verifies by its signature alone. The
// store takes such a copy as not verified, on every road (one message, a
// batch, a store written before the rule), and leaves the first copy as it was.
// The intake of received messages meets the same copies in the ledger's table.
#include <sqlite3.h>

#include <functional>

#include <gtest/gtest.h>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "platform/text/ascii.h"
#include "database_fixture.h"

namespace {

using namespace vesk::crypto;
using vesk::database::DatabaseManager;
using vesk::models::Message;

std::array<std::uint8_t, 32> seed_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> s{};
    s.fill(b);
    return s;
}

class ReplayTest : public vesk::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        previous_ = set_key_directory(nullptr);  // the message store
    }
    void TearDown() override {
        set_key_directory(previous_);
        StoreTest::TearDown();
    }
    // The victim's signed post, as the author's node sends it.
    Message original() const {
        Message m = vesk::testing::make_msg("0a1b2c3d", "EN.TALK", "2026-12-15 20:00", "0xaaaa");
        m.subject = "Meeting on Friday";
        m.body = "See you all at the club.";
        sign_message(m, author_, enc_);
        return m;
    }
    // Stores a message as checked by its signature alone.
    static bool take(Message m) {
        m.is_verified = verify_message(m);
        return DatabaseManager::add_message(m);
    }
    static std::optional<bool> verified(const std::string& id) {
        auto m = DatabaseManager::get_message(id);
        return m ? m->is_verified : std::optional<bool>();
    }

    SigningKey author_{seed_of(1)};
    EncryptionKey enc_{seed_of(2)};
    SigningKey other_{seed_of(3)};

private:
    std::shared_ptr<KeyDirectory> previous_;
};

TEST_F(ReplayTest, ACopyUnderANewIdIsStoredNotVerified) {
    struct Case {
        const char* name;
        std::function<void(Message&)> change;
    };
    const std::vector<Case> cases = {
        {"subject", [](Message& m) { m.subject = "FORGED: I resign"; }},
        {"to_user and reply_to_id",
         [](Message& m) {
             m.to_user = "Bob";
             m.reply_to_id = "0badc0de";
         }},
        {"to_node", [](Message& m) { m.to_node = "0xbbbb"; }},
        // from_node is not signed either; a node without a pinned key would take any key.
        {"from_node", [](Message& m) { m.from_node = "0xcccc"; }},
        {"signature in capitals", [](Message& m) { m.signature = vesk::text::ascii_upper(*m.signature); }},
        {"author key in capitals from another node",
         [](Message& m) {
             m.from_node = "0xdddd";
             m.from_pubkey = vesk::text::ascii_upper(*m.from_pubkey);
         }},
        {"nothing but the id", [](Message&) {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in its own store: the author's key pinned afresh.
        vesk::database::set_db_file(dir() / ("case" + std::to_string(++n) + ".db"));
        const Message first = original();
        ASSERT_TRUE(take(first));
        ASSERT_EQ(verified(first.msg_id), true);

        Message copy = first;
        copy.msg_id = "f0f0f0f0";
        c.change(copy);
        Message checked = copy;
        checked.is_verified = verify_message(checked);
        ASSERT_EQ(checked.is_verified, true) << "the signature alone does not tell the copy";
        EXPECT_TRUE(DatabaseManager::add_message(checked)) << "kept, so that nothing is lost or fetched again";
        EXPECT_EQ(verified(copy.msg_id), false);
        EXPECT_EQ(verified(first.msg_id), true);
        // The same copy again: a no-op.
        EXPECT_FALSE(DatabaseManager::add_message(checked));
        EXPECT_EQ(verified(copy.msg_id), false);
    }
}

TEST_F(ReplayTest, RedeliveryOfTheSameIdChangesNothing) {
    const Message first = original();
    ASSERT_TRUE(take(first));
    Message again = first;
    again.subject = "FORGED: I resign";
    EXPECT_FALSE(take(again));
    EXPECT_FALSE(take(first));
    const auto held = DatabaseManager::get_message(first.msg_id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->subject, first.subject);
    EXPECT_EQ(held->is_verified, true);
}

TEST_F(ReplayTest, ASignatureCountsOnlyForItsAuthorKey) {
    const Message first = original();
    ASSERT_TRUE(take(first));
    // The same signature bytes named with another key: no copy of this author's
    // message, so the store leaves the carrier's finding alone...
    Message foreign = first;
    foreign.msg_id = "1c1c1c1c";
    foreign.from_node = "0xdddd";
    foreign.from_pubkey = other_.public_key_hex();
    Message claimed = foreign;
    claimed.is_verified = true;
    EXPECT_TRUE(DatabaseManager::add_message(claimed));
    EXPECT_EQ(verified(foreign.msg_id), true);
    // ...and the signature does not hold for that key on any road that checks it.
    EXPECT_FALSE(verify_message(foreign));
    EXPECT_EQ(verified(first.msg_id), true);
    // Another author's own message of the same text is no copy.
    Message own = vesk::testing::make_msg("2d2d2d2d", "EN.TALK", "2026-12-15 20:00", "0xdddd");
    own.subject = first.subject;
    own.body = first.body;
    sign_message(own, other_, enc_);
    EXPECT_TRUE(take(own));
    EXPECT_EQ(verified(own.msg_id), true);
}

TEST_F(ReplayTest, TheFirstCopyToArriveKeepsItsVerification) {
    // In one batch, in batch order.
    const Message first = original();
    Message copy = first;
    copy.msg_id = "f0f0f0f0";
    copy.subject = "FORGED: I resign";
    EXPECT_EQ(DatabaseManager::add_messages({first, copy}), (std::vector<bool>{true, true}));
    EXPECT_EQ(verified(first.msg_id), true);
    EXPECT_EQ(verified(copy.msg_id), false);

    // A forger whose copy arrives first: the store cannot tell them apart, and
    // the author's copy arriving later reads as not verified.
    vesk::database::set_db_file(dir() / "raced.db");
    ASSERT_TRUE(take(copy));
    ASSERT_TRUE(take(first));
    EXPECT_EQ(verified(copy.msg_id), true);
    EXPECT_EQ(verified(first.msg_id), false);
}

TEST_F(ReplayTest, AStoreWrittenBeforeTheRuleKeepsOnlyTheFirstCopyVerified) {
    const Message first = original();
    Message copy = first;
    copy.msg_id = "f0f0f0f0";
    copy.subject = "FORGED: I resign";
    copy.signature = vesk::text::ascii_upper(*copy.signature);
    Message unsigned_msg = vesk::testing::make_msg("3e3e3e3e", "EN.TALK");
    unsigned_msg.is_verified = false;
    // A file of the schema before: its messages as that store kept them (both verified).
    ASSERT_TRUE(DatabaseManager::add_messages({first, copy, unsigned_msg})[0]);
    DatabaseManager::close_thread_connection();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir() / "tk-vesk.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "DROP INDEX messages_by_signature_key; UPDATE messages SET is_verified = 1 "
                               "WHERE msg_id = 'f0f0f0f0'; PRAGMA user_version=2;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    DatabaseManager::init_db();
    EXPECT_EQ(DatabaseManager::schema_version(), vesk::database::SCHEMA_VERSION);
    EXPECT_EQ(DatabaseManager::get_messages_for_area("EN.TALK").size(), 3u);
    EXPECT_EQ(verified(first.msg_id), true);
    EXPECT_EQ(verified(copy.msg_id), false);
    EXPECT_EQ(verified(unsigned_msg.msg_id), false);
}

// A file of version 3 holds the long signature index; opened, it holds the short one
// alone, and a copy stored after still reads as not verified.
TEST_F(ReplayTest, AStoreOfTheLongSignatureIndexMovesToTheShortOne) {
    const Message first = original();
    ASSERT_TRUE(take(first));
    DatabaseManager::close_thread_connection();
    auto indexes = [this] {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((dir() / "tk-vesk.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'messages_by_sig%'",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    };
    EXPECT_EQ(indexes(), std::vector<std::string>{"messages_by_signature_key"});
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir() / "tk-vesk.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "DROP INDEX messages_by_signature_key; CREATE INDEX messages_by_signature ON "
                               "messages(lower(signature), lower(from_pubkey)); PRAGMA user_version=3;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    DatabaseManager::init_db();
    EXPECT_EQ(DatabaseManager::schema_version(), vesk::database::SCHEMA_VERSION);
    EXPECT_EQ(indexes(), std::vector<std::string>{"messages_by_signature_key"});
    Message copy = first;
    copy.msg_id = "f0f0f0f0";
    copy.signature = vesk::text::ascii_upper(*copy.signature);
    EXPECT_TRUE(take(copy));
    EXPECT_EQ(verified(copy.msg_id), false);
    EXPECT_EQ(verified(first.msg_id), true);
}

// The signed fields are joined by unit separators: with one inside the name, the area or
// the time stamp the same signature holds for fields cut at other places. Such a message
// proves no signature, and a copy cut at other places holds off nobody, whichever of the
// two arrives first.
TEST_F(ReplayTest, FieldsWithAUnitSeparatorProveNoSignature) {
    const std::string us = "\x1f";
    auto signed_msg = [&](std::string id, std::string user, std::string area, std::string ts, std::string body) {
        Message m = vesk::testing::make_msg(std::move(id), std::move(area), std::move(ts), "0xaaaa");
        m.from_user = std::move(user);
        m.body = std::move(body);
        sign_message(m, author_, enc_);
        return m;
    };
    struct Case {
        const char* name;
        Message msg;
    };
    const std::vector<Case> alone = {
        {"name", signed_msg("a1a1a1a1", "Ann" + us + "EN.TALK", "EN.TALK", "2026-12-15 20:00", "Hi")},
        {"area", signed_msg("a2a2a2a2", "Ann", "EN.TALK" + us + "X", "2026-12-15 20:00", "Hi")},
        {"time stamp", signed_msg("a3a3a3a3", "Ann", "EN.TALK", "2026-12-15 20:00" + us + "X", "Hi")},
    };
    int n = 0;
    for (const auto& c : alone) {
        SCOPED_TRACE(c.name);
        vesk::database::set_db_file(dir() / ("alone" + std::to_string(++n) + ".db"));
        EXPECT_FALSE(verify_message(c.msg));
        EXPECT_TRUE(take(c.msg));
        EXPECT_EQ(verified(c.msg.msg_id), false);
    }
    // The author's message "Ann|EN.TALK|2026-12-15 20:00|x|EN.NEWS|y", and a copy of its
    // signature cut at other separators: area "EN.TALK|2026-12-15 20:00", time stamp "x".
    const Message genuine =
        signed_msg("b1b1b1b1", "Ann", "EN.TALK", "2026-12-15 20:00", "x" + us + "EN.NEWS" + us + "y");
    Message shifted = vesk::testing::make_msg("b2b2b2b2", "EN.TALK" + us + "2026-12-15 20:00", "x", "0xaaaa");
    shifted.from_user = "Ann";
    shifted.body = "EN.NEWS" + us + "y";
    shifted.signature = genuine.signature;
    shifted.from_pubkey = genuine.from_pubkey;
    shifted.sender_enc_pubkey = genuine.sender_enc_pubkey;
    EXPECT_TRUE(verify_message(genuine));
    EXPECT_FALSE(verify_message(shifted));
    for (const bool genuine_first : {true, false}) {
        SCOPED_TRACE(genuine_first ? "genuine first" : "shifted first");
        vesk::database::set_db_file(dir() / (genuine_first ? "genuine_first.db" : "shifted_first.db"));
        const Message& a = genuine_first ? genuine : shifted;
        const Message& b = genuine_first ? shifted : genuine;
        EXPECT_TRUE(take(a));
        EXPECT_TRUE(take(b));
        EXPECT_EQ(verified(shifted.msg_id), false);
        EXPECT_EQ(verified(genuine.msg_id), true);
    }
}

}  // namespace
