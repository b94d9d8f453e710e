// Replacing the device link after start-up, on simulated boards: the set-up wizard's switch to
// a real board and the rescan. The services stop before the old link goes and start again in
// order on the UI thread, and the new link reports to the shell: a neighbour's new-mail
// announcement heard on the new board starts a mail poll.
#include <algorithm>

#include "air_carrier/air_carrier.h"
#include "store/database.h"
#include "app/shell/tests/shell_fixture.h"
#include "frame_forge/frame_forge.h"
#include "frame_forge/packet_type.h"
#include "tools/meshsim/sim.h"

namespace vesk::shell::testing {
namespace {

std::size_t index_of(const std::vector<std::string>& ev, const std::string& what, std::size_t from = 0) {
    const auto it = std::find(ev.begin() + static_cast<std::ptrdiff_t>(std::min(from, ev.size())), ev.end(), what);
    return static_cast<std::size_t>(it - ev.begin());
}

struct Boards {
    meshsim::Simulator sim;
    meshsim::Board* own = nullptr;
    meshsim::Board* neighbour = nullptr;
    Boards() {
        meshsim::BoardSpec a;
        a.node_num = 0x5a1d0101;
        own = &sim.add_board(a);
        meshsim::BoardSpec b;
        b.node_num = 0x5a1d0102;
        neighbour = &sim.add_board(b);
    }
    static ordered_json settings_for(meshsim::Board& board) {
        return {{"language", "en"},
                {"connection_type", "tcp"},
                {"tcp_host", "127.0.0.1:" + std::to_string(board.port())},
                {"near_scout_enabled", false}};
    }
};

TEST(DeviceSwitch, AfterTheWizardSwitchesBoardsANeighboursAnnouncementReachesThePoll) {
    TempHome home;
    Boards boards;
    // No language: the wizard is the first screen and the placeholder demo device current.
    home.write_config({{"near_scout_enabled", false}});
    RunningApp r;
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("screen:wizard"); }));
    const auto placeholder = r.app->device_mgr();
    ASSERT_TRUE(placeholder->is_mock());

    // The wizard's OK: the settings it saved, handed to the shell on the UI thread.
    const ordered_json saved = Boards::settings_for(*boards.own);
    home.write_config(saved);
    std::atomic<bool> replaced{false};
    std::shared_ptr<const device::DeviceView> handed;
    r.host.on_ui([&] {
        r.app->replace_device(saved, [&](std::shared_ptr<const device::DeviceView> d) {
            handed = std::move(d);
            replaced = true;
        });
    });
    ASSERT_TRUE(eventually([&] { return replaced.load(); }, 60000ms));
    auto dev = r.app->device_mgr();
    ASSERT_EQ(dev, handed);
    ASSERT_NE(dev, placeholder);
    ASSERT_FALSE(dev->is_mock());
    ASSERT_TRUE(boards.own->has_client());
    // The services of a client on a real board, started once the new link is current.
    EXPECT_TRUE(r.host.has_event("start:relay_watcher"));

    // The terms are accepted and the area list shows; the store knows the area.
    database::DatabaseManager::add_echo_area("EN.TALK", "English talk");
    r.host.area_list_current = true;
    const int polls_before = r.host.area_list.polls.load();

    // A neighbour's client hello with new mail, on the air of the new board.
    auto neighbour = test_devices()(Boards::settings_for(*boards.neighbour), device::DeviceOptions{});
    ASSERT_FALSE(neighbour->is_mock());
    auto radio = std::make_shared<air_carrier::AirCarrier>(neighbour->interface());
    const auto hello =
        frame_forge::FrameForge::pack(static_cast<int>(frame_forge::PacketType::CLIENT_HELLO),
                                      boards.neighbour->node_num(), ordered_json{{"new_mail", {"EN.TALK"}}});
    ASSERT_TRUE(radio->send_frame(hello));
    EXPECT_TRUE(eventually([&] { return r.host.area_list.polls.load() > polls_before; }))
        << "the announcement heard on the new board did not reach the shell";
    neighbour->close();
}

TEST(DeviceSwitch, ARescanStopsTheServicesAndStartsThemAgainInOrder) {
    TempHome home;
    Boards boards;
    auto settings = Boards::settings_for(*boards.own);
    settings["terms_accepted"] = true;
    home.write_config(settings);
    RunningApp r;
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }, 60000ms));
    std::atomic<bool> done{false};
    std::size_t mark = 0;
    r.host.on_ui([&] {
        mark = r.host.events().size();
        ASSERT_TRUE(r.app->rescan_device("manual", [&](bool found, const std::optional<std::string>&) {
            EXPECT_TRUE(found);
            done = true;
        }));
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(r.runner->rescans.load(), 1);
    const auto ev = r.host.events();
    // Stopped before the rescan, started again after it, in the starters' order.
    const auto stop_watcher = index_of(ev, "stop:relay_watcher", mark);
    const auto start_watcher = index_of(ev, "start:relay_watcher", mark);
    ASSERT_LT(stop_watcher, ev.size());
    ASSERT_LT(start_watcher, ev.size());
    EXPECT_LT(stop_watcher, start_watcher);
    EXPECT_EQ(std::count(ev.begin() + static_cast<std::ptrdiff_t>(mark), ev.end(), "start:relay_watcher"), 1);
}

}  // namespace
}  // namespace vesk::shell::testing
