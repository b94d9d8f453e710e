// The dialogs in the real program under tmux. On the demo device: help, the
// log viewer, the neighbour list, the subscription dialog of a hub node, the
// advertisement banner with its rotation, and the root's governance and
// advertisement dialogs with a retraction from the reader. Over simulated
// boards (two programs on one simulated air, one of them a hub): the client's
// neighbour list shows the hub, the client subscribes to an area the hub
// offers, and a moderator's retraction on the client reaches the hub.
//
// Every outside address of the deployment points at loopback; the keys are
// made here, so the root and the moderator are this test's own.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/models.h"
#include "app/ui/tests/tmux_program.h"
#include "frame_forge/deployment.h"
#include "meshtastic/config.pb.h"
#include "stewardry/governance.h"
#include "stewardry/requests.h"
#include "stewardry/store_rules.h"
#include "tools/meshsim/sim.h"
#include "platform/text/hex.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vesk::database::DatabaseManager;
using vesk::tmux_test::Program;
using vesk::tmux_test::quote;
using vesk::tmux_test::run;

// One program in its own tmux session (on the fixture's tmux server) with a
// base directory of its own.
struct Node {
    // The tmux session that keys are sent to and screens are read from. Sessions share one server,
    // so this name tells the programs apart.
    std::string session;
    fs::path home;
    // The name of the tmux server, passed with -L, which keeps these sessions away from a tmux the
    // user may be running.
    std::string socket;

    // The text goes to tmux as key names, such as Enter or C-r, and reaches the shell unquoted.
    // Free text belongs in type().
    void keys(const std::string& k) const { run("tmux -L " + socket + " send-keys -t " + session + " " + k); }
    void type(const std::string& text) const {
        // With -l tmux sends the characters as they are, so typed text that happens to spell a key
        // name is not turned into that key. The quoting keeps spaces intact on the way through the
        // shell.
        run("tmux -L " + socket + " send-keys -t " + session + " -l " + quote(text));
    }
    // Returns what the pane shows at this moment, without the scrollback.
    std::string screen() const { return run("tmux -L " + socket + " capture-pane -p -t " + session); }
    template <class F>
    bool wait_until(F done, int seconds = 90) const {
        // The steady clock keeps the limit right even if the system time is changed during the
        // wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            // The condition is tried before the first sleep, so one that already holds costs no
            // delay. The limit is checked between tries only: a condition that waits itself can
            // run past it.
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }
    bool wait_for(const std::string& text, int seconds = 90) const {
        return wait_until([&] { return screen().find(text) != std::string::npos; }, seconds);
    }
    // The store file is one setting for the whole test process. Close the connection before
    // switching to another node's store, as the callers do.
    void use_store() const { vesk::database::set_db_file(home / "tk-vesk.db"); }
};

// The area search dialog of the area list moves the highlight to the area
// named; Enter then opens it.
void open_area_on(const Node& t, const std::string& name) {
    // Expects the area list on screen with no dialog over it. A failed ASSERT in here ends this
    // function but not the calling test, which goes on to its own next check.
    t.keys("a");
    ASSERT_TRUE(t.wait_until([&] { return t.screen().find("Find an echo area") != std::string::npos; }, 30))
        << t.screen();
    t.type(name);
    t.keys("Enter");
    // The dialog has to be gone before the second Enter; otherwise that key could still land in
    // the dialog instead of opening the highlighted area.
    ASSERT_TRUE(t.wait_until([&] { return t.screen().find("Find an echo area") == std::string::npos; }, 30))
        << t.screen();
    t.keys("Enter");
}

using Seed = std::array<std::uint8_t, 32>;

Seed random_seed() {
    std::random_device rd;
    Seed s{};
    // Each byte takes the low eight bits of one draw from the random device.
    for (auto& b : s) b = static_cast<std::uint8_t>(rd());
    return s;
}

std::string pubkey_hex(const Seed& seed) { return vesk::crypto::SigningKey(seed).public_key_hex(); }

