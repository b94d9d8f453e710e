// The TCP pass around the areas: catalogue replication before it, the relay road
// through one worker, and the areas governance has retired or rejected.
#include <algorithm>

#include "sync_support.h"

namespace {

using namespace synctest;

// The request context of the client "0xc1" on these direct targets.
nc::RequestContext client_on(std::vector<nc::TcpTarget> targets) {
    nc::RequestContext c;
    c.node_id = "0xc1";
    c.host = "127.0.0.1";
    // Port 0 is no port a client can connect to, so the connection has to come from `targets`,
    // each with its own host and port.
    c.port = 0;
    c.targets = std::move(targets);
    c.timing = short_sync_timing();
    return c;
}

// Governance as far as these tests need it: a record signed "root" retires or
// rejects an area.
class AreaRules : public vesk::database::GovernanceRules {
public:
    std::optional<Payload> parse_body(std::string_view body) const override {
        // The prefix is five characters long, hence `substr(5)` below. Parsing runs with
        // exceptions off, so broken JSON gives a discarded value and ends as `nullopt`, as does
        // valid JSON that is not an object.
        if (!body.starts_with("GOV1 ")) return std::nullopt;
        auto j = Payload::parse(body.substr(5), nullptr, false);
        if (j.is_discarded() || !j.is_object()) return std::nullopt;
        return j;
    }
    bool verify_record(const Payload& rec, const std::vector<std::string>&) const override {
        // The list of strings is ignored: the `pk` field alone decides. A record without `pk`
        // falls back to "" and is refused instead of throwing.
        return rec.value("pk", "") == "root";
    }
    std::optional<vesk::database::GovernanceEffect> effect_of(std::string_view act) const override {
        // The second word is the state that `get_area_state` reports once the record is stored;
        // `decide` checks for exactly these two words. Any other act has no effect.
        if (act == "AREA_RETIRE") return vesk::database::GovernanceEffect{"area", "retired"};
        if (act == "AREA_REJECT") return vesk::database::GovernanceEffect{"area", "rejected"};
        return std::nullopt;
    }
    std::string ad_exempt_hash(std::string_view pubkey_hex) const override { return std::string(pubkey_hex); }
    int warn_limit() const override { return 3; }
};

class SyncPass : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        // From here on the `DatabaseManager` calls of a test body act on the client's store; a
        // hub's store is reached through `in_store` or the hub object.
        use_client_store("client.db");
    }
    void TearDown() override {
        // The installed rules outlive the fixture object, so they are dropped here or the next
        // test would start with this one's governance.
        vesk::database::install_governance_rules(nullptr);
        SyncTest::TearDown();
    }
    // Decides `act` for `area` in the client's store, as a published record would.
    void decide(const std::string& act, const std::string& area) {
        // Rules are in place before the record is stored, because the state is checked straight
        // after `add_message`. The ASSERT macros below return from the enclosing function, which
        // is why this helper has to be void.
        vesk::database::install_governance_rules(std::make_shared<AreaRules>());
        // Braced initialisers are evaluated left to right, so `ts` raises `records_` before `sig`
        // reads it. The first AREA_RETIRE gets ts 1800000001 and sig "AREA_RETIRE1", and the
        // message id below is built from the same 1. Moving `sig` ahead of `ts` would break that
        // match.
        Payload rec{{"v", 1},
                    {"act", act},
                    {"area", area},
                    {"arg", ""},
                    {"ts", 1'800'000'000 + ++records_},
                    {"pk", "root"},
                    {"sig", act + std::to_string(records_)}};
        const Message m = signed_message("g" + hex_id(records_), "SYS.ANNOUNCE", "0xe9", std::string("*"),
                                         "2026-12-15 20:00", 7, "GOV1 " + rec.dump());
        ASSERT_TRUE(DatabaseManager::add_message(m));
        // Every act other than AREA_RETIRE is expected to end as "rejected", so the helper fits
        // only the two acts that `AreaRules` knows.
        ASSERT_EQ(DatabaseManager::get_area_state(area), act == "AREA_RETIRE" ? "retired" : "rejected");
    }
    static std::vector<std::string> area_names() {
        std::vector<std::string> out;
        for (const auto& a : DatabaseManager::get_areas_with_counts()) out.push_back(a.name);
        return out;
    }
    // Keeps id, time and signature of successive records distinct. Each test gets a new fixture
    // object, so counting restarts at 0.
    int records_ = 0;
};

