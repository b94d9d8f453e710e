// Frames through two simulated boards over loopback TCP, and the fidelity of the air-time
// model.
//
// BM_FramesThroughTwoBoards: client A hands 200-byte private-application frames to board A,
// the simulated air (air-time model off) carries them to board B, whose client receives them.
// Reported: frames/s and bytes/s, and their ratio to what one real LONG_FAST channel can carry
// (the baseline: 1 / air time of the same frame), i.e. how many real radios' worth of traffic
// the simulation moves.
// BM_AirTimeOfOneFrame: with the air-time model on (SHORT_TURBO, real time), the time from the
// send call to the receiving client, against the LoRa formula's value for the same bytes; the
// ratio shows how faithfully the scheduler keeps the modelled air time (1.0 would be exact;
// the excess is the stream API and scheduling overhead).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "platform/meshlink/board_client.h"
#include "tools/meshsim/lora.h"
#include "tools/meshsim/sim.h"

namespace {

using namespace vesk;
using namespace std::chrono_literals;

struct Counter {
    std::mutex m;
    std::condition_variable cv;
    std::size_t n = 0;
    void add() {
        std::lock_guard lock(m);
        ++n;
        cv.notify_all();
    }
    bool wait(std::size_t target) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 30s, [&] { return n >= target; });
    }
};

struct Rig {
    bus::Bus bus;
    meshsim::Simulator sim;
    std::shared_ptr<meshlink::BoardClient> a, b;
    Counter received;
    bus::Subscription sub;

    explicit Rig(meshsim::AirOptions air, meshtastic::Config_LoRaConfig_ModemPreset preset) : sim(air) {
        auto& ba = sim.add_board({.node_num = 0xa, .preset = preset, .tx_queue_len = 64, .announce_on_start = false});
        auto& bb = sim.add_board({.node_num = 0xb, .preset = preset, .tx_queue_len = 64, .announce_on_start = false});
        meshlink::ClientOptions o;
        o.bus = &bus;
        a = meshlink::BoardClient::open_tcp("127.0.0.1", ba.port(), o);
        b = meshlink::BoardClient::open_tcp("127.0.0.1", bb.port(), o);
        sub = bus::Subscription(bus, vesk::bus::topics::kReceivePrivateApp,
                                [this](const bus::Kwargs&) { received.add(); });
    }
};

constexpr std::size_t kFrameBytes = 200;
constexpr std::size_t kBatch = 50;

void BM_FramesThroughTwoBoards(benchmark::State& state) {
    Rig rig({}, meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST);
    meshlink::Bytes frame(kFrameBytes, 0x5a);
    std::size_t sent = 0, data_bytes = 0;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            auto p = rig.a->sendData(frame, {.destinationId = 0xbu});
            data_bytes = p.decoded().ByteSizeLong();
        }
        sent += kBatch;
        if (!rig.received.wait(sent)) {
            state.SkipWithError("frames were lost");
            break;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * kFrameBytes));
    const double lora_fps = 1.0 / meshsim::lora_airtime_seconds(meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST,
                                                                meshsim::kRadioHeaderBytes + data_bytes);
    const double fps = static_cast<double>(sent) / elapsed;
    state.counters["frames_per_s"] = fps;
    state.counters["baseline_long_fast_frames_per_s"] = lora_fps;
    state.counters["ratio_to_baseline"] = fps / lora_fps;
}
BENCHMARK(BM_FramesThroughTwoBoards)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AirTimeOfOneFrame(benchmark::State& state) {
    meshsim::AirOptions air;
    air.airtime = true;
    const auto preset = meshtastic::Config_LoRaConfig_ModemPreset_SHORT_TURBO;
    Rig rig(air, preset);
    meshlink::Bytes frame(kFrameBytes, 0x5a);
    double measured = 0, formula = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto p = rig.a->sendData(frame, {.destinationId = 0xbu});
        if (!rig.received.wait(n + 1)) {
            state.SkipWithError("frame was lost");
            break;
        }
        ++n;
        measured += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        formula += meshsim::lora_airtime_seconds(preset, meshsim::kRadioHeaderBytes + p.decoded().ByteSizeLong());
    }
    if (n == 0) return;
    state.counters["sim_air_time_ms"] = measured / static_cast<double>(n) * 1000.0;
    state.counters["formula_air_time_ms"] = formula / static_cast<double>(n) * 1000.0;
    state.counters["ratio"] = measured / formula;
}
BENCHMARK(BM_AirTimeOfOneFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
