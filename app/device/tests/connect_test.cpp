// The device link against simulated boards: connecting over TCP and over a pseudo-terminal,
// the demo device when no board answers, reconnecting after the board went away, the own
// channel on the board, the settings written back beside another writer, and the identity
// read by other threads while the link connects and closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "app/device/tests/device_fixture.h"
#include "frame_forge/constants.h"
#include "meshtastic/config.pb.h"
#include "tools/meshsim/sim.h"
#include "tools/testkit/ports.h"

namespace vesk::device {
namespace {

using config::ConfigManager;
using testing::DeviceLog;

// Default node number of a simulated board. The manager reports it as the lower-case hex text
// "0x5a1d0001", which the tests compare with literally, so changing it means changing those
// strings too.
constexpr std::uint32_t BOARD = 0x5a1d0001;

std::string own_name() { return std::string(frame_forge::VESK_MESH_CHANNEL_NAME); }

// A loopback port with nothing listening on it.
int dead_port() { return testkit::free_tcp_port(); }

// Reads the whole file as text, so two snapshots can be compared byte for byte. A file that cannot
// be opened gives an empty string, not an error.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The master side of a new pseudo-terminal and the path of its slave, held open so that the
// master never reads as an error.
struct Pty {
    // The destructor leaves this descriptor alone; the serial test hands it to the simulated
    // board.
    int master = -1;
    int slave = -1;
    std::string slave_name;
    Pty() {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        // If the multiplexer inside /dev/pts cannot be opened, posix_openpt is tried instead.
        master = ::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave can be opened only after grantpt and unlockpt, and the short-circuit skips
        // both when there is no master.
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
        char name[256];
        // The reentrant form writes into the local buffer instead of one shared by the whole
        // process.
        if (::ptsname_r(master, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
        slave_name = name;
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) throw std::runtime_error("cannot open the pty's slave");
        // Raw mode turns off echo, line buffering and newline translation. Without it the terminal
        // would echo the board's bytes back to it and alter binary frames that happen to contain
        // control characters.
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
    }
    ~Pty() { ::close(slave); }
};

// Gives each test a fresh home and a fresh simulator. A DeviceManager local to a test body is
// destroyed before these members, so it closes its link while the simulator and the home still
// exist, unless the test resets the simulator itself.
struct Connect : ::testing::Test {
    testing::TempHome home;
    std::unique_ptr<meshsim::Simulator> sim = std::make_unique<meshsim::Simulator>();

    // The log is one object shared by all tests in the process; lines left by an earlier test
    // would satisfy has() or raise count().
    void SetUp() override { DeviceLog::get().clear(); }

