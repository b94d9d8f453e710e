// The shutdown on a real (simulated) board: the board is closed by the device link's close
// worker under the radio send lock, which the shutdown itself leaves free. The gateway port
// mapping is removed at shutdown, and a gateway that never answers does not hold the exit up.
#include <algorithm>

#include "core/logging.h"
#include "app/shell/tests/shell_fixture.h"
#include "tools/meshsim/sim.h"

namespace vesk::shell::testing {
namespace {

bool ring_has(const std::string& text) {
    const auto lines = logging::log_buffer();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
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
    ASSERT_FALSE(r.app->device_mgr()->is_mock());
    ASSERT_TRUE(board.has_client());
    r.stop();
    EXPECT_TRUE(ring_has("log_device_close_done"));
    EXPECT_FALSE(ring_has("log_device_close_timeout"));
    EXPECT_FALSE(ring_has("log_device_send_lock_wait_timeout"));
    EXPECT_TRUE(eventually([&] { return !board.has_client(); }));
}

// A port lease whose removal does not return until the test lets it.
class HangingLease final : public ServiceHandle {
public:
    explicit HangingLease(TestHost& host) : host_(host) {}
    bool start() override {
        host_.record("start:gateway_lease");
        return true;
    }
    void stop() override {
        host_.record("stop:gateway_lease");
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_; });
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    TestHost& host_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

void write_demo_hub(const TempHome& home) {
    home.write_config({{"language", "en"},
                       {"terms_accepted", true},
                       {"mock_mode", true},
                       {"mock_role", "ROUTER"},
                       {"near_scout_enabled", false}});
}

TEST(Shutdown, RemovesTheGatewayMapping) {
    TempHome home;
    write_demo_hub(home);
    RunningApp r;
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    ASSERT_TRUE(r.host.has_event("start:gateway_lease"));
    EXPECT_FALSE(r.host.has_event("stop:gateway_lease"));
    r.stop();
    const auto ev = r.host.events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "stop:gateway_lease"), 1);
}

TEST(Shutdown, AGatewayThatNeverAnswersDoesNotHoldTheExit) {
    TempHome home;
    write_demo_hub(home);
    AppOptions o;
    o.timings = fast_timings();
    o.timings.shutdown_wait = 0.3;
    std::shared_ptr<HangingLease> lease;
    RunningApp r(std::move(o), [&lease](TestHost& host) {
        ServiceFactories f = recording_factories(host);
        f.gateway_leaser = [&lease, &host](MeshtasticVeskApp&,
                                           device::DeviceManager&) -> std::shared_ptr<ServiceHandle> {
            lease = std::make_shared<HangingLease>(host);
            return lease;
        };
        return f;
    });
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    ASSERT_TRUE(lease);
    r.host.exit();
    // The program ends while the removal still hangs.
    const bool ended = eventually([&] { return r.exit_code.load() != -1; }, 60000ms);
    EXPECT_TRUE(r.host.has_event("stop:gateway_lease"));
    lease->release();
    ASSERT_TRUE(ended);
    EXPECT_EQ(r.exit_code.load(), 0);
}

}  // namespace
}  // namespace vesk::shell::testing
