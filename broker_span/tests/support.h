// Helpers of the broker link's tests: a base directory with settings, a language of keys and
// a deployment file; a board stand-in; a real mosquitto broker on a free loopback port; a
// plain MQTT peer; the log lines of the broker link; and the own channel's cipher written
// independently of the code under test.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "frame_forge/deployment.h"
#include "platform/meshlink/mesh_interface.h"
#include "tools/testkit/peers.h"
#include "tools/testkit/ports.h"
#include "tools/testkit/process.h"
#include "tools/testkit/scratch.h"

namespace vesk::test {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Polls `pred` every 5 ms until it holds or `timeout` passes; the machine may be loaded, so
// callers give generous bounds.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
    // The steady clock is used because a change of the system time must not shorten or stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        // The predicate gets one last try after the deadline, since the thread may have been held
        // up while the condition came true. It runs on the caller's thread, so the caller must not
        // hold a lock that the predicate takes.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(5ms);
    }
}

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string str_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline std::array<std::uint8_t, 32> test_psk() {
    std::array<std::uint8_t, 32> k{};
    // A fixed formula, so each run has the same key. The cast keeps the low byte: for i = 9 the
    // value is 268 (0x10C), and 0x5A ^ 0x10C = 0x156 becomes 0x56.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x5A ^ (i * 29 + 7));
    return k;
}

// Every log key of the broker link, shown as the key followed by its placeholders, so that
// tests read log lines without depending on the wording.
inline const std::vector<std::pair<const char*, const char*>>& key_texts() {
    // Built once on the first call and then shared by reference. Each text begins with its own key
    // followed by a space or nothing, which is the form LogTap searches for. A key that is logged
    // but missing here would not have that form.
    static const std::vector<std::pair<const char*, const char*>> texts = {
        {"log_mqtt_not_enabled", "log_mqtt_not_enabled"},
        {"log_mqtt_no_address", "log_mqtt_no_address"},
        {"log_mqtt_package_missing", "log_mqtt_package_missing"},
        {"log_mqtt_channel_filter_armed", "log_mqtt_channel_filter_armed count={count} names={names}"},
        {"log_mqtt_started", "log_mqtt_started host={host} port={port} root={root}"},
        {"log_mqtt_start_failed", "log_mqtt_start_failed error={error}"},
        {"log_mqtt_connect_failed", "log_mqtt_connect_failed reason_code={reason_code}"},
        {"log_mqtt_connected", "log_mqtt_connected topic={topic}"},
        {"log_mqtt_reconnect_failed",
         "log_mqtt_reconnect_failed host={host} port={port} error={error} seconds={seconds}"},
        {"log_mqtt_reconnect_failing",
         "log_mqtt_reconnect_failing host={host} port={port} count={count} elapsed={elapsed} error={error} "
         "seconds={seconds}"},
        {"log_mqtt_reconnected",
         "log_mqtt_reconnected host={host} port={port} count={count} elapsed={elapsed} error={error}"},
        {"log_mqtt_disconnected", "log_mqtt_disconnected reason_code={reason_code} expected={expected}"},
        {"log_mqtt_message_out", "log_mqtt_message_out topic={topic} size={size}"},
        {"log_mqtt_message_out_held", "log_mqtt_message_out_held topic={topic}"},
        {"log_mqtt_publish_failed", "log_mqtt_publish_failed topic={topic} rc={rc}"},
        {"log_mqtt_publish_ack_callback_error", "log_mqtt_publish_ack_callback_error error={error}"},
        {"log_mqtt_state_callback_error", "log_mqtt_state_callback_error error={error}"},
        {"log_mqtt_message_in", "log_mqtt_message_in topic={topic} size={size}"},
        {"log_mqtt_message_too_large", "log_mqtt_message_too_large topic={topic} size={size}"},
        {"log_mqtt_forward_dropped", "log_mqtt_forward_dropped topic={topic} total={total}"},
        {"log_mqtt_forward_start", "log_mqtt_forward_start topic={topic}"},
        {"log_mqtt_forward_done", "log_mqtt_forward_done topic={topic} elapsed_ms={elapsed_ms}"},
        {"log_mqtt_forward_failed", "log_mqtt_forward_failed topic={topic} error={error}"},
        {"log_mqtt_direct_publish", "log_mqtt_direct_publish topic={topic} size={size}"},
        {"log_mqtt_direct_publish_queued", "log_mqtt_direct_publish_queued topic={topic}"},
        {"log_mqtt_direct_publish_failed", "log_mqtt_direct_publish_failed topic={topic} rc={rc}"},
        {"log_mqtt_direct_publish_error", "log_mqtt_direct_publish_error error={error}"},
        {"log_mqtt_direct_decrypt_failed", "log_mqtt_direct_decrypt_failed topic={topic} error={error}"},
        {"log_mqtt_direct_received", "log_mqtt_direct_received sender={sender} size={size}"},
        {"log_mqtt_direct_dispatch_error", "log_mqtt_direct_dispatch_error sender={sender} error={error}"},
        {"log_mqtt_direct_dispatch_dropped", "log_mqtt_direct_dispatch_dropped sender={sender} total={total}"},
    };
    return texts;
}