void write_key_file(const fs::path& file, const Seed& seed) {
    {
        // The inner block ends the stream, so the 32 raw bytes are written out before the mode is
        // narrowed to the owner alone.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    ::chmod(file.c_str(), 0600);
}

// Seconds since the epoch with their fraction, the form in which expiry times are handed to
// store_record.
double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A deployment of this test's own: loopback addresses, the root key made
// here and the own channel's key the simulated boards carry.
ordered_json test_deployment(const std::string& root_pubkey, const std::string& channel_psk_hex) {
    // The root key is a list of one, and it must belong to the seed that later signs the records.
    return ordered_json{{"RELAY_HOST", "127.0.0.1"},
                        {"RELAY_HOST_FALLBACK_IP", ""},
                        {"RELAY_TOKEN", "TESTTOKEN000000000"},
                        {"ROOT_PUBKEYS", ordered_json::array({root_pubkey})},
                        {"VESK_MESH_CHANNEL_PSK", channel_psk_hex},
                        {"GITHUB_RAW_HOST", "127.0.0.1"},
                        {"NETWORK_STATS_HOST", "127.0.0.1"}};
}

vesk::models::Message echo_message(std::string id, std::string area, std::string from, std::string subject,
                                   std::string body, std::string ts = "2026-12-15 10:00") {
    vesk::models::Message m;
    m.msg_id = std::move(id);
    m.area_name = std::move(area);
    m.from_user = std::move(from);
    m.from_node = "0x77";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = std::move(subject);
    m.timestamp = std::move(ts);
    m.body = std::move(body);
    // Set by hand: the message goes straight into the store and no signature is made for it.
    m.is_verified = true;
    return m;
}

// Stores one governance record signed with `signer` (the store applies it).
bool store_record(const Seed& signer, const std::string& act, const std::string& area, const std::string& arg,
                  std::optional<double> exp = std::nullopt) {
    // The signer decides whether the record counts: tests sign with the root seed, whose public
    // key stands in the deployment file. The deployment and the store rules must be in place
    // before this is called.
    vesk::crypto::SigningKey key(signer);
    vesk::stewardry::RecordOptions o;
    o.area = area;
    o.arg = arg;
    o.exp = exp;
    const auto rec = vesk::stewardry::make_record(act, key, o);
    // The result is that of storing the message. The callers assert it, so a record that was
    // turned down stops the test early.
    return DatabaseManager::add_message(vesk::stewardry::build_governance_message(rec, "Root", "0x1"));
}

// ---- the demo device -------------------------------------------------------------

class DemoDialogs : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        // A skip inside the base SetUp returns from that function only, so it has to be looked for
        // here before anything is built on the fixture.
        if (IsSkipped()) return;
        root_ = random_seed();
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete when the next line names it.
        std::ofstream(home_ / "deployment.json")
            << test_deployment(pubkey_hex(root_), vesk::text::to_hex(Seed{})).dump();
        // This sets the deployment for the test process, which signs and stores records itself.
        // The program under test runs as a process of its own with this base directory.
        vesk::frame_forge::use_deployment_file(home_ / "deployment.json");
        vesk::stewardry::install_store_rules();
        use_store();
        DatabaseManager::init_db();
    }
    void TearDown() override {
        // The connection is closed before the base class clears up. The deployment is reset as
        // well, because it is shared by the process and the next test makes another root key.
        DatabaseManager::close_thread_connection();
        vesk::frame_forge::reset_deployment();
        Program::TearDown();
    }

    // Tests call this before start(), so the program finds itself already configured and goes
    // straight to the area list. The role decides what kind of node the demo device is: ROUTER
    // makes the subscription dialog read its own store.
    void configure(const std::string& role = "CLIENT") {
        write_config({{"language", "en"},
                      {"terms_accepted", true},
                      {"tree_mode", true},
                      {"first_name", "Ann"},
                      {"last_name", "Tester"},
                      {"mock_mode", true},
                      {"mock_role", role},
                      {"mock_has_internet", false},
                      {"device", "0xb53e3355"},
                      {"connection_type", "serial"},
                      {"internet_probe_resolvers", ordered_json::array({"127.0.0.1"})}});
    }
    // Writes the seed whose public key the deployment names, which gives the program the root's
    // dialogs. It has to be there before the program starts.
    void make_root() { write_key_file(home_ / "root.key", root_); }

    // Finds the area with the search dialog (a), then opens it.
    void open_area(const std::string& name);

    Seed root_{};
};

void DemoDialogs::open_area(const std::string& name) {
    // The fixture's session is called "t". Wrapping it as a Node lets the demo tests share the
    // search helper with the two-program tests.
    const Node self{"t", home_, socket_};
    open_area_on(self, name);
}

TEST_F(DemoDialogs, HelpOpensOnQuestionMarkAndF1AndCloses) {
    configure();
    start(80, 24);
    // NETMAIL on screen shows that the area list is drawn, so the keys that follow reach it.
    ASSERT_TRUE(wait_for("NETMAIL")) << screen();
    keys("?");
    ASSERT_TRUE(wait_for("HELP AND HOT KEYS")) << screen();
    save_capture("help-80x24");
    // The area list's own keys, not those of another screen (the reader's Ctrl+R).
    EXPECT_TRUE(std::regex_search(screen(), std::regex("S +Subscribe"))) << screen();
    EXPECT_EQ(screen().find("Ctrl+R"), std::string::npos) << screen();
    keys("Escape");
    // The text must vanish before F1 is pressed, or the next wait could be met by the help that is
    // still closing.
    ASSERT_TRUE(wait_until([&] { return screen().find("HELP AND HOT KEYS") == std::string::npos; })) << screen();
    keys("F1");
    ASSERT_TRUE(wait_for("HELP AND HOT KEYS")) << screen();
    // Enter closes the help too, besides Escape.
    keys("Enter");
    ASSERT_TRUE(wait_until([&] { return screen().find("HELP AND HOT KEYS") == std::string::npos; })) << screen();
}

