// Air time of addressed delivery on simulated boards, against the ideal of every fragment on
// the air exactly once.
//
// Two boards (LongFast) hear each other with the same loss in both directions; board-level
// retransmissions are on, as on real boards. Carrier and board waits are scaled by the same
// factor as the simulated air time, so that the relation between air time, acknowledgement
// waits and the carrier's round settle time stays that of a real air. For each frame size
// (1, 5, 20, 60 fragments), loss (0, 10, 30 %) and pacing (batch, sequential) the benchmark
// reports per delivered frame:
//   airtime_s  simulated air time spent (every data transmission of the sender, every
//              acknowledgement of the receiver), in seconds of real LoRa air time;
//   ideal_s    the air time of the frame's fragments, each sent once (the baseline, computed
//              from the same air-time model in the same run);
//   ratio      airtime_s / ideal_s;
//   ack_floor_s the floor of an acknowledged delivery: every fragment and its one
//              acknowledgement each on the air once (same model, same run);
//   ack_ratio  airtime_s / ack_floor_s: what the retry rounds and board retransmissions cost
//              beyond the acknowledgements themselves.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "air_carrier/air_carrier.h"
#include "bench/scaled_carrier_timing.h"
#include "tools/testkit/mesh.h"
#include "air_carrier/tests/test_support.h"
#include "frame_forge/frame_forge.h"
#include "meshtastic/mesh.pb.h"
#include "tools/meshsim/lora.h"
#include "air_carrier/tests/test_peer.h"

namespace ac = vesk::air_carrier;
namespace ms = vesk::meshsim;

namespace {

// Real seconds per second of simulated air time (and of every wait that goes with it).
constexpr double kScale = 0.01;
constexpr auto kPreset = meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST;

std::size_t data_bytes_on_air(const ac::Bytes& frag) {
    meshtastic::Data d;
    d.set_portnum(meshtastic::PRIVATE_APP);
    d.set_payload(std::string(frag.begin(), frag.end()));
    return ms::kRadioHeaderBytes + d.ByteSizeLong();
}

std::size_t ack_bytes_on_air() {
    meshtastic::Routing r;
    r.set_error_reason(meshtastic::Routing::NONE);
    meshtastic::Data d;
    d.set_portnum(meshtastic::ROUTING_APP);
    d.set_payload(r.SerializeAsString());
    d.set_request_id(0xFFFFFFFFu);
    return ms::kRadioHeaderBytes + d.ByteSizeLong();
}

// Air time of a board's transmissions so far. The simulator's own sum when it keeps one;
// otherwise its transmission count times the air time of one such packet.
template <class Stats>
double board_airtime(const Stats& s, double per_transmission) {
    if constexpr (requires { s.airtime_seconds; }) {
        return static_cast<double>(s.airtime_seconds);
    } else {
        return static_cast<double>(s.transmissions) * per_transmission;
    }
}

void BM_AddressedAirtime(benchmark::State& state) {
    const auto frags = static_cast<std::size_t>(state.range(0));
    const double loss = static_cast<double>(state.range(1)) / 100.0;
    const bool sequential = state.range(2) == 1;

    vesk::test::TestHome home;
    home.settings({{"radio_fragment_pacing", sequential ? "sequential" : "batch"}});
    ac::AirCarrierTestPeer::reset_process_state();

    ms::AirOptions air;
    air.airtime = true;
    air.airtime_scale = kScale;
    air.ack_timeout = std::chrono::milliseconds(static_cast<int>(3000 * kScale));
    air.max_retransmissions = 3;
    air.seed = 7 + static_cast<std::uint64_t>(state.range(0) * 100 + state.range(1));
    vesk::test::Mesh mesh(air);
    mesh.sim().set_link_both(mesh.node(0).num(), mesh.node(1).num(), ms::LinkSpec{.loss = loss});

    const ac::Bytes frame = vesk::test::frame_of_fragments(frags, static_cast<std::uint32_t>(frags));
    const auto pieces = vesk::frame_forge::FrameForge(200).fragment_payload(1, frame);
    double ideal = 0;
    for (const auto& p : pieces) ideal += ms::lora_airtime_seconds(kPreset, data_bytes_on_air(p));
    const double full_fragment = ms::lora_airtime_seconds(kPreset, data_bytes_on_air(pieces.front()));
    const double ack = ms::lora_airtime_seconds(kPreset, ack_bytes_on_air());

    ac::AirCarrier sender(mesh.node(0).client,
                          ac::CarrierOptions{.timing = vesk::bench::scaled_carrier_timing(kScale)});
    const auto to = mesh.node(1).num();
    const auto a0 = mesh.node(0).board->stats();
    const auto b0 = mesh.node(1).board->stats();
    std::int64_t delivered = 0;
    for (auto _ : state) {
        if (sender.send_frame(frame, to)) ++delivered;
    }
    mesh.sim().sync();
    const auto a1 = mesh.node(0).board->stats();
    const auto b1 = mesh.node(1).board->stats();
    const double spent = (board_airtime(a1, full_fragment) - board_airtime(a0, full_fragment)) +
                         (board_airtime(b1, ack) - board_airtime(b0, ack));
    const double per_frame = delivered > 0 ? spent / static_cast<double>(delivered) : 0.0;
    state.counters["airtime_s"] = per_frame;
    state.counters["ideal_s"] = ideal;
    state.counters["ratio"] = ideal > 0 ? per_frame / ideal : 0.0;
    const double ack_floor = ideal + static_cast<double>(pieces.size()) * ack;
    state.counters["ack_floor_s"] = ack_floor;
    state.counters["ack_ratio"] = ack_floor > 0 ? per_frame / ack_floor : 0.0;
    state.counters["delivered"] = static_cast<double>(delivered);
    state.SetLabel(std::string(sequential ? "sequential" : "batch") + " frags=" + std::to_string(frags) +
                   " loss=" + std::to_string(state.range(1)) + "%");
}

void configure(benchmark::internal::Benchmark* b) {
    for (int pacing : {0, 1})
        for (int frags : {1, 5, 20, 60})
            for (int loss : {0, 10, 30}) b->Args({frags, loss, pacing});
    b->ArgNames({"frags", "loss_pct", "sequential"});
    b->Iterations(3);
    b->Unit(benchmark::kMillisecond);
    b->UseRealTime();
}

BENCHMARK(BM_AddressedAirtime)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
