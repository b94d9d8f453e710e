/*
 * Exercises the report store through its public calls: signed reports are built with fixed or
 * freshly made keys, offered through add (one report) or ingest (a list from a named requester),
 * and read back through fresh, size and strangers. In the StoreTest cases time does not run by
 * itself: calls get a manual clock set to a chosen wall time, so limits on age and skew are met to
 * the second. Each of those cases starts with an empty store of its own. The last case works on
 * the process-wide STORE instead and has to clear it before and after.
 */
#include "census_rumor/report_store.h"

#include "census_rumor/tests/test_keys.h"
#include "platform/text/hex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk::census_rumor {
namespace {

using nlohmann::ordered_json;
using testing::rfc_key_1;
using testing::rfc_key_2;
using text::to_hex;

// Wall time in seconds. Tests reach other moments by adding to it or subtracting from it, never by
// waiting.
constexpr double kNow = 2'000'000.0;

// The decimal digits are put behind "0x" as they are: node(9) is "0x1009" and node(10) is
// "0x1010". The ids differ for different i, but as hex numbers they are not consecutive.
std::string node(int i) { return "0x" + std::to_string(1000 + i); }

// The clock passed to the signing sets the report's "t", so a test chooses the age freely; the key
// given here ends up in "pk".
ordered_json report_of(const std::string& node_id, double t, const Ed25519Key& key) {
    ordered_json meta = ordered_json::object();
    meta["served"] = 1;
    return make_signed_report(node_id, {"0x1"}, meta, key, testing::wall_at(t));
}

class StoreTest : public ::testing::Test {
protected:
    Ed25519Key key = rfc_key_1();
    Ed25519Key other = rfc_key_2();
    StatsReportStore store;

    // Reduces the answer of fresh to its node ids in the order handed out, so that one comparison
    // checks both the choice and the order.
    std::vector<std::string> fresh_nodes(std::optional<std::string> exclude = std::nullopt, double now = kNow,
                                         std::size_t max_bytes = MAX_CENSUS_BYTES) {
        std::vector<std::string> out;
        for (const auto& r : store.fresh(exclude, testing::wall_at(now), max_bytes)) out.push_back(r["n"]);
        return out;
    }
};

TEST_F(StoreTest, SameReportTwice) {
    const auto r = report_of(node(1), kNow, key);
    EXPECT_TRUE(store.add(r, testing::wall_at(kNow)));
    // The answer of add says whether the store took the report, so a repeat that brings nothing
    // new gives false.
    EXPECT_FALSE(store.add(r, testing::wall_at(kNow)));
}

TEST_F(StoreTest, NewerUnderAnotherKeyIsRefused) {
    ASSERT_TRUE(store.add(report_of(node(1), kNow - 10, key), testing::wall_at(kNow)));
    // Newer than the held report, so its time cannot be the reason for the refusal: while node 1
    // is held, its first key decides. The offer after it has the right key but is older than what
    // is held.
    EXPECT_FALSE(store.add(report_of(node(1), kNow, other), testing::wall_at(kNow)));
    EXPECT_FALSE(store.add(report_of(node(1), kNow - 20, key), testing::wall_at(kNow)));
    const auto held = store.fresh(std::nullopt, testing::wall_at(kNow));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["t"], static_cast<std::int64_t>(kNow - 10));
    EXPECT_EQ(held[0]["pk"], to_hex(key.public_key()));
    // The same t as the offer refused above; only the key differs.
    EXPECT_TRUE(store.add(report_of(node(1), kNow, key), testing::wall_at(kNow)));
}