TEST_F(DemoDialogs, LogViewerShowsTheRingAndFollowsIt) {
    configure();
    start(100, 30);
    ASSERT_TRUE(wait_for("NETMAIL")) << screen();
    keys("F9");
    ASSERT_TRUE(wait_for("[INFO] meshtastic_vesk.device")) << screen();
    save_capture("log-viewer-100x30");
    // The event-loop pulse writes a DEBUG line every 5 s; the open viewer
    // appends it without a key being pressed.
    const auto pulses = [&] {
        const std::string s = screen();
        std::size_t n = 0;
        for (auto p = s.find("Event loop pulse"); p != std::string::npos; p = s.find("Event loop pulse", p + 1)) ++n;
        return n;
    };
    // A pulse may already be visible when this is taken, so the wait asks for a changed screen as
    // well as a pulse line.
    const std::string before = screen();
    ASSERT_TRUE(wait_until([&] { return screen() != before && pulses() > 0; }, 30)) << screen();
    save_capture("log-viewer-followed-100x30");
    // The key that opened the viewer also closes it.
    keys("F9");
    ASSERT_TRUE(wait_until([&] { return screen().find("Event loop pulse") == std::string::npos; })) << screen();
}

TEST_F(DemoDialogs, NeighbourListShowsTheOwnNode) {
    configure();
    start(80, 24);
    ASSERT_TRUE(wait_for("NETMAIL")) << screen();
    keys("F6");
    // Both counts are zero although the list has a row: the own node is shown but not counted as a
    // neighbour.
    ASSERT_TRUE(wait_for("Neighbour nodes — live: 0 / known: 0")) << screen();
    const std::string s = screen();
    save_capture("neighbours-demo-80x24");
    EXPECT_NE(s.find("This node"), std::string::npos) << s;
    // The gaps match one or more spaces, so the check holds the order of the columns but not their
    // widths.
    EXPECT_TRUE(std::regex_search(s, std::regex("0xb53e3355 +- +CLIENT +You"))) << s;
    keys("F6");
    ASSERT_TRUE(wait_until([&] { return screen().find("This node") == std::string::npos; })) << screen();
}

TEST_F(DemoDialogs, SubscriptionOnAHubNodeReadsTheOwnCatalogue) {
    configure("ROUTER");
    DatabaseManager::add_echo_area_if_missing("RU.MSK.CHESS", "Chess in Moscow", "region", "RU", "MSK", false);
    DatabaseManager::add_echo_area_if_missing("RU.SPB.BOATS", "Boats of Petersburg", "region", "RU", "SPB", false);
    DatabaseManager::add_echo_area_if_missing("IT.ROM.FOOD", "Food in Rome", "region", "IT", "ROM", false);
    // The areas are in the store before the program starts, and the test lets go of the file
    // before the program opens it.
    DatabaseManager::close_thread_connection();
    start(100, 30);
    ASSERT_TRUE(wait_for("NETMAIL")) << screen();
    keys("s");
    ASSERT_TRUE(wait_for("Subscribe to an echo area")) << screen();
    // The countries come from the own store at once, sorted: IT, RU.
    keys("Enter");
    ASSERT_TRUE(wait_for("RU")) << screen();
    save_capture("subscribe-countries-100x30");
    // The first step lands on IT and the second on RU, which also shows that the list is sorted.
    keys("Down");
    keys("Down");
    keys("Enter");
    // All regions of the country are listed at once.
    ASSERT_TRUE(wait_for("RU.SPB.BOATS — Boats of Petersburg")) << screen();
    EXPECT_NE(screen().find("RU.MSK.CHESS — Chess in Moscow"), std::string::npos) << screen();
    EXPECT_EQ(screen().find("IT.ROM.FOOD"), std::string::npos) << screen();
    save_capture("subscribe-areas-100x30");
    // Region select, then the list: tick the first row.
    keys("Tab");
    keys("Tab");
    keys("Space");
    // Two more steps leave the list, pass one control, and reach the button that Enter presses.
    keys("Tab");
    keys("Tab");
    keys("Enter");
    ASSERT_TRUE(wait_for("Subscribed to 1 area(s)")) << screen();
    save_capture("subscribe-done-100x30");
    // Selects the store file again and reads what the running program has written to it.
    use_store();
    const auto area = DatabaseManager::get_area("RU.MSK.CHESS");
    ASSERT_TRUE(area.has_value());
    EXPECT_TRUE(area->is_subscribed);
    // This area was listed but not ticked, so it must stay unsubscribed.
    EXPECT_FALSE(DatabaseManager::get_area("RU.SPB.BOATS")->is_subscribed);
    bool control = false;
    // NETMAIL can hold other messages too, so it is enough that one of them is the control
    // message.
    for (const auto& m : DatabaseManager::get_messages_for_area("NETMAIL")) {
        control = control || (m.to_user == "AREAFIX" && m.body == "%JOIN RU.MSK.CHESS");
    }
    EXPECT_TRUE(control) << "the subscription is recorded as a control message";
}