// ---- catalogue replication -----------------------------------------------------------------

TEST_F(SyncPass, CatalogueEntriesBecomeUnsubscribedAreasExceptKnownRetiredAndNameless) {
    // The two decided areas differ on purpose: OLD.AREA is removed again, so only its retired
    // state can keep it out, while BAD.AREA stays listed and is both known and rejected.
    DatabaseManager::add_echo_area("EN.KNOWN", "Known");
    DatabaseManager::add_echo_area("OLD.AREA", "Old");
    decide("AREA_RETIRE", "OLD.AREA");
    ASSERT_TRUE(DatabaseManager::remove_echo_area("OLD.AREA"));  // retired and no longer listed
    DatabaseManager::add_echo_area("BAD.AREA", "Bad");
    decide("AREA_REJECT", "BAD.AREA");

    // Nine entries, three of which may create an area. RU.MSK.TALK states no scope, so its country
    // and region are expected from the name (RU, MSK) and not from the DE and BER sent with it.
    // DE.BER.CHAT states its scope, so its null region stays empty although the name contains BER.
    // The empty title of RU.TALK gives way to the area's name.
    const Payload areas = Payload::array({
        {{"name", "EN.KNOWN"}, {"title", "Other title"}, {"scope", "global"}},
        {{"name", "OLD.AREA"}, {"title", "Old"}},
        {{"name", "BAD.AREA"}, {"title", "Bad"}},
        {{"title", "No name"}},
        {{"name", ""}},
        {{"name", "RU.MSK.TALK"}, {"title", "Moscow"}, {"country", "DE"}, {"region", "BER"}},
        {{"name", "RU.TALK"}, {"title", ""}},
        {{"name", "DE.BER.CHAT"}, {"title", "Berlin"}, {"scope", "region"}, {"country", "DE"}, {"region", nullptr}},
        "not a map",
    });
    Payload reports_back = Payload::array();
    // The handler holds `areas` and `reports_back` by reference, so both are declared before the
    // hub and destroyed after it. It gives the same answer to every request, which the second
    // discovery at the end relies on.
    ScriptedHub hub([&](int fd, const std::optional<Bytes>&) {
        send_frame_to(
            fd,
            pack(ff::RESP_AREA_LIST, "0xa1",
                 {{"available_areas", areas}, {"subscriptions", Payload::array()}, {"stats_reports", reports_back}}));
    });

    const int created = nc::_discover_hub_catalog(client_on({hub.target()}));
    EXPECT_EQ(created, 3);

    // The request asks for the whole catalogue and carries the fresh reports, an
    // empty list included.
    ASSERT_EQ(hub.requests().size(), 1u);
    const auto req = ff::FrameForge::unpack(hub.requests()[0]);
    EXPECT_EQ(req.packet_type, ff::REQ_AREA_LIST);
    // Without a filter argument the key is absent altogether; an empty filter is a different
    // request and sends an empty list.
    EXPECT_FALSE(req.payload.contains("echo_regions"));
    ASSERT_TRUE(req.payload.contains("stats_reports"));
    EXPECT_TRUE(req.payload["stats_reports"].is_array());

    struct Expect {
        const char* name;
        const char* title;
        // `nullopt` means the stored area must have no value there, which is not the same as an
        // empty string.
        std::optional<std::string> scope, country, region;
    };
    const std::vector<Expect> expected = {
        {"RU.MSK.TALK", "Moscow", "region", "RU", "MSK"},
        {"RU.TALK", "RU.TALK", "global", std::nullopt, std::nullopt},
        {"DE.BER.CHAT", "Berlin", "region", "DE", std::nullopt},
    };
    for (const auto& e : expected) {
        auto a = DatabaseManager::get_area(e.name);
        ASSERT_TRUE(a) << e.name;
        EXPECT_EQ(a->description, e.title) << e.name;
        EXPECT_EQ(a->scope, e.scope) << e.name;
        EXPECT_EQ(a->country, e.country) << e.name;
        EXPECT_EQ(a->region, e.region) << e.name;
        EXPECT_FALSE(a->is_subscribed) << e.name;
    }
    // The hub offered "Other title" for this area; the local title and the subscription both
    // survive the catalogue.
    EXPECT_EQ(DatabaseManager::get_area("EN.KNOWN")->description, "Known");
    EXPECT_TRUE(DatabaseManager::get_area("EN.KNOWN")->is_subscribed);
    EXPECT_FALSE(DatabaseManager::get_area("OLD.AREA"));

    // A second discovery finds them known and creates nothing.
    EXPECT_EQ(nc::_discover_hub_catalog(client_on({hub.target()})), 0);
}