TEST_F(StoreTest, AHubIsHeldByItsNodeWhateverTheSpellingOfItsId) {
    ASSERT_TRUE(store.add(report_of("0xaaaa", kNow - 10, key), testing::wall_at(kNow)));
    // 43690 is 0xaaaa in decimal, and leading zeros, a plus sign or a trailing blank change
    // nothing either. Each offer is ten seconds newer than the held one, so only the foreign key
    // can get it refused.
    for (const char* spelling : {"0xAAAA", "43690", "0x0000aaaa", "+43690", "0xaaaa "}) {
        EXPECT_FALSE(store.add(report_of(spelling, kNow, other), testing::wall_at(kNow))) << spelling;
    }
    EXPECT_TRUE(store.add(report_of("0xAAAA", kNow - 5, key), testing::wall_at(kNow)));  // the hub's own, newer
    EXPECT_EQ(fresh_nodes(), std::vector<std::string>{"0xAAAA"});                        // held as signed
    // Exclusion goes by node as well: the decimal spelling leaves out the report held as "0xAAAA".
    EXPECT_TRUE(fresh_nodes(std::string("43690")).empty());
    // A report for no node at all is nobody's.
    EXPECT_FALSE(store.add(report_of(" 0xaaaa", kNow, other), testing::wall_at(kNow)));
    EXPECT_FALSE(store.add(report_of("hub", kNow, other), testing::wall_at(kNow)));
    EXPECT_EQ(store.size(), 1u);
}

TEST_F(StoreTest, RefusesUnverifiedReports) {
    auto r = report_of(node(1), kNow, key);
    // Changed after signing, so the signature no longer matches the content.
    r["m"]["served"] = 2;
    EXPECT_FALSE(store.add(r, testing::wall_at(kNow)));
    // One second past the age limit, with a signature that does match.
    EXPECT_FALSE(store.add(report_of(node(1), kNow - MAX_REPORT_AGE - 1, key), testing::wall_at(kNow)));
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(StoreTest, ExtraMembersAreKeptAndHandedOn) {
    auto r = report_of(node(1), kNow, key);
    // Added after signing, yet the report is still accepted: an extra member at the top level lies
    // outside what the signature covers, unlike the change to "m" in the test above.
    r["via"] = "relay";
    ASSERT_TRUE(store.add(r, testing::wall_at(kNow)));
    const auto held = store.fresh(std::nullopt, testing::wall_at(kNow));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], r);
    EXPECT_EQ(held[0].dump(), r.dump());  // member order kept too
}

TEST_F(StoreTest, FullStoreRefusesANewNodeWhileTheHeldAreFresh) {
    for (int i = 0; i < static_cast<int>(MAX_REPORTS_HELD); ++i) {
        ASSERT_TRUE(store.add(report_of(node(i), kNow, key), testing::wall_at(kNow)));
    }
    EXPECT_FALSE(store.add(report_of(node(999), kNow, key), testing::wall_at(kNow)));
    // A held node may still be renewed.
    EXPECT_TRUE(store.add(report_of(node(3), kNow + 1, key), testing::wall_at(kNow + 1)));
}

TEST_F(StoreTest, FullStoreDropsStaleReportsBeforeRefusing) {
    // Half the store goes stale; a new node then takes the place of stale ones.
    for (int i = 0; i < static_cast<int>(MAX_REPORTS_HELD); ++i) {
        // This split needs MAX_REPORT_AGE to be at least 1000 and less than 2000 seconds: the even
        // nodes must be accepted now and be stale later, while the odd ones must still be fresh
        // then.
        const double t = i % 2 == 0 ? kNow - 1000 : kNow;
        ASSERT_TRUE(store.add(report_of(node(i), t, key), testing::wall_at(kNow)));
    }
    const double later = kNow + 1000;  // even nodes now 2000 s old, odd ones 1000 s
    EXPECT_TRUE(store.add(report_of(node(999), later, key), testing::wall_at(later)));
    // Stale reports leave together, not one for each newcomer. With room for 10, the 5 odd nodes
    // would stay and the new one would make 6.
    EXPECT_EQ(store.size(), MAX_REPORTS_HELD / 2 + 1);
    // A dropped node may come back, with any key.
    EXPECT_TRUE(store.add(report_of(node(0), later, other), testing::wall_at(later)));
}