TEST_F(DemoDialogs, AdBannerShowsGlobalAdsRotatedAndLocalOnesInTheirArea) {
    configure();
    // Five days ahead, so the ads cannot expire while the test waits for the rotation.
    const double exp = unix_now() + 5 * 86400;
    // The target "*" makes an ad global, while RU.MSK below ties one to that place.
    ASSERT_TRUE(store_record(root_, "AD_SET", "*", "Alpha sponsor line", exp));
    ASSERT_TRUE(store_record(root_, "AD_SET", "*", "Beta sponsor line", exp));
    ASSERT_TRUE(store_record(root_, "AD_SET", "RU.MSK", "Moscow city offer", exp));
    ASSERT_EQ(DatabaseManager::get_active_ads().size(), 3u) << "the store applied the root's records";
    DatabaseManager::add_echo_area("RU.MSK.CHESS", "Chess in Moscow", "region", "RU", "MSK");
    ASSERT_TRUE(DatabaseManager::add_message(echo_message("cc000001", "RU.MSK.CHESS", "Olga", "Opening", "e4")));
    DatabaseManager::close_thread_connection();
    start(100, 30);
    ASSERT_TRUE(wait_for("Ad: ")) << screen();
    // Takes a new picture of the screen at each call, which lets the waits below see the banner
    // change.
    const auto shows = [&](const char* text) { return screen().find(text) != std::string::npos; };
    EXPECT_FALSE(shows("Moscow city offer")) << "the area list shows global ads only";
    save_capture("ad-banner-area-list-100x30");
    // Both global texts take their turn (10 s slots); no key is pressed.
    ASSERT_TRUE(wait_until([&] { return shows("Alpha sponsor line"); }, 40)) << screen();
    ASSERT_TRUE(wait_until([&] { return shows("Beta sponsor line"); }, 40)) << screen();
    save_capture("ad-banner-rotated-100x30");
    // Seeing the first text again proves that the banner turns round and does not stop at the last
    // ad. With two texts in slots of 10 s each one is due within 20 s, so 40 s leaves room.
    ASSERT_TRUE(wait_until([&] { return shows("Alpha sponsor line"); }, 40)) << screen();
    // Inside the Moscow area the city ad takes the odd slots.
    open_area("RU.MSK.CHESS");
    ASSERT_TRUE(wait_for("Opening")) << screen();
    ASSERT_TRUE(wait_until([&] { return shows("Moscow city offer"); }, 40)) << screen();
    save_capture("ad-banner-message-list-100x30");
    // Either global text will do, since the test does not know which one has the next turn. It
    // shows that the city ad shares the banner and does not replace the others.
    ASSERT_TRUE(wait_until([&] { return shows("sponsor line"); }, 40)) << screen();
}

TEST_F(DemoDialogs, WithoutAdsTheBannerTakesNoRoom) {
    configure();
    start(80, 24);
    ASSERT_TRUE(wait_for("NETMAIL")) << screen();
    EXPECT_EQ(screen().find("Ad:"), std::string::npos) << screen();
}

TEST_F(DemoDialogs, RootApprovesAnAreaPublishesAnAdAndRetractsAMessage) {
    configure();
    // The key file must exist before start(), because the dialogs used below are the root's.
    make_root();
    DatabaseManager::add_echo_area("RU.MSK.CHESS", "Chess in Moscow", "region", "RU", "MSK");
    ASSERT_TRUE(DatabaseManager::add_message(echo_message("cc000001", "RU.MSK.CHESS", "Olga", "Opening", "e4 e5")));
    DatabaseManager::close_thread_connection();
    start(100, 30);
    ASSERT_TRUE(wait_for("RU.MSK.CHESS")) << screen();
    // Area management: the only area row is highlighted first.
    keys("m");
    ASSERT_TRUE(wait_for("Echo area management (root)")) << screen();
    ASSERT_TRUE(wait_for("RU.MSK.CHESS")) << screen();
    save_capture("moderation-100x30");
    // List -> Approve.
    keys("Tab");
    keys("Enter");
    use_store();
    // The store is checked before the screen: the approval has to be saved, not just shown.
    ASSERT_TRUE(wait_until([&] { return DatabaseManager::get_area_state("RU.MSK.CHESS") == "approved"; })) << screen();
    // The program keeps using this file, so the test closes its own connection as soon as it has
    // read what it needs.
    DatabaseManager::close_thread_connection();
    ASSERT_TRUE(wait_for("[approved]")) << screen();
    save_capture("moderation-approved-100x30");
    keys("Escape");
    ASSERT_TRUE(wait_until([&] { return screen().find("Echo area management") == std::string::npos; })) << screen();

    // Advertisements: a global ad of 3 days; the banner shows it once the dialog closes.
    keys("A");
    ASSERT_TRUE(wait_for("Advertising (root)")) << screen();
    // The extra spaces are typed on purpose. Both the banner and the store must show "Chess club
    // night" with single ones.
    type("Chess   club  night");
    keys("Tab");
    // The second field takes the running time in days.
    type("3");
    keys("Tab");
    keys("Enter");
    ASSERT_TRUE(wait_for("Published: 1.")) << screen();
    save_capture("ads-published-100x30");
    keys("Escape");
    ASSERT_TRUE(wait_for("Ad: Chess club night")) << screen();
    save_capture("ads-banner-after-publish-100x30");
    use_store();
    const auto ads = DatabaseManager::get_active_ads();
    ASSERT_EQ(ads.size(), 1u);
    EXPECT_EQ(ads[0].target, "*");
    EXPECT_EQ(ads[0].text, "Chess club night");
    DatabaseManager::close_thread_connection();

    // The reader: ctrl+r asks, Yes retracts, the body is replaced.
    open_area("RU.MSK.CHESS");
    ASSERT_TRUE(wait_for("Opening")) << screen();
    keys("Enter");
    ASSERT_TRUE(wait_for("e4 e5")) << screen();
    keys("C-r");
    ASSERT_TRUE(wait_for("Retract message cc000001?")) << screen();
    save_capture("reader-retract-confirm-100x30");
    // Yes has the focus in this dialog, so Enter alone retracts. The quit dialog is the other way
    // round and needs a Tab first.
    keys("Enter");
    ASSERT_TRUE(wait_for("This message was retracted by a moderator.")) << screen();
    save_capture("reader-retracted-100x30");
    use_store();
    // The reader's text shows the effect on screen; this shows that the retraction is in the
    // store.
    EXPECT_TRUE(DatabaseManager::is_msg_retracted("RU.MSK.CHESS", "cc000001"));
}

