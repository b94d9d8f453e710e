// Big areas and big messages over the radio, with the whole programs: a hub without internet
// and a node, each the headless program on a simulated LongFast board, with time scaled
// through TK_VESK_TIME_SCALE (the mail poll, carrier rounds and request waits).
//
// - An area of thousands of messages, and one of hundreds under ids of the longest length,
//   seeded into the hub's store with signed messages, reaches a new node by radio: every
//   message arrives, once.
// - A message larger than any radio message frame is refused by the hub when pushed by radio,
//   with an acknowledgement that names it (so that its pusher stops); the node's own program
//   never pushes such a message by radio, and pushes the others.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "air_carrier/air_carrier.h"
#include "frame_forge/constants.h"
#include "frame_forge/frame_forge.h"
#include "meshtastic/mesh.pb.h"
#include "platform/meshlink/board_client.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "tests/e2e/topology.h"
#include "tools/meshsim/sim.h"
#include "tools/testkit/ports.h"

namespace {

using namespace vesk::e2e;
namespace testkit = vesk::testkit;
namespace meshsim = vesk::meshsim;
namespace ac = vesk::air_carrier;
namespace ff = vesk::frame_forge;
using vesk::database::DatabaseManager;
using vesk::models::Message;

constexpr const char* TALK = "EN.TALK";
// Real seconds per simulated second of the programs' waits (VESK_RADIO_BIG_SCALE sets
// another). A hub gives each radio requester a share of its air, some 16 KiB of answers in ten
// minutes, so an area of thousands of messages takes hours of simulated time to travel.
double scale_of_run() {
    if (const char* s = std::getenv("VESK_RADIO_BIG_SCALE"); s != nullptr && std::atof(s) > 0) return std::atof(s);
    return 0.003;
}
const double kScale = scale_of_run();
constexpr const char* kChannelPsk = "3c5e7a9b1d2f4a6c8e0b2d4f6a8c0e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f2a4c";
constexpr std::uint32_t kHubNum = 0x5b1a0001, kNodeNum = 0x5b1a0002, kPusherNum = 0x5b1a0003;

std::string id_text(std::uint32_t num) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", num);
    return id;
}

std::vector<std::uint8_t> hex_bytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The message ids of an area in a store the running program shares (read only, WAL mode).
std::vector<std::string> stored_ids(const fs::path& db, const std::string& area) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return out;
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT msg_id FROM messages WHERE area_name = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, area.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW)
            if (const auto* t = sqlite3_column_text(st, 0)) out.emplace_back(reinterpret_cast<const char*>(t));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

std::string spread(std::uint64_t& x, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    while (s.size() < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s.push_back(digits[x & 15]);
    }
    return s;
}

// A message of another author, signed with that author's keys, under an id of `id_bytes`
// characters spread as random ids are, with a body of `body_bytes` such characters.
Message authored(int n, std::size_t id_bytes, std::size_t body_bytes) {
    std::uint64_t x = 0x2545f4914f6cdd1dULL * static_cast<std::uint64_t>(n + 7);
    Message m;
    m.msg_id = spread(x, id_bytes);
    m.area_name = TALK;
    m.from_user = "Author";
    m.from_node = "0xe1";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Subject " + std::to_string(n);
    m.timestamp = "2026-12-15 20:00";
    m.body = body_bytes == 0 ? "Body of message " + std::to_string(n) : spread(x, body_bytes);
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(3);
    enc.fill(4);
    vesk::crypto::sign_message(m, vesk::crypto::SigningKey(seed), vesk::crypto::EncryptionKey(enc));
    m.is_verified = true;
    return m;
}

// Messages written into a store directly, before its program starts.
void seed_store(const fs::path& db, const std::vector<Message>& messages) {
    vesk::database::DbFileOverride use(db);
    DatabaseManager::init_db();
    DatabaseManager::add_echo_area(TALK, "English talk");
    for (const auto& m : messages)
        if (!DatabaseManager::add_message(m)) throw std::runtime_error("the store refused " + m.msg_id);
    DatabaseManager::close_thread_connection();
}

