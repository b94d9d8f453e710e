// A run that touches every secret of a node, then a look at every log sink and
// at the modes of the files left behind.
//
// The program runs headless on a simulated board at log level DEBUG: it writes
// its own channel (the channel key) with the board's admin session passkey and
// makes its key files. The stand-alone hub runs in a process of its own, reached
// from this process through a relay on a loopback address of its own (the relay
// host and access token). Afterwards no log file of either base directory, the
// program's console, nor this process's ring and debug log holds the passkey,
// the relay host, the token, the channel key or a private key, in hex, Base64
// or as a list of byte values;
// and every file either process made for mail, keys or logs is owner-only. At
// DEBUG the program's log file receives every line its ring does.
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/crypto_utils.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "store/models.h"
#include "courier_line/relay_ops.h"
#include "courier_line/relay_registration.h"
#include "courier_line/tests/scripted_relay.h"
#include "frame_forge/deployment.h"
#include "frame_forge/packet_type.h"
#include "meshtastic/mesh.pb.h"
#include "nexus_caller/nexus_caller.h"
#include "tests/support/pairing_relay.h"
#include "tools/meshsim/sim.h"
#include "tools/testkit/hub_process.h"
#include "tools/testkit/program_process.h"
#include "tools/testkit/scratch.h"
#include "platform/text/hex.h"

namespace {

namespace fs = std::filesystem;
namespace cl = vesk::courier_line;
namespace clt = vesk::courier_line::testing;
namespace nc = vesk::nexus_caller;
namespace ff = vesk::frame_forge;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* RELAY_IP = "127.0.0.77";  // a loopback address no other line has reason to name
constexpr const char* HUB = "0xa9ea0002";
constexpr std::uint32_t BOARD = 0xc11e0002;

std::string base64_of(const std::string& bytes) {
    if (sodium_init() < 0) return {};
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    while (!out.empty() && out.back() == '=') out.pop_back();  // found with or without padding
    return out;
}

std::string random_bytes(std::size_t n) {
    std::random_device rd;
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rd() & 0xFF);
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

template <class F>
bool eventually(F done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// A secret and the forms in which it could show in a text.
struct Secret {
    std::string name;
    std::vector<std::string> forms;
};

Secret text_secret(std::string name, const std::string& value) { return {std::move(name), {value}}; }
// Bytes as hex, Base64, and the decimal list of a JSON binary value or array.
Secret byte_secret(std::string name, const std::string& bytes) {
    std::string decimal, spaced;
    for (unsigned char c : bytes) {
        decimal += (decimal.empty() ? "" : ",") + std::to_string(c);
        spaced += (spaced.empty() ? "" : ", ") + std::to_string(c);
    }
    return {std::move(name),
            {vesk::text::to_hex(bytes), vesk::text::to_hex(bytes, vesk::text::HexCase::upper), base64_of(bytes),
             decimal, spaced}};
}

// Every file below `dir` whose name ends in ".log".
std::vector<fs::path> log_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (e.is_regular_file() && e.path().extension() == ".log") out.push_back(e.path());
    }
    return out;
}

std::string logs_text(const fs::path& dir) {
    std::string out;
    for (const auto& f : log_files(dir)) out += read_all(f);
    return out;
}

// The fixed part of a log text (before its first placeholder) as the program writes it.
std::string english(const std::string& key) {
    const char* bin = std::getenv("VESK_BIN_DIR");
    if (bin == nullptr) return key;
    std::ifstream in(fs::path(bin) / "language" / "en.json");
    const auto doc = Json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return key;
    const std::string text = doc[key].get<std::string>();
    return text.substr(0, text.find('{'));
}

// Files of a base directory that the test itself wrote or that hold no mail, keys or logs.
bool test_made(const fs::path& base, const fs::path& file) {
    const fs::path rel = fs::relative(file, base);
    static const std::set<std::string> own{"config.json", "deployment.json", "stdout.txt", "VERSION"};
    return own.contains(rel.string()) || *rel.begin() == "language";
}

