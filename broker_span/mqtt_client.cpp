// The MQTT client over libmosquitto.
//
// libmosquitto's own background loop gives up for good on some errors (a failed name lookup
// among them), so this client runs a network thread of its own: it makes the connection,
// drives `mosquitto_loop` in steps of 100 ms (so that `loop_stop` is noticed at once) and,
// after every loss or failed attempt, waits and connects again. Host-name resolution happens
// on that thread, never on the caller's.
#include "broker_span/mqtt_client.h"

#include <mosquitto.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <spdlog/common.h>

namespace vesk::broker_span {
namespace {

std::once_flag g_lib_init;

// OpenSSL's default trust location of one kind: the environment's override when set, else
// the compiled-in path; empty when that path does not exist.
std::string default_trust_path(const char* env_name, const char* compiled, bool directory) {
    const char* env = env_name != nullptr ? std::getenv(env_name) : nullptr;
    std::string path = env != nullptr && *env != '\0' ? env : (compiled != nullptr ? compiled : "");
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return {};
    return path;
}

// MQTT 3.1.1 CONNACK return codes as MQTT 5 reason codes.
int connack_reason(int rc) {
    switch (rc) {
        case 0:
            return 0;
        case 1:
            return 0x84;  // unsupported protocol version
        case 2:
            return 0x85;  // client identifier not valid
        case 3:
            return 0x88;  // server unavailable
        case 4:
            return 0x86;  // bad user name or password
        case 5:
            return 0x87;  // not authorised
        default:
            return rc >= 0x80 ? rc : 0x80;
    }
}

int spd_level(int mosq_level) {
    switch (mosq_level) {
        case MOSQ_LOG_ERR:
            return spdlog::level::err;
        case MOSQ_LOG_WARNING:
            return spdlog::level::warn;
        case MOSQ_LOG_NOTICE:
        case MOSQ_LOG_INFO:
            return spdlog::level::info;
        default:
            return spdlog::level::debug;
    }
}

class MosquittoClient final : public MqttClient {
public:
    MosquittoClient(mosquitto* handle, MosquittoOptions options) : m_(handle), options_(options) {
        mosquitto_threaded_set(m_, true);
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(m_, &MosquittoClient::on_connect_cb);
        mosquitto_disconnect_callback_set(m_, &MosquittoClient::on_disconnect_cb);
        mosquitto_message_callback_set(m_, &MosquittoClient::on_message_cb);
        mosquitto_publish_callback_set(m_, &MosquittoClient::on_publish_cb);
        mosquitto_log_callback_set(m_, &MosquittoClient::on_log_cb);
    }

    ~MosquittoClient() override {
        loop_stop();
        mosquitto_destroy(m_);
    }

    void set_callbacks(MqttCallbacks callbacks) override {
        std::lock_guard lock(cb_mutex_);
        cb_ = std::move(callbacks);
    }

    void set_credentials(const std::string& username, const std::optional<std::string>& password) override {
        const int rc = mosquitto_username_pw_set(m_, username.c_str(), password ? password->c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) throw std::invalid_argument(mosquitto_strerror(rc));
    }

    void enable_tls() override {
        // The system's trust is named as a CA file and directory rather than only through
        // "use the OS certificates": libmosquitto keeps the TLS context of the first
        // connection, and on every reconnection it refuses a kept context that has neither a
        // CA file, a CA directory nor a PSK, so a link trusting only the OS flag never came
        // back after its first loss.
        const std::string file =
            default_trust_path(X509_get_default_cert_file_env(), X509_get_default_cert_file(), false);
        const std::string dir = default_trust_path(X509_get_default_cert_dir_env(), X509_get_default_cert_dir(), true);
        int rc = mosquitto_int_option(m_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc == MOSQ_ERR_SUCCESS && (!file.empty() || !dir.empty()))
            rc = mosquitto_tls_set(m_, file.empty() ? nullptr : file.c_str(), dir.empty() ? nullptr : dir.c_str(),
                                   nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) throw std::invalid_argument(mosquitto_strerror(rc));
    }

    void connect_async(const std::string& host, int port, int keepalive_seconds) override {
        if (host.empty()) throw std::invalid_argument("empty broker host");
        if (port < 1 || port > 65535) throw std::invalid_argument("broker port out of range: " + std::to_string(port));
        // The protocol carries the keepalive in 16 bits; libmosquitto refuses 1 to 4.
        if (keepalive_seconds < 0 || keepalive_seconds > 65535 || (keepalive_seconds > 0 && keepalive_seconds < 5))
            throw std::invalid_argument("keepalive not usable: " + std::to_string(keepalive_seconds));
        std::lock_guard lock(mutex_);
        host_ = host;
        port_ = port;
        keepalive_ = keepalive_seconds;
    }

    void loop_start() override {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() || stopping_) return;
        thread_ = std::thread([this] { run(); });
    }

    void loop_stop() override {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            t = std::move(thread_);
        }
        cv_.notify_all();
        if (!t.joinable()) return;
        if (t.get_id() == std::this_thread::get_id()) {
            // Called from a callback: the thread ends by itself after this callback returns.
            t.detach();
            return;
        }
        t.join();
        // No loop runs any more: let libmosquitto write what is queued (the DISCONNECT) at once.
        mosquitto_threaded_set(m_, false);
    }

