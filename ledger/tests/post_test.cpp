// Posting: signed, stored once, announced with the wire form in order; a fault of the
// store is reported, nothing is stored and nothing announced.
#include "ledger/post.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ledger/tests/posting_fixture.h"
#include "ledger/wire_form.h"
#include "store/crypto_utils.h"
#include "store/database.h"

namespace vesk::ledger {
namespace {

namespace fs = std::filesystem;
using database::DatabaseManager;
using models::Message;
using testing::KNOWN_RECIPIENT;

// Adds nothing to PostingTest but the suite name that TEST_F needs.
class Post : public testing::PostingTest {};

TEST_F(Post, SignsStoresOnceAndAnnouncesTheWireForm) {
    std::vector<Message> announced;
    // Captures the list by reference, so the clear() further down empties it for the second post,
    // which uses the same callback.
    const auto record = [&](const Message& wire) { announced.push_back(wire); };
    const Posted posted =
        post({testing::message("m1", database::NETMAIL_AREA, KNOWN_RECIPIENT, "secret text")}, record);
    ASSERT_FALSE(posted.failed());
    EXPECT_TRUE(posted.any_stored());

    const auto stored = DatabaseManager::get_messages_for_area(database::NETMAIL_AREA);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].msg_id, "m1");
    // The store keeps the readable text, while the wire form checked below has an empty body and
    // carries the text only in encrypted_body.
    EXPECT_EQ(stored[0].body, "secret text");
    EXPECT_TRUE(crypto::verify_message(stored[0]));
    EXPECT_EQ(stored[0].from_pubkey, crypto::load_or_create_identity()->public_key_hex());
    EXPECT_EQ(stored[0].sender_enc_pubkey, crypto::get_encryption_public_key_hex());

    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].body, "");
    ASSERT_TRUE(announced[0].encrypted_body.has_value());
    // The test can open this because the fixture registered the node's own encryption key under
    // KNOWN_RECIPIENT.
    EXPECT_EQ(crypto::decrypt_message(*announced[0].encrypted_body), "secret text");
    // One signature serves both forms, although their bodies differ.
    EXPECT_EQ(announced[0].signature, stored[0].signature);
    ASSERT_EQ(posted.wire.size(), 1u);
    EXPECT_EQ(posted.wire[0], announced[0]);

    // The same message again is not stored a second time, and not announced.
    announced.clear();
    const Posted again = post({testing::message("m1", database::NETMAIL_AREA, KNOWN_RECIPIENT, "secret text")}, record);
    EXPECT_FALSE(again.failed());
    EXPECT_FALSE(again.any_stored());
    // A message already held is no failure: it keeps its place in wire as an empty entry.
    EXPECT_EQ(again.wire, std::vector<std::optional<Message>>{std::nullopt});
    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(DatabaseManager::get_messages_for_area(database::NETMAIL_AREA).size(), 1u);
}

// Several messages go into the store together; those it takes are announced in their order,
// one it refuses is left out.
TEST_F(Post, ABatchAnnouncesWhatWasStoredInOrder) {
    // Puts the id "held" in the store beforehand, so that the batch below meets a duplicate in its
    // middle.
    ASSERT_FALSE(post({testing::message("held", "EN.TALK", "*", "first")}).failed());
    std::vector<std::string> announced;
    const Posted posted =
        post({testing::message("a", "EN.TALK", "*", "one"), testing::message("held", "EN.TALK", "*", "again"),
              testing::message("b", "EN.TALK", "*", "two")},
             [&](const Message& wire) { announced.push_back(wire.msg_id); });
    ASSERT_FALSE(posted.failed());
    EXPECT_EQ(announced, (std::vector<std::string>{"a", "b"}));
    // wire has one entry per message passed in, at the same index: 0 and 2 are filled, and 1, the
    // duplicate, is empty. The announcements skip it instead.
    ASSERT_EQ(posted.wire.size(), 3u);
    EXPECT_TRUE(posted.wire[0].has_value());
    EXPECT_FALSE(posted.wire[1].has_value());
    EXPECT_TRUE(posted.wire[2].has_value());
    // The text stored first stays; the "again" of the duplicate does not replace it.
    EXPECT_EQ(DatabaseManager::get_message("held")->body, "first");
    EXPECT_EQ(DatabaseManager::get_messages_for_area("EN.TALK").size(), 3u);
}

