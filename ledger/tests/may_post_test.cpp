// The posting rule over a real store with real governance records: for every
// area state and author standing that matters, and for an ordinary node, a
// moderator of the area and the root node, what may_post answers and that
// post writes exactly where it allows.
#include "ledger/may_post.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledger/post.h"
#include "stewardry/governance.h"
#include "stewardry/powers.h"
#include "stewardry/requests.h"
#include "stewardry/tests/keys.h"
#include "stewardry/tests/temp_store.h"

namespace vesk::ledger {

// GoogleTest finds this printer by argument-dependent lookup, so it stands in the namespace of
// PostPermission and outside the unnamed one below, where the lookup would miss it. A failed
// EXPECT_EQ on two permissions then shows their fields. An empty ban_until prints as "none" and a
// zero one as "0", which keeps the two apart.
void PrintTo(const PostPermission& p, std::ostream* os) {
    *os << "{refusal " << static_cast<int>(p.refusal) << ", area " << p.area << ", state "
        << p.area_state.value_or("none") << ", until " << (p.ban_until ? std::to_string(*p.ban_until) : "none")
        << ", warnings " << p.warnings << "}";
}

namespace {

using database::AuthorStatus;
using database::DatabaseManager;
using stewardry::testing::kStoreNow;

// In seconds, the unit of kStoreNow and ban_until, so a ban of 7 days ends 604800 after the
// store's now.
constexpr std::int64_t kDay = 86400;

// What set_up_case turns into real standing: root gets a root.key file, moderator gets a MOD_ADD
// record ahead of the case's own records, and ordinary gets neither.
enum class Role { ordinary, moderator, root };
// Whom a record names: this node's own key, or somebody else's.
enum class Whom { nobody, self, other };

// One governance act to be signed with the root key. Rows are aggregates, so the trailing fields
// may be left out: {"AREA_FREEZE", "EN.TALK"} names nobody and has no end.
struct Record {
    std::string act;
    std::string area;
    Whom arg = Whom::nobody;
    std::optional<std::int64_t> days;  // an end this many days after the store's now
};

// The first four fields are the input; refusal, state, ban_until and warnings, together with area,
// make up the whole PostPermission expected. Rows are filled by position, so a new field in the
// middle shifts the meaning of each row.
struct Case {
    const char* name;
    Role role;
    std::vector<Record> records;
    std::string area;  // where the node posts
    PostRefusal refusal;
    std::optional<std::string> state;  // the closed area's state
    // Empty both for an author who is not banned and for a ban without end; only refusal tells the
    // two apart.
    std::optional<std::int64_t> ban_until;
    // Expected also where posting is allowed: the "one warning" row answers none with a count of
    // 1.
    int warnings;
};

// The table is built on the first call and lives until the program ends, so the references the
// test takes into it stay valid.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"no decision", Role::ordinary, {}, "EN.TALK", PostRefusal::none, {}, {}, 0},
        {"approved", Role::ordinary, {{"AREA_APPROVE", "RU.MSK.TALK"}}, "RU.MSK.TALK", PostRefusal::none, {}, {}, 0},
        {"frozen", Role::ordinary, {{"AREA_FREEZE", "EN.TALK"}}, "EN.TALK", PostRefusal::area_closed, "frozen", {}, 0},
        {"retired",
         Role::ordinary,
         {{"AREA_RETIRE", "EN.TALK"}},
         "EN.TALK",
         PostRefusal::area_closed,
         "retired",
         {},
         0},
        {"rejected",
         Role::ordinary,
         {{"AREA_REJECT", "RU.MSK.TALK"}},
         "RU.MSK.TALK",
         PostRefusal::area_closed,
         "rejected",
         {},
         0},
        {"frozen then unfrozen",
         Role::ordinary,
         {{"AREA_FREEZE", "EN.TALK"}, {"AREA_UNFREEZE", "EN.TALK"}},
         "EN.TALK",
         PostRefusal::none,
         {},
         {},
         0},
        {"frozen elsewhere", Role::ordinary, {{"AREA_FREEZE", "RU.TALK"}}, "EN.TALK", PostRefusal::none, {}, {}, 0},
        {"banned without end",
         Role::ordinary,
         {{"AUTHOR_BLOCK", "EN.TALK", Whom::self}},
         "EN.TALK",
         PostRefusal::author_banned,
         {},
         {},
         0},
        {"banned for a week",
         Role::ordinary,
         {{"AUTHOR_BLOCK", "EN.TALK", Whom::self, 7}},
         "EN.TALK",
         PostRefusal::author_banned,
         {},
         kStoreNow + 7 * kDay,
         0},
        {"ban lifted",
         Role::ordinary,
         {{"AUTHOR_BLOCK", "EN.TALK", Whom::self}, {"AUTHOR_UNBLOCK", "EN.TALK", Whom::self}},
         "EN.TALK",
         PostRefusal::none,
         {},
         {},
         0},
        {"another author banned",
         Role::ordinary,
         {{"AUTHOR_BLOCK", "EN.TALK", Whom::other}},
         "EN.TALK",
         PostRefusal::none,
         {},
         {},
         0},
        {"banned in another area",
         Role::ordinary,
         {{"AUTHOR_BLOCK", "RU.TALK", Whom::self}},
         "EN.TALK",
         PostRefusal::none,
         {},
         {},
         0},
        {"one warning",
         Role::ordinary,
         {{"AUTHOR_WARN", "EN.TALK", Whom::self}},
         "EN.TALK",
         PostRefusal::none,
         {},
         {},
         1},
        {"warning limit",
         Role::ordinary,
         {{"AUTHOR_WARN", "EN.TALK", Whom::self}, {"AUTHOR_WARN", "EN.TALK", Whom::self, 3}},
         "EN.TALK",
         PostRefusal::author_banned,
         {},
         kStoreNow + 3 * kDay,  // the limit holds until the shorter warning ends
         2},
        {"banned in a frozen area: the area first",
         Role::ordinary,
         {{"AUTHOR_BLOCK", "EN.TALK", Whom::self}, {"AREA_FREEZE", "EN.TALK"}},
         "EN.TALK",
         PostRefusal::area_closed,
         "frozen",
         {},
         0},
        {"NETMAIL never closed",
         Role::ordinary,
         {{"AUTHOR_BLOCK", "NETMAIL", Whom::self}, {"AREA_FREEZE", "NETMAIL"}},
         "NETMAIL",
         PostRefusal::none,
         {},
         {},
         0},
        {"SYS.ANNOUNCE never closed",
         Role::ordinary,
         {{"AUTHOR_BLOCK", "SYS.ANNOUNCE", Whom::self}, {"AREA_RETIRE", "SYS.ANNOUNCE"}},
         "SYS.ANNOUNCE",
         PostRefusal::none,
         {},
         {},
         0},
        {"moderator, open area", Role::moderator, {}, "EN.TALK", PostRefusal::none, {}, {}, 0},
        {"moderator, frozen area",
         Role::moderator,
         {{"AREA_FREEZE", "EN.TALK"}},
         "EN.TALK",
         PostRefusal::area_closed,
         "frozen",
         {},
         0},
        {"moderator, retired area",
         Role::moderator,
         {{"AREA_RETIRE", "EN.TALK"}},
         "EN.TALK",
         PostRefusal::area_closed,
         "retired",
         {},
         0},
        {"moderator banned by root",
         Role::moderator,
         {{"AUTHOR_BLOCK", "EN.TALK", Whom::self}},
         "EN.TALK",
         PostRefusal::author_banned,
         {},
         {},
         0},
        {"root node, frozen area",
         Role::root,
         {{"AREA_FREEZE", "EN.TALK"}},
         "EN.TALK",
         PostRefusal::area_closed,
         "frozen",
         {},
         0},
        {"root node, rejected area",
         Role::root,
         {{"AREA_REJECT", "RU.MSK.TALK"}},
         "RU.MSK.TALK",
         PostRefusal::area_closed,
         "rejected",
         {},
         0},
        {"root node's identity banned",
         Role::root,
         {{"AUTHOR_BLOCK", "EN.TALK", Whom::self}},
         "EN.TALK",
         PostRefusal::author_banned,
         {},
         {},
         0},
    };
    return table;
}

