// The store's side of governance, through a test rule set installed in the
// seam: a record is valid when signed by the key "root", or by a moderator of
// its area for the moderator acts. The real rules live in the governance
// library; these only make the store's duties observable.
#include <map>

#include "store/database.h"
#include "database_fixture.h"

namespace {

using nlohmann::ordered_json;
using vesk::database::AdExemption;
using vesk::database::AdRecord;
using vesk::database::AuthorStatus;
using vesk::database::DatabaseManager;
using vesk::database::GovernanceEffect;
using vesk::database::GovernanceRules;
using vesk::testing::make_msg;

// Replaces signature checks by plain comparison of the "pk" text, so a test chooses a record's
// authority just by naming a key. Parsing, authority and effect are separate answers, which lets a
// record be well formed and still be refused.
class TestRules : public GovernanceRules {
public:
    std::optional<ordered_json> parse_body(std::string_view body) const override {
        // The prefix with its space is five characters long, which is what substr(5) cuts off
        // below.
        if (!body.starts_with("GOV1 ")) return std::nullopt;
        // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
        // Arrays and bare values are refused too, because value() in verify_record works on
        // objects only.
        auto j = ordered_json::parse(body.substr(5), nullptr, false);
        if (j.is_discarded() || !j.is_object()) return std::nullopt;
        return j;
    }
    bool verify_record(const ordered_json& rec, const std::vector<std::string>& moderators) const override {
        // A record without "pk" reads as an empty string and so is not root.
        std::string pk = rec.value("pk", "");
        if (pk == "root") return true;
        static const std::vector<std::string> mod_acts{"MSG_RETRACT", "MSG_RESTORE", "AUTHOR_BLOCK", "AUTHOR_UNBLOCK",
                                                       "AUTHOR_WARN"};
        std::string act = rec.value("act", "");
        // Both conditions must hold. A moderator may sign MSG_RETRACT, but a MOD_ADD signed by the
        // same key fails on the first test. Keys are compared exactly, so the list has to hold
        // them in the signer's spelling.
        return std::find(mod_acts.begin(), mod_acts.end(), act) != mod_acts.end() &&
               std::find(moderators.begin(), moderators.end(), pk) != moderators.end();
    }
    // Maps an act to the kind of thing it changes and the state it leaves. Opposite acts share a
    // kind, so the later of the two replaces the other: AUTHOR_BLOCK gives "blocked" and
    // AUTHOR_UNBLOCK an empty state. An unknown act has no effect. The transparent comparator lets
    // find() take the string_view directly.
    std::optional<GovernanceEffect> effect_of(std::string_view act) const override {
        static const std::map<std::string, GovernanceEffect, std::less<>> acts{
            {"AREA_APPROVE", {"area", "approved"}},
            {"AREA_FREEZE", {"area", "frozen"}},
            {"AREA_UNFREEZE", {"area", "approved"}},
            {"AREA_RETIRE", {"area", "retired"}},
            {"AREA_REJECT", {"area", "rejected"}},
            {"MSG_RETRACT", {"msg", "retracted"}},
            {"MSG_RESTORE", {"msg", ""}},
            {"AUTHOR_BLOCK", {"author", "blocked"}},
            {"AUTHOR_UNBLOCK", {"author", ""}},
            {"AUTHOR_WARN", {"warn", "warned"}},
            {"ROOT_NODE", {"root", "root_node"}},
            {"MOD_ADD", {"mod", "moderator"}},
            {"MOD_REMOVE", {"mod", ""}},
            {"AD_SET", {"ad", "active"}},
            {"AD_WITHDRAW", {"ad", ""}},
            {"AD_EXEMPT", {"adx", "exempt"}},
            {"AD_RESTORE", {"adx", ""}},
        };
        auto it = acts.find(act);
        if (it == acts.end()) return std::nullopt;
        return it->second;
    }
    std::string ad_exempt_hash(std::string_view pubkey_hex) const override { return "hash-" + std::string(pubkey_hex); }
    // Two warnings in force at once amount to a ban.
    int warn_limit() const override { return 2; }
};

// The moment at which the store's clock stands when a test begins; record times and ends are
// written as offsets from it.
constexpr std::int64_t T0 = 1'800'000'000;

class GovernanceTest : public vesk::testing::StoreTest {
protected:
    void SetUp() override {
        // The base class has to open the store first; the clock and the rules are then set on top
        // of it.
        StoreTest::SetUp();
        set_store_time(T0);
        vesk::database::install_governance_rules(std::make_shared<TestRules>());
    }