TEST_F(DemoDialogs, TaglinesAdsInfoEchoRequestAndQuitOpenTheirDialogs) {
    configure();
    DatabaseManager::add_echo_area("EN.TALK", "English talk");
    DatabaseManager::close_thread_connection();
    start(100, 30);
    ASSERT_TRUE(wait_for("EN.TALK")) << screen();
    // A key right after Escape would read as alt+key: wait for each dialog to go.
    const auto gone = [&](const char* text) {
        return wait_until([&] { return screen().find(text) == std::string::npos; });
    };
    // Taglines: Enter in the input adds one, saved at once.
    keys("F3");
    ASSERT_TRUE(wait_for("Taglines")) << screen();
    type("Sent over LoRa");
    keys("Enter");
    ASSERT_TRUE(wait_until([&] {
        // The file is read while the dialog is still open, which proves that adding saves at once.
        // The key may be missing until then, hence the contains() check.
        const auto cfg = read_config();
        return cfg.contains("taglines") && cfg["taglines"] == ordered_json::array({"Sent over LoRa"});
    })) << screen();
    save_capture("taglines-100x30");
    keys("Escape");
    ASSERT_TRUE(gone("Enter adds, Delete removes")) << screen();
    // The ads information shows this installation's key.
    keys("i");
    ASSERT_TRUE(wait_for("Advertising in Meshtastic-VESK")) << screen();
    // The test writes no identity in this home, so the seed comes from the file the program made,
    // and the public key is worked out from it.
    const std::string own_key = pubkey_hex([&] {
        Seed seed{};
        std::ifstream in(home_ / "identity.key", std::ios::binary);
        in.read(reinterpret_cast<char*>(seed.data()), seed.size());
        return seed;
    }());
    // The first 32 of the 64 hex digits are enough, so a line break after them in the dialog does
    // not fail the check.
    EXPECT_TRUE(wait_for(own_key.substr(0, 32), 10)) << own_key << "\n" << screen();
    save_capture("ads-info-100x30");
    keys("Escape");
    ASSERT_TRUE(gone("Advertising in Meshtastic-VESK")) << screen();
    // The echo request refuses to send while no root node announced itself.
    keys("e");
    ASSERT_TRUE(wait_for("Request a new echo area")) << screen();
    EXPECT_NE(screen().find("The root node has not announced itself yet"), std::string::npos) << screen();
    save_capture("echo-request-100x30");
    keys("Escape");
    ASSERT_TRUE(gone("Request a new echo area")) << screen();
    // Unsubscribing asks; No keeps the area.
    keys("a");
    ASSERT_TRUE(wait_for("Find an echo area")) << screen();
    type("EN.TALK");
    // This Enter only moves the highlight to the area. The list stays open, so the next key acts
    // on that row.
    keys("Enter");
    ASSERT_TRUE(wait_until([&] { return screen().find("Find an echo area") == std::string::npos; })) << screen();
    keys("d");
    ASSERT_TRUE(wait_for("Do you really want to unsubscribe from EN.TALK?")) << screen();
    // Escape counts as No here; the last check of the test confirms that the subscription is still
    // there.
    keys("Escape");
    ASSERT_TRUE(gone("Do you really want to unsubscribe")) << screen();
    // Quitting asks, No focused: Enter stays, Yes ends the program.
    keys("q");
    ASSERT_TRUE(wait_for("Do you really want to quit?")) << screen();
    save_capture("confirm-quit-100x30");
    keys("Enter");
    ASSERT_TRUE(wait_until([&] { return screen().find("Do you really want to quit?") == std::string::npos; }))
        << screen();
    // The area list is back, so the program is still running after the refusal.
    EXPECT_NE(screen().find("EN.TALK"), std::string::npos) << screen();
    keys("q");
    ASSERT_TRUE(wait_for("Do you really want to quit?")) << screen();
    keys("Tab");
    keys("Enter");
    // Once the program has ended its pane no longer shows the area list, so the missing name
    // stands for the exit.
    ASSERT_TRUE(wait_until([&] { return screen().find("EN.TALK") == std::string::npos; })) << screen();
    use_store();
    EXPECT_TRUE(DatabaseManager::get_area("EN.TALK")->is_subscribed);
}

