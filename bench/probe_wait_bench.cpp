// How a broadcast sync probe waits for its answer, measured on simulated boards with the
// LoRa air-time model on (LongFast), for the three waits of nexus_caller::ProbeWait:
//   shorter               60 s (the shorter of the request's 210 s and the probe time-out),
//                         sent again at 30 s;
//   longer                210 s, sent again every 30 s (six times);
//   while_answer_arrives  60 s on silence, extended up to 210 s while an answer's fragments
//                         keep arriving; sent again once, only while nothing was heard.
// Scenarios:
//   offer_over_60s  a hub in range holds EN.BIG, whose offer takes longer than a minute on
//                   the air, and EN.SMALL; the client lacks a few messages of each;
//   no_hub          nobody answers (the client's one area, no hub in range).
// One full mail poll per row; every wait and the carrier's rounds are scaled by kScale, so
// the rows report simulated seconds. Counters:
//   probe_air_s   air time of the client's board (its probes and resends, its acknowledgements);
//   answer_air_s  air time of the hub's board (offers, data, their acknowledgements);
//   probes        SYNC_REQ frames the client put on the air (first sends and resends);
//   first_offer_s simulated seconds from the start of the poll to the first complete offer
//                 (0: none arrived);
//   areas         areas whose offer reached the client.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "bench/scaled_carrier_timing.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "echo_desk/air_radio.h"
#include "echo_desk/echo_desk.h"
#include "frame_forge/frame_forge.h"
#include "nexus_caller/air_board.h"
#include "nexus_caller/sync.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "tools/testkit/mesh.h"
#include "tools/testkit/scratch.h"
#include "platform/text/hex.h"
#include "air_carrier/tests/test_peer.h"
#include "nexus_caller/tests/test_peer.h"

namespace {

namespace fs = std::filesystem;
namespace nc = vesk::nexus_caller;
namespace ff = vesk::frame_forge;
namespace ac = vesk::air_carrier;
using vesk::database::DatabaseManager;
using vesk::models::Message;

// Real seconds per simulated second of air time and of every wait.
constexpr double kScale = 0.05;
constexpr int kBigArea = 1400;  // messages of EN.BIG: an offer of more than a minute on the air
constexpr int kSmallArea = 40;  // messages of EN.SMALL
constexpr int kMissing = 3;     // messages of each area the client lacks

// The base directory of the run (TK_VESK_HOME names it), removed when the program ends.
const fs::path& work_dir() {
    static const vesk::testkit::ScratchHome home("probe_wait_bench");
    return home.path();
}

std::vector<Message> messages(const std::string& area, int n) {
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(5);
    enc.fill(6);
    vesk::crypto::SigningKey signer(seed);
    vesk::crypto::EncryptionKey encryption(enc);
    std::vector<Message> out;
    for (int i = 0; i < n; ++i) {
        const auto digest = vesk::crypto::sha256(area + " message " + std::to_string(i));
        Message m;
        m.msg_id = vesk::text::to_hex(std::span(digest.data(), 4));
        m.area_name = area;
        m.from_user = "Author";
        m.from_node = "0xe1";
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "Subject " + std::to_string(i);
        char ts[32];
        std::snprintf(ts, sizeof ts, "2026-12-%02d %02d:%02d", 1 + i / 1440 % 28, i / 60 % 24, i % 60);
        m.timestamp = ts;
        m.body = "Text of message " + std::to_string(i) + ".";
        vesk::crypto::sign_message(m, signer, encryption);
        out.push_back(std::move(m));
    }
    return out;
}

// A store with the given areas, each holding its messages but the last `missing`.
void make_store(const fs::path& file, const std::map<std::string, int>& areas, int missing) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    std::thread([&] {
        vesk::database::DbFileOverride o(file);
        DatabaseManager::init_db();
        for (const auto& [area, n] : areas) {
            DatabaseManager::add_echo_area(area, "English");
            auto ms = messages(area, n);
            ms.resize(static_cast<std::size_t>(n - missing));
            DatabaseManager::add_messages(ms);
        }
        DatabaseManager::close_thread_connection();
    }).join();
}