    // Adds the message that carries one record; returns add_message's answer.
    bool publish(std::string act, std::string area, std::string arg, std::int64_t ts, std::string pk = "root",
                 std::optional<std::int64_t> exp = std::nullopt, std::string sig = "") {
        ordered_json rec;
        rec["v"] = 1;
        rec["act"] = act;
        rec["area"] = area;
        rec["arg"] = arg;
        rec["ts"] = ts;
        rec["pk"] = pk;
        // Left out altogether when there is no end, so that a record without "exp" stands until a
        // later one replaces it.
        if (exp) rec["exp"] = *exp;
        // Without a given signature, one is made that does not repeat within the test. The first
        // call yields a signature ending in "-1" and, since the counter moves again below, the
        // message id "g2".
        rec["sig"] = sig.empty() ? act + "-" + std::to_string(ts) + "-" + std::to_string(++counter_) : sig;
        auto msg = make_msg("g" + std::to_string(++counter_), "SYS.ANNOUNCE");
        // The prefix is the one that TestRules::parse_body looks for.
        msg.body = "GOV1 " + rec.dump();
        return DatabaseManager::add_message(msg);
    }

    // Feeds both signatures and message ids. A repeated id would make add_message answer false as
    // for a duplicate.
    int counter_ = 0;
};

TEST_F(GovernanceTest, FrozenAreaRefusesPostsUntilUnfrozen) {
    ASSERT_TRUE(DatabaseManager::add_message(make_msg("before", "RU.TALK")));
    ASSERT_TRUE(publish("AREA_FREEZE", "RU.TALK", "", T0 - 100));
    EXPECT_EQ(DatabaseManager::get_area_state("RU.TALK"), "frozen");
    // The refusal shows in the answer and the message is not stored, while the one that came
    // before the freeze stays readable.
    EXPECT_FALSE(DatabaseManager::add_message(make_msg("during", "RU.TALK")));
    EXPECT_FALSE(DatabaseManager::get_message("during"));
    EXPECT_TRUE(DatabaseManager::get_message("before"));
    // Governance itself and personal mail are never frozen.
    ASSERT_TRUE(publish("AREA_FREEZE", "SYS.ANNOUNCE", "", T0 - 100));
    // The unfreeze record itself travels in SYS.ANNOUNCE, which has just been frozen. If the
    // freeze held there, no later record could get in to lift it.
    EXPECT_TRUE(publish("AREA_UNFREEZE", "RU.TALK", "", T0 - 50));
    EXPECT_EQ(DatabaseManager::get_area_state("RU.TALK"), "approved");
    EXPECT_TRUE(DatabaseManager::add_message(make_msg("after", "RU.TALK")));
    EXPECT_EQ(DatabaseManager::get_area("RU.TALK")->gov_state, "approved");
}

TEST_F(GovernanceTest, LatestRecordWinsWhateverTheArrivalOrder) {
    publish("AREA_RETIRE", "A.B", "", T0 - 10);
    publish("AREA_APPROVE", "A.B", "", T0 - 20);  // older, arrives later
    EXPECT_EQ(DatabaseManager::get_area_state("A.B"), "retired");
    // Same time stamp: the greater signature text decides, on every node alike.
    publish("AREA_FREEZE", "C.D", "", T0, "root", std::nullopt, "bbbb");
    // Arrives last and still loses, because "aaaa" sorts below "bbbb".
    publish("AREA_APPROVE", "C.D", "", T0, "root", std::nullopt, "aaaa");
    EXPECT_EQ(DatabaseManager::get_area_state("C.D"), "frozen");
    EXPECT_EQ(DatabaseManager::get_area_states(),
              (std::map<std::string, std::string>{{"A.B", "retired"}, {"C.D", "frozen"}}));
    // An area that no record names has no state at all, which differs from "approved".
    EXPECT_FALSE(DatabaseManager::get_area_state("E.F"));
}

TEST_F(GovernanceTest, RecordsWithoutAuthorityAreKeptButHaveNoEffect) {
    // The answer is about storing the carrying message, so it is true even though the key has no
    // authority.
    EXPECT_TRUE(publish("AREA_RETIRE", "A.B", "", T0, "intruder"));
    EXPECT_FALSE(DatabaseManager::get_area_state("A.B"));
    EXPECT_EQ(DatabaseManager::pending_governance_count(), 1);
    // The carrying message is stored like any other and replicates.
    EXPECT_EQ(DatabaseManager::get_messages_for_area("SYS.ANNOUNCE").size(), 1u);
    // A body that is no record is just a message.
    auto plain = make_msg("plain", "SYS.ANNOUNCE");
    // Has the prefix but fails to parse, so it does not join the pending records and the count
    // stays at 1.
    plain.body = "GOV1 not json";
    EXPECT_TRUE(DatabaseManager::add_message(plain));
    EXPECT_EQ(DatabaseManager::pending_governance_count(), 1);
}

TEST_F(GovernanceTest, ModeratorRecordWaitsForTheModeratorToBeNamed) {
    const std::string mod = "aabbcc";
    // Arrives before its signer is a moderator, so it is kept without effect.
    publish("MSG_RETRACT", "RU.TALK", "m1", T0 - 5, mod);
    EXPECT_FALSE(DatabaseManager::is_msg_retracted("RU.TALK", "m1"));
    // The key is named in capitals here and signs in small letters; the store has to fold the case
    // for verify_record to find it.
    publish("MOD_ADD", "RU.TALK", "AABBCC", T0 - 10);
    EXPECT_EQ(DatabaseManager::get_moderators("RU.TALK"), (std::vector<std::string>{mod}));
    // No new retraction was published: naming the moderator made the store look again at the
    // waiting record, which leaves none pending.
    EXPECT_TRUE(DatabaseManager::is_msg_retracted("RU.TALK", "m1"));
    EXPECT_EQ(DatabaseManager::pending_governance_count(), 0);
    // Moderators hold only in their own area.
    publish("MSG_RETRACT", "EN.TALK", "m2", T0 - 5, mod);
    // The list handed to verify_record is that of the record's own area, and EN.TALK has no
    // moderators.
    EXPECT_FALSE(DatabaseManager::is_msg_retracted("EN.TALK", "m2"));
    // Removed, the moderator's acts count no more: the retraction lifts, as on
    // a node that heard of the removal before the retraction, and a later act
    // of the former moderator has no effect either.
    publish("MOD_REMOVE", "RU.TALK", mod, T0 - 1);
    EXPECT_TRUE(DatabaseManager::get_moderators("RU.TALK").empty());
    EXPECT_FALSE(DatabaseManager::is_msg_retracted("RU.TALK", "m1"));
    publish("MSG_RETRACT", "RU.TALK", "m3", T0, mod);
    EXPECT_FALSE(DatabaseManager::is_msg_retracted("RU.TALK", "m3"));
    // Appointed again, both acts count.
    publish("MOD_ADD", "RU.TALK", mod, T0);
    EXPECT_TRUE(DatabaseManager::is_msg_retracted("RU.TALK", "m1"));
    EXPECT_TRUE(DatabaseManager::is_msg_retracted("RU.TALK", "m3"));
}

TEST_F(GovernanceTest, RecordsArrivingBeforeTheRulesApplyWhenRulesAreInstalled) {
    // With no rules installed nothing can be judged, so both records below are only counted as
    // pending.
    vesk::database::install_governance_rules(nullptr);
    publish("AREA_APPROVE", "X.Y", "", T0 - 1);
    publish("ROOT_NODE", "", "0xabc", T0 - 1);
    EXPECT_FALSE(DatabaseManager::get_area_state("X.Y"));
    EXPECT_EQ(DatabaseManager::pending_governance_count(), 2);
    vesk::database::install_governance_rules(std::make_shared<TestRules>());
    // Installing the rules is enough to bring the waiting records into force; no further message
    // is needed.
    EXPECT_EQ(DatabaseManager::get_area_state("X.Y"), "approved");
    EXPECT_EQ(DatabaseManager::get_root_node_id(), "0xabc");
}

TEST_F(GovernanceTest, RetractionAndRestore) {
    publish("MSG_RETRACT", "RU.TALK", "m1", T0 - 30);
    publish("MSG_RETRACT", "RU.TALK", "m2", T0 - 30);
    // Ten seconds newer than the retraction of m2, so it wins; m1 has no such record and stays
    // retracted.
    publish("MSG_RESTORE", "RU.TALK", "m2", T0 - 20);
    EXPECT_EQ(DatabaseManager::get_retracted_ids("RU.TALK"), (std::set<std::string>{"m1"}));
    // A retraction is tied to the area as well as to the message id.
    EXPECT_FALSE(DatabaseManager::is_msg_retracted("EN.TALK", "m1"));
    EXPECT_TRUE(DatabaseManager::get_retracted_ids("EN.TALK").empty());
}

TEST_F(GovernanceTest, BanWithAnEndLiftsByItself) {
    const std::string author = "ff00";
    publish("AUTHOR_BLOCK", "RU.TALK", "FF00", T0 - 10, "root", T0 + 100);
    // The block names "FF00" and the lookup uses "ff00", so author keys match whatever their case.
    // The status holds the ban, its end and the number of warnings.
    EXPECT_EQ(DatabaseManager::get_author_status("RU.TALK", author), (AuthorStatus{true, T0 + 100, 0}));
    EXPECT_EQ(DatabaseManager::get_author_status("EN.TALK", author), (AuthorStatus{}));
    // The end itself is outside the ban: at exactly T0 + 100 the author is free again.
    set_store_time(T0 + 100);
    EXPECT_EQ(DatabaseManager::get_author_status("RU.TALK", author), (AuthorStatus{}));
    // Has no end, and at T0 + 50 is newer than the first block, so it replaces the expired one.
    publish("AUTHOR_BLOCK", "RU.TALK", author, T0 + 50);
    EXPECT_EQ(DatabaseManager::get_author_status("RU.TALK", author), (AuthorStatus{true, std::nullopt, 0}));
    publish("AUTHOR_UNBLOCK", "RU.TALK", author, T0 + 60);
    EXPECT_FALSE(DatabaseManager::get_author_status("RU.TALK", author).banned);
}

TEST_F(GovernanceTest, WarningsAccumulateIntoABan) {
    const std::string author = "ab";
    publish("AUTHOR_WARN", "RU.TALK", author, T0 - 30, "root", T0 + 1000);
    EXPECT_EQ(DatabaseManager::get_author_status("RU.TALK", author), (AuthorStatus{false, std::nullopt, 1}));
    publish("AUTHOR_WARN", "RU.TALK", author, T0 - 20, "root", T0 + 500);
    // Two in force make a ban that lasts while both are in force.
    EXPECT_EQ(DatabaseManager::get_author_status("RU.TALK", author), (AuthorStatus{true, T0 + 500, 2}));
    // A third warning, without an end, pushes the ban further. At T0 + 500 two of the three still
    // stand; only at T0 + 1000 does the number fall below the limit.
    publish("AUTHOR_WARN", "RU.TALK", author, T0 - 15);
    EXPECT_EQ(DatabaseManager::get_author_status("RU.TALK", author), (AuthorStatus{true, T0 + 1000, 3}));
    set_store_time(T0 + 1000);
    // Only the warning without an end is left, one short of a ban.
    EXPECT_EQ(DatabaseManager::get_author_status("RU.TALK", author), (AuthorStatus{false, std::nullopt, 1}));
    // An unblock takes back the warnings given before it, not later ones.
    publish("AUTHOR_UNBLOCK", "RU.TALK", author, T0 + 1001);
    EXPECT_EQ(DatabaseManager::get_author_status("RU.TALK", author).warnings, 0);
    publish("AUTHOR_WARN", "RU.TALK", author, T0 + 1002);
    EXPECT_EQ(DatabaseManager::get_author_status("RU.TALK", author).warnings, 1);
}

TEST_F(GovernanceTest, AdvertisementsAndExemptionsInForce) {
    publish("AD_SET", "*", "Global ad", T0 - 100, "root", T0 + 100);
    publish("AD_SET", "RU.MSK", "City ad", T0 - 90, "root", T0 + 10);
    publish("AD_SET", "RU", "Gone ad", T0 - 80, "root", T0 + 100);
    // Matches the advertisement by both area and text, and takes it down before its own end is
    // reached.
    publish("AD_WITHDRAW", "RU", "Gone ad", T0 - 70);
    EXPECT_EQ(DatabaseManager::get_active_ads(),
              (std::vector<AdRecord>{{"*", "Global ad", T0 + 100}, {"RU.MSK", "City ad", T0 + 10}}));
    // As with bans, an advertisement is over at the very second of its end, so the city one drops
    // out.
    set_store_time(T0 + 10);
    EXPECT_EQ(DatabaseManager::get_active_ads(), (std::vector<AdRecord>{{"*", "Global ad", T0 + 100}}));

    publish("AD_EXEMPT", "", "hash-k1", T0 - 5);
    publish("AD_EXEMPT", "", "hash-k2", T0 - 5, "root", T0 + 20);
    // Newer than the exemption of k2, which it lifts although that would have run until T0 + 20.
    publish("AD_RESTORE", "", "hash-k2", T0 - 1);
    EXPECT_EQ(DatabaseManager::get_ad_exemptions(), (std::vector<AdExemption>{{"hash-k1", std::nullopt}}));
    // Records carry the hash while callers ask with the plain key; ad_exempt_hash turns "k1" into
    // "hash-k1" for the comparison.
    EXPECT_TRUE(DatabaseManager::is_ad_exempt("k1"));
    EXPECT_FALSE(DatabaseManager::is_ad_exempt("k2"));
}

TEST_F(GovernanceTest, RootNodeAndCatalogue) {
    publish("ROOT_NODE", "", "0x1", T0 - 10);
    // Arrives second but is ten seconds older, so the first root node stays.
    publish("ROOT_NODE", "", "0x2", T0 - 20);
    EXPECT_EQ(DatabaseManager::get_root_node_id(), "0x1");
    DatabaseManager::add_echo_area("RU.MSK.TALK", "Moscow");
    DatabaseManager::add_echo_area("RU.SPB.TALK", "Piter");
    publish("AREA_RETIRE", "RU.SPB.TALK", "", T0 - 1);
    EXPECT_TRUE(DatabaseManager::is_area_in_catalog("RU.MSK.TALK"));
    EXPECT_FALSE(DatabaseManager::is_area_in_catalog("RU.SPB.TALK"));
    // The retired area was the only one in SPB, so the region disappears from the index along with
    // it.
    EXPECT_EQ(DatabaseManager::geo_index(), (vesk::database::GeoIndex{{"RU", {"MSK"}}}));
}

TEST_F(GovernanceTest, ADuplicateCarrierIsNotAppliedTwice) {
    auto msg = make_msg("dup", "SYS.ANNOUNCE");
    msg.body = R"(GOV1 {"act":"AREA_FREEZE","arg":"","area":"Q.R","pk":"root","sig":"s","ts":1,"v":1})";
    EXPECT_TRUE(DatabaseManager::add_message(msg));
    // The same id again is refused as a duplicate, and the state set by the first copy stands.
    EXPECT_FALSE(DatabaseManager::add_message(msg));
    EXPECT_EQ(DatabaseManager::get_area_state("Q.R"), "frozen");
}

}  // namespace

namespace {

// Still recognises records and their effects, but fails when asked to judge one, so the error
// strikes in the middle of applying a record.
class ThrowingRules : public TestRules {
public:
    bool verify_record(const ordered_json&, const std::vector<std::string>&) const override {
        throw std::runtime_error("rules broke");
    }
};

TEST_F(GovernanceTest, FailingRulesLeaveTheRecordPendingAndTheMessageStored) {
    vesk::database::install_governance_rules(std::make_shared<ThrowingRules>());
    // An exception from the rules must neither reach the caller nor undo the storing of the
    // message.
    EXPECT_TRUE(publish("AREA_FREEZE", "RU.TALK", "", T0));
    EXPECT_FALSE(DatabaseManager::get_area_state("RU.TALK"));
    EXPECT_EQ(DatabaseManager::pending_governance_count(), 1);
    // Working rules give the pending record another try, this time with success.
    vesk::database::install_governance_rules(std::make_shared<TestRules>());
    EXPECT_EQ(DatabaseManager::get_area_state("RU.TALK"), "frozen");
}

}  // namespace