// ---- two programs over simulated boards ---------------------------------------------

class MeshPrograms : public Program {
protected:
    // The neighbour list shows this number as 0x5a1d0001, and the test below looks for that text.
    // Change both together.
    static constexpr std::uint32_t HUB_NUM = 0x5a1d0001;
    static constexpr std::uint32_t CLIENT_NUM = 0x5a1d0002;

    void SetUp() override {
        Program::SetUp();
        if (IsSkipped()) return;
        root_ = random_seed();
        moderator_ = random_seed();
        // A channel key is 32 random bytes as well, so the seed helper serves here. It is no
        // signing key.
        psk_ = random_seed();
        sim_ = std::make_unique<vesk::meshsim::Simulator>(quick_air());
        for (auto [num, role] : {std::pair{HUB_NUM, meshtastic::Config_DeviceConfig_Role_ROUTER},
                                 std::pair{CLIENT_NUM, meshtastic::Config_DeviceConfig_Role_CLIENT}}) {
            vesk::meshsim::BoardSpec spec;
            spec.node_num = num;
            spec.role = role;
            // The boards stay silent until both exist and carry the channel. Then announce_all()
            // lets each hear the other.
            spec.announce_on_start = false;
            sim_->add_board(spec).set_channel(own_channel());
        }
        sim_->announce_all();
        // The boards must be there first, because make_node writes the port of the node's board
        // into its settings.
        hub_ = make_node("hub", HUB_NUM);
        client_ = make_node("t", CLIENT_NUM);  // the fixture's own session: keys() and screen() reach it
        // The client's own identity is the moderator's key. That way a retraction made in the
        // client is signed with the key that the root appoints below.
        write_key_file(client_.home / "identity.key", moderator_);
        vesk::frame_forge::use_deployment_file(home_ / "deployment.json");
        vesk::stewardry::install_store_rules();
        // Both stores: the area, a message in it, and the moderator the root appointed.
        for (const Node* n : {&hub_, &client_}) {
            n->use_store();
            DatabaseManager::init_db();
            ASSERT_TRUE(store_record(root_, "MOD_ADD", "RU.MSK.CHESS", pubkey_hex(moderator_)));
            DatabaseManager::close_thread_connection();
        }
        // Only the hub gets the area and its messages. The client has to obtain the area through
        // its dialog, or a test adds it.
        hub_.use_store();
        DatabaseManager::add_echo_area("RU.MSK.CHESS", "Chess in Moscow", "region", "RU", "MSK");
        for (const auto& m : area_messages()) ASSERT_TRUE(DatabaseManager::add_message(m));
        DatabaseManager::close_thread_connection();
        // No node's store stays selected, so every later access has to begin with use_store().
        vesk::database::set_db_file({});
    }
    void TearDown() override {
        DatabaseManager::close_thread_connection();
        // The hub's directory lies beside the fixture's own, so it is removed here. Its path is
        // empty when SetUp stopped early, and the environment variable keeps it for inspection.
        if (!hub_.home.empty() && !std::getenv("VESK_KEEP_HOME")) {
            // With an error code the removal cannot throw, so the rest of the clean-up still runs.
            std::error_code ec;
            // The hub program ends before its directory is deleted.
            end_session("hub");
            fs::remove_all(hub_.home, ec);
        }
        Program::TearDown();  // ends the tmux server before the boards go
        sim_.reset();
        vesk::frame_forge::reset_deployment();
    }

    static std::vector<vesk::models::Message> area_messages() {
        // The first message takes the default time, 10:00, and the second is an hour later. The
        // spam is therefore the newest, which the End key relies on.
        return {echo_message("cc000001", "RU.MSK.CHESS", "Olga", "Opening", "e4 e5"),
                echo_message("cc000002", "RU.MSK.CHESS", "Boris", "Spam offer", "buy now", "2026-12-15 11:00")};
    }
    // The client holds the area's messages as an earlier poll left them.
    void seed_client_messages() {
        client_.use_store();
        for (const auto& m : area_messages()) ASSERT_TRUE(DatabaseManager::add_message(m));
        DatabaseManager::close_thread_connection();
        vesk::database::set_db_file({});
    }

