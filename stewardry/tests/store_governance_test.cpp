// The message store applying governance records on a real SQLite file.

#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "store/database.h"
#include "stewardry/ads.h"
#include "stewardry/governance.h"
#include "stewardry/requests.h"
#include "stewardry/tests/keys.h"
#include "stewardry/tests/temp_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vesk::stewardry {
namespace {

using database::DatabaseManager;
using nlohmann::ordered_json;
using testing::kRootPub;
using testing::kStoreNow;
using testing::mod_key;
using testing::other_key;
using testing::pub_hex;
using testing::root_key;

// Ten million seconds, about 115 days, before kStoreNow, so the small offsets added in the tests
// all stay in the store's past.
constexpr double kT = 1'690'000'000.0;  // record times, before the store's clock

// A clock equal to the system clock counts as not chosen and is replaced by one fixed at kT; any
// other clock is kept. Two records made without a clock therefore carry the same time, which the
// tie test relies on.
ordered_json root_rec(std::string_view act, RecordOptions o) {
    if (o.clock == clock::system_clock()) o.clock = testing::wall_at(kT);
    return make_record(act, root_key(), o);
}
// Same time rule as root_rec, but signed with the moderator key, so the record has an effect only
// in areas where that key is currently appointed.
ordered_json mod_rec(std::string_view act, RecordOptions o) {
    if (o.clock == clock::system_clock()) o.clock = testing::wall_at(kT);
    return make_record(act, mod_key(), o);
}

// A carrier with a message id derived from the record, so that the same
// record always travels in the same message whichever store takes it in.
models::Message carrier(const ordered_json& rec) {
    auto msg = build_governance_message(rec, "Root", "0x1");
    // Eight characters, the same length as the generated id it replaces.
    msg.msg_id = rec["sig"].get<std::string>().substr(0, 8);
    return msg;
}

// The result says whether the message was stored, not whether the record took effect: a record
// that fails its checks still gives true. Tests of an effect must query the state as well.
bool add(const ordered_json& rec) { return DatabaseManager::add_message(carrier(rec)); }

// An ordinary message whose body is no governance record. Area and id are left to the caller,
// since the tests use it both for a frozen area and for SYS.ANNOUNCE.
models::Message post(std::string area, std::string id) {
    models::Message msg;
    msg.msg_id = std::move(id);
    msg.area_name = std::move(area);
    msg.from_user = "u";
    msg.from_node = "0x2";
    msg.to_user = "All";
    msg.subject = "s";
    msg.timestamp = "2024-01-01 10:00";
    msg.body = "hello";
    return msg;
}

class StoreGovernance : public testing::StoreFixture {};

// The decisions are dated kT, kT+10 and kT+5 and arrive in that order. The unfreeze comes last but
// is dated before the freeze, so the area stays frozen: the time inside the record decides, not
// the arrival.
TEST_F(StoreGovernance, AreaDecisionsApplyAndTheLatestWins) {
    EXPECT_TRUE(add(root_rec("AREA_APPROVE", {.area = "RU.MSK.TALK"})));
    EXPECT_EQ(DatabaseManager::get_area_state("RU.MSK.TALK"), "approved");
    EXPECT_TRUE(add(root_rec("AREA_FREEZE", {.area = "RU.MSK.TALK", .clock = testing::wall_at(kT + 10)})));
    EXPECT_EQ(DatabaseManager::get_area_state("RU.MSK.TALK"), "frozen");
    // An older decision arriving later changes nothing.
    EXPECT_TRUE(add(root_rec("AREA_UNFREEZE", {.area = "RU.MSK.TALK", .clock = testing::wall_at(kT + 5)})));
    EXPECT_EQ(DatabaseManager::get_area_state("RU.MSK.TALK"), "frozen");
    // Nobody posts into a frozen area; the record messages themselves are stored.
    EXPECT_FALSE(DatabaseManager::add_message(post("RU.MSK.TALK", "aaaa0001")));
    // All three carriers are listed, including the one that changed nothing.
    EXPECT_EQ(DatabaseManager::get_messages_for_area("SYS.ANNOUNCE").size(), 3u);
    EXPECT_EQ(DatabaseManager::get_area_states(), (std::map<std::string, std::string>{{"RU.MSK.TALK", "frozen"}}));
}

// Both records are dated kT, so the time cannot decide between them. The winner must follow from
// the records alone, or two nodes that received them in different orders would disagree.
TEST_F(StoreGovernance, EqualTimesTheGreaterSignatureWins) {
    const auto a = root_rec("AREA_APPROVE", {.area = "EN.TALK"});
    const auto b = root_rec("AREA_RETIRE", {.area = "EN.TALK"});
    // The expected winner is worked out from the actual signatures rather than written down,
    // because it depends on the test key and the record contents.
    const bool b_greater = b["sig"].get<std::string>() > a["sig"].get<std::string>();
    for (const auto& order : {std::vector{a, b}, std::vector{b, a}}) {
        // Each order gets its own file, named after its first act, as in tie-AREA_APPROVE.db. In a
        // shared store the second pass would start from the state the first one left.
        open_store(home_ / ("tie-" + order[0]["act"].get<std::string>() + ".db"));
        for (const auto& rec : order) add(rec);
        EXPECT_EQ(DatabaseManager::get_area_state("EN.TALK"), b_greater ? "retired" : "approved");
    }
}

// Three records fail for different reasons: one is changed after signing, one is signed by a key
// without power, and one has a root signature made over other bytes.
TEST_F(StoreGovernance, FailedRecordsAreKeptWithoutEffect) {
    auto tampered = root_rec("AREA_REJECT", {.area = "ZH.TALK"});
    // The signature was made for ZH.TALK, so neither the area now named nor the one first signed
    // may get a state. Both are checked below.
    tampered["area"] = "EN.TALK";
    EXPECT_TRUE(add(tampered));  // stored as a message...
    // The signature itself is genuine, but other_key is neither the root key nor an appointed
    // moderator.
    auto foreign = make_record("AREA_APPROVE", other_key(), {.area = "ZH.TALK", .clock = testing::wall_at(kT)});
    EXPECT_TRUE(add(foreign));
    auto wrong_tag = root_rec("AREA_APPROVE", {.area = "ZH.TALK"});
    {
        auto bytes = canonical_bytes(wrong_tag);
        // Swaps the leading purpose tag before signing with the real root key. This shows that a
        // root signature made for another purpose does not count as a governance record.
        bytes.replace(0, SIG_PURPOSE.size(), "tvesk-stats-v1\n");
        wrong_tag["sig"] =
            vesk::text::to_hex(root_key().sign({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    }
    EXPECT_TRUE(add(wrong_tag));
    // ...with no effect.
    EXPECT_FALSE(DatabaseManager::get_area_state("EN.TALK"));
    EXPECT_FALSE(DatabaseManager::get_area_state("ZH.TALK"));
    EXPECT_EQ(DatabaseManager::get_messages_for_area("SYS.ANNOUNCE").size(), 3u);
    // A message that is no record at all is an ordinary message.
    auto plain = post("SYS.ANNOUNCE", "bbbb0001");
    // The body starts like a record but holds no JSON, and it must still be stored without leaving
    // any area state.
    plain.body = "GOV1 not json";
    EXPECT_TRUE(DatabaseManager::add_message(plain));
    EXPECT_TRUE(DatabaseManager::get_area_states().empty());
}

// The retraction is dated kT+5 and arrives first; the appointment is dated kT and arrives second.
// Until then the act is stored and counted as pending, so a late appointment needs no resending of
// the acts it covers.
TEST_F(StoreGovernance, ModeratorActsWaitForTheirModerator) {
    const std::string mod = pub_hex(mod_key());
    const auto retract =
        mod_rec("MSG_RETRACT", {.area = "RU.TALK", .arg = "cafe0001", .clock = testing::wall_at(kT + 5)});
    EXPECT_TRUE(add(retract));
    EXPECT_FALSE(DatabaseManager::is_msg_retracted("RU.TALK", "cafe0001"));
    EXPECT_EQ(DatabaseManager::pending_governance_count(), 1);

    // The appointment arrives later: the waiting act is examined again.
    EXPECT_TRUE(add(root_rec("MOD_ADD", {.area = "RU.TALK", .arg = mod})));
    EXPECT_EQ(DatabaseManager::get_moderators("RU.TALK"), std::vector<std::string>{mod});
    EXPECT_TRUE(DatabaseManager::is_msg_retracted("RU.TALK", "cafe0001"));
    EXPECT_EQ(DatabaseManager::get_retracted_ids("RU.TALK"), std::set<std::string>{"cafe0001"});
    // The moderator's power holds in its own area only.
    EXPECT_TRUE(add(mod_rec("MSG_RETRACT", {.area = "EN.TALK", .arg = "cafe0002"})));
    EXPECT_FALSE(DatabaseManager::is_msg_retracted("EN.TALK", "cafe0002"));
    // A restore by the moderator, later, takes the retraction back.
    EXPECT_TRUE(add(mod_rec("MSG_RESTORE", {.area = "RU.TALK", .arg = "cafe0001", .clock = testing::wall_at(kT + 6)})));
    EXPECT_FALSE(DatabaseManager::is_msg_retracted("RU.TALK", "cafe0001"));
}

// Both acts are dated kT+5, before the removal at kT+10, and still lose their effect. What counts
// is whether the signer is a moderator now, not whether it was one when it signed.
TEST_F(StoreGovernance, RemovedModeratorsActsLoseTheirEffect) {
    const std::string mod = pub_hex(mod_key());
    const std::string author = pub_hex(other_key());
    add(root_rec("MOD_ADD", {.area = "RU.TALK", .arg = mod}));
    add(mod_rec("MSG_RETRACT", {.area = "RU.TALK", .arg = "cafe0001", .clock = testing::wall_at(kT + 5)}));
    add(mod_rec("AUTHOR_BLOCK", {.area = "RU.TALK", .arg = author, .clock = testing::wall_at(kT + 5)}));
    ASSERT_TRUE(DatabaseManager::is_msg_retracted("RU.TALK", "cafe0001"));
    ASSERT_TRUE(DatabaseManager::get_author_status("RU.TALK", author).banned);

    add(root_rec("MOD_REMOVE", {.area = "RU.TALK", .arg = mod, .clock = testing::wall_at(kT + 10)}));
    EXPECT_TRUE(DatabaseManager::get_moderators("RU.TALK").empty());
    EXPECT_FALSE(DatabaseManager::is_msg_retracted("RU.TALK", "cafe0001"));
    EXPECT_FALSE(DatabaseManager::get_author_status("RU.TALK", author).banned);
    // Appointed again, the same acts count again.
    add(root_rec("MOD_ADD", {.area = "RU.TALK", .arg = mod, .clock = testing::wall_at(kT + 20)}));
    EXPECT_TRUE(DatabaseManager::is_msg_retracted("RU.TALK", "cafe0001"));
}

TEST_F(StoreGovernance, BansWarningsAndExpiry) {
    const std::string author = pub_hex(other_key());
    // The end of the ban is measured from the store's clock, not from kT, the time of the record.
    const auto until = static_cast<double>(kStoreNow + 3600);
    add(root_rec("AUTHOR_BLOCK", {.area = "RU.TALK", .arg = author, .exp = until}));
    auto status = DatabaseManager::get_author_status("RU.TALK", author);
    EXPECT_TRUE(status.banned);
    EXPECT_EQ(status.ban_until, kStoreNow + 3600);
    EXPECT_FALSE(DatabaseManager::get_author_status("EN.TALK", author).banned);

    // The clock is set to exactly the end time, so the end is exclusive: at kStoreNow+3600 the ban
    // is already over.
    set_store_time(kStoreNow + 3600);  // the ban lifts by itself
    EXPECT_FALSE(DatabaseManager::get_author_status("RU.TALK", author).banned);

    add(root_rec("AUTHOR_WARN", {.area = "RU.TALK", .arg = author, .clock = testing::wall_at(kT + 1)}));
    status = DatabaseManager::get_author_status("RU.TALK", author);
    EXPECT_FALSE(status.banned);
    EXPECT_EQ(status.warnings, 1);
    // The clock now stands at kStoreNow+3600, so this warning is still in force and brings the
    // count to two, which is WARN_LIMIT.
    add(root_rec("AUTHOR_WARN", {.area = "RU.TALK",
                                 .arg = author,
                                 .clock = testing::wall_at(kT + 2),
                                 .exp = static_cast<double>(kStoreNow + 7200)}));
    status = DatabaseManager::get_author_status("RU.TALK", author);
    EXPECT_TRUE(status.banned);  // WARN_LIMIT warnings in force
    EXPECT_EQ(status.warnings, WARN_LIMIT);
    // The first warning carries no expiry and the second ends at kStoreNow+7200. From then on only
    // one would count, so the ban ends at that moment.
    EXPECT_EQ(status.ban_until, kStoreNow + 7200);

    // An unblock takes back the ban and every warning before it.
    add(root_rec("AUTHOR_UNBLOCK", {.area = "RU.TALK", .arg = author, .clock = testing::wall_at(kT + 3)}));
    status = DatabaseManager::get_author_status("RU.TALK", author);
    EXPECT_FALSE(status.banned);
    EXPECT_EQ(status.warnings, 0);
    // Dated kT+4, after the unblock at kT+3, so it counts as one and the earlier two do not
    // return.
    add(root_rec("AUTHOR_WARN", {.area = "RU.TALK", .arg = author, .clock = testing::wall_at(kT + 4)}));
    EXPECT_EQ(DatabaseManager::get_author_status("RU.TALK", author).warnings, 1);
}

TEST_F(StoreGovernance, RootNodeAdsAndExemptions) {
    add(root_rec("ROOT_NODE", {.arg = "0x1a2b"}));
    add(root_rec("ROOT_NODE", {.arg = "0x3c4d", .clock = testing::wall_at(kT + 1)}));
    EXPECT_EQ(DatabaseManager::get_root_node_id(), "0x3c4d");

    const auto exp = static_cast<double>(kStoreNow + 86400);
    add(root_rec("AD_SET", {.area = "*", .arg = "Реклама", .exp = exp}));
    add(root_rec("AD_SET", {.area = "RU.IRK", .arg = "local", .clock = testing::wall_at(kT + 1), .exp = exp}));
    // Its expiry lies one second before the store's clock, so it is stored but never active, and
    // only two of the three ads are listed.
    add(root_rec(
        "AD_SET",
        {.area = "RU", .arg = "gone", .clock = testing::wall_at(kT + 1), .exp = static_cast<double>(kStoreNow - 1)}));
    auto ads = DatabaseManager::get_active_ads();
    ASSERT_EQ(ads.size(), 2u);
    EXPECT_EQ(ads[0], (database::AdRecord{"*", "Реклама", kStoreNow + 86400}));
    // The withdrawal repeats both the target and the text of the ad and has a later time; the
    // RU.IRK ad stays.
    add(root_rec("AD_WITHDRAW", {.area = "*", .arg = "Реклама", .clock = testing::wall_at(kT + 2)}));
    ads = DatabaseManager::get_active_ads();
    ASSERT_EQ(ads.size(), 1u);
    EXPECT_EQ(ads[0].target, "RU.IRK");

    const std::string own = pub_hex(other_key());
    EXPECT_FALSE(DatabaseManager::is_ad_exempt(own));
    // The record carries only a hash of the key, while is_ad_exempt takes the key itself.
    add(root_rec("AD_EXEMPT", {.arg = ad_exempt_hash(own)}));
    EXPECT_TRUE(DatabaseManager::is_ad_exempt(own));
    const std::string upper = vesk::text::ascii_upper(own);
    // A leading blank and upper-case digits still find the exemption, so the key is normalized
    // before the lookup.
    EXPECT_TRUE(DatabaseManager::is_ad_exempt(" " + upper));
    EXPECT_EQ(DatabaseManager::get_ad_exemptions().size(), 1u);
    add(root_rec("AD_RESTORE", {.arg = ad_exempt_hash(own), .clock = testing::wall_at(kT + 1)}));
    EXPECT_FALSE(DatabaseManager::is_ad_exempt(own));
}

// Everything the governance state answers, as one comparable text.
std::string snapshot() {
    // An ordered object keeps the order of insertion, so equal states give equal text only because
    // the queries below run in a fixed order.
    ordered_json s = ordered_json::object();
    for (const auto& [area, state] : DatabaseManager::get_area_states()) s["states"][area] = state;
    for (const char* area : {"RU.TALK", "EN.TALK"}) {
        s["mods"][area] = DatabaseManager::get_moderators(area);
        s["retracted"][area] = DatabaseManager::get_retracted_ids(area);
        // The root key is asked for as well, because the convergence test has a moderator try to
        // block it.
        for (const auto& key : {pub_hex(other_key()), pub_hex(root_key())}) {
            s["authors"][area][key] = DatabaseManager::get_author_status(area, key).to_json();
        }
    }
    const auto root = DatabaseManager::get_root_node_id();
    // An unknown root node is written as null. The states, ads and adx keys are instead left out
    // when there is nothing to list.
    s["root"] = root ? ordered_json(*root) : ordered_json();
    for (const auto& ad : DatabaseManager::get_active_ads()) s["ads"].push_back(ad.to_json());
    for (const auto& x : DatabaseManager::get_ad_exemptions()) s["adx"].push_back(x.to_json());
    return s.dump();
}

// Stores the same 22 records in twelve orders, each in a fresh store, and compares the snapshots.
// The set mixes equal times, acts that arrive before or after their moderator's appointment or
// removal, and withdrawals that may come before the ad they withdraw.
TEST_F(StoreGovernance, AnyArrivalOrderConvergesToOneState) {
    const std::string mod = pub_hex(mod_key());
    const std::string author = pub_hex(other_key());
    const auto far = static_cast<double>(kStoreNow + 86400);
    // The checks below use positions 10 and 11, the approval and the freeze of RU.TALK at the same
    // time kT+5. A record inserted before them would shift both.
    std::vector<ordered_json> records = {
        root_rec("MOD_ADD", {.area = "RU.TALK", .arg = mod, .clock = testing::wall_at(kT + 10)}),
        mod_rec("MSG_RETRACT", {.area = "RU.TALK", .arg = "cafe0001", .clock = testing::wall_at(kT + 20)}),
        root_rec("MOD_REMOVE", {.area = "RU.TALK", .arg = mod, .clock = testing::wall_at(kT + 30)}),
        mod_rec("AUTHOR_WARN", {.area = "RU.TALK", .arg = author, .clock = testing::wall_at(kT + 21), .exp = far}),
        root_rec("AUTHOR_WARN", {.area = "RU.TALK", .arg = author, .clock = testing::wall_at(kT + 22)}),
        root_rec("MOD_ADD", {.area = "EN.TALK", .arg = mod, .clock = testing::wall_at(kT + 10)}),
        mod_rec("MSG_RETRACT", {.area = "EN.TALK", .arg = "cafe0002", .clock = testing::wall_at(kT + 60)}),
        mod_rec("AUTHOR_WARN", {.area = "EN.TALK", .arg = author, .clock = testing::wall_at(kT + 61)}),
        mod_rec("AUTHOR_WARN", {.area = "EN.TALK", .arg = author, .clock = testing::wall_at(kT + 62)}),
        mod_rec("AUTHOR_BLOCK", {.area = "EN.TALK", .arg = pub_hex(root_key()), .clock = testing::wall_at(kT + 63)}),
        root_rec("AREA_APPROVE", {.area = "RU.TALK", .clock = testing::wall_at(kT + 5)}),
        root_rec("AREA_FREEZE", {.area = "RU.TALK", .clock = testing::wall_at(kT + 5)}),
        root_rec("AREA_RETIRE", {.area = "EN.TALK", .clock = testing::wall_at(kT + 5)}),
        root_rec("AREA_APPROVE", {.area = "EN.TALK", .clock = testing::wall_at(kT + 6)}),
        root_rec("AD_SET", {.area = "RU", .arg = "ad", .clock = testing::wall_at(kT + 40), .exp = far}),
        root_rec("AD_WITHDRAW", {.area = "RU", .arg = "ad", .clock = testing::wall_at(kT + 41)}),
        root_rec("AD_SET", {.area = "*", .arg = "ad2", .clock = testing::wall_at(kT + 40), .exp = far}),
        root_rec("AUTHOR_BLOCK", {.area = "EN.TALK", .arg = author, .clock = testing::wall_at(kT + 50)}),
        root_rec("AUTHOR_UNBLOCK", {.area = "EN.TALK", .arg = author, .clock = testing::wall_at(kT + 50)}),
        root_rec("ROOT_NODE", {.arg = "0x1", .clock = testing::wall_at(kT + 1)}),
        root_rec("ROOT_NODE", {.arg = "0x2", .clock = testing::wall_at(kT + 2)}),
        root_rec("AD_EXEMPT", {.arg = ad_exempt_hash(author), .clock = testing::wall_at(kT + 3)}),
    };
    std::vector<std::vector<ordered_json>> orders{records};
    orders.emplace_back(records.rbegin(), records.rend());
    // The fixed seed repeats the same orders on each run with a given standard library, so a
    // failure can be reproduced by its order number.
    std::mt19937 rng(20240601);
    for (int i = 0; i < 10; ++i) {
        auto shuffled = records;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        orders.push_back(std::move(shuffled));
    }
    std::optional<std::string> first;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        open_store(home_ / ("order-" + std::to_string(i) + ".db"));
        for (const auto& rec : orders[i]) ASSERT_TRUE(add(rec));
        const auto state = snapshot();
        // The listed order comes first and becomes the reference. Its state is checked in detail
        // once, and the later orders need only match it.
        if (!first) {
            first = state;
            // The state itself, not only its sameness: the removed moderator's acts in
            // RU.TALK have no effect, its acts in EN.TALK do, except the block of a
            // root key.
            EXPECT_EQ(DatabaseManager::get_area_state("RU.TALK"),
                      records[11]["sig"] > records[10]["sig"] ? "frozen" : "approved");
            // The approval at kT+6 is later than the retirement at kT+5.
            EXPECT_EQ(DatabaseManager::get_area_state("EN.TALK"), "approved");
            EXPECT_TRUE(DatabaseManager::get_retracted_ids("RU.TALK").empty());
            EXPECT_EQ(DatabaseManager::get_retracted_ids("EN.TALK"), std::set<std::string>{"cafe0002"});
            // Two warnings were issued here, but the one from the removed moderator no longer
            // counts, which leaves the root's.
            EXPECT_EQ(DatabaseManager::get_author_status("RU.TALK", author).warnings, 1);
            // The root's block and unblock share the time kT+50, so either may win. The ban holds
            // in both cases, because the moderator's warnings at kT+61 and kT+62 come later and
            // reach the limit of two.
            EXPECT_TRUE(DatabaseManager::get_author_status("EN.TALK", author).banned);
            EXPECT_FALSE(DatabaseManager::get_author_status("EN.TALK", pub_hex(root_key())).banned);
            EXPECT_EQ(DatabaseManager::get_root_node_id(), "0x2");
            // The ad for RU was withdrawn at kT+41, one second after it was set, so only ad2 is
            // left.
            EXPECT_EQ(DatabaseManager::get_active_ads().size(), 1u);
            EXPECT_TRUE(DatabaseManager::is_ad_exempt(author));
        } else {
            // Order 0 is the list as written, 1 its reverse, and 2 to 11 are the shuffles.
            EXPECT_EQ(state, *first) << "order " << i;
        }
    }
}

}  // namespace
}  // namespace vesk::stewardry
