// A registration whose connection the network drops without a word: inside a
// network namespace of its own, a firewall rule swallows every packet to the
// relay's port once the hub is registered. TCP keep-alive must notice the
// dead connection, and the hub must register again once the path is back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "courier_line/relay_registration.h"
#include "courier_line/tests/relay_fixture.h"
#include "tools/testkit/netns.h"

namespace vesk::courier_line::testing {
namespace {

using KeepAliveTest = RelayTest;

TEST_F(KeepAliveTest, SilentlyDroppedRegistrationRegistersAgain) {
    if (const auto why = vesk::testkit::netns_unavailable()) {
        if (vesk::testkit::netns_required()) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    vesk::testkit::NetNs ns("relayka");
    ASSERT_TRUE(ns.ok());
    adjust_timing([](Timing& t) {
        t.keepalive_idle = 1;
        t.keepalive_interval = 1;
        t.keepalive_count = 2;
        t.control_timeout = 0.5;
        t.reconnect_delay = 0.1;
    });
    ns.run([&] {
        std::atomic<int> accepted{0};
        ScriptedRelay relay([&](RelayConn& c) {
            auto ex = challenge(c, "n");
            if (!ex || !ex->signature_ok) return;
            c.send_line("OK");
            ++accepted;
            c.sees_end(60.0);  // the relay's side never learns of the drop
        });
        const std::string port = std::to_string(relay.port());
        const int before = ring_count("log_relay_register_failed");
        RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, frame_forge::AREAFIX_TCP_PORT, {}, {}, {},
                              timing_);
        reg.start();
        ASSERT_TRUE(wait_until([&] { return accepted.load() == 1; }));
        ASSERT_EQ(ns.exec({"nft", "add", "table", "inet", "vkdrop"}), 0);
        ASSERT_EQ(ns.exec({"nft", "add", "chain", "inet", "vkdrop", "in", "{", "type", "filter", "hook", "input",
                           "priority", "0", ";", "}"}),
                  0);
        ASSERT_EQ(ns.exec({"nft", "add", "rule", "inet", "vkdrop", "in", "tcp", "dport", port, "drop"}), 0);
        // Keep-alive gives up on the silent connection; new attempts cannot connect.
        EXPECT_TRUE(wait_until([&] { return ring_count("log_relay_register_failed") > before; }, 20000ms));
        EXPECT_EQ(accepted.load(), 1);
        ASSERT_EQ(ns.exec({"nft", "delete", "table", "inet", "vkdrop"}), 0);
        EXPECT_TRUE(wait_until([&] { return accepted.load() == 2; }, 10000ms));
        reg.stop();
        relay.stop();
        EXPECT_TRUE(reg.wait_finished(10.0));
    });
}

}  // namespace
}  // namespace vesk::courier_line::testing