    static vesk::meshsim::AirOptions quick_air() {
        vesk::meshsim::AirOptions air;
        // Short waits and few repeats keep an unanswered packet from slowing the test down.
        air.ack_timeout = std::chrono::milliseconds(60);
        air.max_retransmissions = 2;
        return air;
    }
    meshtastic::Channel own_channel() const {
        meshtastic::Channel ch;
        // The channel takes the secondary place at index 1 and leaves the primary one alone.
        ch.set_index(1);
        ch.set_role(meshtastic::Channel::SECONDARY);
        ch.mutable_settings()->set_name("Meshtastic-VESK");
        // The raw bytes go to the board and the same key goes to the deployment file as hex. The
        // two must agree for program and board to share the channel.
        ch.mutable_settings()->set_psk(std::string(psk_.begin(), psk_.end()));
        return ch;
    }

    // A base directory for the program on board `num`: this test's deployment,
    // the settings of a configured program on that board, the language files.
    Node make_node(const std::string& session, std::uint32_t num) {
        // Session "t" uses the fixture's directory; another session gets one beside it, so "hub"
        // ends in "-hub".
        Node n{session, session == "t" ? home_ : fs::path(home_.string() + "-" + session), socket_};
        fs::create_directories(n.home / "language");
        for (const auto& f : fs::directory_iterator(vesk::tmux_test::bin_dir() / "language")) {
            // Files that are already there are kept, so preparing a directory that has some does
            // not fail.
            fs::copy_file(f.path(), n.home / "language" / f.path().filename(), fs::copy_options::skip_existing);
        }
        std::ofstream(n.home / "deployment.json")
            << test_deployment(pubkey_hex(root_), vesk::text::to_hex(psk_)).dump();
        // Real mode over TCP to the simulated board, with internet sync off, so what the two
        // programs exchange has to travel over the simulated air.
        ordered_json cfg{{"language", "en"},
                         {"terms_accepted", true},
                         {"tree_mode", true},
                         {"first_name", session == "hub" ? "Hub" : "Mod"},
                         {"last_name", "Tester"},
                         {"mock_mode", false},
                         {"connection_type", "tcp"},
                         {"tcp_host", "127.0.0.1:" + std::to_string(sim_->board(num).port())},
                         {"internet_sync_enabled", false},
                         {"new_mail_announce_enabled", false},
                         {"internet_probe_resolvers", ordered_json::array({"127.0.0.1"})},
                         {"log_level", "DEBUG"}};
        std::ofstream(n.home / "config.json") << cfg.dump(2);
        return n;
    }

    void start_node(const Node& n, int width, int height) {
        // The variables are passed per session, because both programs run on one tmux server and
        // each needs a base directory of its own.
        new_session(n.session,
                    "-x " + std::to_string(width) + " -y " + std::to_string(height) +
                        " -e TK_VESK_HOME=" + quote(n.home.string()) + " -e TERM=xterm-256color",
                    program_.string());
    }

    void capture(const Node& n, const std::string& name) {
        const fs::path dir = vesk::tmux_test::capture_dir();
        // Without a capture directory nothing is written; the pictures are an aid and no check
        // depends on them.
        if (dir.empty()) return;
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::ofstream(dir / (name + ".txt")) << n.screen();
    }

    std::unique_ptr<vesk::meshsim::Simulator> sim_;
    Node hub_, client_;
    Seed root_{}, moderator_{}, psk_{};
};