    // Adds a board to the current simulator and returns a reference to it. The reference must not
    // be used once sim is reset or replaced. The defaults, RU and ROUTER, are what the tests
    // expect to find in the saved settings.
    meshsim::Board& add_board(
        std::uint32_t num = BOARD,
        meshtastic::Config_LoRaConfig_RegionCode region = meshtastic::Config_LoRaConfig_RegionCode_RU,
        meshtastic::Config_DeviceConfig_Role role = meshtastic::Config_DeviceConfig_Role_ROUTER) {
        meshsim::BoardSpec spec;
        spec.node_num = num;
        spec.region = region;
        spec.role = role;
        spec.announce_on_start = false;
        return sim->add_board(spec);
    }
    static ordered_json tcp_settings(int port) {
        return ordered_json{{"connection_type", "tcp"}, {"tcp_host", "127.0.0.1:" + std::to_string(port)}};
    }
    // Sets neither an opener nor a clock, so unlike the tests on a manual clock these go through
    // the real TCP and serial transports. The probe's fixed answer is also why has_internet() is
    // true after a connect.
    static DeviceOptions options() {
        DeviceOptions o;
        o.internet_probe = [] { return true; };  // never a public host from a test
        return o;
    }
    std::filesystem::path settings_file() const { return home.path() / "config.json"; }
};

// Follows one full life of a link: connect, create the channel, save the settings, close. The
// constructor returns after the connect has ended, so the results can be checked straight away.
TEST_F(Connect, OverTcpReadsTheBoardCreatesTheChannelAndWritesTheSettingsBack) {
    auto& board = add_board();
    DeviceManager m(tcp_settings(board.port()), options());
    ASSERT_FALSE(m.is_mock()) << m.mock_reason().value_or("");
    EXPECT_EQ(m.node_id(), "0x5a1d0001");
    EXPECT_EQ(m.role(), "ROUTER");
    EXPECT_EQ(m.board_region(), "RU");
    EXPECT_TRUE(m.has_internet());
    EXPECT_TRUE(m.is_hub());
    EXPECT_EQ(m.mock_reason(), std::nullopt);
    EXPECT_NE(m.interface(), nullptr);
    EXPECT_EQ(m.interface_generation(), 1);

    // The own channel went into the first free slot and the board stored it.
    const auto slots = board.channels();
    // Stops the test here if the count differs, because the checks below index slots 1 to 7
    // directly.
    ASSERT_EQ(slots.size(), 8u);
    EXPECT_EQ(slots[1].role(), meshtastic::Channel::SECONDARY);
    EXPECT_EQ(slots[1].settings().name(), own_name());
    EXPECT_EQ(slots[1].settings().psk(), testing::own_channel_psk());
    EXPECT_TRUE(slots[1].settings().uplink_enabled());
    EXPECT_TRUE(slots[1].settings().downlink_enabled());
    for (int i = 2; i < 8; ++i) EXPECT_EQ(slots[i].role(), meshtastic::Channel::DISABLED);
    EXPECT_TRUE(DeviceLog::get().has("Admin session key received after"));
    EXPECT_TRUE(DeviceLog::get().has("Channel Meshtastic-VESK created on the board"));
    EXPECT_TRUE(DeviceLog::get().has("Channel Meshtastic-VESK is stored on the board"));

    // Loaded afresh through ConfigManager, so these checks see what was stored and not the
    // manager's own copy.
    const auto saved = ConfigManager::load_config();
    EXPECT_EQ(saved["mock_mode"], false);
    EXPECT_EQ(saved["device"], "0x5a1d0001");
    EXPECT_EQ(saved["mock_role"], "ROUTER");
    EXPECT_EQ(saved["mock_has_internet"], true);
    EXPECT_EQ(saved["country"], "RU");  // from the board's region: no country was configured

    m.close();
    EXPECT_EQ(m.interface(), nullptr);
    // The generation counts closes as well as opens: 1 after the connect, 2 after this close.
    EXPECT_EQ(m.interface_generation(), 2);
    EXPECT_FALSE(m.is_mock());  // closed, not demo
    // The board notices the dropped connection on its own side, possibly after close() has
    // returned, so this is polled.
    EXPECT_TRUE(testing::eventually([&] { return !board.has_client(); }));
}

// The same connect over a serial device. The node number has six hex digits and the id is expected
// without padding, "0x5e41a1". The role is left at the spec's default, which reads back as CLIENT;
// with internet present that is no hub, while the ROUTER in the TCP test is one.
TEST_F(Connect, OverAPseudoTerminalSerialLink) {
    meshsim::BoardSpec spec;
    spec.node_num = 0x5e41a1;
    spec.serve_tcp = false;
    spec.region = meshtastic::Config_LoRaConfig_RegionCode_EU_868;
    spec.announce_on_start = false;
    auto& board = sim->add_board(spec);
    // Declared before the manager, so the slave stays open until the manager is gone. The master
    // must be attached before the manager is constructed, because the constructor already needs
    // the board's answers.
    Pty pty;
    board.attach_stream_fd(pty.master);
    DeviceManager m(ordered_json{{"connection_type", "serial"}, {"serial_port", pty.slave_name}}, options());
    ASSERT_FALSE(m.is_mock()) << m.mock_reason().value_or("");
    EXPECT_EQ(m.node_id(), "0x5e41a1");
    EXPECT_EQ(m.role(), "CLIENT");
    EXPECT_EQ(m.board_region(), "EU_868");
    EXPECT_FALSE(m.is_hub());
    EXPECT_EQ(board.channels()[1].settings().name(), own_name());
    const auto saved = ConfigManager::load_config();
    EXPECT_EQ(saved["device"], "0x5e41a1");
    EXPECT_FALSE(saved.contains("country"));  // EU_868 names no country
}

// Covers a port nobody listens on, a port that is not a number, a missing serial device, and a
// demo device asked for outright. The first three must report a failed connect, the last one the
// choice in the settings.
TEST_F(Connect, NoBoardFallsBackToTheDemoDeviceWithTheReason) {
    struct Case {
        ordered_json settings;
        std::string reason_part;
    };
    const std::vector<Case> cases = {
        {tcp_settings(dead_port()), "No board connected ("},
        {{{"connection_type", "tcp"}, {"tcp_host", "127.0.0.1:abc"}}, "No board connected ("},
        {{{"connection_type", "serial"}, {"serial_port", "/dev/nonexistent-tty"}}, "No board connected ("},
        {{{"mock_mode", true}, {"connection_type", "tcp"}, {"tcp_host", "127.0.0.1:1"}},
         "Demo device chosen in the settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        // A copy, since the cases are const. The role and the internet flag must come from these
        // settings: the probe in options() answers true, yet has_internet() is expected to be
        // false.
        ordered_json s = c.settings;
        s["mock_role"] = "CLIENT_BASE";
        s["mock_has_internet"] = false;
        DeviceManager m(s, options());
        EXPECT_TRUE(m.is_mock());
        ASSERT_TRUE(m.mock_reason());
        EXPECT_NE(m.mock_reason()->find(c.reason_part), std::string::npos) << *m.mock_reason();
        // The id used when the settings name no "device"; with one configured, the demo device
        // takes that id instead.
        EXPECT_EQ(m.node_id(), "0xDEV_NODE");
        EXPECT_EQ(m.role(), "CLIENT_BASE");
        EXPECT_FALSE(m.has_internet());
        EXPECT_EQ(m.interface(), nullptr);
        EXPECT_EQ(m.interface_generation(), 0);
        m.close();
        // Nothing was ever opened, so closing must not raise the generation from 0.
        EXPECT_EQ(m.interface_generation(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(settings_file()));  // only a real connect writes
}

// Takes one manager through a board, no board, and another board. Besides the identity it checks
// what a failed rescan must drop (nodes and peers) and what it must leave alone (the settings
// file).
TEST_F(Connect, ReconnectAfterTheBoardWentAway) {
    auto& first = add_board();
    DeviceManager m(tcp_settings(first.port()), options());
    ASSERT_FALSE(m.is_mock());
    m.register_node_event("0x77", "CLIENT", 1);
    m.register_internet_peer(ordered_json::array({"127.0.0.9", 9999}));
    // Without this check the empty snapshot after the reconnect would prove nothing.
    ASSERT_FALSE(m.get_active_nodes_snapshot().empty());
    const std::string settings_after_connect = file_text(settings_file());

    // This ends the life of the board behind `first`, so that reference is not used below.
    sim.reset();  // the board and its port are gone
    EXPECT_FALSE(m.reconnect());
    EXPECT_TRUE(m.is_mock());
    // The demo device after a failed rescan keeps neither the id nor the ROUTER role of the lost
    // board, and its id also differs from the one given by a failed first connect.
    EXPECT_EQ(m.node_id(), "0xb53e3355");
    EXPECT_EQ(m.role(), "CLIENT");
    EXPECT_TRUE(m.has_internet());
    EXPECT_NE(m.mock_reason().value_or("").find("No board connected"), std::string::npos);
    EXPECT_EQ(m.interface_generation(), 2);  // one open, one close
    EXPECT_TRUE(m.get_active_nodes_snapshot().empty());
    EXPECT_TRUE(m.get_internet_peers_snapshot().empty());
    EXPECT_EQ(file_text(settings_file()), settings_after_connect);  // a failed rescan writes nothing

    // A board is back (another one, on another port).
    sim = std::make_unique<meshsim::Simulator>();
    auto& second = add_board(0x5a1d0002, meshtastic::Config_LoRaConfig_RegionCode_UA_868,
                             meshtastic::Config_DeviceConfig_Role_CLIENT);
    // Changes the setting in the running manager; the next reconnect() picks up the new port from
    // there.
    m.set_config_value("tcp_host", "127.0.0.1:" + std::to_string(second.port()));
    EXPECT_TRUE(m.reconnect());
    EXPECT_FALSE(m.is_mock());
    EXPECT_EQ(m.node_id(), "0x5a1d0002");
    EXPECT_EQ(m.role(), "CLIENT");
    EXPECT_EQ(m.mock_reason(), std::nullopt);
    // The failed rescan opened nothing, so the count goes from 2 straight to 3.
    EXPECT_EQ(m.interface_generation(), 3);
    EXPECT_EQ(ConfigManager::load_config()["device"], "0x5a1d0002");
    EXPECT_EQ(m.board_region(), "UA_868");
    EXPECT_EQ(ConfigManager::load_config()["country"], "RU");  // a configured country is never replaced
    EXPECT_TRUE(second.has_client());
}

// Runs one connect per preset and compares all eight slots before and after it, so a write to a
// wrong slot shows up as well as a missing one.
TEST_F(Connect, OwnChannelOnBoardsOfEveryKind) {
    const std::string psk = testing::own_channel_psk();
    auto slot = [](int i, const std::string& name, const std::string& key) {
        return testing::channel_slot(i, name, key);
    };
    struct Case {
        const char* what;
        // Channels put on the board before the manager connects.
        std::vector<meshtastic::Channel> preset;
        std::optional<int> created_in;  // nothing: no write expected
        const char* warning;            // nullptr: no warning
    };
    std::vector<meshtastic::Channel> full;
    // Fills slots 1 to 7, which leaves none free for the own channel.
    for (int i = 1; i < 8; ++i) full.push_back(slot(i, "Busy" + std::to_string(i), "k"));
    // With slots 1 and 2 taken, the channel must go into slot 3. A channel counts as the own one
    // only if name and key both match: in the fourth case the search must pass the foreign one in
    // slot 2 and find the real one in slot 4, without a warning.
    const std::vector<Case> cases = {
        {"free slots after used ones", {slot(1, "Busy", "k"), slot(2, "Other", "k")}, 3, nullptr},
        {"the channel exists", {slot(5, own_name(), psk)}, std::nullopt, nullptr},
        {"a foreign channel of the same name",
         {slot(2, own_name(), "another key")},
         std::nullopt,
         "with another key; the own channel is not created"},
        {"a foreign one before the real one",
         {slot(2, own_name(), "another key"), slot(4, own_name(), psk)},
         std::nullopt,
         nullptr},
        {"every slot in use", full, std::nullopt, "No free channel slot on the board for Meshtastic-VESK"},
    };
    std::uint32_t num = 0x5a1d0100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceLog::get().clear();
        // Boards of earlier cases stay in the simulator, so each new one gets its own number,
        // starting at 0x5a1d0101.
        auto& board = add_board(++num);
        for (const auto& ch : c.preset) board.set_channel(ch);
        // Taken after the presets and before the connect, so any difference comes from the
        // manager.
        const auto before = board.channels();
        DeviceManager m(tcp_settings(board.port()), options());
        ASSERT_FALSE(m.is_mock()) << m.mock_reason().value_or("");
        const auto after = board.channels();
        for (int i = 0; i < 8; ++i) {
            if (c.created_in && *c.created_in == i) {
                EXPECT_EQ(after[i].settings().name(), own_name());
                EXPECT_EQ(after[i].settings().psk(), psk);
                EXPECT_EQ(after[i].role(), meshtastic::Channel::SECONDARY);
            } else {
                // The serialized form compares every set field of the slot, not just its name and
                // key.
                EXPECT_EQ(after[i].SerializeAsString(), before[i].SerializeAsString()) << "slot " << i;
            }
        }
        EXPECT_EQ(DeviceLog::get().has("created on the board"), c.created_in.has_value());
        if (c.warning) {
            EXPECT_EQ(DeviceLog::get().count(c.warning), 1);
        } else {
            EXPECT_FALSE(DeviceLog::get().has("with another key"));
            EXPECT_FALSE(DeviceLog::get().has("No free channel slot"));
        }
    }
}

// Two writers change the same settings at once. If the connect saved a copy it had read earlier,
// keys added in between would vanish; each one is looked for at the end.
TEST_F(Connect, WriteBackBesideAnotherSettingsWriterLosesNothing) {
    auto& board = add_board();
    ConfigManager::update([](ordered_json& c) { c["language"] = "en"; });
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        // Keeps writing while the link connects, and for a moment after.
        while (!stop.load() || written.load() < 50) {
            // Each pass adds a new key, and the counter rises only after the update has returned,
            // so it never counts an unfinished write.
            const int i = written.load();
            ConfigManager::update([i](ordered_json& c) { c["writer_" + std::to_string(i)] = i; });
            written = i + 1;
        }
    });
    {
        DeviceManager m(tcp_settings(board.port()), options());
        // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable,
        // which terminates the process.
        EXPECT_FALSE(m.is_mock());
        stop = true;
    }
    // After the join the counter is final and no update is under way, so the load sees the end
    // state.
    writer.join();
    const auto saved = ConfigManager::load_config();
    EXPECT_EQ(saved["language"], "en");
    EXPECT_EQ(saved["device"], "0x5a1d0001");
    EXPECT_EQ(saved["mock_role"], "ROUTER");
    EXPECT_EQ(saved["mock_mode"], false);
    EXPECT_EQ(saved["country"], "RU");
    // A lost key reads as -1, which equals no index.
    for (int i = 0; i < written.load(); ++i) EXPECT_EQ(saved.value("writer_" + std::to_string(i), -1), i) << i;
}

// Four threads read the identity while the main thread switches between a live and a dead port.
// They must see whole values from a known set, never a torn or empty one.
TEST_F(Connect, IdentityReadByOtherThreadsWhileTheLinkConnectsAndCloses) {
    auto& board = add_board();
    const int live_port = board.port();
    const int gone_port = dead_port();
    DeviceManager m(ordered_json{{"mock_mode", true}, {"device", "0xfeed"}}, options());
    // The configured demo id, the demo id after a failed rescan, and the board's id.
    const std::set<std::string> ids = {"0xfeed", "0xb53e3355", "0x5a1d0001"};
    const std::set<std::string> roles = {"CLIENT", "ROUTER"};
    std::atomic<bool> stop{false};
    // Readers count bad values and the main thread checks the total once, so a fault does not
    // flood the output with failures.
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (!ids.contains(m.node_id())) ++bad;
                if (!roles.contains(m.role())) ++bad;
                const auto region = m.board_region();
                if (region && *region != "RU") ++bad;
                const auto reason = m.mock_reason();
                if (reason && reason->empty()) ++bad;
                // Taken once and kept for both calls below; asking the manager again could give
                // null in between.
                if (const auto link = m.interface()) {
                    // A link taken may be closed under the reader: it must stay usable.
                    (void)link->localNode().nodeNum();
                    (void)link->nodesByNum();
                }
                (void)m.is_hub();
                (void)m.is_base();
                (void)m.get_self_node_info();
                (void)m.interface_generation();
                ++reads;
            }
        });
    }
    bool connected_once = false;
    for (int round = 0; round < 6; ++round) {
        // Rounds 0, 2 and 4 reach the board; rounds 1, 3 and 5 must fail and fall back to the demo
        // device.
        const bool live = round % 2 == 0;
        m.set_config_value("connection_type", "tcp");
        m.set_config_value("tcp_host", "127.0.0.1:" + std::to_string(live ? live_port : gone_port));
        EXPECT_EQ(m.reconnect(), live) << round;
        connected_once = connected_once || live;
    }
    m.close();
    // Makes sure the readers really ran before they are stopped; otherwise zero bad values could
    // mean zero reads.
    EXPECT_TRUE(testing::eventually([&] { return reads.load() > 100; }));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_TRUE(connected_once);
    EXPECT_EQ(bad.load(), 0);
}

