// Areas, the catalogue rules, contacts, keys and per-hub acknowledgements.
#include "store/database.h"
#include "database_fixture.h"

namespace {

using vesk::database::AreaRecord;
using vesk::database::Contact;
using vesk::database::DatabaseManager;
using vesk::database::NodeIdentity;
using vesk::testing::make_mail;
using vesk::testing::make_msg;

// Adds nothing to StoreTest; the separate type only gives these tests a group name.
class AreasTest : public vesk::testing::StoreTest {};

// Keeps the order of the input, so comparing the result checks the sorting as well as the content.
std::vector<std::string> names_of(const std::vector<AreaRecord>& areas) {
    std::vector<std::string> out;
    for (const auto& a : areas) out.push_back(a.name);
    return out;
}

TEST_F(AreasTest, SubscribingCreatesOrUpgradesACachedArea) {
    EXPECT_TRUE(DatabaseManager::add_echo_area_if_missing("RU.MSK.TALK", "Cached title"));
    // False means the area was already there, and then nothing is updated: the first title stays,
    // and the "global" given here does not replace the scope taken from the name.
    EXPECT_FALSE(DatabaseManager::add_echo_area_if_missing("RU.MSK.TALK", "Other title", "global"));
    auto a = *DatabaseManager::get_area("RU.MSK.TALK");
    EXPECT_EQ(a.description, "Cached title");
    EXPECT_FALSE(a.is_subscribed);
    EXPECT_EQ(a.scope, "region");

    // Unlike the call above, this one overwrites: the cached row gets the subscription, the new
    // title and the replication period.
    DatabaseManager::add_echo_area("RU.MSK.TALK", "Moscow", "region", "RU", "MSK", "month");
    a = *DatabaseManager::get_area("RU.MSK.TALK");
    EXPECT_TRUE(a.is_subscribed);
    EXPECT_EQ(a.description, "Moscow");
    EXPECT_EQ(a.replication_period, "month");
    EXPECT_EQ(DatabaseManager::get_area_description("RU.MSK.TALK"), "Moscow");
    EXPECT_FALSE(DatabaseManager::get_area_description("NOPE"));

    auto j = a.to_json();
    // The flag must leave as a JSON boolean, not as the number 0 or 1.
    EXPECT_TRUE(j["is_subscribed"].is_boolean());
    EXPECT_FALSE(j.contains("gov_state"));
    for (auto key : {"name", "description", "total_count", "unread_count", "scope", "country", "region"}) {
        EXPECT_TRUE(j.contains(key)) << key;
    }
}

// Only an upper-case name of the form country.region.topic yields a region. RU.TALK has no region
// part and ru.msk.talk is lower case, so both become global with country and region left null.
TEST_F(AreasTest, AreaWithoutScopeTakesItFromItsName) {
    struct Case {
        const char* name;
        std::optional<std::string> scope, country, region;
    };
    for (const Case& c : {Case{"RU.MSK.TALK", "region", "RU", "MSK"}, Case{"RU.TALK", "global", {}, {}},
                          Case{"ru.msk.talk", "global", {}, {}}}) {
        DatabaseManager::add_echo_area_if_missing(c.name, "");
        auto a = *DatabaseManager::get_area(c.name);
        EXPECT_EQ(a.scope, c.scope) << c.name;
        EXPECT_EQ(a.country, c.country) << c.name;
        EXPECT_EQ(a.region, c.region) << c.name;
        EXPECT_EQ(a.description, c.name) << "an empty title becomes the name";
    }
    // A scope given is kept as given, nulls included.
    DatabaseManager::add_echo_area_if_missing("XX.Y.Z", "t", "global", std::nullopt, std::nullopt);
    EXPECT_EQ(DatabaseManager::get_area("XX.Y.Z")->scope, "global");
}

TEST_F(AreasTest, RemovingAnAreaKeepsItsMessages) {
    DatabaseManager::add_echo_area("EN.TALK", "English");
    DatabaseManager::add_message(make_msg("m1", "EN.TALK"));
    EXPECT_TRUE(DatabaseManager::remove_echo_area("EN.TALK"));
    // The second removal finds no area and says so with false.
    EXPECT_FALSE(DatabaseManager::remove_echo_area("EN.TALK"));
    EXPECT_TRUE(DatabaseManager::get_areas_with_counts().empty());
    DatabaseManager::add_echo_area("EN.TALK", "English");
    // The message added before the removal is counted again, so the area's row and its messages
    // live independently.
    EXPECT_EQ(DatabaseManager::get_area("EN.TALK")->total_count, 1);
}

TEST_F(AreasTest, InitialReplicationMark) {
    DatabaseManager::add_echo_area("A.B", "a");
    DatabaseManager::add_echo_area("C.D", "c");
    // An unknown name in the list is passed over without stopping the rest.
    DatabaseManager::mark_initial_replication_done({"A.B", "unknown"});
    EXPECT_TRUE(DatabaseManager::is_initial_replication_done("A.B"));
    EXPECT_FALSE(DatabaseManager::is_initial_replication_done("C.D"));
    EXPECT_TRUE(DatabaseManager::get_area("A.B")->initial_replication_done);
}

TEST_F(AreasTest, CatalogueLeavesAndGeoIndex) {
    DatabaseManager::add_echo_area("RU.MSK.TALK", "m");
    DatabaseManager::add_echo_area("RU.MSK.SALE", "s");
    DatabaseManager::add_echo_area("RU.SPB.TALK", "p");
    DatabaseManager::add_echo_area("UA.KYIV.TALK", "k");
    DatabaseManager::add_echo_area("EN.TALK", "e");
    DatabaseManager::add_message(make_mail("n1", "0x1", "0x2"));
    // EN.TALK has two parts and so no country entry, and the mail adds none either.
    EXPECT_EQ(DatabaseManager::geo_index(), (vesk::database::GeoIndex{{"RU", {"MSK", "SPB"}}, {"UA", {"KYIV"}}}));
    // Without a region the leaf spans the whole country. SALE comes before TALK although it was
    // added later, so the order is by name.
    EXPECT_EQ(names_of(DatabaseManager::areas_for_leaf("RU", std::nullopt)),
              (std::vector<std::string>{"RU.MSK.SALE", "RU.MSK.TALK", "RU.SPB.TALK"}));
    EXPECT_EQ(names_of(DatabaseManager::areas_for_leaf("RU", "SPB")), (std::vector<std::string>{"RU.SPB.TALK"}));
    EXPECT_TRUE(DatabaseManager::areas_for_leaf("DE", std::nullopt).empty());
    EXPECT_TRUE(DatabaseManager::is_area_in_catalog("EN.TALK"));
    // Mail was stored above, yet NETMAIL is no catalogue area.
    EXPECT_FALSE(DatabaseManager::is_area_in_catalog("NETMAIL"));
    EXPECT_FALSE(DatabaseManager::is_area_in_catalog("NOT.THERE"));
}

// No list at all means no filter, while an empty list lets through only areas that belong to no
// region. An area without a scope is treated like a global one and passes even when the list names
// another country.
TEST_F(AreasTest, RegionFilter) {
    AreaRecord global{.name = "EN.TALK", .scope = "global"};
    AreaRecord unscoped{.name = "X"};
    AreaRecord msk{.name = "RU.MSK.TALK", .scope = "region", .country = "RU", .region = "MSK"};
    using Regions = std::optional<std::vector<std::string>>;
    struct Case {
        const AreaRecord* area;
        Regions regions;
        bool expected;
    };
    // A regional area matches by its country, its region or both joined with a dot; " msk " shows
    // that blanks and letter case don't matter. One hit in the list is enough.
    const std::vector<Case> cases = {
        {&msk, std::nullopt, true},
        {&msk, std::vector<std::string>{}, false},
        {&global, std::vector<std::string>{}, true},
        {&unscoped, std::vector<std::string>{"DE"}, true},
        {&msk, std::vector<std::string>{"RU"}, true},
        {&msk, std::vector<std::string>{" msk "}, true},
        {&msk, std::vector<std::string>{"RU.MSK"}, true},
        {&msk, std::vector<std::string>{"UA", "SPB"}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(DatabaseManager::area_matches_regions(*cases[i].area, cases[i].regions), cases[i].expected)
            << "case " << i;
    }
}

TEST_F(AreasTest, AddressBook) {
    DatabaseManager::note_contact("0x1", "Ann");
    DatabaseManager::note_contact("0x2", "Bob", "manual");
    DatabaseManager::note_contact("0x1", "");  // keeps the name, moves to the front
    // A contact without a node address is ignored, whatever its name.
    DatabaseManager::note_contact("", "Nobody");
    EXPECT_EQ(DatabaseManager::search_contacts(), (std::vector<Contact>{{"0x1", "Ann"}, {"0x2", "Bob"}}));
    // The limit cuts from the front, so the most recently noted contact remains.
    EXPECT_EQ(DatabaseManager::search_contacts(1), (std::vector<Contact>{{"0x1", "Ann"}}));
    DatabaseManager::note_contact("0x2", "Robert");
    // A non-empty name replaces the stored one, even one noted as "manual", and the contact moves
    // to the front.
    EXPECT_EQ(DatabaseManager::search_contacts()[0], (Contact{"0x2", "Robert"}));
}

// Both directions count: 0x30 has one letter each way and leads with two. Letter a4 does not
// involve the own node, so neither of its ends is listed.
TEST_F(AreasTest, FrequentCorrespondents) {
    const std::string own = "0x10";
    DatabaseManager::add_message(make_mail("a1", own, "0x20"));
    DatabaseManager::add_message(make_mail("a2", "0x30", own));
    DatabaseManager::add_message(make_mail("a3", own, "0x30"));
    DatabaseManager::add_message(make_mail("a4", "0x40", "0x50"));
    auto control = make_mail("a5", own, "0xa97e2084");
    // Marks this letter as control mail. The same node also gets the ordinary letter a6, so it
    // must still appear in the list.
    control.to_user = "AREAFIX";
    DatabaseManager::add_message(control);
    DatabaseManager::add_message(make_mail("a6", own, "0xa97e2084"));
    EXPECT_EQ(DatabaseManager::frequent_netmail_correspondents(own),
              (std::vector<std::string>{"0x30", "0xa97e2084", "0x20"}));
    // Without an own address there is nobody to count for, so the answer is empty.
    EXPECT_TRUE(DatabaseManager::frequent_netmail_correspondents("").empty());
}

TEST_F(AreasTest, EncryptionKeysAreTrustedOnFirstUse) {
    EXPECT_FALSE(DatabaseManager::get_known_encryption_key("0x1"));
    // An empty key is refused and does not use up the first-use slot: the real key on the next
    // line is still accepted.
    EXPECT_FALSE(DatabaseManager::remember_encryption_key("0x1", ""));
    EXPECT_TRUE(DatabaseManager::remember_encryption_key("0x1", "k1"));
    EXPECT_FALSE(DatabaseManager::remember_encryption_key("0x1", "k2"));
    EXPECT_EQ(DatabaseManager::get_known_encryption_key("0x1"), "k1");
    // The encryption key alone is no node identity.
    EXPECT_FALSE(DatabaseManager::get_node_identity("0x1"));
}

// Board key and author key share one record but change separately: the second board key leaves
// author1 in place.
TEST_F(AreasTest, NodeIdentityFields) {
    DatabaseManager::remember_node_board_key("0x1", "board1");
    EXPECT_EQ(DatabaseManager::get_node_identity("0x1"), (NodeIdentity{"board1", std::nullopt}));
    DatabaseManager::remember_node_author("0x1", "author1");
    DatabaseManager::remember_node_board_key("0x1", "board2");
    EXPECT_EQ(DatabaseManager::get_node_identity("0x1"), (NodeIdentity{"board2", "author1"}));
    // This call overwrites the author key, whereas pin_node_author below keeps the first and
    // returns it; the two are not interchangeable.
    DatabaseManager::remember_node_author("0x1", "author2");
    EXPECT_EQ(DatabaseManager::get_node_identity("0x1")->author_pubkey, "author2");

    EXPECT_EQ(DatabaseManager::pin_node_author("0x9", "first"), "first");
    EXPECT_EQ(DatabaseManager::pin_node_author("0x9", "second"), "first");
    EXPECT_FALSE(DatabaseManager::get_node_identity("0x404"));
}

TEST_F(AreasTest, HubAcknowledgementsHoldForSevenDaysPerHub) {
    constexpr std::int64_t t0 = 1'800'000'000;
    // Sets the store's clock, so the window can be tested to the second without waiting.
    set_store_time(t0);
    DatabaseManager::add_message(make_msg("m1", "A"));
    DatabaseManager::add_message(make_msg("m2", "A"));
    DatabaseManager::add_message(make_msg("m3", "B"));
    DatabaseManager::record_hub_acks("0xb1", {"m1", "m3"});
    EXPECT_TRUE(DatabaseManager::is_hub_acked("0xb1", "m1"));
    EXPECT_FALSE(DatabaseManager::is_hub_acked("0xb2", "m1"));
    EXPECT_FALSE(DatabaseManager::is_hub_acked("0xb1", "m2"));
    // m3 is acknowledged too but belongs to area B, so the area filter leaves it out.
    EXPECT_EQ(DatabaseManager::get_hub_acked_ids("0xb1", "A"), (std::set<std::string>{"m1"}));

    set_store_time(t0 + vesk::database::HUB_ACK_WINDOW_SECONDS);
    // The limit is inclusive: at exactly t0 plus the window the mark still holds, and one second
    // later it is gone.
    EXPECT_TRUE(DatabaseManager::is_hub_acked("0xb1", "m1"));
    set_store_time(t0 + vesk::database::HUB_ACK_WINDOW_SECONDS + 1);
    EXPECT_FALSE(DatabaseManager::is_hub_acked("0xb1", "m1"));
    // The list of ids has to apply the same time limit as the single check.
    EXPECT_TRUE(DatabaseManager::get_hub_acked_ids("0xb1", "A").empty());
    // A new acknowledgement starts a new window.
    DatabaseManager::record_hub_acks("0xb1", {"m1"});
    EXPECT_TRUE(DatabaseManager::is_hub_acked("0xb1", "m1"));
}

}  // namespace