// SYNC_REQ frames the client sends and SYNC_OFFER frames it receives, with their times.
class ProbeWatch {
public:
    ProbeWatch(ac::InterfacePtr client, std::uint32_t client_num) : client_(std::move(client)) {
        out_ =
            vesk::bus::Bus::global().subscribe(vesk::bus::topics::kFrameOutgoing, [this](const vesk::bus::Kwargs& kw) {
                const auto* f = kw.get_if<vesk::bus::Bytes>("frag");
                if (f == nullptr) return;
                // One fragment frames of the client: a probe is a single fragment.
                std::lock_guard lock(m_);
                out_frags_.push_back(*f);
            });
        in_ = vesk::bus::Bus::global().subscribe(
            vesk::bus::topics::kReceivePrivateApp, [this](const vesk::bus::Kwargs& kw) {
                const auto* iface = kw.get_if<ac::InterfacePtr>("interface");
                if (iface == nullptr || *iface != client_) return;
                const auto* packet = kw.get_if<nlohmann::ordered_json>("packet");
                if (packet == nullptr) return;
                const auto p = ac::read_packet(*packet);
                if (!p.from) return;
                std::lock_guard lock(m_);
                auto& codec = codecs_.try_emplace(*p.from, 200).first->second;
                std::optional<ac::Bytes> frame;
                try {
                    frame = codec.assemble_fragment(ff::ByteView(p.payload.data(), p.payload.size()));
                } catch (...) {
                    return;
                }
                if (!frame) return;
                try {
                    const auto u = ff::FrameForge::unpack(*frame);
                    if (u.packet_type != ff::SYNC_OFFER || !u.payload.is_object()) return;
                    if (!first_offer_) first_offer_ = std::chrono::steady_clock::now();
                    if (auto a = u.payload.find("area"); a != u.payload.end() && a->is_string())
                        areas_.insert(a->get<std::string>());
                } catch (...) {}
            });
        (void)client_num;
    }
    ~ProbeWatch() {
        vesk::bus::Bus::global().unsubscribe(vesk::bus::topics::kFrameOutgoing, out_);
        vesk::bus::Bus::global().unsubscribe(vesk::bus::topics::kReceivePrivateApp, in_);
    }
    // SYNC_REQ frames among what the process's carriers handed to the air (only the client
    // sends them).
    int probes() {
        std::lock_guard lock(m_);
        int n = 0;
        for (const auto& f : out_frags_) {
            try {
                ff::FrameForge codec(200);  // fresh: only single-fragment frames complete
                auto frame = codec.assemble_fragment(ff::ByteView(f.data(), f.size()));
                if (frame && ff::FrameForge::unpack(*frame).packet_type == ff::SYNC_REQ) ++n;
            } catch (...) {}
        }
        return n;
    }
    std::optional<std::chrono::steady_clock::time_point> first_offer() {
        std::lock_guard lock(m_);
        return first_offer_;
    }
    std::size_t areas() {
        std::lock_guard lock(m_);
        return areas_.size();
    }

private:
    ac::InterfacePtr client_;
    vesk::bus::ListenerId out_ = 0, in_ = 0;
    std::mutex m_;
    std::vector<ac::Bytes> out_frags_;
    std::map<std::uint32_t, ff::FrameForge> codecs_;
    std::optional<std::chrono::steady_clock::time_point> first_offer_;
    std::set<std::string> areas_;
};

// The request client's waits scaled by kScale, probing as `mode` says.
nc::Timing scaled_request_timing(nc::ProbeWait mode) {
    nc::Timing n;
    n.presence_poll_interval = nc::_PRESENCE_POLL_INTERVAL * kScale;
    n.broadcast_probe_resend = nc::BROADCAST_PROBE_RESEND * kScale;
    n.probe_broadcast_timeout = nc::PROBE_BROADCAST_TIMEOUT * kScale;
    n.addressed_wait_safety_cap = nc::ADDRESSED_WAIT_SAFETY_CAP * kScale;
    n.sync_request_timeout = nc::SYNC_REQUEST_TIMEOUT * kScale;
    n.area_sync_retry_backoff = nc::AREA_SYNC_RETRY_BACKOFF * kScale;
    n.probe_wait = mode;
    return n;
}