// One whole program on one board of the air.
class Program {
public:
    Program(const fs::path& home, const std::string& name, std::uint32_t num, int board_port, const Json& dep)
        : node_(home, id_text(num), name, dep) {
        fs::create_directories(home / "language");
        for (const auto& f : fs::directory_iterator(VESK_LANGUAGE_DIR))
            fs::copy_file(f.path(), home / "language" / f.path().filename(), fs::copy_options::overwrite_existing);
        std::ofstream(home / "config.json") << Json{
            {"language", "en"},
            {"terms_accepted", true},
            {"first_name", name},
            {"connection_type", "tcp"},
            {"tcp_host", "127.0.0.1:" + std::to_string(board_port)},
            {"internet_sync_enabled", false},
            {"near_scout_enabled", false},
            {"gateway_lease_enabled", false},
            {"broker_span_enabled", false},
            // Nothing listens there: no program has internet, the hub included.
            {"internet_probe_resolvers", Json::array({"127.0.0.1:9"})},
            {"dht_bootstrap_nodes", Json::array({Json::array({"127.0.0.1", 9})})},
            {"stun_servers", Json::array({Json::array({"127.0.0.1", 9})})},
            {"log_level", "INFO"}}.dump(2);
        node_.must({"subscribe", TALK, "English talk"});
    }
    ~Program() { stop(); }
    void start() {
        program_ =
            std::make_unique<Child>(std::vector<std::string>{TK_VESK_EXE},
                                    std::map<std::string, std::string>{{"TK_VESK_HOME", node_.home().string()},
                                                                       {"TK_VESK_HEADLESS", "1"},
                                                                       {"TK_VESK_TIME_SCALE", std::to_string(kScale)}},
                                    node_.home() / "stdout.txt", node_.home() / "stderr.txt");
    }
    void stop() {
        if (program_) program_->stop(30s);
        program_.reset();
    }
    bool alive() { return program_ && program_->alive(); }
    fs::path db() const { return node_.home() / "tk-vesk.db"; }
    std::vector<std::string> ids() const { return stored_ids(db(), TALK); }
    std::string log() const { return slurp(node_.home() / "tk-vesk.log"); }

private:
    Node node_;
    std::unique_ptr<Child> program_;
};

// The simulated air: the hub's board, the node's and a third whose client the test drives.
// Every transmission is counted per board (routing acknowledgements and relays aside).
class Air {
public:
    Air() {
        meshsim::AirOptions air;
        air.on_transmission = [this](const meshsim::Transmission& t) {
            if (t.acknowledgement || t.relayed) return;
            std::lock_guard l(m_);
            bytes_[t.board] += t.bytes_on_air;
        };
        sim_ = std::make_unique<meshsim::Simulator>(air);
        for (auto [num, role] : {std::pair{kHubNum, meshtastic::Config_DeviceConfig_Role_ROUTER},
                                 std::pair{kNodeNum, meshtastic::Config_DeviceConfig_Role_CLIENT},
                                 std::pair{kPusherNum, meshtastic::Config_DeviceConfig_Role_CLIENT}}) {
            meshsim::BoardSpec spec;
            spec.node_num = num;
            spec.role = role;
            spec.preset = meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST;
            spec.tcp_port = static_cast<std::uint16_t>(testkit::free_tcp_port());
            spec.announce_on_start = false;
            ports_[num] = sim_->add_board(spec).port();
        }
        sim_->announce_all();
    }
    int port(std::uint32_t num) const { return ports_.at(num); }
    std::size_t bytes_sent(std::uint32_t num) {
        std::lock_guard l(m_);
        return bytes_[num];
    }

private:
    std::mutex m_;
    std::map<std::uint32_t, std::size_t> bytes_;
    std::map<std::uint32_t, int> ports_;
    std::unique_ptr<meshsim::Simulator> sim_;
};

