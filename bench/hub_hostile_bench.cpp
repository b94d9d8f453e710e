// The stand-alone hub under hostile input, each figure beside its baseline from
// the same run:
//   BM_AnswerDuringManyKeyFrame/keys   time until a one-key request on a second
//       connection, sent 300 ms after a frame of `keys` distinct keys, is
//       answered (answer_s), against the same request on an idle hub
//       (baseline_s); ratio = answer_s / baseline_s. answered = 0: no answer
//       within 120 s.
//   BM_PeakMemoryInflateBomb           the hub's VmHWM after a frame of about
//       15 KB that inflates to 15 MB of empty maps (peak_kb), against its VmHWM
//       after a normal request (baseline_kb); target_kb 262,144.
//   BM_PeakMemoryPartialFrames         VmHWM after 48 connections each sent
//       16 MiB of fragments of frames that never complete; target_kb 524,288.
//   BM_AnswerWithIdleConnections       time until a new client is answered
//       while 600 connections that send nothing are open (answer_s), against
//       the same request without them (baseline_s); target_s 10.
//   BM_PollWithUndrainedConnections    time until a new client's poll (an
//       offer, then a data request for two messages) is answered while 48
//       connections have each asked for an area of 300 messages of 60 KB and
//       read nothing (answer_s), against the same poll without them
//       (baseline_s); target_s 1; and the hub's VmHWM then (peak_kb).
// Each benchmark starts its own hub (the executable as tools/testkit/hub_process.h
// finds it, so VESK_BIN_DIR may point at another build).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame_forge/frame_forge.h"
#include "frame_forge/packet_type.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/models.h"
#include "tools/testkit/hub_process.h"

namespace {

namespace ff = vesk::frame_forge;
namespace tk = vesk::testkit;
using Clock = std::chrono::steady_clock;
using ff::Bytes;

Bytes deflated_frame(int type, const std::string& text) {
    Bytes frame = {0x54, 0x56, static_cast<std::uint8_t>(type), 1, 0, 0, 0x42, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 3};
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    Bytes body(size);
    compress2(body.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9);
    frame.insert(frame.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size));
    return frame;
}

// One connection that waits for answers as long as asked (the testkit client
// gives up after 10 s).
class PatientClient {
public:
    explicit PatientClient(int port) : sock_(tk::connect_to(port)) {}
    bool ok() const { return sock_ != nullptr; }
    void send_frame(const Bytes& frame) {
        ff::FrameForge codec(65535);
        try {
            for (const auto& f : codec.fragment_payload(7, frame)) {
                Bytes rec{static_cast<std::uint8_t>(f.size() >> 8), static_cast<std::uint8_t>(f.size())};
                rec.insert(rec.end(), f.begin(), f.end());
                sock_->write_all(rec);
            }
        } catch (const vesk::net::Error&) {
            // The hub ended the connection: no answer will come.
        }
    }
    // Seconds until a whole answer came, or nothing within `limit`.
    std::optional<double> answer_within(double limit, Clock::time_point since) {
        ff::FrameForge codec(65535);
        for (;;) {
            std::uint8_t len[2];
            if (!read_exact(len, 2, since, limit)) return std::nullopt;
            Bytes frag((static_cast<std::size_t>(len[0]) << 8) | len[1]);
            if (!read_exact(frag.data(), frag.size(), since, limit)) return std::nullopt;
            if (codec.assemble_fragment(ff::ByteView(frag.data(), frag.size()))) {
                return std::chrono::duration<double>(Clock::now() - since).count();
            }
        }
    }

private:
    bool read_exact(std::uint8_t* p, std::size_t n, Clock::time_point since, double limit) {
        std::size_t got = 0;
        try {
            while (got < n) {
                const double left = limit - std::chrono::duration<double>(Clock::now() - since).count();
                if (left <= 0 || !sock_->wait_readable(left)) return false;
                const std::size_t r = sock_->read_some(p + got, n - got);
                if (r == 0) return false;
                got += r;
            }
        } catch (const vesk::net::Error&) {
            return false;
        }
        return true;
    }
    vesk::net::SocketPtr sock_;
};