const char* mode_name(nc::ProbeWait m) {
    switch (m) {
        case nc::ProbeWait::shorter:
            return "shorter";
        case nc::ProbeWait::longer:
            return "longer";
        default:
            return "while_answer_arrives";
    }
}

void BM_ProbeWait(benchmark::State& state) {
    const bool hub = state.range(0) == 0;
    const auto mode = static_cast<nc::ProbeWait>(state.range(1));
    vesk::air_carrier::AirCarrierTestPeer::reset_process_state();
    const auto carrier_timing = vesk::bench::scaled_carrier_timing(kScale);
    const auto request_timing = scaled_request_timing(mode);
    const fs::path hub_store = work_dir() / "hub.db";
    const fs::path client_store = work_dir() / "client.db";
    const std::map<std::string, int> areas =
        hub ? std::map<std::string, int>{{"EN.BIG", kBigArea}, {"EN.SMALL", kSmallArea}}
            : std::map<std::string, int>{{"EN.TALK", kSmallArea}};
    make_store(hub_store, areas, 0);
    for (auto _ : state) {
        state.PauseTiming();
        make_store(client_store, areas, kMissing);
        vesk::database::set_db_file(client_store);
        nc::NexusCallerTestPeer::clear_recent_pushes();
        vesk::meshsim::AirOptions air;
        air.airtime = true;
        air.airtime_scale = kScale;
        air.ack_timeout = std::chrono::milliseconds(static_cast<int>(3000 * kScale));
        air.max_retransmissions = 3;
        vesk::test::Mesh mesh(air, 2);
        if (!hub)
            mesh.sim().set_link_both(mesh.node(0).num(), mesh.node(1).num(), vesk::meshsim::LinkSpec{.hears = false});
        std::unique_ptr<vesk::echo_desk::EchoDesk> desk;
        const std::string hub_id = ff::canonical_node_id(mesh.node(1).num());
        if (hub) {
            vesk::echo_desk::EchoDeskOptions opts;
            opts.db_file = hub_store;
            desk = std::make_unique<vesk::echo_desk::EchoDesk>(hub_id, opts);
            vesk::echo_desk::start_radio_on(*desk, mesh.node(1).client, 200, carrier_timing);
        }
        ProbeWatch watch(mesh.node(0).client, mesh.node(0).num());
        const auto a0 = mesh.node(0).board->stats();
        const auto b0 = mesh.node(1).board->stats();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        nc::RequestContext c;
        c.node_id = ff::canonical_node_id(mesh.node(0).num());
        c.interface = nc::air_board(mesh.node(0).client, carrier_timing);
        c.timing = request_timing;
        c.is_node_present = [hub, hub_id](const std::string& id) { return hub && id == hub_id; };
        const auto result = nc::sync_all_subscriptions(c);
        const auto end = std::chrono::steady_clock::now();
        state.PauseTiming();
        mesh.sim().sync();
        // What the hub still puts on the air for answers nobody waits for any more.
        std::this_thread::sleep_for(std::chrono::duration<double>(60 * kScale));
        mesh.sim().sync();
        const auto a1 = mesh.node(0).board->stats();
        const auto b1 = mesh.node(1).board->stats();
        state.counters["probe_air_s"] = a1.airtime_seconds - a0.airtime_seconds;
        state.counters["answer_air_s"] = b1.airtime_seconds - b0.airtime_seconds;
        state.counters["probes"] = watch.probes();
        const auto first = watch.first_offer();
        state.counters["first_offer_s"] = first ? std::chrono::duration<double>(*first - start).count() / kScale : 0.0;
        state.counters["areas"] = static_cast<double>(watch.areas());
        state.counters["pulled"] = result.at("pulled").get<int>();
        state.counters["poll_s"] = std::chrono::duration<double>(end - start).count() / kScale;
        if (desk) desk->stop_radio();
        state.ResumeTiming();
    }
    state.SetLabel(std::string(hub ? "offer_over_60s " : "no_hub ") + mode_name(mode));
}

BENCHMARK(BM_ProbeWait)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"no_hub", "mode"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