// A base directory of its own: settings file, the key language, the own channel's key.
class TestHome {
public:
    TestHome() {
        // The language file has to be written before it is loaded, and home_ already exists
        // because members are built before the constructor's body runs.
        Json texts = Json::object();
        texts["lang_name"] = "Keys";
        for (const auto& [k, v] : key_texts()) texts[k] = v;
        home_.write("language/keys.json", texts.dump(2));
        locale::LocaleManager::load_language("keys", home_ / "language");
        frame_forge::Deployment d = frame_forge::Deployment::placeholders();
        // The deployment gets the key that psk_bytes() returns, so envelopes encrypted by a test
        // can be decrypted by the link.
        d.channel_psk = test_psk();
        frame_forge::use_deployment(d);
        // Each home starts with empty settings, so a test sees the defaults until it saves its
        // own.
        settings(Json::object());
    }
    // The deployment belongs to the whole process and not to this object, so it is put back here.
    // Two homes alive at once would undo each other's deployment.
    ~TestHome() { frame_forge::reset_deployment(); }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    // The object is saved as given, so callers list each setting they rely on, including those set
    // by an earlier call.
    void settings(const Json& cfg) { config::ConfigManager::save_config(cfg); }
    const std::filesystem::path& dir() const { return home_.path(); }

private:
    testkit::ScratchHome home_{"broker-span-test"};
};

// Every message the broker link logs, in order, seen through a filter on its logger.
class LogTap {
public:
    static LogTap& instance() {
        // The filter is added once, on first use, and lines logged before that are not seen. The
        // object is never deleted because the filter keeps the pointer and other threads may log
        // until the process ends.
        static LogTap* tap = [] {
            auto* t = new LogTap();
            logging::add_filter("broker_span", [t](std::string_view m) {
                t->add(std::string(m));
                // True lets the line pass on to the normal log, so the tap only watches.
                return true;
            });
            return t;
        }();
        return *tap;
    }