// The lambda gives back an optional that is dereferenced on the spot. The string is built from a
// byte range because the seed is raw bytes, among which a zero would end a C string early.
const std::string kRootSeed = *[] {
    const auto bytes = vesk::text::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}();

// One test walks through the whole table, so the store is set up per case by a call from the test
// body and not by SetUp.
class MayPost : public stewardry::testing::StoreFixture {
protected:
    // A fresh store for one case, with its records applied in order.
    void set_up_case(std::size_t index, const Case& c) {
        // The thread's connection belongs to the previous case's file, so it is closed before
        // another store is opened.
        DatabaseManager::close_thread_connection();
        open_store(home_ / ("case-" + std::to_string(index) + ".db"));
        // All the cases share home_, so a key left by a root case would make the next node root as
        // well. Removing a file that is not there is no error.
        std::filesystem::remove(home_ / "root.key");
        if (c.role == Role::root) write_file("root.key", kRootSeed);
        std::vector<Record> records = c.records;
        // Placed first so that it gets the earliest time and the node is already a moderator when
        // the case's own records follow. The insert is why the const records are copied.
        if (c.role == Role::moderator) records.insert(records.begin(), {"MOD_ADD", c.area, Whom::self});
        // Each record is 10 seconds later than the one before, and all lie in the past: the first
        // at now - 990, the second at now - 980. That order is what makes an unfreeze come after
        // its freeze.
        double ts = static_cast<double>(kStoreNow) - 1000.0;
        for (const auto& r : records) {
            stewardry::RecordOptions o;
            o.area = r.area;
            o.arg = r.arg == Whom::self    ? stewardry::own_pubkey()
                    : r.arg == Whom::other ? stewardry::testing::pub_hex(stewardry::testing::other_key())
                                           : std::string();
            o.clock = stewardry::testing::wall_at(ts += 10.0);
            // The end counts from the store's now and not from the record's own time, so 7 days
            // give exactly the kStoreNow + 7 * kDay that the table expects.
            if (r.days) o.exp = static_cast<double>(kStoreNow + *r.days * kDay);
            // The root key signs whatever the role is, so a ban on a moderator comes from root and
            // not from the moderator's own node.
            const auto rec = stewardry::make_record(r.act, stewardry::testing::root_key(), o);
            // A failed ASSERT leaves only this helper, not the test that called it; the caller has
            // to look at HasFatalFailure.
            ASSERT_TRUE(DatabaseManager::add_message(stewardry::build_governance_message(rec, "Root", "0x1"))) << r.act;
        }
        // Without this check a MOD_ADD that had no effect would leave the moderator rows passing
        // as ordinary ones.
        if (c.role == Role::moderator) {
            ASSERT_TRUE(stewardry::is_moderator(c.area));
        }
        // Checked in both directions: a root case must be root, and any other case must not be,
        // even right after a root case.
        ASSERT_EQ(stewardry::is_root_node(), c.role == Role::root);
    }
};

