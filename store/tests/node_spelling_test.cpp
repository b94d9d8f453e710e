// Everything the store knows of a node is known by the node, in
// whatever spelling of its id it is asked for; a text that is no node id knows nothing. A
// store whose keys were pinned under other spellings is merged into one entry per node.
#include <sqlite3.h>

#include <map>

#include <gtest/gtest.h>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/tests/database_fixture.h"

namespace {

using namespace vesk::crypto;
using vesk::database::DatabaseManager;
using vesk::database::NetmailFilter;
using vesk::models::Message;

// All of these read as the number 43690, which is 0xaaaa: capitals, decimal, leading zeros, a plus
// sign and a trailing space make no difference.
const std::vector<std::string> kSpellings = {"0xAAAA", "43690", "0x0000aaaa", "+43690", "0xaaaa "};
// Near misses: a blank is taken after the number but not before it, hex digits need their 0x, and
// 0x needs digits.
const std::vector<std::string> kNoIds = {" 0xaaaa", "!0000aaaa", "0xaaaa!", "aaaa", "0x", ""};

// A repeated byte as seed gives the same key pair on every call, so tests can name an author by a
// small number and compare hex texts.
std::array<std::uint8_t, 32> filled(std::uint8_t b) {
    std::array<std::uint8_t, 32> a{};
    a.fill(b);
    return a;
}

std::string author_of(std::uint8_t author) { return SigningKey(filled(author)).public_key_hex(); }
std::string enc_of(std::uint8_t author) {
    // The seed is moved by one so that an author's encryption key does not share the seed of its
    // signing key: enc_of(7) is built from bytes of 8, author_of(7) from bytes of 7.
    return EncryptionKey(filled(static_cast<std::uint8_t>(author + 1))).public_key_hex();
}

class NodeSpelling : public vesk::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The directory is shared by the whole process, so the one in force before is kept and put
        // back in TearDown(). With the store as directory, encrypt_for_recipient() finds the keys
        // that the tests pin through DatabaseManager.
        previous_ = set_key_directory(nullptr);  // the message store
    }
    void TearDown() override {
        set_key_directory(previous_);
        StoreTest::TearDown();
    }
    // Rows of a table as (first column -> remaining columns joined by '|'), read with SQLite.
    std::map<std::string, std::string> rows(const char* sql) {
        // The rows are read past DatabaseManager, to see the ids as they are stored and not as its
        // lookups translate them. Its next call opens the store again by itself.
        DatabaseManager::close_thread_connection();
        sqlite3* db = nullptr;
        sqlite3_open_v2((dir() / "tk-vesk.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        std::map<std::string, std::string> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string rest;
            for (int i = 1; i < sqlite3_column_count(st); ++i) {
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                // A NULL column shows as "-", so a row with an encryption key, no board key and an
                // author key reads "enc|-|author".
                rest += (i > 1 ? "|" : "") + std::string(t ? t : "-");
            }
            // The first column must be unique and not NULL in the query: of two rows with the same
            // first column only the later would remain, hiding a duplicate.
            out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = rest;
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    std::shared_ptr<KeyDirectory> previous_;
};

TEST_F(NodeSpelling, EveryTableAnswersForTheNodeAndNothingForANonId) {
    // The key, the author, the contact and the acknowledgement are each written under a different
    // spelling, so one shared entry can only come from keying by the node.
    ASSERT_TRUE(DatabaseManager::remember_encryption_key("0xAAAA", enc_of(7)));
    DatabaseManager::remember_node_author("43690", author_of(7));
    DatabaseManager::note_contact("0x0000aaaa", "Ann");
    DatabaseManager::record_hub_acks("+43690", {"m1"});
    for (const auto& s : kSpellings) {
        EXPECT_EQ(DatabaseManager::get_known_encryption_key(s), enc_of(7)) << s;
        EXPECT_EQ(DatabaseManager::get_node_identity(s)->author_pubkey, author_of(7)) << s;
        // Returns the key in force, not the one offered: author 9 is turned away and author 7
        // stays pinned.
        EXPECT_EQ(DatabaseManager::pin_node_author(s, author_of(9)), author_of(7)) << s;
        // A different key for a node that already has one is refused. The next round's lookup
        // would also show it if it had been replaced.
        EXPECT_FALSE(DatabaseManager::remember_encryption_key(s, enc_of(9))) << s;
        EXPECT_TRUE(DatabaseManager::is_hub_acked(s, "m1")) << s;
        EXPECT_TRUE(encrypt_for_recipient("hi", s)) << s;
    }
    for (const auto& s : kNoIds) {
        EXPECT_FALSE(DatabaseManager::get_known_encryption_key(s)) << s;
        EXPECT_FALSE(DatabaseManager::get_node_identity(s)) << s;
        EXPECT_FALSE(DatabaseManager::remember_encryption_key(s, enc_of(9))) << s;
        // These three calls give no result to check here; the table contents compared after the
        // loop show that they wrote nothing.
        DatabaseManager::remember_node_author(s, author_of(9));
        DatabaseManager::remember_node_board_key(s, "Ym9hcmQ=");
        DatabaseManager::note_contact(s, "Mallory");
        EXPECT_FALSE(encrypt_for_recipient("hi", s)) << s;
        EXPECT_FALSE(DatabaseManager::is_hub_acked(s, "m1")) << s;
    }
    // Whole tables are compared, so a second row under another spelling, or one for a text that is
    // no id, fails the test.
    EXPECT_EQ(rows("SELECT node_id, enc_pubkey, author_pubkey FROM node_keys"),
              (std::map<std::string, std::string>{{"0xaaaa", enc_of(7) + "|" + author_of(7)}}));
    EXPECT_EQ(rows("SELECT node_id, display_name FROM contacts"),
              (std::map<std::string, std::string>{{"0xaaaa", "Ann"}}));
    EXPECT_EQ(rows("SELECT hub, msg_id FROM hub_acks"), (std::map<std::string, std::string>{{"0xaaaa", "m1"}}));
}

TEST_F(NodeSpelling, PersonalMailIsFoundForItsRecipientWhateverTheSpelling) {
    using vesk::testing::make_mail;
    ASSERT_TRUE(DatabaseManager::add_message(make_mail("in", "0xB0B", "0xAAAA")));
    ASSERT_TRUE(DatabaseManager::add_message(make_mail("out", "43690", "0xb0b", "2026-12-01 10:01")));
    // The leading blank makes this recipient no node id, so the message belongs to nobody's inbox,
    // however much it looks like 0xaaaa.
    ASSERT_TRUE(DatabaseManager::add_message(make_mail("odd", "0xb0b", " 0xaaaa", "2026-12-01 10:02")));
    ASSERT_TRUE(DatabaseManager::add_message(make_mail("other", "0xb0b", "0xc0c", "2026-12-01 10:03")));
    auto ids = [](const std::vector<Message>& ms) {
        std::vector<std::string> out;
        for (const auto& m : ms) out.push_back(m.msg_id);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(DatabaseManager::get_messages_for_virtual_folder("IN", "0xaaaa")), V{"in"});
    EXPECT_EQ(ids(DatabaseManager::get_messages_for_virtual_folder("OUT", "0xAAAA")), V{"out"});
    // The archive takes what is neither to nor from the node: "other" names two other nodes, and
    // "odd" has a recipient that is no id.
    EXPECT_EQ(ids(DatabaseManager::get_messages_for_virtual_folder("ARCHIVE", "0xaaaa")), (V{"odd", "other"}));
    // Asked for in decimal; "in" and "out" are the two messages that name this node.
    EXPECT_EQ(DatabaseManager::get_virtual_folder_stats("NETMAIL", "43690").total_count, 2);
    // The hub's filter: a requester sees its mail in any spelling; the hub's own is kept back.
    const auto offered = DatabaseManager::get_message_hashes_for_area("NETMAIL", "", NetmailFilter{"0xaaaa", {}});
    // "out" was sent by the requester but is not addressed to it, so it is not offered. The size
    // is asserted first because the lines below index the result.
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].msg_id, "in");
    EXPECT_EQ(offered[0].to_node, "0xAAAA");  // offered as stored
    // Here the node stands in the filter's second place, whose own mail is held back: "in" is
    // addressed to it and drops out. "odd" stays, as its recipient does not read as that node.
    EXPECT_EQ(ids(DatabaseManager::get_messages_by_ids("NETMAIL", {"in", "out", "odd", "other"},
                                                       NetmailFilter{{}, "0xaaaa"})),
              (V{"out", "odd", "other"}));
    EXPECT_TRUE(DatabaseManager::get_messages_by_ids("NETMAIL", {"in", "odd"}, NetmailFilter{"", {}}).empty());
    // "in" spells the correspondent 0xB0B and "out" spells it 0xb0b, yet the list holds it once.
    EXPECT_EQ(DatabaseManager::frequent_netmail_correspondents("0xaaaa"), V{"0xb0b"});
}

