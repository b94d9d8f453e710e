// tk-vesk: the program. No options; the arguments are only passed on at a restart.
//
// The terminal UI runs when standard input and output are a terminal, unless
// TK_VESK_HEADLESS is set; otherwise the program runs headless until SIGINT or SIGTERM.
//
// TK_VESK_TIME_SCALE=X (a factor above 0 and at most 1) runs the radio road's clocks X times
// as fast: every wait of the radio carrier and the hub request client, the mail poll timer
// and the heartbeat of beacons and hellos. It is for simulated boards whose air time is
// scaled by the same factor, so that a long run on the simulated air keeps the proportions
// of the real one; without it every wait has its real length. The system clock reads the factor
// (Clock::time_scale); this file scales each of those waits by it, once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "core/logging.h"
#include "app/shell/app.h"
#include "app/shell/headless_host.h"
#include "app/ui/terminal_host.h"
#include "nexus_caller/constants.h"
#include "platform/clock/clock.h"

namespace {

// Every wait of the radio carriers `scale` times as long.
vesk::air_carrier::Timing scaled_carrier_waits(double scale) {
    vesk::air_carrier::Timing a;
    a.round_settle_timeout *= scale;
    a.round_quiet_exit *= scale;
    a.round_wait_step *= scale;
    a.retry_backoff_base *= scale;
    a.retry_backoff_max *= scale;
    a.send_data_hard_timeout *= scale;
    a.link_degraded_cooldown *= scale;
    a.duty_cycle_minute *= scale;
    a.duty_cycle_rest_default *= scale;
    a.duty_cycle_window *= scale;
    a.duty_cycle_wait_max *= scale;
    a.board_air_report_max_age *= scale;
    a.airtime_scale = scale;
    return a;
}

// The radio waits of the hub request client `scale` times as long.
vesk::nexus_caller::Timing scaled_request_waits(double scale) {
    vesk::nexus_caller::Timing n;
    n.presence_poll_interval *= scale;
    n.broadcast_probe_resend *= scale;
    n.probe_broadcast_timeout *= scale;
    n.addressed_wait_safety_cap *= scale;
    n.sync_request_timeout *= scale;
    n.area_sync_retry_backoff *= scale;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vesk::shell;
    std::vector<std::string> args(argv, argv + argc);

    // The program's one clock: the UI loop, the shell and its network service run on it, and the
    // shell hands it down to the store, the network status, the device link and the hub. Its
    // time scale is the one factor of every radio wait.
    const std::shared_ptr<vesk::clock::Clock> clock = vesk::clock::system_clock();
    const double scale = clock->time_scale();

    std::unique_ptr<UiHost> host;
    HeadlessHost* headless = nullptr;
    const char* force_headless = std::getenv("TK_VESK_HEADLESS");
    const bool want_headless = force_headless && *force_headless && std::string(force_headless) != "0";
    if (!want_headless && ::isatty(0) && ::isatty(1)) host = vesk::ui::make_terminal_host(clock);
    if (!host) {
        HeadlessOptions options;
        options.mail_poll_interval *= scale;
        if (const char* s = std::getenv("TK_VESK_POLL_INTERVAL")) {
            char* end = nullptr;
            const double v = std::strtod(s, &end);
            // A fixed interval asked for: the timed poll keeps it.
            if (end != s && v > 0) options.mail_poll_interval = options.mail_poll_longest = v;
        }
        auto h = std::make_unique<HeadlessHost>(options);
        headless = h.get();
        headless->watch_signals();
        host = std::move(h);
    }

    AppOptions options;
    options.argv = args;
    options.timings.clock = clock;
    options.network.clock = clock;
    options.timings.heartbeat_interval *= scale;
    options.timings.watchdog_interval *= scale;
    options.timings.mail_poll_stuck_timeout *= scale;
    options.timings.carrier = scaled_carrier_waits(scale);
    options.network.request_timing = scaled_request_waits(scale);
    int code = 0;
    {
        // The application object is never destroyed: service threads may still use it until the
        // immediate exit below.
        auto* app = new MeshtasticVeskApp(*host, std::move(options));
        code = app->run();
        // What stopped the start-up, once more where it stays readable: the terminal's screen
        // is gone by now, and a headless run's caller reads standard error.
        if (const auto& failure = app->startup_failure()) {
            std::fprintf(stderr, "tk-vesk: %s: %s\n", failure->title.c_str(), failure->text.c_str());
            std::fflush(stderr);
        }
    }
    vesk::logging::flush_logging();
    std::_Exit(code);
}