// Faults of the store: reported, not thrown, nothing stored, nothing announced.
template <class Fault>
void expect_refused(const Posted& posted, int announced) {
    EXPECT_TRUE(posted.failed());
    EXPECT_FALSE(posted.any_stored());
    // After a fault there are no entries at all, unlike a duplicate, which leaves an empty one.
    EXPECT_TRUE(posted.wire.empty());
    EXPECT_EQ(announced, 0);
    // EXPECT_THROW also accepts types derived from Fault, so std::exception takes any standard
    // exception and DatabaseError is the narrower demand.
    EXPECT_THROW(posted.rethrow_error(), Fault);
}

TEST_F(Post, AStoreThatCannotBeOpenedIsReported) {
    // Creates the keys first, so that the store is the only thing left to fail.
    crypto::load_or_create_identity();
    DatabaseManager::close_thread_connection();
    // SQLite creates a missing file but not a missing folder, so opening this path fails.
    database::set_db_file(dir() / "no such folder" / "tk-vesk.db");
    int announced = 0;
    const Posted posted = post({testing::message("m1", "EN.TALK", "*", "text")}, [&](const Message&) { ++announced; });
    expect_refused<std::exception>(posted, announced);
    EXPECT_FALSE(fs::exists(dir() / "no such folder"));
}

// Mounts a 2 MB tmpfs over the scratch directory, so the disk can be filled without touching the
// real one.
class PostOnAFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip ends SetUp but TearDown still runs, so that has to cope with an unset home_ and
        // with nothing mounted.
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        home_.emplace("vesk-ledger-full");
        if (::mount("tmpfs", home_->path().c_str(), "tmpfs", 0, "size=2m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        mounted_ = true;
        // Set after the mount, so that the database is created on the small file system and not in
        // the directory beneath it.
        database::set_db_file(home_->path() / "tk-vesk.db");
        DatabaseManager::init_db();
        // The keys exist before the disk fills, as in a running program.
        crypto::load_or_create_identity();
        crypto::load_or_create_encryption_identity();
    }
    void TearDown() override {
        // The connection is closed before its file system goes away, and the unmount comes before
        // home_ is reset, since a directory cannot be removed while it is a mount point.
        DatabaseManager::close_thread_connection();
        database::set_db_file({});
        if (mounted_) ::umount2(home_->path().c_str(), MNT_DETACH);
        home_.reset();
    }
    void fill() {
        std::ofstream out(home_->path() / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // Each block is flushed because the stream would otherwise buffer it and notice the full
        // disk late. Single bytes then use up whatever is too small for a block of 4096.
        while (out.write(block.data(), block.size()) && out.flush()) {}
        std::ofstream tail(home_->path() / "filler-tail", std::ios::binary);
        while (tail.put('x') && tail.flush()) {}
    }
    void empty() {
        fs::remove(home_->path() / "filler");
        fs::remove(home_->path() / "filler-tail");
    }
    std::optional<testkit::ScratchHome> home_;
    bool mounted_ = false;
};

TEST_F(PostOnAFullDisk, IsReportedAndNothingIsAnnounced) {
    fill();
    int announced = 0;
    std::vector<Message> batch;
    // Twenty bodies of 2000 bytes make 40000 bytes, for which the full disk has no room.
    for (int i = 0; i < 20; ++i) {
        batch.push_back(testing::message("m" + std::to_string(i), "EN.TALK", "*", std::string(2000, 'b')));
    }
    const Posted posted = post(std::move(batch), [&](const Message&) { ++announced; });
    expect_refused<database::DatabaseError>(posted, announced);
    // Space is freed before the store is read again, so the check shows what the failed post left
    // behind and not another fault of the disk.
    empty();
    EXPECT_TRUE(DatabaseManager::get_messages_for_area("EN.TALK").empty());
}

}  // namespace
}  // namespace vesk::ledger