TEST_F(StoreTest, FreshBoundAndStaleStaysHeld) {
    ASSERT_TRUE(store.add(report_of(node(1), kNow, key), testing::wall_at(kNow)));
    // The limit is inclusive: a report exactly MAX_REPORT_AGE old is handed out, and one second
    // later it is not.
    EXPECT_EQ(fresh_nodes(std::nullopt, kNow + MAX_REPORT_AGE), std::vector<std::string>{node(1)});
    EXPECT_TRUE(fresh_nodes(std::nullopt, kNow + MAX_REPORT_AGE + 1).empty());
    // Being left out of an answer does not remove a report, so size still counts it.
    EXPECT_EQ(store.size(), 1u);
    // A report up to the allowed skew ahead is handed out.
    ASSERT_TRUE(store.add(report_of(node(2), kNow + MAX_FUTURE_SKEW, key), testing::wall_at(kNow)));
    // Order is by t, newest first, so the report dated ahead of the clock leads.
    EXPECT_EQ(fresh_nodes(), (std::vector<std::string>{node(2), node(1)}));
}

TEST_F(StoreTest, TiesKeepTheOrderOfFirstEntry) {
    ASSERT_TRUE(store.add(report_of(node(1), kNow - 5, key), testing::wall_at(kNow)));
    ASSERT_TRUE(store.add(report_of(node(2), kNow, key), testing::wall_at(kNow)));
    ASSERT_TRUE(store.add(report_of(node(3), kNow, key), testing::wall_at(kNow)));
    // node 1 is renewed to the same t as the others: it keeps its first place.
    ASSERT_TRUE(store.add(report_of(node(1), kNow, key), testing::wall_at(kNow)));
    // With equal t the order of entry decides. Had the renewal moved node 1 to the end, the answer
    // would be 2, 3, 1.
    EXPECT_EQ(fresh_nodes(), (std::vector<std::string>{node(1), node(2), node(3)}));
}

TEST_F(StoreTest, FreshHandsOutTheFiftyNewest) {
    for (int i = 0; i < 70; ++i) {
        // t rises with i, from kNow - 100 to kNow - 31, so node(69) is the newest.
        ASSERT_TRUE(store.add(report_of(node(i), kNow - 100 + i, key), testing::wall_at(kNow)));
    }
    // SIZE_MAX lifts the limit on bytes, which leaves the limit on the number of reports as the
    // one under test.
    const auto nodes = fresh_nodes(std::nullopt, kNow, SIZE_MAX);
    ASSERT_EQ(nodes.size(), MAX_REPORTS_PER_EXCHANGE);
    EXPECT_EQ(nodes.front(), node(69));
    // 50 of 70 are handed out, nodes 69 down to 20; the oldest twenty, 0 to 19, are left behind.
    EXPECT_EQ(nodes.back(), node(20));
}

TEST_F(StoreTest, Exclusion) {
    ASSERT_TRUE(store.add(report_of(node(1), kNow, key), testing::wall_at(kNow)));
    EXPECT_TRUE(fresh_nodes(node(1)).empty());
    EXPECT_EQ(fresh_nodes("0x9999"), std::vector<std::string>{node(1)});
}

TEST_F(StoreTest, IngestLooksAtAHundredItems) {
    const StatsReportStore::Source from{.requester = "peer"};
    // Anything other than an array counts as no reports at all and raises no error.
    EXPECT_EQ(store.ingest(ordered_json::object(), from, testing::wall_at(kNow)), 0);
    EXPECT_EQ(store.ingest(ordered_json("text"), from, testing::wall_at(kNow)), 0);
    EXPECT_EQ(store.ingest(ordered_json(), from, testing::wall_at(kNow)), 0);

    // Hubs this node knows pass every budget; only the first hundred items are read.
    store.set_known_hubs([](const std::string&) { return true; });
    ordered_json list = ordered_json::array();
    for (int i = 0; i < 150; ++i) list.push_back(report_of(node(i), kNow, key));
    EXPECT_EQ(store.ingest(list, from, testing::wall_at(kNow)), 100);
    EXPECT_EQ(store.size(), 100u);
}