// A store written before ids were keyed by the node: the same tables at schema version 1,
// with keys, contacts and acknowledgements under several spellings.
TEST_F(NodeSpelling, AStoreWithKeysUnderOtherSpellingsIsMergedAtOpen) {
    // The fixture's store already has the tables that the INSERTs below fill; its connection is
    // closed before the file is changed from outside.
    DatabaseManager::close_thread_connection();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir() / "tk-vesk.db").c_str(), &db), SQLITE_OK);
        // A and E belong to author 1, B and F to author 2, so a node with rows from both letters'
        // pairs is one whose spellings disagree.
        const std::string A = author_of(1), B = author_of(2), E = enc_of(1), F = enc_of(2);
        // The node_keys values are the id, the encryption key, the board key and the author key.
        // In decimal, 48059 is 0xbbbb, 56797 is 0xdddd and 161 is 0xa1. Setting user_version back
        // to 1 in the same script is what makes the next init_db() run the merge.
        const std::string sql =
            "INSERT INTO node_keys VALUES"
            // agreeing spellings: merged, the encryption key too
            " ('0xaaaa', NULL, 'Ym9hcmQ=', '" +
            A + "'), ('0xAAAA', '" + E + "', NULL, '" + A +
            "'),"
            // a differing spelling: the canonical entry keeps its key
            " ('0xbbbb', '" +
            E + "', NULL, '" + A + "'), ('48059', '" + F + "', NULL, '" + B +
            "'),"
            // no canonical entry, spellings agree
            " ('0xCCCC', NULL, NULL, '" +
            A + "'), ('0x0000cccc', '" + E + "', NULL, '" + A +
            "'),"
            // no canonical entry, spellings disagree: nothing in force
            " ('0xDDDD', '" +
            E + "', NULL, '" + A + "'), ('56797', '" + F + "', NULL, '" + B +
            "'),"
            // no node id at all: left as it is
            " ('alice', NULL, NULL, '" +
            B +
            "');"
            "INSERT INTO contacts VALUES ('0xaaaa', '', 'beacon', 1), ('0xAAAA', 'Ann', 'netmail', 2),"
            " ('0x00BBBB', 'Bob', 'beacon', 3);"
            "INSERT INTO hub_acks VALUES ('0xA1', 'm1', 100), ('0xa1', 'm1', 50), ('161', 'm2', 70);"
            "PRAGMA user_version=1;";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    DatabaseManager::init_db();
    EXPECT_EQ(DatabaseManager::schema_version(), vesk::database::SCHEMA_VERSION);
    const std::string A = author_of(1), E = enc_of(1);
    // 0xaaaa gains E from its other spelling and keeps its own board key. 0xbbbb keeps E and A,
    // while F and B are dropped. 0xcccc gets a canonical row joined from two. 0xdddd has no row
    // left, and alice is untouched.
    EXPECT_EQ(rows("SELECT node_id, enc_pubkey, board_pubkey, author_pubkey FROM node_keys"),
              (std::map<std::string, std::string>{{"0xaaaa", E + "|Ym9hcmQ=|" + A},
                                                  {"0xbbbb", E + "|-|" + A},
                                                  {"0xcccc", E + "|-|" + A},
                                                  {"alice", "-|-|" + author_of(2)}}));
    // Only the rows of 0xbbbb and 0xdddd disagree; those of 0xaaaa and 0xcccc fit together.
    EXPECT_EQ(rows("SELECT key, value FROM meta WHERE key = 'node_key_mismatches'"),
              (std::map<std::string, std::string>{{"node_key_mismatches", "4"}}));
    // One contact row survives whole: name, source and time all come from the row noted at 2, not
    // from a mix of both.
    EXPECT_EQ(rows("SELECT node_id, display_name, source, noted FROM contacts"),
              (std::map<std::string, std::string>{{"0xaaaa", "Ann|netmail|2"}, {"0xbbbb", "Bob|beacon|3"}}));
    // Hub and message are joined into one column because rows() keeps one row per first column,
    // and both results belong to 0xa1. For m1 the later time, 100, is kept, although the canonical
    // spelling had 50.
    EXPECT_EQ(rows("SELECT hub || ' ' || msg_id, acked_at FROM hub_acks"),
              (std::map<std::string, std::string>{{"0xa1 m1", "100"}, {"0xa1 m2", "70"}}));

    // First-use trust from here: the kept keys hold, the node left without one pins anew.
    EXPECT_EQ(DatabaseManager::pin_node_author("48059", author_of(2)), A);
    EXPECT_EQ(DatabaseManager::pin_node_author("0xBBBB", A), A);
    // The merge left 0xdddd without a key, so the first author to be pinned wins, here author 2,
    // and the next line's offer of A gets author 2 back.
    EXPECT_EQ(DatabaseManager::pin_node_author("56797", author_of(2)), author_of(2));
    EXPECT_EQ(DatabaseManager::pin_node_author("0xdddd", A), author_of(2));
    // Opening again changes nothing.
    DatabaseManager::close_thread_connection();
    DatabaseManager::init_db();
    // The store is already at the current version, so the count is neither added to nor reset.
    EXPECT_EQ(rows("SELECT key, value FROM meta WHERE key = 'node_key_mismatches'").at("node_key_mismatches"), "4");
}

}  // namespace
