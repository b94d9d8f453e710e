/*
 * Drives the message side of the store against a real SQLite file: storing, listing, soft
 * deletion, counts, offers of message ids, mail folders, and files that are new, too new or
 * unreadable. Tests put built messages in through DatabaseManager and compare what comes back,
 * often reduced to ids by ids_of so that the order is checked too. The current store file and each
 * thread's open connection are shared state. Tests that switch files therefore go through
 * set_db_file, and those that need a fresh connection close the old one first.
 */
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "store/database.h"
#include "store/database_sql.h"
#include "database_fixture.h"

namespace {

using vesk::database::DatabaseError;
using vesk::database::DatabaseManager;
using vesk::database::DbFileOverride;
using vesk::database::HashQuery;
using vesk::database::NetmailFilter;
using vesk::database::OfferItem;
using vesk::database::SinceTs;
using vesk::models::Message;
using vesk::testing::make_mail;
using vesk::testing::make_msg;

class MessagesTest : public vesk::testing::StoreTest {};

// Keeps the order of the input, so comparing the result with a list checks sorting as well as
// content.
std::vector<std::string> ids_of(const std::vector<Message>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m.msg_id);
    return out;
}

std::vector<std::string> ids_of(const std::vector<OfferItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.msg_id);
    return out;
}

TEST_F(MessagesTest, StoresEveryFieldAndIgnoresAKnownId) {
    Message full = make_msg("a1b2c3d4", "RU.TALK");
    full.is_read = true;
    full.reply_to_id = "00000001";
    full.signature = std::string(128, 'a');
    full.from_pubkey = std::string(64, 'b');
    // An explicit false has to survive as such; the bare message below leaves the field unset and
    // must come back unset.
    full.is_verified = false;
    full.encrypted_body = "cafe";
    full.sender_enc_pubkey = std::string(64, 'c');
    // Mixes several scripts, a control character, both kinds of quote and SQL text; the body has
    // to come back byte for byte and must not run as a statement.
    full.body = "Привет, 世界 \x01 ' \"; DROP TABLE messages; --";
    Message bare = make_msg("0badf00d", "RU.TALK", "2026-12-01 10:01");
    // No recipient at all, which is not the same as the "*" that make_msg fills in.
    bare.to_node.reset();

    EXPECT_TRUE(DatabaseManager::add_message(full));
    EXPECT_TRUE(DatabaseManager::add_message(bare));
    Message changed = full;
    changed.body = "another body";
    // Only the id decides what is known. The first copy is kept, as the comparison with full below
    // confirms.
    EXPECT_FALSE(DatabaseManager::add_message(changed));
    // A message without an id cannot be told from others and is refused.
    EXPECT_FALSE(DatabaseManager::add_message(make_msg("", "RU.TALK")));

    auto stored = DatabaseManager::get_messages_for_area("RU.TALK");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], full);
    EXPECT_EQ(stored[1], bare);
    EXPECT_FALSE(stored[1].is_verified.has_value());
    EXPECT_EQ(DatabaseManager::get_message("0badf00d"), bare);
    EXPECT_FALSE(DatabaseManager::get_message("ffffffff").has_value());
}

TEST_F(MessagesTest, BatchStoresLikeSingleAddsInOneTransaction) {
    ASSERT_TRUE(DatabaseManager::add_message(make_msg("00000001", "RU.TALK")));
    // One answer per message, in order: 2 is new, 1 is already stored, the empty id is refused, 3
    // is new, and the second 2 repeats the first one of this same batch.
    const std::vector<Message> batch{make_msg("00000002", "RU.TALK"), make_msg("00000001", "RU.TALK"),
                                     make_msg("", "RU.TALK"), make_msg("00000003", "EN.TALK"),
                                     make_msg("00000002", "RU.TALK")};
    EXPECT_EQ(DatabaseManager::add_messages(batch), (std::vector<bool>{true, false, false, true, false}));
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("RU.TALK")),
              (std::vector<std::string>{"00000001", "00000002"}));
    // A batch records the areas it touches, as single adds do.
    EXPECT_TRUE(DatabaseManager::get_area("EN.TALK").has_value());
    EXPECT_TRUE(DatabaseManager::add_messages({}).empty());
}