TEST_F(StoreTest, IngestCountsOnlyValidReports) {
    const auto r1 = report_of(node(1), kNow, key);
    // Seven items: the number, the text, the empty array and the null are passed over without
    // ending the run, and the second r1 is a repeat. That leaves r1 and node 2.
    ordered_json list =
        ordered_json::array({1, "x", r1, ordered_json::array(), r1, report_of(node(2), kNow, key), nullptr});
    EXPECT_EQ(store.ingest(list, {.requester = "peer"}, testing::wall_at(kNow)), 2);
}

// Reports of invented hubs, each under a key of its own, as a forger makes them.
ordered_json forged(int from, int count, double t, std::size_t clients = 1) {
    ordered_json list = ordered_json::array();
    std::vector<std::string> known;
    for (std::size_t c = 0; c < clients; ++c) known.push_back("0x" + std::to_string(70000000 + c));
    for (int i = from; i < from + count; ++i) {
        list.push_back(make_signed_report("0x" + std::to_string(50000000 + i), known, ordered_json::object(),
                                          Ed25519Key::generate(), testing::wall_at(t)));
    }
    return list;
}

TEST_F(StoreTest, StrangersCannotFillTheStore) {
    const auto now = testing::wall_at(kNow);
    const int budget = static_cast<int>(MAX_NEW_STRANGERS_PER_REQUESTER);
    const std::string real = "0xa11ce";
    // The predicate holds a reference to the local `real`, so the store must not ask it after this
    // test body has ended.
    store.set_known_hubs([&](const std::string& id) { return id == real; });
    // One requester brings in a bounded number of new strangers per interval...
    EXPECT_EQ(store.ingest(forged(0, 100, kNow), {.requester = "10.0.0.9"}, now), budget);
    EXPECT_EQ(store.ingest(forged(100, 100, kNow), {.requester = "10.0.0.9"}, now), 0);
    // Only the clock's first value moves on; wall time stays at kNow. The budget is thus renewed
    // by elapsed time while the reports are as fresh as before.
    const clock::ManualClock next_interval(1000.0 + REQUESTER_INTERVAL, kNow);
    EXPECT_EQ(store.ingest(forged(200, 100, kNow), {.requester = "10.0.0.9"}, next_interval), budget);
    // ...while renewals of the hubs it brought are not counted.
    EXPECT_EQ(store.ingest(ordered_json::array({report_of("0x7777", kNow - 5, key)}), {.requester = "10.0.0.8"}, now),
              1);
    // 0x7777 was new a moment ago and used one place of this requester's budget, so one fewer is
    // left.
    EXPECT_EQ(store.ingest(forged(300, 100, kNow), {.requester = "10.0.0.8"}, now), budget - 1);
    // The budget is spent by now, so a count of 1 shows that a renewal costs nothing.
    EXPECT_EQ(store.ingest(ordered_json::array({report_of("0x7777", kNow, key)}), {.requester = "10.0.0.8"}, now), 1);

    // Any number of requesters: strangers take at most their share of the room.
    for (int r = 0; r < 100; ++r) {
        // The ids run from 1000 to 1999, clear of the ranges below 400 used above, so each report
        // is for a new hub. The counts are not checked one by one, since later requesters may find
        // the share used up.
        store.ingest(forged(1000 + r * 10, 10, kNow), {.requester = "10.1.0." + std::to_string(r)}, now);
    }
    EXPECT_EQ(store.size(), MAX_STRANGER_REPORTS);
    EXPECT_EQ(store.strangers(), MAX_STRANGER_REPORTS);
    // A known hub finds room from a requester whose budget is spent; a new
    // requester's stranger finds none. Known hubs then take the strangers' places.
    EXPECT_EQ(store.ingest(ordered_json::array({report_of(real, kNow, other)}), {.requester = "10.0.0.9"}, now), 1);
    EXPECT_EQ(store.ingest(ordered_json::array({report_of("0xb0b", kNow, other)}), {.requester = "10.2.0.1"}, now), 0);
    // One fewer than the maximum, because `real` already holds a place. Reports given to add are
    // not counted as strangers, although the predicate names only `real`; that is why strangers()
    // is zero afterwards.
    for (int i = 0; i < static_cast<int>(MAX_REPORTS_HELD) - 1; ++i) {
        ASSERT_TRUE(store.add(report_of(node(i), kNow, key), now)) << i;
    }
    EXPECT_EQ(store.size(), MAX_REPORTS_HELD);
    EXPECT_EQ(store.strangers(), 0u);
    // All held reports have the same t, and `real` came in before the nodes.
    EXPECT_EQ(fresh_nodes(std::nullopt, kNow).at(0), real);
    // Full of known hubs as fresh as it: a new one is refused, an older one makes way.
    EXPECT_FALSE(store.add(report_of(node(500), kNow, key), now));
    EXPECT_TRUE(store.add(report_of(node(500), kNow + 1, key), testing::wall_at(kNow + 1)));
    EXPECT_EQ(store.size(), MAX_REPORTS_HELD);
}