// What a case seeds at the hub and what it expects.
struct BigCase {
    const char* name;
    int messages;          // in the hub's area
    std::size_t id_bytes;  // of each id
    // Simulated seconds for the whole area to arrive: about twice what a run on an idle
    // machine takes (some 16,000 and 19,000 s: the data answers and the offers that walk the
    // area, at the requester's share of the hub's air of 16 KiB a ten-minute window).
    double bound;
};

class RadioBig : public ::testing::Test {
protected:
    void SetUp() override {
        dep_ = deployment(std::string(64, '0'), 9, RELAY_TOKEN);
        dep_["RELAY_HOST"] = "127.0.0.1:9";
        dep_["GITHUB_RAW_HOST"] = "127.0.0.1:9";
        dep_["NETWORK_STATS_HOST"] = "127.0.0.1:9";
        dep_["VESK_MESH_CHANNEL_PSK"] = kChannelPsk;
        hub_ = std::make_unique<Program>(dir_.path() / "hub", "hub", kHubNum, air_.port(kHubNum), dep_);
        node_ = std::make_unique<Program>(dir_.path() / "node", "node", kNodeNum, air_.port(kNodeNum), dep_);
    }
    void TearDown() override {
        if (IsSkipped()) return;  // its programs never started
        for (auto* p : {node_.get(), hub_.get()}) {
            EXPECT_TRUE(p->alive()) << "a program ended on its own";
            p->stop();
        }
    }
    // Waits `sim_seconds` of simulated time at most for `done`.
    static bool within(double sim_seconds, const std::function<bool()>& done) {
        return wait_until(done, std::chrono::milliseconds(static_cast<long long>(sim_seconds * kScale * 1000)), 200ms);
    }

    TempDir dir_{"vesk-radio-big"};
    Air air_;
    Json dep_;
    std::unique_ptr<Program> hub_, node_;
};

class RadioBigArea : public RadioBig, public ::testing::WithParamInterface<BigCase> {};

}  // namespace

// An area whose offer no radio answer could carry whole reaches a new node over the radio:
// every message arrives, once, and nothing goes back to the hub.
//
// The hub spends at most its air budget on one requester (a quarter of half its board's duty
// cycle per hour), so such an area takes a new node many simulated hours: these cases run when
// VESK_RADIO_BIG_AREAS=1 (with VESK_RADIO_BIG_SCALE to fit them in the time at hand), not in
// every suite run; the bound of each offer and answer is held by the request client's tests.
TEST_P(RadioBigArea, EveryMessageArrivesAtANewNode) {
    const char* wanted = std::getenv("VESK_RADIO_BIG_AREAS");
    if (wanted == nullptr || std::string(wanted) != "1")
        GTEST_SKIP() << "a big area over the radio takes many simulated hours within the hub's air budget: "
                        "set VESK_RADIO_BIG_AREAS=1 to run it";
    const BigCase& c = GetParam();
    std::vector<Message> area;
    std::set<std::string> want;
    for (int i = 0; i < c.messages; ++i) {
        area.push_back(authored(i, c.id_bytes, 0));
        want.insert(area.back().msg_id);
    }
    ASSERT_EQ(want.size(), area.size());
    seed_store(hub_->db(), area);
    hub_->start();
    node_->start();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> got;
    const bool all = within(c.bound, [&] {
        got = node_->ids();
        return got.size() >= want.size();
    });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kScale;
    std::printf("[%s] %zu of %zu messages at the node after %.0f simulated s\n", c.name, got.size(), want.size(), took);
    RecordProperty("arrived", static_cast<int>(got.size()));
    EXPECT_TRUE(all) << got.size() << " of " << want.size() << " arrived\n" << node_->log().substr(0, 4000);
    const std::set<std::string> have(got.begin(), got.end());
    EXPECT_EQ(have.size(), got.size()) << "duplicates";
    EXPECT_EQ(have, want);
    EXPECT_EQ(hub_->ids().size(), area.size());
}