TEST_F(MessagesTest, ListsOldestFirstThenByArrival) {
    // Arrival order is c, a, z. The older date puts a first, and c and z share a time, so arrival
    // decides between them.
    DatabaseManager::add_message(make_msg("c", "A", "2026-12-02 09:00"));
    DatabaseManager::add_message(make_msg("a", "A", "2026-12-01 09:00"));
    DatabaseManager::add_message(make_msg("z", "A", "2026-12-02 09:00"));
    DatabaseManager::add_message(make_msg("other", "B", "2026-11-01 09:00"));
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("A")), (std::vector<std::string>{"a", "c", "z"}));
    EXPECT_TRUE(DatabaseManager::get_messages_for_area("nothing here").empty());
    // The last argument is an inclusive lower bound: messages of exactly 09:00 are still listed.
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("A", false, "2026-12-02 09:00")),
              (std::vector<std::string>{"c", "z"}));
}

TEST_F(MessagesTest, DeleteIsLocalAndSoft) {
    for (auto id : {"m1", "m2", "m3"}) DatabaseManager::add_message(make_msg(id, "A"));
    // Counts the messages that actually changed: m1 once despite being named twice, m3, and
    // nothing for the unknown id.
    EXPECT_EQ(DatabaseManager::delete_messages({"m1", "m1", "unknown", "m3"}), 2);
    EXPECT_EQ(DatabaseManager::delete_messages({"m1"}), 0);
    // With true, locally deleted messages are left out.
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("A", true)), (std::vector<std::string>{"m2"}));
    // The full set still holds them: they keep replicating and are not fetched again.
    EXPECT_EQ(DatabaseManager::get_messages_for_area("A").size(), 3u);
    EXPECT_EQ(DatabaseManager::get_message_hashes_for_area("A").size(), 3u);
    // A deleted message still counts as known, so a peer sending it again does not bring it back.
    EXPECT_FALSE(DatabaseManager::add_message(make_msg("m1", "A")));
    auto area = DatabaseManager::get_area("A");
    ASSERT_TRUE(area);
    // The area's counts, unlike the full list, leave deleted messages out.
    EXPECT_EQ(area->total_count, 1);
}

TEST_F(MessagesTest, CountsFollowReadAndDelete) {
    DatabaseManager::add_message(make_msg("m1", "A"));
    DatabaseManager::add_message(make_msg("m2", "A"));
    Message own = make_msg("m3", "A");
    // A message can arrive already read; it then counts in the total but not as unread.
    own.is_read = true;
    DatabaseManager::add_message(own);
    auto area = *DatabaseManager::get_area("A");
    EXPECT_EQ(area.total_count, 3);
    EXPECT_EQ(area.unread_count, 2);
    // True only when the message goes from unread to read, so a repeat and an unknown id both
    // answer false.
    EXPECT_TRUE(DatabaseManager::mark_as_read("m1"));
    EXPECT_FALSE(DatabaseManager::mark_as_read("m1"));
    EXPECT_FALSE(DatabaseManager::mark_as_read("unknown"));
    // m2 was still unread, so the total falls from 3 to 2 and the unread count, already down to 1
    // after m1, falls to 0.
    DatabaseManager::delete_messages({"m2"});
    area = *DatabaseManager::get_area("A");
    EXPECT_EQ(area.total_count, 2);
    EXPECT_EQ(area.unread_count, 0);
}

TEST_F(MessagesTest, MessagesByIdsKeepStoreOrderAndApplyTheFilter) {
    DatabaseManager::add_message(make_mail("n2", "0xa", "0xb", "2026-12-02 10:00"));
    DatabaseManager::add_message(make_mail("n1", "0xb", "0xa", "2026-12-01 10:00"));
    DatabaseManager::add_message(make_mail("n3", "0xa", "0xc"));
    DatabaseManager::add_message(make_msg("e1", "A"));
    // Holds an id from another area, one that does not exist and a piece of SQL. All three must
    // simply find nothing.
    std::vector<std::string> ids{"n2", "n1", "n3", "e1", "missing", "' OR 1=1 --"};

    // The result follows the store's order, not that of the request: n1 and n3 share a time and n1
    // arrived first, while n2 is a day later.
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_by_ids("NETMAIL", ids)),
              (std::vector<std::string>{"n1", "n3", "n2"}));
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_by_ids("NETMAIL", ids, {.recipient_node_id = "0xb"})),
              (std::vector<std::string>{"n2"}));
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_by_ids("NETMAIL", ids, {.exclude_recipient_node_id = "0xb"})),
              (std::vector<std::string>{"n1", "n3"}));
    EXPECT_TRUE(DatabaseManager::get_messages_by_ids("NETMAIL", {}).empty());
    // The id exists, but in area A, and the area is part of the condition.
    EXPECT_TRUE(DatabaseManager::get_messages_by_ids("NETMAIL", {"e1"}).empty());
}