// Only the area and the id vary, so a different answer from post comes from the area and the
// author's standing, not from the message.
models::Message message_to(const std::string& area, const std::string& id) {
    models::Message m;
    m.msg_id = id;
    m.area_name = area;
    m.from_user = "Ann";
    m.from_node = "0xaa";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Subject";
    m.timestamp = "2026-12-01 10:00";
    m.body = "text";
    m.is_read = true;
    return m;
}

TEST_F(MayPost, EveryStateAndStandingOverTheStore) {
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case& c = cases()[i];
        SCOPED_TRACE(c.name);
        set_up_case(i, c);
        // The remaining checks mean nothing over a store that was only half set up.
        if (HasFatalFailure()) return;

        PostPermission expected;
        expected.refusal = c.refusal;
        expected.area = c.area;
        expected.area_state = c.state;
        expected.ban_until = c.ban_until;
        expected.warnings = c.warnings;
        // This overload looks the facts up in the store by area and key; MayPostFacts below calls
        // the one that is handed the facts.
        EXPECT_EQ(may_post(c.area, stewardry::own_pubkey()), expected);
        // The key is compared whatever its case.
        std::string upper = stewardry::own_pubkey();
        // The cast to unsigned char is needed because toupper is undefined for a negative char.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(may_post(c.area, upper), expected);

        // post writes exactly where the rule allows, and says why where it does not.
        const auto before = DatabaseManager::get_messages_for_area(c.area, false).size();
        int announced = 0;
        const Posted posted = post({message_to(c.area, "p" + std::to_string(i))}, [&](const auto&) { ++announced; });
        // A refusal by the rule is not a failure, so this holds in both branches below.
        EXPECT_FALSE(posted.failed());
        const auto after = DatabaseManager::get_messages_for_area(c.area, false).size();
        if (expected.allowed()) {
            EXPECT_FALSE(posted.was_refused());
            EXPECT_TRUE(posted.any_stored());
            // Compared with the count taken before the call, so anything the set-up had already
            // put in the area does not matter.
            EXPECT_EQ(after, before + 1);
            EXPECT_EQ(announced, 1);
        } else {
            EXPECT_TRUE(posted.was_refused());
            // With value_or a missing refusal shows up as a failed comparison instead of a read of
            // an empty optional.
            EXPECT_EQ(posted.refused.value_or(PostPermission{}), expected);
            EXPECT_TRUE(posted.wire.empty());
            EXPECT_EQ(after, before);
            // Looks the id up in the store as a whole, which would also find a message stored
            // under another area.
            EXPECT_FALSE(DatabaseManager::get_message("p" + std::to_string(i)).has_value());
            EXPECT_EQ(announced, 0);
        }
    }
}