    void clear_connection_callbacks() override {
        std::lock_guard lock(cb_mutex_);
        cb_.on_connect = nullptr;
        cb_.on_disconnect = nullptr;
    }

    void disconnect() override {
        connected_ = false;
        mosquitto_disconnect(m_);
    }

    bool is_connected() const override { return connected_.load(); }

    int subscribe(const std::string& topic_filter) override {
        return mosquitto_subscribe(m_, nullptr, topic_filter.c_str(), 0);
    }

    PublishResult publish(const std::string& topic, const Bytes& payload, int qos, bool retain) override {
        PublishResult r;
        r.rc = mosquitto_publish(m_, &r.mid, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.empty() ? nullptr : payload.data(), qos, retain);
        return r;
    }

    std::string error_text(int rc) const override { return mosquitto_strerror(rc); }

private:
    static MosquittoClient* self(void* obj) { return static_cast<MosquittoClient*>(obj); }

    template <class F>
    F callback(F MqttCallbacks::*member) {
        std::lock_guard lock(cb_mutex_);
        return cb_.*member;
    }

    static void on_connect_cb(mosquitto*, void* obj, int rc) {
        auto* c = self(obj);
        const int reason = connack_reason(rc);
        if (reason == 0) {
            c->connected_ = true;
            c->session_up_ = true;
        }
        if (auto f = c->callback(&MqttCallbacks::on_connect)) f(*c, reason, mosquitto_connack_string(rc));
    }

    static void on_disconnect_cb(mosquitto*, void* obj, int rc) {
        auto* c = self(obj);
        c->connected_ = false;
        if (auto f = c->callback(&MqttCallbacks::on_disconnect)) f(*c, rc, mosquitto_strerror(rc));
    }

    static void on_message_cb(mosquitto*, void* obj, const mosquitto_message* msg) {
        auto* c = self(obj);
        auto f = c->callback(&MqttCallbacks::on_message);
        if (!f || msg == nullptr) return;
        const auto* p = static_cast<const std::uint8_t*>(msg->payload);
        Bytes payload;
        if (p != nullptr && msg->payloadlen > 0) payload.assign(p, p + msg->payloadlen);
        f(*c, msg->topic != nullptr ? std::string(msg->topic) : std::string(), payload);
    }

    static void on_publish_cb(mosquitto*, void* obj, int mid) {
        auto* c = self(obj);
        if (auto f = c->callback(&MqttCallbacks::on_publish)) f(*c, mid);
    }

    static void on_log_cb(mosquitto*, void* obj, int level, const char* str) {
        auto* c = self(obj);
        if (auto f = c->callback(&MqttCallbacks::on_log)) f(spd_level(level), str != nullptr ? str : "");
    }

    // Waits `seconds` unless the loop is being stopped; false when it is.
    bool pause(double seconds) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping_; });
        return !stopping_;
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void run() {
        pthread_setname_np(pthread_self(), "mqtt-vesk-net");
        std::string host;
        int port = 0;
        int keepalive = 0;
        {
            std::lock_guard lock(mutex_);
            host = host_;
            port = port_;
            keepalive = keepalive_;
        }
        bool initialised = false;
        double delay = options_.reconnect_delay_min;
        while (!stopping()) {
            const int rc = initialised ? mosquitto_reconnect_async(m_)
                                       : mosquitto_connect_async(m_, host.c_str(), port, keepalive);
            bool came_up = false;
            std::string error;
            if (rc == MOSQ_ERR_SUCCESS) {
                initialised = true;
                int lrc = MOSQ_ERR_SUCCESS;
                while (lrc == MOSQ_ERR_SUCCESS && !stopping()) lrc = mosquitto_loop(m_, 100, 1);
                connected_ = false;
                if (stopping()) break;
                came_up = session_up_.exchange(false);
                if (!came_up) error = mosquitto_strerror(lrc);
            } else {
                // Only a refused or failed attempt gets here; the address is known to be set
                // once libmosquitto accepted the host, so later attempts reconnect.
                initialised = initialised || rc != MOSQ_ERR_INVAL;
                error = mosquitto_strerror(rc);
            }
            // A connection that came up and was lost waits the shortest delay; every attempt
            // that fails doubles it, up to the maximum.
            if (came_up) delay = options_.reconnect_delay_min;
            if (!came_up) {
                if (auto f = callback(&MqttCallbacks::on_attempt_failed)) f(error, delay);
            }
            if (!pause(delay)) break;
            if (!came_up)
                delay = std::min(delay * 2, std::max(options_.reconnect_delay_max, options_.reconnect_delay_min));
        }
    }

    mosquitto* m_;
    const MosquittoOptions options_;
    std::mutex cb_mutex_;
    MqttCallbacks cb_;
    std::mutex mutex_;  // host, port, keepalive, thread, stopping
    std::condition_variable cv_;
    std::string host_;
    int port_ = 0;
    int keepalive_ = 60;
    bool stopping_ = false;
    std::thread thread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> session_up_{false};  // the current attempt reached CONNACK success
};

}  // namespace

std::unique_ptr<MqttClient> make_mosquitto_client(const MosquittoOptions& options) {
    std::call_once(g_lib_init, [] { mosquitto_lib_init(); });
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    if (m == nullptr) return nullptr;
    auto client = std::make_unique<MosquittoClient>(m, options);
    mosquitto_user_data_set(m, client.get());
    return client;
}

}  // namespace vesk::broker_span