TEST_F(SyncPass, CatalogueFilterAndNoHubAnswering) {
    ScriptedHub hub([&](int fd, const std::optional<Bytes>&) {
        send_frame_to(fd, pack(ff::RESP_AREA_LIST, "0xa1", {{"available_areas", Payload::array()}}));
    });
    // The vector is present but empty, so `echo_regions` has to go out as `[]` and not be left
    // out.
    EXPECT_EQ(nc::_discover_hub_catalog(client_on({hub.target()}), std::vector<std::string>{}), 0);
    const auto req = ff::FrameForge::unpack(hub.requests().at(0));
    EXPECT_EQ(req.payload["echo_regions"], Payload::array());

    const auto before = area_names();
    // Nothing listens on this port, so discovery must return 0 instead of throwing and leave the
    // area list as it was.
    EXPECT_EQ(nc::_discover_hub_catalog(client_on({{"127.0.0.1", closed_port()}})), 0);
    EXPECT_EQ(area_names(), before);
}

// Discovery runs before the area list is read, so the areas it creates are
// synchronised in the same pass; a second pass creates nothing and moves nothing.
TEST_F(SyncPass, DiscoveredAreasAreSynchronisedInTheSamePass) {
    LocalHub hub("0xa1", file("hub.db"));
    // ZH.TALK exists only on the hub, so its two messages can arrive only if discovery creates the
    // area first. EN.TALK is known on both sides and brings the third.
    in_store(hub.store(), [] {
        DatabaseManager::add_echo_area("EN.TALK", "English");
        DatabaseManager::add_echo_area("ZH.TALK", "Chinese");
        return 0;
    });
    hub.add(signed_message(hex_id(1), "EN.TALK", "0xe1"));
    hub.add(signed_message(hex_id(2), "ZH.TALK", "0xe1"));
    hub.add(signed_message(hex_id(3), "ZH.TALK", "0xe1"));
    DatabaseManager::add_echo_area("EN.TALK", "English");

    const nc::RequestContext c = client_on({hub.target()});
    nc::SyncArgs o;
    o.discover_full_catalog = true;
    // Progress comes from the pass's thread and from its workers.
    std::mutex m;
    std::set<std::string> reported;
    int total = 0;
    o.on_progress = [&](int, int t, const std::string& area, int, int) {
        std::lock_guard l(m);
        // Each call overwrites `total`, so the check below sees the last value reported, while the
        // set folds repeated reports of one area into one.
        total = t;
        reported.insert(area);
    };
    auto r = nc::sync_all_subscriptions(c, o);
    EXPECT_EQ(r.at("pulled"), 3);
    EXPECT_EQ(total, 3);  // EN.TALK, ZH.TALK, NETMAIL
    EXPECT_EQ(reported, (std::set<std::string>{"EN.TALK", "ZH.TALK", "NETMAIL"}));
    auto zh = DatabaseManager::get_area("ZH.TALK");
    ASSERT_TRUE(zh);
    EXPECT_FALSE(zh->is_subscribed);
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("ZH.TALK")), (std::set<std::string>{hex_id(2), hex_id(3)}));
    EXPECT_TRUE(DatabaseManager::is_initial_replication_done("ZH.TALK"));

    // The arguments still ask for discovery. A push count of 0 also shows that the messages just
    // fetched are not sent back to their hub.
    r = nc::sync_all_subscriptions(c, o);
    EXPECT_EQ(r.at("pulled"), 0);
    EXPECT_EQ(r.at("pushed"), 0);
}