TEST_F(StoreTest, AnswersAreBoundedInBytesKnownHubsFirst) {
    const auto now = testing::wall_at(kNow);
    // Strangers newer and larger than the known hubs' reports.
    for (int r = 0; r < 10; ++r) {
        // Ten requesters for each size, each with eight hubs of its own (0 to 79 large, 100 to 179
        // small), so no single budget is asked for more than eight.
        store.ingest(forged(r * 8, 8, kNow, 1500), {.requester = "10.1.0." + std::to_string(r)}, now);
        store.ingest(forged(100 + r * 8, 8, kNow, 20), {.requester = "10.3.0." + std::to_string(r)}, now);
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.add(report_of(node(i), kNow - 100 + i, key), now));
    const auto out = store.fresh(std::nullopt, now);
    std::size_t bytes = 0;
    // The extra byte leaves room for the comma that a JSON list puts between items.
    for (const auto& r : out) bytes += r.dump().size() + 1;
    EXPECT_LE(bytes, MAX_CENSUS_BYTES);
    ASSERT_GE(out.size(), 6u) << "the budget is filled with what fits";
    // Known hubs lead although they are 96 to 100 seconds older than the strangers. Among
    // themselves they are newest first: node(4) at kNow - 96, down to node(0) at kNow - 100.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)]["n"], node(4 - i));
    // No large report may be in the answer, while the check for six above demands at least one
    // small stranger next to the five known hubs.
    for (const auto& r : out) EXPECT_LT(r["k"].size(), 1500u);
    // A caller may ask for less.
    EXPECT_EQ(store.fresh(std::nullopt, now, 1).size(), 0u);
}

TEST_F(StoreTest, RequesterBudgetsAreBoundedInNumber) {
    const auto now = testing::wall_at(kNow);
    // Fifty requesters more than are tracked, each with one new hub, so that limit is crossed in
    // the course of the run.
    for (int r = 0; r < static_cast<int>(MAX_REQUESTERS_TRACKED) + 50; ++r) {
        store.ingest(forged(r, 1, kNow), {.requester = "10.4." + std::to_string(r)}, now);
    }
    // The cap on strangers holds whatever the number of requesters.
    EXPECT_EQ(store.size(), MAX_STRANGER_REPORTS);
}