class SecretsInLogs : public ::testing::Test {
protected:
    void SetUp() override {
        old_mask_ = ::umask(022);  // the common umask: a file made without a mode would be world-readable
        secrets_.deployment = Json{{"RELAY_HOST", RELAY_IP},
                                   {"RELAY_HOST_FALLBACK_IP", ""},
                                   {"RELAY_TOKEN", token_},
                                   {"VESK_MESH_CHANNEL_PSK", vesk::text::to_hex(psk_)},
                                   {"GITHUB_RAW_HOST", "127.0.0.1:9"},
                                   {"NETWORK_STATS_HOST", "127.0.0.1:9"}};
        // This process: its own base directory, deployment and debug log.
        std::ofstream(here_ / "deployment.json") << secrets_.deployment.dump();
        std::ofstream(here_ / "config.json")
            << Json{{"log_level", "DEBUG"}, {"internet_probe_resolvers", {"127.0.0.1:9"}}}.dump();
        ff::reset_deployment();
        // The texts the program writes, so that every placeholder is filled in the lines.
        if (const char* bin = std::getenv("VESK_BIN_DIR")) {
            vesk::locale::LocaleManager::load_language("en", fs::path(bin) / "language");
        }
        vesk::logging::setup_logging();
        cl::set_identity_provider([k = key_] { return clt::test_identity(k); });
        relay_timing.control_timeout = 30.0;
        relay_timing.reconnect_delay = 0.05;
    }
    void TearDown() override {
        cl::set_identity_provider({});
        ff::reset_deployment();
        ::umask(old_mask_);
    }

    struct {
        Json deployment;
    } secrets_;
    const std::string token_ = "Tk" + vesk::text::to_hex(random_bytes(8));  // 18 letters and digits
    const std::string psk_ = random_bytes(32);
    vesk::testkit::ScratchHome here_{"vesk-secrets-test"};  // this process's base directory
    vesk::testkit::ScratchDir hub_home_{"vesk-secrets-hub"};
    vesk::census_rumor::Ed25519Key key_ = vesk::census_rumor::Ed25519Key::generate();
    mode_t old_mask_ = 022;
    cl::Timing relay_timing;  // of the registration the test runs
};

