// Kept offers and data answers: never older than the store, never handed to
// a request they were not computed for, bounded in memory.
#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "store/database.h"
#include "store/models.h"
#include "echo_desk/answer_cache.h"
#include "echo_desk/echo_desk.h"
#include "echo_desk/tests/echo_desk_test_peer.h"
#include "frame_forge/frame_forge.h"
#include "tools/testkit/scratch.h"

namespace {

using namespace vesk::echo_desk;
using vesk::database::DatabaseManager;
using vesk::frame_forge::FrameForge;
namespace ff = vesk::frame_forge;
namespace fs = std::filesystem;

// Gives each test a store file of its own in a fresh scratch home. The path set here holds for the
// whole process, while connections belong to threads: a thread started by a test writes to the
// same hub.db, but must close its own connection before it ends.
class Cached : public ::testing::Test {
protected:
    void SetUp() override {
        home_.emplace("echo_desk_cache");
        dir_ = home_->path();
        vesk::database::set_db_file(dir_ / "hub.db");
        DatabaseManager::init_db();
    }
    void TearDown() override {
        // The path is cleared and this thread's connection closed before the scratch home is
        // released, so no open connection outlives the directory that holds its file.
        vesk::database::set_db_file({});
        DatabaseManager::close_thread_connection();
        home_.reset();
    }
    // Static, so thread lambdas can call it without capturing the fixture. Messages share one
    // timestamp unless a test passes another, and the body is derived from the id, so two messages
    // differ in content as well as in id.
    static vesk::models::Message message(const std::string& id, const std::string& area = "EN.TALK",
                                         const std::string& to = "*", const std::string& ts = "2026-12-15 10:00") {
        vesk::models::Message m;
        m.msg_id = id;
        m.area_name = area;
        m.from_user = "U";
        m.from_node = "0x5";
        m.to_user = "All";
        m.to_node = to;
        m.subject = "S";
        m.timestamp = ts;
        m.body = "body " + id;
        return m;
    }
    // Keeps the ids in the order of the frame, so a comparison checks order as well as content. It
    // reads the single-area form only; a batch answer carries "offers" instead.
    static std::vector<std::string> offered(const Bytes& frame) {
        std::vector<std::string> ids;
        const auto answer = FrameForge::unpack(frame);
        for (const auto& item : answer.payload["offer"]) ids.push_back(item["msg_id"]);
        return ids;
    }
    // Dereferences the dispatcher's optional result unchecked, so it is only for requests that get
    // an answer. The default sender 0x9 is not the recipient of any netmail stored here.
    static Bytes ask(EchoDesk& desk, int type, const Json& payload, const std::string& sender = "0x9") {
        return *EchoDeskTestPeer::dispatch(desk, type, payload, sender, "tcp");
    }
    std::optional<vesk::testkit::ScratchHome> home_;
    fs::path dir_;
};

using Ids = std::vector<std::string>;
const Json kOffer = Json{{"area", "EN.TALK"}};

TEST_F(Cached, OfferFollowsEveryStoreChangeAndRepeatsAreKept) {
    EchoDesk desk("0xa9ea0000");
    // Same own id and same store as the other desk, but nothing kept: its frames are the reference
    // the cached ones must equal byte for byte.
    EchoDesk fresh("0xa9ea0000", EchoDeskOptions{.cache_answers = false});
    // Asked while the area is still empty, so that an empty offer already given has to yield to
    // the first message.
    EXPECT_EQ(offered(ask(desk, ff::SYNC_REQ, kOffer)), Ids{});

    // A change on this thread's store connection, on another thread's, by the
    // hub's own intake, and a local deletion: each shows at once.
    ASSERT_TRUE(DatabaseManager::add_message(message("00000001")));
    EXPECT_EQ(offered(ask(desk, ff::SYNC_REQ, kOffer)), (Ids{"00000001"}));
    // Joined before the next request, so the commit from the other connection is complete by the
    // time the desk is asked.
    std::thread([] {
        EXPECT_TRUE(DatabaseManager::add_message(message("00000002")));
        DatabaseManager::close_thread_connection();
    }).join();
    EXPECT_EQ(offered(ask(desk, ff::SYNC_REQ, kOffer)), (Ids{"00000001", "00000002"}));
    Json push = message("00000003").to_dict();
    push["area_title"] = "English";
    ask(desk, ff::ECHO_MSG, push);
    EXPECT_EQ(offered(ask(desk, ff::SYNC_REQ, kOffer)), (Ids{"00000001", "00000002", "00000003"}));

    // Unchanged store: the same bytes, from the cache, as an uncached hub gives.
    const auto before = desk.answer_cache_stats();
    const Bytes again = ask(desk, ff::SYNC_REQ, kOffer);
    // The request just before this one was the same and nothing was written since, so exactly one
    // more hit is due.
    EXPECT_EQ(desk.answer_cache_stats().hits, before.hits + 1);
    EXPECT_EQ(again, ask(fresh, ff::SYNC_REQ, kOffer));
    const Json batch = Json{{"areas", {{{"area", "EN.TALK"}}, {{"area", "RU.TALK"}}}}};
    EXPECT_EQ(ask(desk, ff::SYNC_REQ, batch), ask(fresh, ff::SYNC_REQ, batch));
    // The same comparison again: the first pass may compute the batch answer, the repeat may take
    // it from the cache, and both must match the uncached desk.
    EXPECT_EQ(ask(desk, ff::SYNC_REQ, batch), ask(fresh, ff::SYNC_REQ, batch));
}

TEST_F(Cached, DataAnswerFollowsTheStore) {
    EchoDesk desk("0xa9ea0000");
    // Names an id that is not stored yet. The answer holds one message, also when repeated, and
    // two once 00000002 arrives, although the request itself never changes.
    const Json want = Json{{"area", "EN.TALK"}, {"msg_ids", {"00000001", "00000002"}}};
    ASSERT_TRUE(DatabaseManager::add_message(message("00000001")));
    EXPECT_EQ(FrameForge::unpack(ask(desk, ff::GET_DATA, want)).payload["messages"].size(), 1u);
    EXPECT_EQ(FrameForge::unpack(ask(desk, ff::GET_DATA, want)).payload["messages"].size(), 1u);
    ASSERT_TRUE(DatabaseManager::add_message(message("00000002")));
    EXPECT_EQ(FrameForge::unpack(ask(desk, ff::GET_DATA, want)).payload["messages"].size(), 2u);
    // Another list of ids is another question.
    const Json one = Json{{"area", "EN.TALK"}, {"msg_ids", {"00000002"}}};
    EXPECT_EQ(FrameForge::unpack(ask(desk, ff::GET_DATA, one)).payload["messages"][0]["msg_id"], "00000002");
}

TEST_F(Cached, AnAnswerIsNeverHandedToAnotherQuestion) {
    // Captured by reference below, so assigning to it later changes the id the desk reports
    // without building a new desk.
    std::string own = "0xa9ea0000";
    EchoDesk desk("0xa9ea0000", EchoDeskOptions{.node_role_lookup =
                                                    [](const std::string& id) {
                                                        return id == "0x7" ? std::string("ROUTER")
                                                                           : std::string("CLIENT");
                                                    },
                                                .node_id_provider = [&] { return own; }});
    ASSERT_TRUE(DatabaseManager::add_message(message("0000000a", "NETMAIL", "0x3")));
    ASSERT_TRUE(DatabaseManager::add_message(message("0000000b", "NETMAIL", "0x4")));
    ASSERT_TRUE(DatabaseManager::add_message(message("0000000c", "NETMAIL", "0xa9ea0000")));
    ASSERT_TRUE(DatabaseManager::add_message(message("0000000d", "EN.TALK", "*", "2026-12-16 09:00")));
    const Json netmail = Json{{"area", "NETMAIL"}};
    struct Case {
        std::string sender;
        Json request;
        Ids expected;
    };
    // The first three cases send the same request and differ only in the sender. The last two ask
    // for what follows a point at or past the only EN.TALK message (09:00 against 10:00, or its
    // own id), so nothing is left to offer.
    const std::vector<Case> cases = {
        {"0x3", netmail, {"0000000a"}},
        {"0x4", netmail, {"0000000b"}},
        {"0x7", netmail, {"0000000a", "0000000b"}},  // another hub: all but the mail for this hub
        {"0x3", kOffer, {"0000000d"}},
        {"0x3", Json{{"area", "EN.TALK"}, {"since_ts", "2026-12-16 10:00"}}, {}},
        {"0x3", Json{{"area", "EN.TALK"}, {"since_id", "0000000d"}}, {}},
    };
    // The second round repeats every question with no write in between, when answers to all the
    // others may already be kept.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            EXPECT_EQ(offered(ask(desk, ff::SYNC_REQ, c.request, c.sender)), c.expected)
                << c.sender << " " << c.request.dump();
        }
    }
    // GET_DATA applies the filter of its own requester, whatever was asked before.
    const Json fetch = Json{{"area", "NETMAIL"}, {"msg_ids", {"0000000a", "0000000b"}}};
    EXPECT_EQ(FrameForge::unpack(ask(desk, ff::GET_DATA, fetch, "0x3")).payload["messages"].size(), 1u);
    EXPECT_EQ(FrameForge::unpack(ask(desk, ff::GET_DATA, fetch, "0x4")).payload["messages"][0]["msg_id"], "0000000b");
    // A single request and a batch of the same area are answered in their own forms.
    EXPECT_TRUE(FrameForge::unpack(ask(desk, ff::SYNC_REQ, kOffer)).payload.contains("area"));
    EXPECT_TRUE(FrameForge::unpack(ask(desk, ff::SYNC_REQ, Json{{"areas", {kOffer}}})).payload.contains("offers"));
    // A new own id is a new sender of the answer.
    own = "0x42";
    // The same sender asked the same question a few lines above and the store has not changed, so
    // only the new own id can account for a different frame.
    EXPECT_EQ(FrameForge::unpack(ask(desk, ff::SYNC_REQ, kOffer)).sender, 0x42u);
}