TEST_F(MessagesTest, OfferBoundsAndFilters) {
    DatabaseManager::add_message(make_mail("old", "0xa", "0xb", "2026-11-01 10:00"));
    DatabaseManager::add_message(make_mail("mid", "0xa", "0xc", "2026-12-01 10:00"));
    DatabaseManager::add_message(make_mail("new", "0xc", "0xb", "2026-12-05 10:00"));
    Message no_recipient = make_mail("none", "0xa", "0xb", "2026-12-06 10:00");
    no_recipient.to_node.reset();
    DatabaseManager::add_message(no_recipient);

    struct Case {
        const char* name;
        HashQuery query;
        std::vector<std::string> expected;
    };
    // A time bound includes its own minute, whereas an id bound starts after the named message.
    // With both set each must hold: after "old" and from 12-02 on, "mid" is still cut off by the
    // time. Mail without a recipient passes an exclusion but never matches a wanted recipient.
    // Node ids match in either case, yet a leading space makes the text no id and nothing is
    // found.
    std::vector<Case> cases = {
        {"no bound", {}, {"old", "mid", "new", "none"}},
        {"since_ts inclusive", {.since_ts = "2026-12-01 10:00"}, {"mid", "new", "none"}},
        {"since_id", {.since_id = "mid"}, {"new", "none"}},
        {"unknown since_id sets no bound", {.since_id = "gone"}, {"old", "mid", "new", "none"}},
        {"both bounds", {.since_id = "old", .since_ts = "2026-12-02 00:00"}, {"new", "none"}},
        {"recipient", {.recipient_node_id = "0xb"}, {"old", "new"}},
        {"exclude keeps mail without recipient", {.exclude_recipient_node_id = "0xb"}, {"mid", "none"}},
        {"recipient in another spelling is the same node", {.recipient_node_id = "0xB"}, {"old", "new"}},
        {"recipient that is no node id is nobody", {.recipient_node_id = " 0xb"}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids_of(DatabaseManager::get_message_hashes_for_area("NETMAIL", c.query)), c.expected) << c.name;
    }
    auto items = DatabaseManager::get_message_hashes_for_area("NETMAIL", {.since_id = "new"});
    ASSERT_EQ(items.size(), 1u);
    // A missing recipient is written as null rather than left out of the object.
    EXPECT_EQ(items[0].to_json().dump(), R"({"msg_id":"none","to_node":null})");
    EXPECT_TRUE(DatabaseManager::get_message_hashes_for_area("EMPTY").empty());
}

TEST_F(MessagesTest, OfferCallFormsAgree) {
    DatabaseManager::add_message(make_mail("m1", "0xa", "0xb", "2026-11-01 10:00"));
    DatabaseManager::add_message(make_mail("m2", "0xa", "0xb", "2026-12-01 10:00"));
    DatabaseManager::add_message(make_mail("m3", "0xa", "0xc", "2026-12-02 10:00"));
    NetmailFilter filter{.recipient_node_id = "0xb"};
    // (area, since_id, filter, since_ts) as the hub passes it.
    EXPECT_EQ(ids_of(DatabaseManager::get_message_hashes_for_area("NETMAIL", "", filter, "2026-11-15 00:00")),
              (std::vector<std::string>{"m2"}));
    // (area, since_ts, filter).
    EXPECT_EQ(ids_of(DatabaseManager::get_message_hashes_for_area("NETMAIL", SinceTs{"2026-11-15 00:00"}, filter)),
              (std::vector<std::string>{"m2"}));
    EXPECT_EQ(ids_of(DatabaseManager::get_message_hashes_for_area("NETMAIL", "m1", NetmailFilter{})),
              (std::vector<std::string>{"m2", "m3"}));
}