std::optional<double> timed_request(int port, double limit = 120) {
    PatientClient c(port);
    if (!c.ok()) return std::nullopt;
    const auto t0 = Clock::now();
    c.send_frame(ff::FrameForge::pack(ff::AREAFIX_CMD, 0x1234, tk::Json{{"command", "%LIST"}}));
    return c.answer_within(limit, t0);
}

void BM_AnswerDuringManyKeyFrame(benchmark::State& state) {
    const auto keys = static_cast<int>(state.range(0));
    std::string text = "{\"command\":\"%LIST\"";
    for (int i = 0; i < keys; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    const Bytes attack = deflated_frame(ff::AREAFIX_CMD, text);
    tk::HubProcess hub;
    const auto baseline = timed_request(hub.port());
    std::optional<double> answer;
    for (auto _ : state) {
        PatientClient attacker(hub.port());
        attacker.send_frame(attack);
        // The hub reads a connection's records in turn with other connections'
        // records: give it the moment to have read the whole attack frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        answer = timed_request(hub.port());
        attacker.answer_within(180, Clock::now());
    }
    state.counters["frame_bytes"] = static_cast<double>(attack.size());
    state.counters["answered"] = answer ? 1 : 0;
    state.counters["answer_s"] = answer.value_or(120);
    state.counters["baseline_s"] = baseline.value_or(0);
    state.counters["ratio"] = baseline && *baseline > 0 ? answer.value_or(120) / *baseline : 0;
}
BENCHMARK(BM_AnswerDuringManyKeyFrame)->Arg(80'000)->Arg(160'000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PeakMemoryInflateBomb(benchmark::State& state) {
    std::string text = "{\"command\":[{}";
    while (text.size() < 15'000'000) text += ",{}";
    text += "]}";
    const Bytes bomb = deflated_frame(ff::AREAFIX_CMD, text);
    tk::HubProcess hub;
    timed_request(hub.port());
    const long baseline = hub.peak_rss_kb();
    for (auto _ : state) {
        PatientClient attacker(hub.port());
        attacker.send_frame(bomb);
        attacker.answer_within(60, Clock::now());  // ends when the hub closes the connection
    }
    const bool serving = timed_request(hub.port(), 10).has_value();
    state.counters["frame_bytes"] = static_cast<double>(bomb.size());
    state.counters["peak_kb"] = static_cast<double>(hub.peak_rss_kb());
    state.counters["baseline_kb"] = static_cast<double>(baseline);
    state.counters["target_kb"] = 256.0 * 1024;
    state.counters["ratio"] = static_cast<double>(hub.peak_rss_kb()) / (256.0 * 1024);
    state.counters["serving"] = serving ? 1 : 0;
}
BENCHMARK(BM_PeakMemoryInflateBomb)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PeakMemoryPartialFrames(benchmark::State& state) {
    constexpr int kConnections = 48;
    constexpr std::size_t kChunk = 65'531;
    tk::HubProcess hub;
    timed_request(hub.port());
    const long baseline = hub.peak_rss_kb();
    for (auto _ : state) {
        std::vector<std::unique_ptr<tk::Client>> clients;
        for (int i = 0; i < kConnections; ++i)
            clients.push_back(std::make_unique<tk::Client>(hub.port(), nullptr, 65535));
        std::vector<std::thread> senders;
        for (int i = 0; i < kConnections; ++i) {
            senders.emplace_back([&, i] {
                Bytes fragment(4 + kChunk, static_cast<std::uint8_t>(i));
                try {
                    for (int f = 0; f < 8; ++f) {
                        for (int id = 1; id <= 32; ++id) {
                            fragment[0] = 0;
                            fragment[1] = static_cast<std::uint8_t>(id);
                            fragment[2] = static_cast<std::uint8_t>(f);
                            fragment[3] = 255;
                            clients[static_cast<std::size_t>(i)]->send_record(fragment);
                        }
                    }
                } catch (const std::exception&) {}
            });
        }
        for (auto& t : senders) t.join();
        clients.back()->ask(ff::AREAFIX_CMD, tk::Json::object());  // all records of that one were read
    }
    const bool serving = timed_request(hub.port(), 10).has_value();
    state.counters["peak_kb"] = static_cast<double>(hub.peak_rss_kb());
    state.counters["baseline_kb"] = static_cast<double>(baseline);
    state.counters["target_kb"] = 512.0 * 1024;
    state.counters["ratio"] = static_cast<double>(hub.peak_rss_kb()) / (512.0 * 1024);
    state.counters["serving"] = serving ? 1 : 0;
}
BENCHMARK(BM_PeakMemoryPartialFrames)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AnswerWithIdleConnections(benchmark::State& state) {
    tk::HubProcess hub;
    const auto baseline = timed_request(hub.port());
    std::optional<double> answer;
    for (auto _ : state) {
        std::vector<std::unique_ptr<PatientClient>> idle;
        for (int i = 0; i < 600; ++i) idle.push_back(std::make_unique<PatientClient>(hub.port()));
        answer = timed_request(hub.port(), 30);
    }
    state.counters["answered"] = answer ? 1 : 0;
    state.counters["answer_s"] = answer.value_or(30);
    state.counters["baseline_s"] = baseline.value_or(0);
    state.counters["target_s"] = 10;
    state.counters["ratio"] = answer.value_or(30) / 10;
}
BENCHMARK(BM_AnswerWithIdleConnections)->Iterations(1)->Unit(benchmark::kSecond);

// 300 messages of 60 KB in EN.TALK of the hub's store; their ids.
std::vector<std::string> store_large_area(const std::filesystem::path& db) {
    vesk::database::DbFileOverride use(db);
    vesk::database::DatabaseManager::init_db();
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    std::array<std::uint8_t, 32> enc{};
    enc.fill(8);
    vesk::crypto::SigningKey signer(seed);
    vesk::crypto::EncryptionKey encryption(enc);
    std::mt19937 rng(55);
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::vector<std::string> ids;
    for (int i = 0; i < 300; ++i) {
        vesk::models::Message m;
        char id[16];
        std::snprintf(id, sizeof id, "1a%06d", i);
        m.msg_id = id;
        m.area_name = "EN.TALK";
        m.from_user = "Bench";
        m.from_node = "0xaaaa";
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "Large";
        m.timestamp = "2026-12-15 20:00";
        m.body.resize(60 * 1024);
        for (auto& c : m.body) c = kAlphabet[pick(rng)];
        vesk::crypto::sign_message(m, signer, encryption);
        vesk::database::DatabaseManager::add_message(m);
        ids.push_back(m.msg_id);
    }
    return ids;
}

// Seconds until a new client's offer and a data request for two messages are both answered.
std::optional<double> timed_poll(int port, const std::vector<std::string>& ids) {
    const auto t0 = Clock::now();
    tk::Client c(port);
    if (!c.ask(ff::SYNC_REQ, tk::Json{{"area", "EN.TALK"}}, 0x7777)) return std::nullopt;
    if (!c.ask(ff::GET_DATA, tk::Json{{"area", "EN.TALK"}, {"msg_ids", {ids[7], ids[8]}}}, 0x7777)) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PollWithUndrainedConnections(benchmark::State& state) {
    constexpr int kConnections = 48;
    tk::HubProcess hub;
    const auto ids = store_large_area(hub.home() / "tk-vesk.db");
    const auto baseline = timed_poll(hub.port(), ids);
    std::optional<double> answer;
    for (auto _ : state) {
        std::vector<std::unique_ptr<tk::Client>> stalled;
        for (int i = 0; i < kConnections; ++i) {
            auto c = std::make_unique<tk::Client>(hub.port());
            std::vector<std::string> mine(ids.begin() + i, ids.end());
            mine.insert(mine.end(), ids.begin(), ids.begin() + i);
            c->request(ff::GET_DATA, tk::Json{{"area", "EN.TALK"}, {"msg_ids", mine}},
                       0x5000 + static_cast<std::uint32_t>(i));
            stalled.push_back(std::move(c));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        answer = timed_poll(hub.port(), ids);
    }
    state.counters["answered"] = answer ? 1 : 0;
    state.counters["answer_s"] = answer.value_or(20);
    state.counters["baseline_s"] = baseline.value_or(0);
    state.counters["target_s"] = 1;
    state.counters["ratio"] = answer.value_or(20) / 1;
    state.counters["peak_kb"] = static_cast<double>(hub.peak_rss_kb());
}
BENCHMARK(BM_PollWithUndrainedConnections)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