TEST_F(StoreTest, APredicateThatFailsKnowsNothing) {
    // The exception must not leave ingest. A question that fails counts as "not known", so these
    // hubs fall under the budget for strangers.
    store.set_known_hubs([](const std::string&) -> bool { throw std::runtime_error("registry gone"); });
    EXPECT_EQ(store.ingest(forged(0, 20, kNow), {.requester = "x"}, testing::wall_at(kNow)),
              static_cast<int>(MAX_NEW_STRANGERS_PER_REQUESTER));
    store.set_known_hubs(nullptr);
}

TEST_F(StoreTest, Clear) {
    ASSERT_TRUE(store.add(report_of(node(1), kNow, key), testing::wall_at(kNow)));
    store.clear();
    EXPECT_EQ(store.size(), 0u);
    // Older and under another key, either of which would get it refused if node 1 were still held:
    // clear forgets the key along with the report.
    EXPECT_TRUE(store.add(report_of(node(1), kNow - 1, other), testing::wall_at(kNow)));
}

TEST_F(StoreTest, ConcurrentAddAndFresh) {
    // Several writers race to renew the same nodes while readers take snapshots:
    // per node the held t only grows, and every handed-out report is whole.
    constexpr int kNodes = 20;
    constexpr int kRounds = 15;
    std::vector<std::vector<ordered_json>> reports(kRounds);
    for (int round = 0; round < kRounds; ++round) {
        // Round 14 is dated kNow + 14 while the store is always asked at kNow, so this test needs
        // MAX_FUTURE_SKEW to be at least 14 seconds.
        for (int i = 0; i < kNodes; ++i) reports[round].push_back(report_of(node(i), kNow + round, key));
    }
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const auto snapshot = store.fresh(std::nullopt, testing::wall_at(kNow));
                for (std::size_t i = 1; i < snapshot.size(); ++i) {
                    // The order must hold in the middle of the race too: a t that rises from one
                    // item to the next is counted as an error.
                    if (snapshot[i - 1]["t"] < snapshot[i]["t"]) ++bad;
                }
                for (const auto& rep : snapshot) {
                    // A report mixed from two writes would fail its signature.
                    if (!verify_report(rep, testing::wall_at(kNow))) ++bad;
                }
            }
        });
    }
    {
        // The block around the writers joins them at its end, so `done` is set only after the last
        // write.
        std::vector<std::jthread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&, w] {
                for (int round = 0; round < kRounds; ++round) {
                    // Even writers go from round 0 up, odd ones from round 14 down. Older reports
                    // therefore keep arriving after newer ones and have to be refused.
                    const int pick = (w % 2 == 0) ? round : kRounds - 1 - round;
                    for (const auto& rep : reports[pick]) store.add(rep, testing::wall_at(kNow));
                }
            });
        }
    }
    done = true;
    // Clearing the vector joins the threads. `done` has to be set before, since the loops watch
    // that flag and no stop token; otherwise the join would never return.
    readers.clear();
    EXPECT_EQ(bad.load(), 0);
    const auto final_reports = store.fresh(std::nullopt, testing::wall_at(kNow));
    ASSERT_EQ(final_reports.size(), static_cast<std::size_t>(kNodes));
    for (const auto& rep : final_reports) {
        // Whatever the interleaving, each node ends on the last round, kNow + 14.
        EXPECT_EQ(rep["t"], static_cast<std::int64_t>(kNow) + kRounds - 1);
    }
}

TEST(GlobalStore, IsOneInstanceOfTheLibrary) {
    STORE.clear();
    // The calls below pass no clock, so the report is signed at the system's wall time; kNow lies
    // in January 1970 and would be far too old.
    const auto r = report_of("0x77", clock::system_clock()->wall(), rfc_key_1());
    EXPECT_TRUE(STORE.add(r));
    EXPECT_EQ(STORE.fresh().size(), 1u);
    EXPECT_TRUE(STORE.fresh("0x77").empty());
    STORE.clear();
}

}  // namespace
}  // namespace vesk::census_rumor