TEST_F(Cached, ReplacedStoreFileIsNotAnsweredFromTheOldOne) {
    EchoDesk desk("0xa9ea0000");
    ASSERT_TRUE(DatabaseManager::add_message(message("00000001")));
    EXPECT_EQ(offered(ask(desk, ff::SYNC_REQ, kOffer)), (Ids{"00000001"}));
    DatabaseManager::close_thread_connection();
    // The write-ahead log and shared-memory files of SQLite go with the main file; left behind,
    // they would belong to a database that no longer exists.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir_ / (std::string("hub.db") + suffix));
    vesk::database::set_db_file(dir_ / "hub.db");  // the store reopens: a new file under the old name
    DatabaseManager::init_db();
    ASSERT_TRUE(DatabaseManager::add_message(message("00000002")));
    // Each store held exactly one message, so a count could not tell them apart; the id does.
    EXPECT_EQ(offered(ask(desk, ff::SYNC_REQ, kOffer)), (Ids{"00000002"}));
}

TEST_F(Cached, ConcurrentWritesNeverLeaveAStaleOffer) {
    EchoDesk desk("0xa9ea0000");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            char id[9];
            // Eight hex digits and the terminating zero fill the nine bytes: 199 becomes 000000c7.
            std::snprintf(id, sizeof id, "%08x", i);
            DatabaseManager::add_message(message(id));
        }
        DatabaseManager::close_thread_connection();
        // Set after the last write, so readers poll for as long as messages are being added. A
        // reader may stop before seeing all 200, which is why the full count is checked after the
        // joins.
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            // Kept per reader: messages are only added, so the offers one thread sees in sequence
            // may not shrink, while different threads may be at different points.
            std::size_t last = 0;
            while (!done) {
                const auto n = offered(ask(desk, ff::SYNC_REQ, kOffer)).size();
                EXPECT_GE(n, last);  // a later answer never knows less
                last = n;
            }
            DatabaseManager::close_thread_connection();
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(offered(ask(desk, ff::SYNC_REQ, kOffer)).size(), 200u);
}

