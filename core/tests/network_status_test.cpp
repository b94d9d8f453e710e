/*
 * Checks the process-wide network status record that collect_once() and publish() replace and
 * get() hands out. A pass calls the callbacks of a DeviceLinkView plus one for the broker and one
 * for the channel health, and stamps the result with the wall clock. Failures are graded: some
 * callbacks may throw and only lose their own field, while a failed count drops the whole pass.
 * Since the record outlives a single test, cases that compare against an older state publish that
 * state themselves first.
 */
#include "core/network_status.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging.h"

namespace {

namespace ns = vesk::network_status;
using nlohmann::ordered_json;

class NetworkStatusTest : public ::testing::Test {
protected:
    // The clock is process-wide state of the module, so it is set for each test and taken back
    // afterwards; otherwise one test's moved time would carry over into the next.
    void SetUp() override { ns::set_clock(clock); }
    void TearDown() override { ns::set_clock(nullptr); }
    std::shared_ptr<vesk::clock::ManualClock> clock = std::make_shared<vesk::clock::ManualClock>(0.0, 1000.5);
};

// A device link whose callbacks all answer. Values such as is_mock false and role ROUTER_CLIENT
// differ from the initial record, so a field that a pass failed to copy would show. Tests take
// this and replace single callbacks.
ns::DeviceLinkView full_device() {
    ns::DeviceLinkView d;
    d.is_mock = [] { return false; };
    d.role = [] { return std::string("ROUTER_CLIENT"); };
    d.is_hub = [] { return true; };
    d.is_base = [] { return true; };
    d.nearby_clients = [] { return std::int64_t{4}; };
    d.nearby_hubs = [] { return std::int64_t{2}; };
    d.reachable_hubs = [] { return std::int64_t{3}; };
    d.board_region = [] { return std::string("EU_868"); };
    d.has_internet_route = [] { return true; };
    d.get_newer_version = [] { return std::optional<std::string>("Dev.0.09.01"); };
    d.get_incompatible_reason = [] { return std::optional<std::string>(); };
    d.seconds_since_radio_activity = [] { return std::optional<double>(12.5); };
    d.get_network_census = [] { return std::optional<ordered_json>(ordered_json{{"nodes", 7}}); };
    return d;
}

// Order matters only for the first case: before any pass the record is the
// initial one. Every case of this file runs in its own process under ctest.
TEST_F(NetworkStatusTest, InitialRecordBeforeAnyPass) {
    auto s = ns::get();
    // A stamp other than zero means that a pass has already run in this process. The initial
    // record cannot be brought back then, so the case is skipped rather than failed.
    if (s->updated_at != 0.0) GTEST_SKIP() << "another case of this process published first";
    EXPECT_TRUE(s->is_mock);
    EXPECT_EQ(s->role, "CLIENT");
    EXPECT_EQ(s->nearby_clients + s->nearby_hubs + s->reachable_hubs, 0);
    EXPECT_EQ(s->channel_health, "unknown");
    EXPECT_FALSE(s->mqtt_connected);
    EXPECT_FALSE(s->network_census);
}

TEST_F(NetworkStatusTest, PassWithoutDeviceLinkPublishesInitialValuesWithHealth) {
    // Puts in a value that the pass has to remove: without a device link the record starts again
    // from initial values and does not keep the nine hubs.
    ns::publish([](ns::NetworkStatus& s) { s.nearby_hubs = 9; });
    clock->set_wall(2000.25);
    ns::collect_once(
        {.device = std::nullopt, .broker_is_connected = {}, .channel_health = [] { return std::string("amber"); }});
    auto s = ns::get();
    // Comparing with a whole default record also catches fields that the test does not name. Only
    // the health and the time stamp may differ.
    ns::NetworkStatus expected;
    expected.channel_health = "amber";
    expected.updated_at = 2000.25;
    EXPECT_EQ(*s, expected);
}

TEST_F(NetworkStatusTest, FullPass) {
    ns::collect_once({.device = full_device(),
                      .broker_is_connected = [] { return true; },
                      .channel_health = [] { return std::string("green"); }});
    auto s = ns::get();
    EXPECT_FALSE(s->is_mock);
    EXPECT_EQ(s->role, "ROUTER_CLIENT");
    EXPECT_TRUE(s->is_hub && s->is_base && s->has_internet_route && s->mqtt_connected);
    EXPECT_EQ(s->nearby_clients, 4);
    EXPECT_EQ(s->reachable_hubs, 3);
    EXPECT_EQ(s->newer_version, "Dev.0.09.01");
    EXPECT_FALSE(s->incompatible_reason);
    EXPECT_EQ(s->seconds_since_radio_activity, 12.5);
    EXPECT_EQ(s->board_region, "EU_868");
    EXPECT_EQ((*s->network_census)["nodes"], 7);
    EXPECT_EQ(s->channel_health, "green");
    // The stamp is the wall time that the fixture's clock started with.
    EXPECT_EQ(s->updated_at, 1000.5);
}

TEST_F(NetworkStatusTest, FailingOperationsLeaveTheirFieldsAbsent) {
    ns::DeviceLinkView d = full_device();
    // A throwing callback costs only its own field: the optional version stays empty and the route
    // falls back to false.
    d.get_newer_version = []() -> std::optional<std::string> { throw std::runtime_error("boom"); };
    d.has_internet_route = []() -> bool { throw std::runtime_error("boom"); };
    // An empty std::function must be checked before the call, since calling one throws
    // std::bad_function_call.
    d.get_network_census = nullptr;  // the link lacks it
    // An empty role is treated like a missing one, which gives CLIENT.
    d.role = [] { return std::string(); };
    ns::collect_once({.device = d,
                      .broker_is_connected = [] { return false; },
                      .channel_health = []() -> std::string { throw std::runtime_error("boom"); }});
    auto s = ns::get();
    EXPECT_FALSE(s->newer_version);
    EXPECT_FALSE(s->has_internet_route);
    EXPECT_FALSE(s->network_census);
    EXPECT_EQ(s->role, "CLIENT");
    EXPECT_EQ(s->nearby_hubs, 2);  // the other fields are published
    EXPECT_FALSE(s->mqtt_connected);
    EXPECT_EQ(s->channel_health, "unknown");
}

TEST_F(NetworkStatusTest, FailureReadingACountKeepsThePreviousRecord) {
    ns::collect_once({.device = full_device(), .broker_is_connected = {}, .channel_health = {}});
    auto before = ns::get();
    ns::DeviceLinkView d = full_device();
    // Unlike the version or the route, a count that throws makes the pass give up, so no record
    // with a half-read state is published.
    d.nearby_clients = []() -> std::optional<std::int64_t> { throw std::runtime_error("interface closing"); };
    clock->set_wall(5000.0);
    ns::collect_once({.device = d, .broker_is_connected = {}, .channel_health = {}});
    // Compares the pointers, not the contents: the very same record must still be in place. The
    // wall clock was moved so that a new record would also carry another time.
    EXPECT_EQ(ns::get(), before);
    bool logged = false;
    // The line may reach the buffer a little after collect_once() returns, so the test polls up to
    // 500 times with 5 ms between, about 2.5 s at most.
    for (int i = 0; i < 500 && !logged; ++i) {
        for (const std::string& line : vesk::logging::log_buffer()) {
            logged |=
                line.find("[DEBUG] meshtastic_vesk.network_status: log_netstatus_snapshot_failed") != std::string::npos;
        }
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(logged);
}

TEST_F(NetworkStatusTest, RecordsNeverChangeAfterGet) {
    ns::publish([](ns::NetworkStatus& s) { s.nearby_clients = 1; });
    auto held = ns::get();
    // A copy by value, to prove that the held record itself was left alone; publish() has to put a
    // new record in place instead of changing the old one.
    const ns::NetworkStatus copy = *held;
    ns::publish([](ns::NetworkStatus& s) { s.nearby_clients = 2; });
    EXPECT_EQ(*held, copy);
    EXPECT_EQ(ns::get()->nearby_clients, 2);
}

TEST_F(NetworkStatusTest, PublishByFieldNames) {
    // Null is accepted for the optional newer_version. Fields that are not named keep their
    // values.
    ns::publish(ordered_json{{"role", "CLIENT_BASE"}, {"newer_version", nullptr}, {"nearby_hubs", 5}});
    EXPECT_EQ(ns::get()->role, "CLIENT_BASE");
    EXPECT_EQ(ns::get()->nearby_hubs, 5);
    auto before = ns::get();
    // The role is valid and comes before the unknown name, yet it must not be applied: a call
    // takes effect as a whole or not at all.
    EXPECT_THROW(ns::publish(ordered_json{{"role", "X"}, {"no_such_field", 1}}), std::invalid_argument);
    // updated_at is a real field, but publishers may not set it by name.
    EXPECT_THROW(ns::publish(ordered_json{{"updated_at", 1.0}}), std::invalid_argument);
    EXPECT_THROW(ns::publish(ordered_json{{"nearby_hubs", "five"}}), std::invalid_argument);
    EXPECT_EQ(ns::get(), before);
}

TEST_F(NetworkStatusTest, ConcurrentPublishersLoseNoField) {
    ns::publish([](ns::NetworkStatus& s) {
        s.nearby_clients = 0;
        s.nearby_hubs = 0;
    });
    std::thread a([] {
        // Each call reads the record, changes one field and puts the result back. If two threads
        // could do that from the same old record, one would overwrite the other's increment and
        // the totals would fall short of 1000.
        for (int i = 0; i < 1000; ++i) ns::publish([](ns::NetworkStatus& s) { ++s.nearby_clients; });
    });
    std::thread b([] {
        for (int i = 0; i < 1000; ++i) ns::publish([](ns::NetworkStatus& s) { ++s.nearby_hubs; });
    });
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            auto s = ns::get();
            // On failure this leaves only the lambda, so the thread still ends and can be joined.
            ASSERT_GE(s->nearby_clients, 0);
        }
    });
    a.join();
    b.join();
    // The reader is stopped only after both writers are done, so that it reads during all of their
    // updates.
    stop = true;
    reader.join();
    EXPECT_EQ(ns::get()->nearby_clients, 1000);
    EXPECT_EQ(ns::get()->nearby_hubs, 1000);
}

}  // namespace
