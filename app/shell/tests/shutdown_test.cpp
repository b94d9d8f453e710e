// The shutdown on a real (simulated) board: the board is closed by the device link's close
// worker under the radio send lock, which the shutdown itself leaves free.
#include <algorithm>

#include "app/core/logging.h"
#include "app/shell/tests/shell_fixture.h"
#include "tools/meshsim/sim.h"

namespace vesk::shell::testing {
namespace {

bool ring_has(const std::string& text) {
    const auto lines = logging::log_buffer();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(Shutdown, TheCloseWorkerGetsTheRadioSendLockAndTheBoardCloses) {
    TempHome home;
    meshsim::Simulator sim;
    meshsim::BoardSpec spec;
    spec.node_num = 0x5a1d0043;
    auto& board = sim.add_board(spec);
    home.write_config({{"language", "en"},
                       {"terms_accepted", true},
                       {"connection_type", "tcp"},
                       {"tcp_host", "127.0.0.1:" + std::to_string(board.port())}});
    AppOptions o;
    o.timings = fast_timings();
    o.make_device = [](const ordered_json& cfg, device::DeviceOptions d) {
        d.internet_probe = [] { return false; };
        d.open_timeout = 20.0;
        d.close_timeout = 8.0;
        // Long enough that a shutdown holding the lock would make the worker give up on it.
        d.send_lock_wait_timeout = 2.0;
        return std::make_shared<device::DeviceManager>(cfg, std::move(d));
    };
    RunningApp r(std::move(o));
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    ASSERT_FALSE(r.app->device_mgr()->is_mock.load());
    ASSERT_TRUE(board.has_client());
    r.stop();
    EXPECT_TRUE(ring_has("log_device_close_done"));
    EXPECT_FALSE(ring_has("log_device_close_timeout"));
    EXPECT_FALSE(ring_has("log_device_send_lock_wait_timeout"));
    EXPECT_TRUE(eventually([&] { return !board.has_client(); }));
}

}  // namespace
}  // namespace vesk::shell::testing