// ---- retired and rejected areas ----------------------------------------------------------

TEST_F(SyncPass, RetiredAndRejectedAreasAreNeitherPulledNorPushedNorCounted) {
    LocalHub hub("0xa1", file("hub.db"));
    for (const char* area : {"EN.TALK", "OLD.TALK", "BAD.TALK"}) {
        // Ids take the first two letters of the area: OLD.TALK has "OL000001" on the hub and
        // "OL00000a" here. Each area thus starts with one message to pull and one to push.
        hub.add(signed_message(std::string(area).substr(0, 2) + "000001", area, "0xe1"));
        DatabaseManager::add_echo_area(area, area);
        ASSERT_TRUE(
            DatabaseManager::add_message(signed_message(std::string(area).substr(0, 2) + "00000a", area, "0xc1")));
    }
    // Decided only after the messages are stored, so both closed areas already hold local mail
    // when the pass begins.
    decide("AREA_RETIRE", "OLD.TALK");
    decide("AREA_REJECT", "BAD.TALK");

    const nc::RequestContext c = client_on({hub.target()});
    nc::SyncArgs o;
    // Progress comes from the pass's thread and from its workers.
    std::mutex m;
    std::set<std::string> reported;
    int total = 0;
    o.on_progress = [&](int, int t, const std::string& area, int, int) {
        std::lock_guard l(m);
        total = t;
        reported.insert(area);
    };
    auto r = nc::sync_all_subscriptions(c, o);
    // EN.TALK, SYS.ANNOUNCE (the governance records) and NETMAIL.
    EXPECT_EQ(total, 3);
    EXPECT_EQ(reported.count("OLD.TALK"), 0u);
    EXPECT_EQ(reported.count("BAD.TALK"), 0u);
    EXPECT_EQ(r.at("pulled"), 1);
    for (const char* area : {"OLD.TALK", "BAD.TALK"}) {
        // The one message left is the client's own; the hub's copy was not fetched.
        EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area(area)).size(), 1u) << area;
    }
    EXPECT_EQ(ids_of(hub.messages("EN.TALK")), (std::set<std::string>{"EN000001", "EN00000a"}));
}

// ---- the relay road ------------------------------------------------------------------------