TEST(AnswerCacheLimits, OldestGoFirstAndLargeAnswersAreNotKept) {
    const vesk::testkit::ScratchDir dir("echo_desk_cache_limits");
    const fs::path file = dir / "limits.db";
    {
        // Creates a real database file for the marks, then closes the connection while the
        // override still applies.
        vesk::database::DbFileOverride use(file);
        DatabaseManager::init_db();
        DatabaseManager::close_thread_connection();
    }
    AnswerCache cache(AnswerCache::Limits{.max_entries = 2, .max_bytes = 4000});
    auto answer = [](std::size_t size) {
        // The count repeats the size, so a later find shows which put its answer came from.
        return CachedAnswer{std::make_shared<const Bytes>(size, std::uint8_t{1}), {size}};
    };
    const auto mark = cache.mark(file);
    EXPECT_EQ(cache.mark(file), mark);  // nothing committed in between
    cache.put("a", mark, answer(10));
    cache.put("b", mark, answer(10));
    ASSERT_TRUE(cache.find("a", mark));  // "a" is now the most recent
    // A third entry exceeds the limit of two. "b" goes although "a" was put earlier, because the
    // find above renewed "a".
    cache.put("c", mark, answer(10));
    EXPECT_TRUE(cache.find("a", mark));
    EXPECT_FALSE(cache.find("b", mark));
    EXPECT_TRUE(cache.find("c", mark));
    // 1500 bytes would fit into the 4000 beside the two small answers, but a single answer may
    // take no more than 1000. It is turned away without evicting anything, so two entries remain.
    cache.put("big", mark, answer(1500));  // over a quarter of the budget
    EXPECT_FALSE(cache.find("big", mark));
    EXPECT_LE(cache.stats().bytes, 4000u);
    EXPECT_EQ(cache.stats().entries, 2u);
    // An answer computed at an older mark never replaces a newer one.
    cache.put("a", mark + 1, answer(20));
    // Arrives later but carries the older mark, as from a slow computation that began before a
    // commit; the count stays 20, not 30.
    cache.put("a", mark, answer(30));
    EXPECT_EQ(cache.find("a", mark + 1)->counts, std::vector<std::size_t>{20});
    // A file that cannot be watched gives a new mark every time.
    const fs::path missing = file.string() + ".missing";
    EXPECT_NE(cache.mark(missing), cache.mark(missing));
}

}  // namespace