TEST_F(SecretsInLogs, NoSecretInAnySinkAndEveryPrivateFileOwnerOnly) {
    // ---- the hub, reached through the relay ----
    std::ofstream(hub_home_ / "deployment.json") << secrets_.deployment.dump();
    std::ofstream(hub_home_ / "config.json") << Json{{"log_level", "INFO"}}.dump();
    clt::PairingRelay relay(token_, RELAY_IP);
    vesk::testkit::HubProcess hub(
        vesk::testkit::HubSpec{.node_id = HUB, .options = {"--home", hub_home_.path().string()}});
    ASSERT_TRUE(hub.alive()) << hub.err();
    cl::RelayRegistration registration(ff::RELAY_HOST(), relay.port(), ff::RELAY_TOKEN(), HUB, hub.port(), {}, {}, {},
                                       relay_timing);
    registration.start();
    ASSERT_TRUE(clt::wait_until([&] { return relay.hub_registered(HUB); }, 30000ms));

    auto via_relay = [&](const std::string& own, int port) {
        nc::RequestContext o;
        o.node_id = own;
        o.targets = std::vector<nc::TcpTarget>{};
        o.relay = nc::RelaySettings{ff::RELAY_HOST(), port, ff::RELAY_TOKEN(), HUB};
        return nc::NexusCaller(o);
    };
    vesk::models::Message mail;
    mail.msg_id = "5ec00001";
    mail.area_name = "NETMAIL";
    mail.from_user = "Writer";
    mail.from_node = "0xbbbb";
    mail.to_user = "Hub";
    mail.to_node = HUB;
    mail.subject = "personal";
    mail.timestamp = "2026-12-15 20:00";
    mail.body = "for the hub";
    vesk::crypto::sign_message(mail);  // this process's own keys, made in its base directory
    {
        auto writer = via_relay("0xbbbb", relay.port());
        Json push = mail.to_dict();
        push["area"] = "NETMAIL";
        auto ack = writer.request(ff::ECHO_MSG, push, {.timeout = 30.0});
        ASSERT_TRUE(ack);
        EXPECT_EQ(writer.last_channel(), "relay");
        auto offer = writer.request(ff::SYNC_REQ, Json{{"area", "NETMAIL"}}, {.timeout = 30.0});
        ASSERT_TRUE(offer);
    }
    (void)cl::send_relay_notify(ff::RELAY_HOST(), relay.port(), ff::RELAY_TOKEN(), "0xbbbb", {"NETMAIL"}, 30.0);
    {
        // A relay that is not there: the failure paths name it too.
        const int nobody = vesk::testkit::free_tcp_port();
        auto lost = via_relay("0xbbbb", nobody);
        EXPECT_FALSE(lost.request(ff::SYNC_REQ, Json{{"area", "NETMAIL"}}, {.timeout = 2.0}));
    }
    registration.stop();
    relay.stop();
    EXPECT_TRUE(registration.wait_finished(30.0));

    // ---- the program, headless on a simulated board ----
    vesk::meshsim::AirOptions air;
    air.ack_timeout = 40ms;
    vesk::meshsim::Simulator sim(air);
    vesk::meshsim::BoardSpec spec;
    spec.node_num = BOARD;
    spec.announce_on_start = false;
    vesk::meshsim::Board& board = sim.add_board(spec);
    vesk::testkit::ProgramNode program(
        "secrets", board.port(),
        vesk::testkit::ProgramSpec{.deployment = secrets_.deployment, .settings = Json{{"log_level", "DEBUG"}}});
    program.start();
    // The own channel on the board: written with the channel key under the session passkey.
    const bool channel_written = eventually(
        [&] {
            for (const auto& c : board.channels()) {
                if (c.has_settings() && c.settings().psk() == psk_) return true;
            }
            return false;
        },
        120s);
    EXPECT_TRUE(channel_written);
    // The board reports its own node afterwards, again and again (as boards do with their
    // node info and telemetry): the own node's map, which now carries the session passkey,
    // is updated once the program listens for node updates.
    meshtastic::User user;
    user.set_id("!c11e0002");
    user.set_long_name("Secrets board");
    user.set_short_name("SEC");
    meshtastic::FromRadio report;
    auto* p = report.mutable_packet();
    p->set_from(BOARD);
    p->set_to(0xFFFFFFFFu);
    p->mutable_decoded()->set_portnum(meshtastic::NODEINFO_APP);
    p->mutable_decoded()->set_payload(user.SerializeAsString());
    const std::string node_update = english("log_neighbor_updated");
    std::uint32_t packet_id = 0x5ec0;
    EXPECT_TRUE(eventually(
        [&] {
            p->set_id(++packet_id);
            board.send_to_client(report);
            return logs_text(program.home()).find(node_update) != std::string::npos;
        },
        120s))
        << node_update;
    EXPECT_EQ(program.stop(), 0);
    EXPECT_TRUE(fs::exists(program.home() / "identity.key"));
    hub.stop();
    vesk::logging::flush_logging();
    const std::vector<std::string> ring = vesk::logging::log_buffer();

    // ---- the secrets and where they could show ----
    std::vector<Secret> secrets{
        text_secret("relay host", RELAY_IP),
        text_secret("relay token", token_),
        byte_secret("channel key", psk_),
        byte_secret("admin session passkey", board.session_key()),
    };
    for (const fs::path& base : {program.home(), hub_home_.path(), here_.path()}) {
        for (const char* name : {"identity.key", "encryption_identity.key", "root.key"}) {
            if (fs::exists(base / name)) secrets.push_back(byte_secret(name, read_all(base / name)));
        }
    }
    EXPECT_TRUE(std::any_of(secrets.begin(), secrets.end(), [](const Secret& s) { return s.name == "identity.key"; }));

    struct Sink {
        std::string name;
        std::string text;
    };
    std::vector<Sink> sinks;
    for (const fs::path& base : {program.home(), hub_home_.path(), here_.path()}) {
        for (const auto& f : log_files(base)) sinks.push_back({f.string(), read_all(f)});
    }
    sinks.push_back({"program console", read_all(program.home() / "stdout.txt")});
    std::string ring_text;
    for (const auto& line : ring) ring_text += line + "\n";
    sinks.push_back({"ring of this process", ring_text});
    // Each process wrote its log: the program's debug log, the hub's log, this process's debug log.
    for (const fs::path& base : {program.home(), hub_home_.path(), here_.path()}) {
        const auto files = log_files(base);
        EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const fs::path& f) { return fs::file_size(f) > 0; }))
            << base;
    }
    EXPECT_FALSE(ring.empty());
    for (const auto& sink : sinks) {
        for (const auto& secret : secrets) {
            for (const auto& form : secret.forms) {
                const auto at = sink.text.find(form);
                EXPECT_EQ(at, std::string::npos) << secret.name << " in " << sink.name << ": "
                                                 << sink.text.substr(sink.text.rfind('\n', at) + 1, 300);
            }
        }
    }

    // ---- every file made for mail, keys or logs is owner-only ----
    for (const fs::path& base : {program.home(), hub_home_.path()}) {
        int checked = 0;
        for (const auto& e : fs::recursive_directory_iterator(base)) {
            if (!e.is_regular_file() || test_made(base, e.path())) continue;
            struct stat st {};
            ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " mode " << std::oct << (st.st_mode & 0777);
            ++checked;
        }
        EXPECT_TRUE(fs::exists(base / "tk-vesk.db")) << base;
        EXPECT_GE(checked, 2) << base;  // at least the store and a log
    }
    EXPECT_TRUE(fs::exists(program.home() / "tk-vesk-hang.log"));
}

}  // namespace
