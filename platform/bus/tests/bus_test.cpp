/*
 * Exercises the argument container first, then the bus that carries it: delivery order, error
 * routing, subscription lifetime and threading. Each bus test builds its own Bus, so no listener
 * or sink leaks from one case to the next. Listeners mostly record into locals captured by
 * reference, which works without extra waiting because publish runs them before it returns. The
 * error cases differ in where a failure ends up: the installed sink, the publisher, or standard
 * error when no sink is set.
 */
#include "platform/bus/bus.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus/topics.h"

namespace vesk::bus {
namespace {

TEST(Kwargs, TypedReadersTreatWrongKindAsAbsent) {
    // The literal 3 is stored as an int, and std::any matches the exact type only, so "count" can
    // be read back as int and as nothing else.
    Kwargs kw{{"packet", nlohmann::ordered_json{{"from", 5}}}, {"count", 3}};
    kw.set("name", std::string("x"));
    ASSERT_NE(kw.get_if<nlohmann::ordered_json>("packet"), nullptr);
    EXPECT_EQ((*kw.get_if<nlohmann::ordered_json>("packet"))["from"], 5);
    EXPECT_EQ(kw.get<int>("count"), 3);
    // get() folds a wrong type and a missing name into nullopt; at() below keeps the two apart by
    // exception type.
    EXPECT_EQ(kw.get<std::string>("count"), std::nullopt);
    EXPECT_EQ(kw.get<int>("missing"), std::nullopt);
    EXPECT_THROW(kw.at<int>("missing"), std::out_of_range);
    EXPECT_THROW(kw.at<std::string>("count"), std::invalid_argument);
    EXPECT_EQ(kw.at<std::string>("name"), "x");
}

TEST(Kwargs, SetReplacesInPlaceAndKeepsOrder) {
    Kwargs kw;
    // The third call overwrites the first entry instead of appending, leaving a=3, b=2 in that
    // order.
    kw.set("a", 1).set("b", 2).set("a", 3);
    ASSERT_EQ(kw.size(), 2u);
    EXPECT_EQ(kw.entries()[0].first, "a");
    EXPECT_EQ(kw.at<int>("a"), 3);
}

TEST(Bus, DeliversToTopicThenParentsInSubscriptionOrder) {
    Bus bus;
    std::vector<std::string> calls;
    bus.subscribe("meshtastic", [&](const Kwargs&) { calls.push_back("root"); });
    bus.subscribe(topics::kReceive, [&](const Kwargs&) { calls.push_back("receive"); });
    bus.subscribe(topics::kReceivePrivateApp, [&](const Kwargs&) { calls.push_back("app1"); });
    bus.subscribe(topics::kReceivePrivateApp, [&](const Kwargs&) { calls.push_back("app2"); });
    bus.subscribe("meshtastic.receive.data.TEXT_MESSAGE_APP", [&](const Kwargs&) { calls.push_back("text"); });
    // Shares its leading characters with the published topic but is no dotted ancestor of it, so a
    // plain string-prefix match would wrongly call this listener.
    bus.subscribe("meshtastic.receiver", [&](const Kwargs&) { calls.push_back("prefix-only"); });

    bus.publish(topics::kReceivePrivateApp, {{"packet", nlohmann::ordered_json::object()}});
    // The root listener subscribed first yet comes last: the order goes from the exact topic up
    // through its parents, and subscription order counts only within one topic. The level
    // "meshtastic.receive.data" has no listener and is passed over.
    EXPECT_EQ(calls, (std::vector<std::string>{"app1", "app2", "receive", "root"}));

    calls.clear();
    bus.publish(topics::kReceive, {});
    EXPECT_EQ(calls, (std::vector<std::string>{"receive", "root"}));
}

TEST(Bus, ListenerSeesTheArgumentsOnThePublishingThread) {
    Bus bus;
    std::thread::id seen;
    std::optional<std::uint32_t> dest;
    bus.subscribe(topics::kFrameOutgoing, [&](const Kwargs& kw) {
        seen = std::this_thread::get_id();
        // The type must match what was published exactly: a bare std::uint32_t under "dest" would
        // make at() throw std::invalid_argument.
        dest = kw.at<std::optional<std::uint32_t>>("dest");
    });
    std::thread t([&] {
        bus.publish(topics::kFrameOutgoing, {{"frag", Bytes{1, 2}}, {"dest", std::optional<std::uint32_t>(7)}});
        EXPECT_EQ(seen, std::this_thread::get_id());
    });
    // The join orders the listener's write to dest before the read below, so no lock is needed.
    t.join();
    EXPECT_EQ(dest, 7u);
}

TEST(Bus, PublishReportsListenerErrorsAndContinues) {
    Bus bus;
    std::vector<std::string> errors;
    bus.set_error_sink([&](std::string_view topic, std::string_view error) {
        errors.push_back(std::string(topic) + ": " + std::string(error));
    });
    int later = 0;
    bus.subscribe("a.b", [](const Kwargs&) { throw std::runtime_error("boom"); });
    bus.subscribe("a.b", [&](const Kwargs&) { ++later; });
    // Throws something not derived from std::exception, so there is no what() to report and the
    // sink gets "unknown error". The sink is also given the published topic "a.b", although this
    // listener sits on the parent "a".
    bus.subscribe("a", [](const Kwargs&) { throw 42; });
    EXPECT_NO_THROW(bus.publish("a.b", {}));
    EXPECT_EQ(later, 1);
    EXPECT_EQ(errors, (std::vector<std::string>{"a.b: boom", "a.b: unknown error"}));
}

TEST(Bus, PublishCheckedRethrowsFirstErrorAfterAllListenersRan) {
    Bus bus;
    std::vector<std::string> errors;
    bus.set_error_sink([&](std::string_view, std::string_view e) { errors.emplace_back(e); });
    int later = 0;
    bus.subscribe("t", [](const Kwargs&) { throw std::runtime_error("first"); });
    bus.subscribe("t", [](const Kwargs&) { throw std::runtime_error("second"); });
    bus.subscribe("t", [&](const Kwargs&) { ++later; });
    try {
        bus.publish_checked("t", {});
        // Reached only if publish_checked returns normally; without it the test would pass when
        // nothing was thrown.
        FAIL() << "no error reached the publisher";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(later, 1);
    // The first error goes to the publisher and is not repeated to the sink, which gets only the
    // later one.
    EXPECT_EQ(errors, std::vector<std::string>{"second"});
}

TEST(Bus, FailingSinkDoesNotReachThePublisher) {
    Bus bus;
    bus.set_error_sink([](std::string_view, std::string_view) { throw std::runtime_error("sink"); });
    bus.subscribe("t", [](const Kwargs&) { throw std::runtime_error("x"); });
    EXPECT_NO_THROW(bus.publish("t", {}));
}

TEST(Bus, WithoutASinkAFewLinesReachStderrEachBoundedAndPrintable) {
    Bus bus;
    bus.subscribe("t", [](const Kwargs& kw) { throw std::runtime_error(kw.at<std::string>("why")); });
    testing::internal::CaptureStderr();
    // The newline would add to the line count and the escape byte could drive a terminal, so both
    // must come out as '?'. The 10,000 trailing characters test the length bound.
    const std::string junk = "bad\nline\x1b[2J" + std::string(10000, 'x');
    for (int i = 0; i < 5000; ++i) bus.publish("t", {{"why", junk}});
    const std::string err = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (char c : err) lines += c == '\n';
    EXPECT_EQ(lines, static_cast<std::size_t>(Bus::kStderrAllowance)) << err.substr(0, 2000);
    // 5000 failures of over 10,000 characters each must still fit in under 4096 bytes altogether.
    EXPECT_LT(err.size(), 4096u);
    EXPECT_NE(err.find("bus: listener on t failed: bad?line?[2Jxxx"), std::string::npos) << err.substr(0, 300);
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

TEST(Bus, UnsubscribeOneTopicAtATime) {
    Bus bus;
    int calls = 0;
    auto id = bus.subscribe("t.x", [&](const Kwargs&) { ++calls; });
    EXPECT_FALSE(bus.unsubscribe("t", id));  // registered on t.x, not on its parent
    bus.publish("t.x", {});
    EXPECT_TRUE(bus.unsubscribe("t.x", id));
    EXPECT_FALSE(bus.unsubscribe("t.x", id));
    bus.publish("t.x", {});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bus.listener_count("t.x"), 0u);
}

TEST(Bus, ListenerRemovedDuringDeliveryIsNotCalledLater) {
    Bus bus;
    // Declared ahead of the first listener, which captures it by reference: the id is assigned
    // only after that listener is registered, but before anything is published.
    ListenerId second = 0;
    int second_calls = 0;
    int third_calls = 0;
    bus.subscribe("t", [&](const Kwargs&) {
        bus.unsubscribe("t", second);
        bus.subscribe("t", [&](const Kwargs&) { ++third_calls; });  // joins from the next message
    });
    second = bus.subscribe("t", [&](const Kwargs&) { ++second_calls; });
    bus.publish("t", {});
    EXPECT_EQ(second_calls, 0);
    EXPECT_EQ(third_calls, 0);
    bus.publish("t", {});
    // The first listener subscribes another counter on every publish. The one added by the first
    // message runs for the second; the one added during the second has not run yet, hence 1.
    EXPECT_EQ(third_calls, 1);
}

TEST(Bus, ListenerMayPublishAgain) {
    Bus bus;
    int inner = 0;
    // Publishing from inside a listener would deadlock if the bus held a non-recursive lock while
    // calling listeners.
    bus.subscribe("outer", [&](const Kwargs&) { bus.publish("inner", {}); });
    bus.subscribe("inner", [&](const Kwargs&) { ++inner; });
    bus.publish("outer", {});
    EXPECT_EQ(inner, 1);
}

TEST(Bus, RejectsMalformedTopicsAndEmptyListeners) {
    Bus bus;
    // Every one of these names has an empty segment: the whole name, a leading one, a trailing one
    // or one in the middle.
    for (const char* bad : {"", ".", "a.", ".a", "a..b"}) {
        EXPECT_FALSE(Bus::valid_topic(bad)) << bad;
        EXPECT_THROW(bus.subscribe(bad, [](const Kwargs&) {}), std::invalid_argument) << bad;
        EXPECT_THROW(bus.publish(bad, {}), std::invalid_argument) << bad;
    }
    EXPECT_TRUE(Bus::valid_topic("meshtastic_vesk.frame.outgoing"));
    EXPECT_THROW(bus.subscribe("t", Listener{}), std::invalid_argument);
}

TEST(Bus, SubscriptionUnsubscribesWhenDestroyedOrMoved) {
    Bus bus;
    int calls = 0;
    {
        Subscription s(bus, "t", [&](const Kwargs&) { ++calls; });
        // Both objects die at the end of the block, but only the moved-to one still holds the
        // registration.
        Subscription moved = std::move(s);
        EXPECT_FALSE(s.active());
        EXPECT_TRUE(moved.active());
        bus.publish("t", {});
    }
    bus.publish("t", {});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bus.listener_count("t"), 0u);
}

TEST(Bus, ConcurrentSubscribersAndPublishers) {
    Bus bus;
    // Atomic because listeners run on whichever thread publishes, so several threads may increment
    // it at once.
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto id = bus.subscribe("c.d", [&](const Kwargs&) { calls.fetch_add(1); });
                bus.publish("c.d", {});
                bus.unsubscribe("c.d", id);
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads times 200 rounds gives 800; the count goes higher when a publish also reaches a
    // listener another thread has registered at that moment.
    EXPECT_GE(calls.load(), 800);  // each publisher sees at least its own listener
    EXPECT_EQ(bus.listener_count("c.d"), 0u);
}

TEST(Bus, GlobalIsOneInstance) { EXPECT_EQ(&Bus::global(), &Bus::global()); }

}  // namespace
}  // namespace vesk::bus
