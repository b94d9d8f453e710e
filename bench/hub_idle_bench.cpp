// The resident memory of an idle stand-alone hub holding 100,000 messages in
// ten areas, against the 60 MB the hub is meant to stay under.
//
// The store is filled once, the hub is started on it, asked once for its area
// list and once for an offer of every area (so that whatever it keeps after
// serving is counted), then left idle for a moment before its VmRSS is read.
//
// Counters: rss_kb (VmRSS after the idle pause), peak_kb (VmHWM), target_kb
// (61,440), ratio (rss / target; under 1.0 meets the target), messages.
//
// Environment: HUB_IDLE_BENCH_MESSAGES (default 100000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/database.h"
#include "store/models.h"
#include "tools/testkit/hub_process.h"
#include "tools/testkit/scratch.h"
#include "frame_forge/frame_forge.h"

namespace {

namespace fs = std::filesystem;
namespace ff = vesk::frame_forge;

constexpr int kAreas = 10;
constexpr long kTargetKb = 60L * 1024;

int message_count() {
    const char* v = std::getenv("HUB_IDLE_BENCH_MESSAGES");
    return v ? std::atoi(v) : 100000;
}

std::string area_name(int i) { return "EN.IDLE." + std::to_string(i); }

long status_kb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(key));
    }
    return -1;
}

// A store of `messages` messages spread over the areas, in a directory of its own.
class FilledStore {
public:
    explicit FilledStore(int messages) {
        vesk::database::DbFileOverride use(file());
        vesk::database::DatabaseManager::init_db();
        for (int a = 0; a < kAreas; ++a) {
            vesk::database::DatabaseManager::add_echo_area(area_name(a), "Idle area " + std::to_string(a));
        }
        for (int i = 0; i < messages; ++i) {
            vesk::models::Message m;
            char id[24];
            std::snprintf(id, sizeof id, "%08x%08x", static_cast<unsigned>(i) * 2654435761U, static_cast<unsigned>(i));
            m.msg_id = id;
            m.area_name = area_name(i % kAreas);
            m.from_user = "Bench";
            m.from_node = "0x1234";
            m.to_user = "All";
            m.to_node = "*";
            m.subject = "Subject " + std::to_string(i);
            char ts[32];
            std::snprintf(ts, sizeof ts, "2026-%02d-%02d %02d:%02d", 1 + (i / 40000) % 12, 1 + (i / 1440) % 28,
                          (i / 60) % 24, i % 60);
            m.timestamp = ts;
            m.body = "Message body number " + std::to_string(i) + " with some ordinary text in it.";
            vesk::database::DatabaseManager::add_message(m);
        }
        vesk::database::DatabaseManager::close_thread_connection();
    }
    fs::path file() const { return dir_ / "hub.db"; }

private:
    vesk::testkit::ScratchDir dir_{"hub_idle_bench"};
};

void BM_IdleHubMemory(benchmark::State& state) {
    const int messages = message_count();
    FilledStore store(messages);
    const int port = vesk::testkit::free_tcp_port();
    vesk::testkit::HubProcess hub({"0xA9EA0000", std::to_string(port), "--db", store.file().string()});
    bool served = vesk::testkit::Client(port).ask(ff::REQ_AREA_LIST, vesk::testkit::Json::object()).has_value();
    for (int a = 0; a < kAreas; ++a) {
        vesk::testkit::Json req{{"area", area_name(a)}, {"since_id", ""}};
        served = vesk::testkit::Client(port).ask(ff::SYNC_REQ, req).has_value() && served;
    }
    if (!served) {
        state.SkipWithError("the hub did not answer");
        return;
    }
    long rss = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        rss = status_kb(hub.pid(), "VmRSS:");
    }
    state.counters["rss_kb"] = static_cast<double>(rss);
    state.counters["peak_kb"] = static_cast<double>(status_kb(hub.pid(), "VmHWM:"));
    state.counters["target_kb"] = static_cast<double>(kTargetKb);
    state.counters["ratio"] = static_cast<double>(rss) / static_cast<double>(kTargetKb);
    state.counters["messages"] = messages;
}
BENCHMARK(BM_IdleHubMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