TEST_F(MessagesTest, VirtualFoldersOfTheOwnNode) {
    const std::string own = "0x10";
    DatabaseManager::add_message(make_mail("in1", "0x20", own, "2026-12-01 10:00"));
    DatabaseManager::add_message(make_mail("out1", own, "0x20", "2026-12-01 11:00"));
    DatabaseManager::add_message(make_mail("kept", "0x20", "0x30", "2026-12-01 12:00"));
    Message read_in = make_mail("in2", "0x30", own, "2026-12-01 13:00");
    read_in.is_read = true;
    DatabaseManager::add_message(read_in);
    // Deleted before any folder is read, so it must appear in neither the lists nor the counts.
    DatabaseManager::add_message(make_mail("gone", "0x30", own, "2026-12-01 14:00"));
    DatabaseManager::delete_messages({"gone"});
    DatabaseManager::add_message(make_msg("echo", "RU.TALK"));

    struct Case {
        const char* folder;
        std::vector<std::string> ids;
        std::int64_t unread;
    };
    // NETMAIL shows mail to or from the own node, and ARCHIVE the mail between others that is
    // merely kept here. in2 is already read, which gives NETMAIL 2 unread out of 3 and IN 1 out of
    // 2. An unknown folder name is empty and not an error.
    for (const Case& c : {Case{"NETMAIL", {"in1", "out1", "in2"}, 2}, Case{"IN", {"in1", "in2"}, 1},
                          Case{"OUT", {"out1"}, 1}, Case{"ARCHIVE", {"kept"}, 1}, Case{"NOPE", {}, 0}}) {
        EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_virtual_folder(c.folder, own)), c.ids) << c.folder;
        auto stats = DatabaseManager::get_virtual_folder_stats(c.folder, own);
        EXPECT_EQ(stats.total_count, static_cast<std::int64_t>(c.ids.size())) << c.folder;
        EXPECT_EQ(stats.unread_count, c.unread) << c.folder;
    }
    // Without an own id the one given last holds.
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_virtual_folder("OUT")), (std::vector<std::string>{"out1"}));
    EXPECT_EQ(DatabaseManager::get_virtual_folder_stats("IN").total_count, 2);
}

TEST_F(MessagesTest, VirtualFoldersWithoutAnyOwnId) {
    DatabaseManager::add_message(make_mail("x", "0x20", "0x30"));
    // With no own id to compare against, NETMAIL shows all personal mail, while OUT and ARCHIVE,
    // which depend on that id, stay empty.
    EXPECT_EQ(DatabaseManager::get_virtual_folder_stats("NETMAIL").total_count, 1);
    EXPECT_EQ(DatabaseManager::get_virtual_folder_stats("OUT").total_count, 0);
    EXPECT_EQ(DatabaseManager::get_virtual_folder_stats("ARCHIVE").total_count, 0);
}

TEST_F(MessagesTest, PersonalMailStorageAndRecipients) {
    // The area is the same whether or not the node 0x1 is one of the two parties.
    EXPECT_EQ(DatabaseManager::netmail_storage_area("0x2", "0x3", "0x1"), "NETMAIL");
    EXPECT_EQ(DatabaseManager::netmail_storage_area("0x1", "0x3", "0x1"), "NETMAIL");
    // Surrounding spaces are removed here, unlike in the offer filter, where " 0xb" matches
    // nobody.
    EXPECT_EQ(DatabaseManager::netmail_recipients(" 0xabc ", "0x1"), (std::vector<std::string>{"0xabc"}));
    EXPECT_TRUE(DatabaseManager::netmail_recipients("", "0x1").empty());
}

TEST_F(MessagesTest, AddingAMessageRecordsItsAreaAsCached) {
    DatabaseManager::add_message(make_msg("m1", "RU.MSK.TALK"));
    DatabaseManager::add_message(make_mail("n1", "0x1", "0x2"));
    auto areas = DatabaseManager::get_areas_with_counts();
    // Only the echo area is listed: personal mail does not create an entry for NETMAIL.
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0].name, "RU.MSK.TALK");
    EXPECT_FALSE(areas[0].is_subscribed);
    // Scope, country and region are derived from the dotted name: RU.MSK.TALK gives RU and MSK.
    EXPECT_EQ(areas[0].scope, "region");
    EXPECT_EQ(areas[0].country, "RU");
    EXPECT_EQ(areas[0].region, "MSK");
    EXPECT_EQ(areas[0].total_count, 1);
}