// A listening loopback socket, and the port of one that no longer listens.
struct ProbePorts {
    // Binds both sockets to port 0, so the kernel picks free ports, and reads them back with
    // getsockname. Both are bound before one is closed, so the two ports differ. Nothing calls
    // accept: the kernel completes incoming connections into the listen backlog by itself.
    ProbePorts() {
        for (int* fd : {&live_fd, &gone_fd}) {
            *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            ::listen(*fd, 4);
            socklen_t len = sizeof sa;
            ::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
            (fd == &live_fd ? live : gone) = ntohs(sa.sin_port);
        }
        ::close(gone_fd);
    }
    ~ProbePorts() { ::close(live_fd); }
    int live_fd = -1, gone_fd = -1;
    int live = 0, gone = 0;
};

// Calls the probe directly, without a manager, on loopback ports alone. An entry that cannot be
// used must not end the search: port 70000 is above 65535, yet the live entry after it is still
// reached. A listening port does not help when the host part is no address.
TEST(InternetProbe, AResolverEntryMayNameItsPort) {
    const ProbePorts ports;
    const std::string live = "127.0.0.1:" + std::to_string(ports.live);
    const std::string gone = "127.0.0.1:" + std::to_string(ports.gone);
    const struct {
        std::vector<std::string> resolvers;
        bool reachable;
    } cases[] = {
        {{live}, true},
        {{gone}, false},
        {{gone, live}, true},                                     // tried in turn
        {{"127.0.0.1:", "127.0.0.1:x53", "127.0.0.1:0"}, false},  // no usable port: skipped
        {{"127.0.0.1:70000", live}, true},
        {{"not-an-address:" + std::to_string(ports.live)}, false},
    };
    for (const auto& c : cases) {
        ordered_json cfg{{"internet_probe_resolvers", c.resolvers}};
        EXPECT_EQ(BoardLink::_check_internet(cfg, 2.0), c.reachable) << cfg.dump();
    }
}

}  // namespace
}  // namespace vesk::device