// Every direct target refuses; the pass goes through the relay, one area at a
// time through a single worker, in list order.
TEST_F(SyncPass, RelayRoadRunsTheAreasOneAtATime) {
    LocalHub hub("0xa1", file("hub.db"));
    const std::vector<std::string> areas = {"EN.TALK", "RU.TALK", "ZH.TALK"};
    int n = 0;
    for (const auto& area : areas) {
        DatabaseManager::add_echo_area(area, area);
        // `n` is raised here and reused two lines below: EN.TALK gets message 1 on the hub and 101
        // here, RU.TALK 2 and 102, ZH.TALK 3 and 103.
        hub.add(signed_message(hex_id(++n), area, "0xe1"));
        ASSERT_TRUE(DatabaseManager::add_message(signed_message(hex_id(100 + n), area, "0xc1")));
    }

    std::mutex m;
    // `open` counts relay streams not yet closed and `most_open` is its highest value. Both change
    // under `m`, as do the recorded tokens and targets.
    int open = 0, most_open = 0, pairings = 0;
    std::vector<std::string> tokens, targets_named;
    // Forwards every call to the real stream and reports its closing once, so the test can count
    // how many are open together.
    struct Counted : vesk::net::Stream {
        Counted(nc::StreamPtr inner, std::function<void()> on_close)
            : inner_(std::move(inner)), on_close_(std::move(on_close)) {}
        // A stream that is dropped without an explicit close is still counted as closed.
        ~Counted() override { close(); }
        void write_all(std::span<const std::uint8_t> data) override { inner_->write_all(data); }
        std::size_t read_some(std::uint8_t* out, std::size_t max) override { return inner_->read_some(out, max); }
        void set_read_timeout(std::optional<double> seconds) override { inner_->set_read_timeout(seconds); }
        void set_write_timeout(std::optional<double> seconds) override { inner_->set_write_timeout(seconds); }
        void shutdown() noexcept override { inner_->shutdown(); }
        void close() noexcept override {
            inner_->close();
            // The callback is emptied before it runs. An explicit close followed by the destructor
            // therefore lowers `open` once; a second decrement would hide overlapping streams from
            // `most_open`.
            if (on_close_) std::exchange(on_close_, nullptr)();
        }
        nc::StreamPtr inner_;
        std::function<void()> on_close_;
    };
    nc::set_relay_connector([&](const std::string&, int, const std::string& token, const std::string& node,
                                double timeout) -> nc::StreamPtr {
        {
            // The lock covers only the bookkeeping and is released before connecting, so a slow
            // connection does not hold up a closing stream, whose callback takes the same lock.
            std::lock_guard l(m);
            ++pairings;
            most_open = std::max(most_open, ++open);
            tokens.push_back(token);
            targets_named.push_back(node);
        }
        // Stands in for the relay by dialling the hub directly; the relay's own host and port are
        // ignored.
        return std::make_unique<Counted>(nc::connect_tcp("127.0.0.1", hub.port(), timeout), [&] {
            std::lock_guard l(m);
            --open;
        });
    });

    nc::RequestContext c = client_on({{"127.0.0.1", closed_port()}});
    c.relay = nc::RelaySettings{"127.0.0.1", 1, "secret", "0xa1"};
    nc::SyncArgs o;
    // Eight workers would be enough to run all the areas at once, so a `most_open` of 1 shows that
    // the relay road sets its own limit.
    o.max_workers = 8;
    std::mutex progress_lock;
    std::vector<std::string> completed_order;
    o.on_progress = [&](int done, int, const std::string& area, int, int) {
        std::lock_guard l(progress_lock);
        // An area is noted only when `done` goes past the number already noted. With one entry in
        // the list, another call with done 1 is skipped and the first with done 2 adds its area.
        if (static_cast<std::size_t>(done) > completed_order.size()) completed_order.push_back(area);
    };
    auto r = nc::sync_all_subscriptions(c, o);
    EXPECT_EQ(r.at("pulled"), 3);
    EXPECT_EQ(r.at("pushed"), 3);
    EXPECT_EQ(r.at("responded"), true);
    EXPECT_EQ(most_open, 1);
    // At least one pairing for each of the three areas and NETMAIL; further ones are allowed, as
    // long as they do not overlap.
    EXPECT_GE(pairings, 4);
    for (const auto& t : targets_named) EXPECT_EQ(t, "0xa1");
    for (const auto& t : tokens) EXPECT_EQ(t, "secret");
    std::vector<std::string> want = areas;
    want.emplace_back("NETMAIL");
    EXPECT_EQ(completed_order, want);
    for (int i = 1; i <= 3; ++i) {
        // Ids count from 1 and the list from 0: for i = 2 the hub's RU.TALK must hold its own
        // message 2 and the pushed 102.
        EXPECT_EQ(ids_of(hub.messages(areas[static_cast<std::size_t>(i - 1)])),
                  (std::set<std::string>{hex_id(i), hex_id(100 + i)}));
    }
}

}  // namespace