TEST_F(MeshPrograms, ClientSeesTheHubSubscribesAndItsRetractionReachesTheHub) {
    seed_client_messages();
    // The hub starts first and is up before the client begins to ask.
    start_node(hub_, 100, 30);
    ASSERT_TRUE(hub_.wait_for("RU.MSK.CHESS")) << hub_.screen();
    start_node(client_, 100, 30);
    ASSERT_TRUE(client_.wait_for("NETMAIL")) << client_.screen();

    // The neighbour list: the hub's board, with its role.
    const std::string hub_id = "0x5a1d0001";
    ASSERT_TRUE(client_.wait_until(
        [&] {
            // The hub may not be known yet when the list opens. Each round opens it, looks for 5
            // s, and closes it again with Escape, since F6 on an open list would close it instead
            // of opening it.
            client_.keys("F6");
            const bool found = client_.wait_until(
                [&] { return std::regex_search(client_.screen(), std::regex(hub_id + " +\\S+ +ROUTER")); }, 5);
            if (!found) client_.keys("Escape");
            return found;
        },
        120))
        << client_.screen();
    capture(client_, "mesh-client-neighbours-100x30");
    client_.keys("Escape");
    ASSERT_TRUE(client_.wait_until([&] { return client_.screen().find("Neighbour nodes") == std::string::npos; }));

    // The subscription dialog asks the hub over the air.
    client_.keys("s");
    ASSERT_TRUE(client_.wait_for("Subscribe to an echo area")) << client_.screen();
    // The waiting text disappears after a reply and after a failure alike, so the next line has to
    // rule out the failure.
    ASSERT_TRUE(client_.wait_until([&] { return client_.screen().find("Asking the hub") == std::string::npos; }, 120))
        << client_.screen();
    ASSERT_EQ(client_.screen().find("The hub did not answer"), std::string::npos) << client_.screen();
    capture(client_, "mesh-client-subscribe-countries-100x30");
    client_.keys("Enter");
    // One step down is enough here: the hub holds a single area, so its country is the first
    // choice.
    client_.keys("Down");
    client_.keys("Enter");
    ASSERT_TRUE(client_.wait_for("RU.MSK.CHESS — Chess in Moscow")) << client_.screen();
    capture(client_, "mesh-client-subscribe-areas-100x30");
    client_.keys("Tab");
    client_.keys("Tab");
    client_.keys("Space");
    client_.keys("Tab");
    client_.keys("Tab");
    client_.keys("Enter");
    ASSERT_TRUE(client_.wait_for("Subscribed to 1 area(s)")) << client_.screen();
    ASSERT_TRUE(client_.wait_for("RU.MSK.CHESS")) << client_.screen();
    capture(client_, "mesh-client-subscribed-100x30");
    client_.use_store();
    // The client's store had no such area at the start, so the dialog must have created it from
    // the hub's answer.
    ASSERT_TRUE(DatabaseManager::get_area("RU.MSK.CHESS").has_value());
    EXPECT_TRUE(DatabaseManager::get_area("RU.MSK.CHESS")->is_subscribed);
    DatabaseManager::close_thread_connection();

    // The moderator reads the spam and retracts it.
    open_area_on(client_, "RU.MSK.CHESS");
    ASSERT_TRUE(client_.wait_for("Spam offer")) << client_.screen();
    // End moves to the last row, the newer message, so the spam is opened and not "Opening".
    client_.keys("End");
    client_.keys("Enter");
    ASSERT_TRUE(client_.wait_for("buy now")) << client_.screen();
    client_.keys("C-r");
    ASSERT_TRUE(client_.wait_for("Retract message cc000002?")) << client_.screen();
    client_.keys("Enter");
    ASSERT_TRUE(client_.wait_for("This message was retracted by a moderator.")) << client_.screen();
    capture(client_, "mesh-client-retracted-100x30");

    // The record travels to the hub, whose store applies it: there too the
    // message is retracted, and its list shows the tag.
    ASSERT_TRUE(hub_.wait_until(
        [&] {
            // The store is opened and closed again at each try, so the test does not hold on to
            // the file while the hub program is working with it.
            hub_.use_store();
            const bool r = DatabaseManager::is_msg_retracted("RU.MSK.CHESS", "cc000002");
            DatabaseManager::close_thread_connection();
            return r;
        },
        120))
        << hub_.screen();
    open_area_on(hub_, "RU.MSK.CHESS");
    // The store was checked first; the tag shows that the running hub displays the change as well.
    ASSERT_TRUE(hub_.wait_for("[RETRACTED]")) << hub_.screen();
    capture(hub_, "mesh-hub-list-retracted-100x30");
    hub_.use_store();
    // The other message in the same area must be untouched: a retraction applies to one message,
    // not to the area.
    EXPECT_FALSE(DatabaseManager::is_msg_retracted("RU.MSK.CHESS", "cc000001"));
    DatabaseManager::close_thread_connection();
}

TEST_F(MeshPrograms, MailPollPullsTheSubscribedAreaFromTheHub) {
    // The area is added straight to the client's store, without the dialog. The client is given no
    // messages here, so any that turn up later were pulled from the hub.
    client_.use_store();
    DatabaseManager::add_echo_area("RU.MSK.CHESS", "Chess in Moscow", "region", "RU", "MSK", "week");
    DatabaseManager::close_thread_connection();
    start_node(hub_, 100, 30);
    ASSERT_TRUE(hub_.wait_for("RU.MSK.CHESS")) << hub_.screen();
    start_node(client_, 100, 30);
    ASSERT_TRUE(client_.wait_for("RU.MSK.CHESS")) << client_.screen();
    // The first poll after the board connected, or the next of the 60 s
    // timer, pulls the area's messages over the air.
    ASSERT_TRUE(client_.wait_until(
        [&] {
            client_.use_store();
            const auto n = DatabaseManager::get_messages_for_area("RU.MSK.CHESS").size();
            DatabaseManager::close_thread_connection();
            // Two is the number the hub holds. The limit of 200 s leaves room for three rounds of
            // the timer.
            return n >= 2;
        },
        200))
        << client_.screen();
    client_.use_store();
    // Exactly two: neither message may be stored twice when it arrives again in a later poll.
    EXPECT_EQ(DatabaseManager::get_messages_for_area("RU.MSK.CHESS").size(), 2u);
    DatabaseManager::close_thread_connection();
    open_area_on(client_, "RU.MSK.CHESS");
    ASSERT_TRUE(client_.wait_for("Spam offer")) << client_.screen();
    capture(client_, "mesh-client-pulled-100x30");
}

}  // namespace