INSTANTIATE_TEST_SUITE_P(Areas, RadioBigArea,
                         ::testing::Values(BigCase{"ThreeThousandMessages", 3000, 8, 36000},
                                           BigCase{"LongIds", 900, 128, 40000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A push by radio larger than a radio message frame: the hub refuses it with an acknowledgement
// naming it and keeps nothing of it; the node's program, holding such a message and a small
// one, pushes the small one and never the big one, pass after pass.
TEST_F(RadioBig, APushOverTheRadioBoundIsRefusedByNameAndNeverPushedAgain) {
    const Message big = authored(1, 8, 40000);
    const Message small = authored(2, 8, 0);
    Json push = big.to_dict();
    push["area"] = TALK;
    push["area_title"] = TALK;
    const auto frame = ff::FrameForge::pack(ff::ECHO_MSG, id_text(kPusherNum), push);
    ASSERT_GT(frame.size(), ff::radio_message_max_bytes(200));
    ASSERT_LE(frame.size(), 196u * ff::MAX_FRAGMENTS);  // a frame the carrier may send at all
    seed_store(node_->db(), {big, small});
    hub_->start();
    node_->start();

    // The node's program pushes the small one and never the big one.
    ASSERT_TRUE(within(3600, [&] { return !hub_->ids().empty(); })) << node_->log().substr(0, 4000);
    const std::size_t after_first = air_.bytes_sent(kNodeNum);
    // Four more mail polls (one a simulated minute).
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(4 * 60 * kScale * 1000)));
    EXPECT_EQ(hub_->ids(), std::vector<std::string>{small.msg_id});
    const std::size_t sent = air_.bytes_sent(kNodeNum);
    std::printf(
        "node sent %zu bytes on the air until the small push arrived, %zu in four polls after; the big "
        "push's frame has %zu\n",
        after_first, sent - after_first, frame.size());
    EXPECT_LT(sent, frame.size()) << "the node's board sent the big push";

    // Another sender pushes it by radio: refused by name, nothing kept.
    vesk::meshlink::ClientOptions o;
    o.config_timeout = 20s;
    o.auto_reconnect = false;
    auto board =
        vesk::meshlink::BoardClient::open_tcp("127.0.0.1", static_cast<std::uint16_t>(air_.port(kPusherNum)), o);
    {
        auto& local = board->localNode();
        local.requestSessionKey();
        ASSERT_TRUE(wait_until([&] { return local.adminSessionPassKey().has_value(); }, 20s));
        auto slot = local.getDisabledChannel();
        ASSERT_TRUE(slot);
        slot->set_role(meshtastic::Channel::SECONDARY);
        const auto psk = hex_bytes(kChannelPsk);
        slot->mutable_settings()->set_name("Meshtastic-VESK");
        slot->mutable_settings()->set_psk(std::string(psk.begin(), psk.end()));
        const int index = slot->index();
        local.setChannel(*slot);
        local.writeChannel(index);
    }
    ac::AirCarrier carrier(board);
    std::mutex m;
    std::condition_variable cv;
    std::optional<ff::UnpackedFrame> answer;
    carrier.subscribe([&](std::uint32_t from, const ac::Bytes& f) {
        if (from != kHubNum) return;
        try {
            auto u = ff::FrameForge::unpack(f);
            if (u.packet_type != ff::ACK) return;
            std::lock_guard l(m);
            answer = std::move(u);
            cv.notify_all();
        } catch (const std::exception&) {}
    });
    ASSERT_TRUE(carrier.send_frame(frame, kHubNum));
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return answer.has_value(); })) << hub_->log().substr(0, 4000);
        EXPECT_EQ(answer->payload.value("status", ""), "OK");
        EXPECT_EQ(answer->payload.value("msg_id", ""), big.msg_id);
    }
    carrier.unsubscribe();
    EXPECT_EQ(hub_->ids(), std::vector<std::string>{small.msg_id});
}