    // Forgets what was seen so far (after every earlier line has passed the filter).
    void clear() {
        // sync() takes mutex_ itself, so it has to run before the lock. The mutex is not recursive
        // and the other order would deadlock.
        sync();
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    // Lines beginning with `key ` or equal to `key`, after every line logged so far arrived.
    std::vector<std::string> lines(const std::string& key) {
        sync();
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        // The space after the key separates keys that begin alike: "log_mqtt_message_out" does not
        // pick up lines of "log_mqtt_message_out_held".
        for (const auto& l : lines_)
            if (l == key || l.rfind(key + " ", 0) == 0) out.push_back(l);
        return out;
    }
    std::size_t count(const std::string& key) { return lines(key).size(); }

    // Waits until a line of `key` containing `needle` arrived.
    bool wait_for(const std::string& key, const std::string& needle = "", std::chrono::milliseconds timeout = 30s) {
        // Lines that came before the call count too, so a test waiting for a new one calls clear()
        // first. The empty default needle is found in every line. No sync() is needed here because
        // the polling itself waits for late lines.
        return wait_until(
            [&] {
                // The lock is held for one look only and released between polls, or add() could
                // never bring in the awaited line.
                std::lock_guard lock(mutex_);
                for (const auto& l : lines_)
                    if ((l == key || l.rfind(key + " ", 0) == 0) && l.find(needle) != std::string::npos) return true;
                return false;
            },
            timeout);
    }

private:
    void add(std::string line) {
        // Lines may be added from the link's threads while a test is reading, so each access to
        // lines_ takes the lock.
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    void sync() {
        // The number makes each marker unique, so a leftover from an earlier call cannot end this
        // wait. The counter has no lock, so calls that sync have to come from one thread at a
        // time.
        static int n = 0;
        const std::string token = "logtap-sync-" + std::to_string(++n);
        // The marker goes through the same logger as the link's lines and arrives behind those
        // logged earlier. The highest level keeps a level threshold from swallowing it.
        logging::get_logger("broker_span")->critical(token);
        wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                // The search starts at the end because the marker was logged last.
                for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
                    if (*it == token) return true;
                return false;
            },
            20s);
        std::lock_guard lock(mutex_);
        // The marker is taken out again so that it does not pile up among the recorded lines.
        std::erase(lines_, token);
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A board as the broker link sees it: local node settings and the MQTT proxy downlink.
class FakeBoard : public meshlink::MeshInterface {
public:
    explicit FakeBoard(std::uint32_t node_num = 0xA1B2C3D4u) {
        // The default board is ready for the link: MQTT and the client proxy are on, with root
        // "msh" and the LongFast preset. Tests change single values through mqtt(), lora() and
        // channel_names().
        local_.setNodeNum(node_num);
        meshtastic::LocalModuleConfig mc;
        auto* mq = mc.mutable_mqtt();
        mq->set_enabled(true);
        mq->set_proxy_to_client_enabled(true);
        mq->set_address("127.0.0.1:1");
        mq->set_root("msh");
        local_.setModuleConfig(mc);
        meshtastic::LocalConfig lc;
        lc.mutable_lora()->set_use_preset(true);
        lc.mutable_lora()->set_modem_preset(meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST);
        local_.setLocalConfig(lc);
    }

    void mqtt(const std::function<void(meshtastic::ModuleConfig_MQTTConfig&)>& change) {
        // Works on a copy and stores it back, so fields that `change` does not touch keep their
        // values.
        auto mc = local_.moduleConfig();
        change(*mc.mutable_mqtt());
        local_.setModuleConfig(mc);
    }
    void lora(bool use_preset, int preset) {
        meshtastic::LocalConfig lc = local_.localConfig();
        lc.mutable_lora()->set_use_preset(use_preset);
        // The cast takes plain numbers, so a test can also set a preset for which the link knows
        // no name.
        lc.mutable_lora()->set_modem_preset(static_cast<meshtastic::Config_LoRaConfig_ModemPreset>(preset));
        local_.setLocalConfig(lc);
    }
    // Channel slots by name ("" for an unnamed slot).
    void channel_names(const std::vector<std::string>& names) {
        // The whole list is replaced. A slot's index is its position, the first is primary and the
        // rest are secondary, so an empty list leaves the board without channels.
        std::vector<meshtastic::Channel> chs;
        for (std::size_t i = 0; i < names.size(); ++i) {
            meshtastic::Channel c;
            c.set_index(static_cast<int>(i));
            c.set_role(i == 0 ? meshtastic::Channel::PRIMARY : meshtastic::Channel::SECONDARY);
            c.mutable_settings()->set_name(names[i]);
            chs.push_back(c);
        }
        local_.setChannels(chs);
    }

    meshtastic::MeshPacket sendData(const Bytes&, const meshlink::SendDataOptions&) override {
        return meshtastic::MeshPacket();
    }
    void sendMqttClientProxyMessage(const std::string& topic, const Bytes& payload) override {
        std::unique_lock lock(mutex_);
        // The call is counted before it can block, so a test can see through calls() that a
        // forward has begun although nothing is written yet.
        ++calls_;
        cv_.notify_all();
        // The wait gives up the mutex, so a test can still call block(), fail() and calls() while
        // the link's thread is held here.
        cv_.wait(lock, [&] { return !blocked_; });
        // Checked after the wait, so a test can hold a forward, switch failure on and then release
        // it into the error. A failed call is in calls_ but not in written_.
        if (fail_) throw std::runtime_error("board link broken");
        written_.emplace_back(topic, payload);
        cv_.notify_all();
    }
    meshlink::LocalNode& localNode() override { return local_; }
    std::map<std::uint32_t, meshlink::Json> nodesByNum() const override { return {}; }
    std::map<std::string, meshlink::Json> nodes() const override { return {}; }
    std::optional<meshlink::Json> getMyNodeInfo() const override { return std::nullopt; }
    void close() override {}

    void block(bool on) {
        std::lock_guard lock(mutex_);
        blocked_ = on;
        // Wakes held senders when blocking ends. When it begins, they look at the flag and go on
        // waiting.
        cv_.notify_all();
    }
    void fail(bool on) {
        std::lock_guard lock(mutex_);
        // No notification is needed, because no one waits for this flag.
        fail_ = on;
    }
    std::vector<std::pair<std::string, Bytes>> written() const {
        std::lock_guard lock(mutex_);
        // Returned as a copy, so the caller can go through it while the link keeps writing.
        return written_;
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    meshlink::LocalNode local_;
    // Guards the two flags and the records of the proxy path, not local_. It is mutable so that
    // the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool blocked_ = false;
    bool fail_ = false;
    std::size_t calls_ = 0;
    std::vector<std::pair<std::string, Bytes>> written_;
};

using testkit::free_tcp_port;

inline bool tcp_accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces clear the whole address, including the padding that is not set below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // The connection is closed at once without an MQTT packet. It shows that something is
    // listening on the port, not that it speaks MQTT.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A real mosquitto on a free loopback port with a configuration file of its own; stopped (and
// its files removed) when the object goes.
class Broker {
public:
    // `extra` lines go into the configuration file (authentication, ...).
    explicit Broker(std::string extra = "") : extra_(std::move(extra)), dir_("broker-span-mosquitto") {
        binary_ = testkit::find_program("mosquitto");
        if (binary_.empty()) throw std::runtime_error("mosquitto not found (install the mosquitto package)");
        // The port is chosen once and kept, so a stop() followed by start() brings the broker back
        // at the same address. Tests of reconnecting need that.
        port_ = free_tcp_port();
        start();
    }
    ~Broker() { stop(); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& dir() const { return dir_.path(); }

    void start() {
        // A second start() on a broker that has a process changes nothing.
        if (child_.pid() > 0) return;
        const auto conf = dir_ / "mosquitto.conf";
        {
            // The inner block closes the file, and so flushes it, before mosquitto is started and
            // reads it.
            std::ofstream out(conf);
            out << "listener " << port_ << " 127.0.0.1\n";
            // Nothing is stored across a restart: retained messages and sessions are gone after
            // stop() and start().
            out << "persistence false\n";
            out << "log_dest none\n";
            // When started as root, mosquitto switches to an unprivileged user, which may not be
            // able to read the files in the scratch directory.
            if (::geteuid() == 0) out << "user root\n";
            // Anonymous access is the default for tests unless the extra lines mention the option
            // at all. The search is for plain text, so a comment containing the word also counts.
            if (extra_.find("allow_anonymous") == std::string::npos) out << "allow_anonymous true\n";
            out << extra_ << "\n";
        }
        // Each start writes a fresh stderr.txt.
        std::error_code ec;
        // The error code form does not throw, and on the first start there is no file to remove.
        std::filesystem::remove(dir_ / "stderr.txt", ec);
        child_ = testkit::ChildProcess(
            testkit::ProcessSpec{.argv = {binary_, "-c", conf.string()}, .err = dir_ / "stderr.txt"});
        if (!child_.started()) throw std::runtime_error("mosquitto could not be started");
        // The wait also ends when the process dies, so a bad configuration fails quickly. The last
        // running() check matters because another program on the same port could have answered the
        // connection attempt.
        if (!wait_until([&] { return tcp_accepts(port_) || !running(); }, 30s) || !running())
            throw std::runtime_error("mosquitto did not come up");
    }

    // SIGTERM, SIGKILL when it has not ended after 20 s.
    void stop() { child_.stop(20s); }

    bool running() { return child_.alive(); }

private:
    std::string extra_;
    testkit::ScratchDir dir_;
    std::string binary_;
    int port_ = 0;
    // Declared after dir_ and so destroyed before it: the process goes first, then the directory
    // with its files.
    testkit::ChildProcess child_;
};

// A certificate authority and a server certificate for `server_ip` (127.0.0.1 unless told)
// signed by it, made with the openssl command in `dir`; a broker with
// `Broker(tls.broker_lines())` speaks TLS only.
struct TestTls {
    // Clients are given ca_cert to check the server, and the broker gets the other two through
    // broker_lines().
    std::filesystem::path ca_cert, server_cert, server_key;

    explicit TestTls(const std::filesystem::path& dir, const std::string& server_ip = "127.0.0.1") {
        std::filesystem::create_directories(dir);
        ca_cert = dir / "ca.crt";
        server_cert = dir / "server.crt";
        server_key = dir / "server.key";
        // Quotes a path for the shell, so spaces are allowed. A path that contains a single quote
        // would end the quoting early and must not be used.
        const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
        // Elliptic curve keys are quick to make, and -nodes leaves them without a passphrase, so
        // the broker can start unattended.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const auto ext = dir / "server.ext";
        // Clients that check the host compare it with this address entry, so another server_ip
        // gives a certificate that does not fit 127.0.0.1. The temporary stream is closed at the
        // end of the statement, before openssl reads the file.
        std::ofstream(ext) << "subjectAltName=IP:" << server_ip << "\nbasicConstraints=CA:FALSE\n";
        // The order matters: the last command signs the request made by the second with the
        // authority made by the first.
        const std::string cmds[] = {
            "openssl req -x509" + ec + " -keyout " + q(dir / "ca.key") + " -out " + q(ca_cert) +
                " -days 2 -subj '/CN=broker test CA' -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=critical,keyCertSign,cRLSign",
            "openssl req" + ec + " -keyout " + q(server_key) + " -out " + q(dir / "server.csr") +
                " -subj '/CN=" + server_ip + "'",
            "openssl x509 -req -in " + q(dir / "server.csr") + " -CA " + q(ca_cert) + " -CAkey " + q(dir / "ca.key") +
                " -CAcreateserial -out " + q(server_cert) + " -days 2 -extfile " + q(ext),
        };
        // The output is thrown away, so the exception carries the failing command for running it
        // by hand.
        for (const auto& c : cmds)
            if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed: " + c);
        ::chmod(server_key.c_str(), 0644);
    }
    // Broker writes its extra lines after the listener line, so these options apply to that
    // listener.
    std::string broker_lines() const {
        return "certfile " + server_cert.string() + "\nkeyfile " + server_key.string() + "\n";
    }
};

// A plain MQTT client of the tests, on libmosquitto's own loop thread: subscribes, collects
// what arrives, publishes.
class Peer {
public:
    struct Message {
        std::string topic;
        Bytes payload;
        bool retain = false;
    };

    // `cafile`: connect over TLS, trusting that certificate authority.
    explicit Peer(int port, const std::string& subscription = "", const std::string& cafile = "") {
        mosquitto_lib_init();
        // Without an id the library makes one up, which requires a clean session. `this` comes
        // back as `obj` in each callback, since captureless lambdas are used as plain C functions.
        m_ = mosquitto_new(nullptr, true, this);
        if (m_ == nullptr) throw std::runtime_error("mosquitto_new failed");
        if (!cafile.empty() &&
            mosquitto_tls_set(m_, cafile.c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("peer cannot use the CA file");
        // Subscribing from the connect callback also renews the subscription after a reconnect,
        // because a clean session forgets it. Without a subscription the peer is ready as soon as
        // it is connected.
        mosquitto_connect_callback_set(m_, [](mosquitto* m, void* obj, int rc) {
            auto* self = static_cast<Peer*>(obj);
            if (rc == 0 && !self->subscription_.empty())
                mosquitto_subscribe(m, nullptr, self->subscription_.c_str(), 1);
            if (rc == 0 && self->subscription_.empty()) self->set_ready();
        });
        // With a subscription the peer is ready only after the broker's answer to it, so a message
        // published once the constructor has returned is not missed.
        mosquitto_subscribe_callback_set(
            m_, [](mosquitto*, void* obj, int, int, const int*) { static_cast<Peer*>(obj)->set_ready(); });
        mosquitto_message_callback_set(m_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
            auto* self = static_cast<Peer*>(obj);
            Message got;
            got.topic = msg->topic;
            const auto* p = static_cast<const std::uint8_t*>(msg->payload);
            // The library owns the payload and frees it after the callback, so it is copied. An
            // empty message has a null pointer and leaves the vector empty.
            if (p != nullptr) got.payload.assign(p, p + msg->payloadlen);
            got.retain = msg->retain;
            std::lock_guard lock(self->mutex_);
            self->messages_.push_back(std::move(got));
        });
        // Set before connecting and before the loop thread starts, because the connect callback
        // reads it without a lock.
        subscription_ = subscription;
        if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("peer cannot connect");
        mosquitto_loop_start(m_);
        if (!wait_until([&] { return ready(); })) throw std::runtime_error("peer not subscribed");
    }
    ~Peer() {
        // The disconnect makes the loop thread end by itself. The unforced stop waits for that, so
        // no callback can be running when the client is destroyed.
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void publish(const std::string& topic, const Bytes& payload, bool retain = false) {
        // Sent with QoS 1. The call only hands the message to the library, so a test has to wait
        // for its effect.
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    }
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<Message> messages_on(const std::string& topic) {
        std::vector<Message> out;
        // Topics are compared as exact text, without wildcards.
        for (auto& m : messages())
            if (m.topic == topic) out.push_back(m);
        return out;
    }

private:
    void set_ready() {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    bool ready() {
        std::lock_guard lock(mutex_);
        return ready_;
    }

    mosquitto* m_ = nullptr;
    std::string subscription_;
    // Guards ready_ and messages_, which the loop thread writes and the test thread reads.
    std::mutex mutex_;
    bool ready_ = false;
    std::vector<Message> messages_;
};

// CPU seconds (user and system) used so far by this process's live threads whose name begins
// with `prefix` ("mqtt-vesk" for the broker link's threads), from /proc/self/task/*/stat.
inline double threads_cpu_seconds(const std::string& prefix) {
    double total = 0;
    // The kernel counts in clock ticks. At 100 ticks per second, a utime of 150 and an stime of 50
    // add 2.0 seconds.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    // A thread may end between the listing and the read. Its text is then empty, no parentheses
    // are found and it is skipped below.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('(');
        // The name may itself contain spaces or parentheses, so it ends at the last closing one.
        // Counting fields from the start of the line would go wrong with such names.
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // Linux keeps only 15 characters of a thread name, so a longer prefix never matches.
        if (stat.compare(open + 1, prefix.size(), prefix) != 0) continue;
        // After the name: state (field 3) ... utime (14), stime (15).
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        // The fields are read as text because the first one, the state, is a letter. Counting
        // starts at 3 so that `i` is the field's number in the kernel's numbering.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        total += (utime + stime) / tick;
    }
    return total;
}

// A TCP listener on a free loopback port that never speaks MQTT or TLS: `silent` accepts and
// says nothing; `reset` accepts and resets each connection at once; `full` never accepts and
// has its one-slot backlog taken, so the kernel drops further connection requests unanswered.
class OddListener {
public:
    enum class Mode { silent, reset, full };

    explicit OddListener(Mode mode) : mode_(mode) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, which getsockname reads back below. The
        // address then also carries the port for the filler's connection.
        a.sin_port = 0;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, mode == Mode::full ? 0 : 16) != 0)
            throw std::runtime_error("listener failed");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The kernel completes the filler's connection without an accept, and it then occupies the
        // one place in the queue. No thread is started, so that place is never freed.
        if (mode == Mode::full) {
            filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("backlog filler failed");
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes the blocked accept with an error and the thread ends. The listener is
    // closed only after the join, so its descriptor number cannot be reused while the thread still
    // works with it.
    ~OddListener() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        for (int c : held_) ::close(c);
        if (filler_ >= 0) ::close(filler_);
        ::close(fd_);
    }
    OddListener(const OddListener&) = delete;
    OddListener& operator=(const OddListener&) = delete;

    int port() const { return port_; }

private:
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;  // shut down
            if (mode_ == Mode::reset) {
                // Lingering switched on with zero seconds makes the close send a reset where a
                // normal close would end the connection in order.
                linger l{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(c);
            } else {
                // Kept open so that the client stays connected and hears nothing. The destructor
                // reads this list only after the join, so it needs no lock.
                held_.push_back(c);
            }
        }
    }

    Mode mode_;
    int fd_ = -1;
    int filler_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> held_;
};

// The own channel's cipher, written here from Meshtastic's rule and nothing of the library:
// AES-256-CTR, counter block = packet id (8 bytes little endian), sender (4 bytes little
// endian), 4 zero bytes.
inline Bytes reference_ctr(const Bytes& key, std::uint32_t packet_id, std::uint32_t from, const Bytes& in) {
    unsigned char iv[16] = {};
    // Id 0x01020304 gives the bytes 04 03 02 01. Bytes 4 to 7 stay zero because the id has only 32
    // bits, and bytes 12 to 15 are left for counting blocks.
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<unsigned char>(packet_id >> (8 * i));
    for (int i = 0; i < 4; ++i) iv[8 + i] = static_cast<unsigned char>(from >> (8 * i));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher reads 32 bytes from the key whatever the vector's size, so callers must pass a
    // full key.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv);
    // CTR adds no padding, so the output is as long as the input and no final step is needed. The
    // extra block is spare room and is cut off by the resize.
    Bytes out(in.size() + 16);
    int len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// The same key that TestHome puts into the deployment, as a vector for the cipher functions. CTR
// only XORs a keystream, so with it reference_ctr both encrypts and decrypts.
inline Bytes psk_bytes() {
    const auto k = test_psk();
    return Bytes(k.begin(), k.end());
}

}  // namespace vesk::test