TEST_F(MessagesTest, SchemaIsVersionedAndInitIsIdempotent) {
    DatabaseManager::add_message(make_msg("m1", "A"));
    // Runs once on the open connection and once more on a fresh one; neither may lose the message
    // or change the version.
    DatabaseManager::init_db();
    DatabaseManager::close_thread_connection();
    DatabaseManager::init_db();
    EXPECT_EQ(DatabaseManager::schema_version(), vesk::database::SCHEMA_VERSION);
    EXPECT_EQ(DatabaseManager::get_messages_for_area("A").size(), 1u);

    // Looks at the file through a separate connection. WAL mode is recorded in the file itself, so
    // it shows there as well.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir() / "tk-vesk.db").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    // The statement has to be finalized first, or sqlite3_close would refuse with a busy error.
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

TEST_F(MessagesTest, EveryConnectionCommitsWithNormalSyncNewFileOrNot) {
    // New files are created without waiting for the disk; what they hold
    // afterwards must be kept like in any other store.
    const auto sync_level = [] {
        auto st = vesk::database::detail::conn().prepare("PRAGMA synchronous");
        return st.step() ? st.integer(0) : -1;
    };
    std::ofstream(dir() / "empty.db");  // an empty file counts as new
    for (const char* name : {"new.db", "empty.db"}) {
        vesk::database::set_db_file(dir() / name);
        EXPECT_EQ(sync_level(), 1) << name;  // NORMAL
        DatabaseManager::add_message(make_msg(std::string("m-") + name, "A"));
        // Makes the next call open the file again, now with content, so that both ways of opening
        // are checked.
        DatabaseManager::close_thread_connection();
        EXPECT_EQ(sync_level(), 1) << name << " reopened";
        EXPECT_EQ(DatabaseManager::schema_version(), vesk::database::SCHEMA_VERSION) << name;
        EXPECT_EQ(DatabaseManager::get_messages_for_area("A").size(), 1u) << name;
        DatabaseManager::close_thread_connection();
    }
}

TEST_F(MessagesTest, RefusesAFileOfANewerSchema) {
    auto newer = dir() / "newer.db";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &raw), SQLITE_OK);
    // The table makes this a real database rather than an empty file, and user_version is the
    // number that SQLite keeps in the file header.
    sqlite3_exec(raw, "CREATE TABLE future(x); PRAGMA user_version=99;", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    vesk::database::set_db_file(newer);
    EXPECT_THROW(DatabaseManager::init_db(), DatabaseError);
    // The refusal holds for ordinary calls too, not just for an explicit init_db.
    EXPECT_THROW(DatabaseManager::add_message(make_msg("m1", "A")), DatabaseError);
}

TEST_F(MessagesTest, UnreadableFileIsAnError) {
    auto junk = dir() / "junk.db";
    // Long enough to be read as a database page but without the SQLite header. The temporary
    // stream is closed at the end of the statement, so the bytes are in the file before the store
    // opens it.
    std::ofstream(junk) << std::string(4096, 'x');
    vesk::database::set_db_file(junk);
    EXPECT_THROW(DatabaseManager::get_messages_for_area("A"), DatabaseError);
}

TEST_F(MessagesTest, TheFileIsReadAtEveryCall) {
    DatabaseManager::add_message(make_msg("first", "A"));
    auto other = dir() / "other.db";
    // This thread still has a connection to the first file; the next call has to notice the change
    // and not answer from it.
    vesk::database::set_db_file(other);
    EXPECT_TRUE(DatabaseManager::get_messages_for_area("A").empty());
    DatabaseManager::add_message(make_msg("second", "A"));
    {
        // One thread may answer from another file without touching the others.
        DbFileOverride scoped(dir() / "tk-vesk.db");
        EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("A")), (std::vector<std::string>{"first"}));
        // The override binds only the thread that made it, so this one answers from other.db.
        // Joining inside the block keeps the override in force the whole time.
        std::thread([] {
            EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("A")), (std::vector<std::string>{"second"}));
            DatabaseManager::close_thread_connection();
        }).join();
    }
    // Leaving the block ended the override, so this thread is back on the file set last.
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("A")), (std::vector<std::string>{"second"}));
}

}  // namespace