// A batch with one message the rule refuses writes none of them.
TEST_F(MayPost, ABatchWithARefusedAreaWritesNothing) {
    // set_up_case reads only the role, the records and the area, so the expected fields are left
    // at their empty values here.
    set_up_case(0, {"retired", Role::ordinary, {{"AREA_RETIRE", "RU.MSK.TALK"}}, "RU.MSK.TALK", {}, {}, {}, 0});
    int announced = 0;
    // The refused message stands in the middle, between two that would be allowed alone. If each
    // were judged just before it was written, b1 would already be in the store when b2 is refused.
    const Posted posted =
        post({message_to("EN.TALK", "b1"), message_to("RU.MSK.TALK", "b2"), message_to(database::NETMAIL_AREA, "b3")},
             [&](const auto&) { ++announced; });
    ASSERT_TRUE(posted.was_refused());
    EXPECT_EQ(posted.refused->refusal, PostRefusal::area_closed);
    EXPECT_EQ(posted.refused->area, "RU.MSK.TALK");
    EXPECT_EQ(announced, 0);
    for (const char* id : {"b1", "b2", "b3"}) EXPECT_FALSE(DatabaseManager::get_message(id).has_value()) << id;
}

// The rule over given facts, for the states the store cannot hold today.
TEST(MayPostFacts, StatesAndStanding) {
    const AuthorStatus clean{};
    // An explicit end of 0, which the last check of this test follows through to the answer.
    const AuthorStatus banned{.banned = true, .ban_until = 0, .warnings = 0};
    struct Row {
        std::string area;
        std::optional<std::string> state;
        AuthorStatus author;
        PostRefusal refusal;
    };
    // The rows also fix the order of the rule. An empty area name is allowed despite a closed
    // state and a ban, and "frozen" with a ban answers area_closed, so the state is judged before
    // the author. A state word the rule does not know leaves the area open.
    const std::vector<Row> rows = {
        {"", "frozen", banned, PostRefusal::none},
        {"EN.TALK", "approved", clean, PostRefusal::none},
        {"EN.TALK", "some later state", clean, PostRefusal::none},
        {"EN.TALK", "Frozen", clean, PostRefusal::none},  // states are exact lower-case words
        {"EN.TALK", "frozen", banned, PostRefusal::area_closed},
        {"EN.TALK", std::nullopt, banned, PostRefusal::author_banned},
        {"netmail", std::nullopt, banned, PostRefusal::author_banned},  // only the exact exempt names
        {"NETMAIL", "retired", banned, PostRefusal::none},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.area + " / " + r.state.value_or("none"));
        const auto answer = may_post(r.area, r.state, r.author);
        EXPECT_EQ(answer.refusal, r.refusal);
        EXPECT_EQ(answer.allowed(), r.refusal == PostRefusal::none);
        EXPECT_EQ(answer.area, r.area);
    }
    // The end is passed on as it was given: 0 stays a value and does not become an empty optional.
    EXPECT_EQ(may_post("EN.TALK", std::nullopt, banned).ban_until, std::optional<std::int64_t>(0));
}

}  // namespace
}  // namespace vesk::ledger
