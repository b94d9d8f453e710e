// A small program on the shell for the restart tests: its first run hangs a mail poll until
// the network-service watchdog restarts it; later runs record themselves and end.
//   restart_probe reexec|fail STATEFILE
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/logging.h"
#include "app/shell/app.h"
#include "app/shell/headless_host.h"
#include "platform/clock/event.h"

namespace {

using namespace vesk::shell;

// Drives one restart from start to end, with the state file as the only memory between runs. Each
// run appends its arguments, and a second or later run ends there. The first starts the app with a
// runner whose mail poll pushes the shared clock offset forward and then blocks, so the watchdog
// sees a poll stuck for hours within moments. The app then re-executes the program, or in fail
// mode returns an exit code.
class HangingRunner final : public IntentRunner {
public:
    std::shared_ptr<std::atomic<double>> offset;
    ordered_json mail_poll(const IntentContext&,
                           const std::function<void(int, int, const std::string&, int, int)>&) override {
        // The poll hangs; the service's clock moves past the stuck limit.
        offset->store(10000.0);
        // Nothing else can reach this local event, so the wait has no end; the offset must be
        // moved before it.
        vesk::clock::Event never;
        never.wait();
        return {};
    }
    int internet_sync(const IntentContext&) override { return 0; }
    bool send_message(const IntentContext&, const vesk::models::Message&) override { return true; }
    ordered_json sync_area(const IntentContext&, const std::string&) override { return {{"pulled", 0}}; }
    bool areafix_cmd(const IntentContext&, const std::string&) override { return true; }
    std::optional<ordered_json> catalog_request(const IntentContext&, const CatalogRequest&) override {
        return std::nullopt;
    }
    std::pair<bool, std::optional<std::string>> rescan_device(const IntentContext&, const std::string&) override {
        return {false, std::nullopt};
    }
};

// The system clock, its monotonic time moved on by `offset` seconds.
class OffsetClock final : public vesk::clock::Clock {
public:
    explicit OffsetClock(std::shared_ptr<std::atomic<double>> offset) : offset_(std::move(offset)) {}
    double now() const override { return base_->now() + offset_->load(); }
    double wall() const override { return base_->wall(); }
    bool wait_until(double deadline, double poll, const std::function<bool()>& ready) override {
        // The deadline is in shifted time but the base clock knows only real time. With an offset
        // of 10000, a deadline of 10055 becomes 55. The offset is read once, so a wait already
        // under way keeps its old deadline.
        return base_->wait_until(deadline - offset_->load(), poll, ready);
    }
    void notify() override { base_->notify(); }

private:
    std::shared_ptr<vesk::clock::Clock> base_ = vesk::clock::system_clock();
    std::shared_ptr<std::atomic<double>> offset_;
};

int count_lines(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1], state = argv[2];
    {
        // The inner block closes the stream, so this run's own line is on disk before the lines
        // are counted.
        std::ofstream out(state, std::ios::app);
        out << "run";
        for (int i = 1; i < argc; ++i) out << " " << argv[i];
        out << "\n";
    }
    if (count_lines(state) > 1) return 0;

    HeadlessHost host;
    auto runner = std::make_shared<HangingRunner>();
    runner->offset = std::make_shared<std::atomic<double>>(0.0);
    AppOptions options;
    options.argv.assign(argv, argv + argc);
    options.network.runner = runner;
    options.network.clock = std::make_shared<OffsetClock>(runner->offset);
    options.timings.watchdog_interval = 0.05;
    options.timings.net_stop_wait = 0.5;
    options.timings.bye_wait = 0.5;
    options.timings.shutdown_wait = 5.0;
    options.arm_hang_log = false;
    // A replacement that simply returns stands for a re-execution that did not happen, so run()
    // comes back with the code for the launcher.
    if (mode == "fail") options.reexec = [](const std::vector<std::string>&) {};
    auto* app = new MeshtasticVeskApp(host, std::move(options));
    const int code = app->run();
    vesk::logging::flush_logging();
    // Ends the process without running destructors while the poll is still blocked, which is why
    // the log is flushed by hand first.
    std::_Exit(code);
}
