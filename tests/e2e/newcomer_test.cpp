// A newcomer's first start: the real program under tmux goes through the set-up wizard and
// the terms; the node it made (settings, identity, store) then joins a network of a hub and
// another node, and the program, started again, shows the mail its poll brought.
#include <gtest/gtest.h>

#include "app/ui/tests/tmux_program.h"
#include "tests/e2e/topology.h"

namespace {

namespace e2e = vesk::e2e;
using e2e::Json;
using namespace std::chrono_literals;

class Newcomer : public vesk::tmux_test::Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // No language yet, so the wizard comes first; every outside service points at
        // loopback, and the program looks for nobody on its own.
        std::ofstream(home_ / "config.json")
            << Json{{"language", nullptr},
                    {"terms_accepted", false},
                    {"internet_sync_enabled", false},
                    {"new_mail_announce_enabled", false},
                    {"near_scout_enabled", false},
                    {"gateway_lease_enabled", false},
                    {"dht_bootstrap_nodes", Json::array({Json::array({"127.0.0.1", 9})})},
                    {"stun_servers", Json::array({Json::array({"127.0.0.1", 9})})}}
                   .dump(2);
    }
    void stop_program() { vesk::tmux_test::run("tmux -L " + socket_ + " kill-server 2>/dev/null"); }
    // The newcomer's base directory driven by the node executable.
    e2e::RunResult node(std::vector<std::string> args) {
        args.insert(args.begin(), e2e::node_exe());
        return e2e::run(args, {{"TK_VESK_HOME", home_.string()}}, home_);
    }
};

TEST_F(Newcomer, FirstStartThroughTheWizardThenMailFromTheNetworkOnScreen) {
    start(100, 30);
    ASSERT_TRUE(wait_for("First")) << screen();
    type("Nina");
    keys("Tab");
    type("Newton");
    for (int i = 0; i < 4; ++i) keys("Tab");
    keys("Enter");
    ASSERT_TRUE(wait_until([&] { return read_config().value("first_name", "") == "Nina"; })) << screen();
    ASSERT_TRUE(wait_for("Accept") || wait_for("btn_accept")) << screen();
    keys("Enter");
    ASSERT_TRUE(wait_for("NETMAIL")) << screen();
    ASSERT_TRUE(wait_until([&] { return read_config().value("terms_accepted", false); })) << screen();
    stop_program();
    const Json cfg = read_config();
    EXPECT_EQ(cfg.value("internet_sync_enabled", true), false);  // the wizard kept what it did not ask
    const std::string own_id = cfg.value("device", "");
    ASSERT_FALSE(own_id.empty()) << cfg.dump();

    // The network: one hub, and a node that has written there.
    e2e::TempDir dir("vesk-e2e-newcomer");
    const Json dep = e2e::deployment(std::string(64, 'a'), 9, e2e::RELAY_TOKEN);
    e2e::Hub hub(dir.path() / "hub", "0xa9ea0e05", dep);
    e2e::Node old_hand(dir.path() / "oldhand", "0xc0ffee", "Oleg", dep);
    old_hand.roads = {hub.road()};
    const std::string welcome = old_hand.post("EN.TALK", "Welcome aboard", "Ask anything here.");
    old_hand.poll();

    // The newcomer's node, with the identity the program made, polls the hub and answers.
    const e2e::RunResult init = node({"init", "--node", own_id, "--name", "Nina"});
    ASSERT_EQ(init.status, 0) << init.err;
    const Json identity = Json::parse(init.out);
    // From the hub's catalogue she subscribes to the area.
    ASSERT_EQ(node({"catalog", hub.road()}).status, 0);
    ASSERT_EQ(node({"subscribe", "EN.TALK"}).status, 0);
    const e2e::RunResult polled = node({"sync", hub.road()});
    ASSERT_EQ(polled.status, 0) << polled.err;
    EXPECT_EQ(Json::parse(polled.out)[0].at("pulled"), 1) << polled.out;
    const e2e::RunResult replied =
        node({"post", "--area", "EN.TALK", "--reply-to", welcome, "--body", "Thanks, glad to be here."});
    ASSERT_EQ(replied.status, 0) << replied.err;
    std::string reply_id = replied.out;
    while (!reply_id.empty() && reply_id.back() == '\n') reply_id.pop_back();
    ASSERT_EQ(node({"sync", hub.road()}).status, 0);
    old_hand.poll();
    const Json got = old_hand.dump("EN.TALK");
    ASSERT_EQ(e2e::ids_of(got), (std::vector<std::string>{welcome, reply_id}));
    EXPECT_EQ(got[1].at("from_node"), own_id);
    EXPECT_EQ(got[1].at("from_user"), "Nina Newton");
    EXPECT_EQ(got[1].at("from_pubkey"), identity.at("pubkey"));
    EXPECT_EQ(got[1].at("is_verified"), true);

    // Started again, the program opens on the area list with the area its poll brought.
    start(100, 30);
    ASSERT_TRUE(wait_for("EN.TALK")) << screen();
    EXPECT_EQ(screen().find("First"), std::string::npos) << screen();  // no wizard this time
}

}  // namespace
