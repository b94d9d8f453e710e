// The MQTT client over libmosquitto.
//
// libmosquitto's own background loop gives up for good on some errors (a failed name lookup
// among them), so this client runs a network thread of its own: it makes the connection,
// drives `mosquitto_loop` in steps of 100 ms (so that `loop_stop` is noticed at once) and,
// after every loss or failed attempt, waits (ReconnectBackoff) and connects again. Host-name
// resolution happens on that thread, never on the caller's.
//
// A connection attempt is bounded by the connect time-out and costs a few milliseconds of
// CPU whatever the broker does (refuses, resets, stays silent): the thread waits for the TCP
// connection itself, ends the attempt as soon as the kernel reports the connection closed,
// and spaces out loop steps that return without waiting. Its failure is reported once, with
// its reason (AttemptFailure), as a disconnection and through `on_attempt_failed`.
#include "broker_span/mqtt_client.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spdlog/common.h>

#include "platform/text/ascii.h"

namespace vesk::broker_span {
namespace {

std::once_flag g_lib_init;

// libmosquitto sets its TLS layer up on the first TLS connection of the process, and does so
// without a lock: clients making their first TLS connections at once each set it up and all
// but one of those set-ups are lost. Until one TLS connect call has got through (that call set
// the layer up), TLS connect calls are made one at a time.
std::mutex g_tls_first_connect;
std::atomic<bool> g_tls_set_up{false};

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

using Clock = std::chrono::steady_clock;

// What the kernel knows of an attempt's TCP connection.
struct TcpView {
    int state = -1;                // TCP_SYN_SENT, TCP_ESTABLISHED, TCP_CLOSE, ...; -1 unknown
    bool was_established = false;  // the broker answered the SYN at some time
    int error = 0;                 // the pending socket error, taken (only in TCP_CLOSE)
};

TcpView tcp_view(int sock) {
    TcpView v;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return v;
    v.state = info.tcpi_state;
    // Only a SYN-ACK gives a round-trip sample and negotiated options.
    v.was_established = info.tcpi_rtt > 0 || info.tcpi_options != 0;
    if (v.state == TCP_CLOSE) {
        int err = 0;
        len = sizeof err;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0) v.error = err;
    }
    return v;
}

// The errnos that tell why a connection was not made or was broken.
bool is_connection_errno(int err) {
    switch (err) {
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case EADDRNOTAVAIL:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

std::string errno_text(int err) {
    char buf[128];
    return ::strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

// A connection that failed with `err` (0: not known); `established`: the broker had answered
// the SYN, so the connection was broken rather than refused; `handshake`: it broke during the TLS
// handshake (rather than after it, waiting for the CONNACK).
AttemptFailure errno_failure(int err, bool established, bool handshake) {
    switch (err) {
        case ECONNREFUSED:
            return {ConnectFailure::refused, errno_text(err)};
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case EADDRNOTAVAIL:
            return {ConnectFailure::unreachable, errno_text(err)};
        case ETIMEDOUT:
            return {ConnectFailure::timeout, errno_text(err)};
        case 0:
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE: {
            if (!established) return {ConnectFailure::refused, errno_text(err != 0 ? err : ECONNREFUSED)};
            const std::string what = err == 0 ? std::string("the connection was closed") : errno_text(err);
            if (handshake) return {ConnectFailure::tls_handshake, what + " during the handshake"};
            return {ConnectFailure::closed, what + " before the CONNACK"};
        }
        default:
            return {ConnectFailure::other, errno_text(err)};
    }
}

// A TLS failure from libmosquitto's error lines of the attempt ("OpenSSL Error[0]: error:
// 0A000086:SSL routines::certificate verify failed", "Error: host name verification
// failed."): their reasons joined, and whether one is about a certificate. No detail when
// there is no such line.
AttemptFailure tls_log_failure(const std::vector<std::string>& lines) {
    AttemptFailure f{ConnectFailure::tls_handshake, {}};
    for (const std::string& line : lines) {
        std::string reason;
        if (line.rfind("OpenSSL Error", 0) == 0) {
            const std::size_t colon = line.rfind(':');
            reason = colon == std::string::npos ? line : line.substr(colon + 1);
        } else if (line.rfind("Error: ", 0) == 0) {
            reason = line.substr(7);
        } else {
            continue;
        }
        while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
        while (!reason.empty() && reason.front() == ' ') reason.erase(reason.begin());
        if (reason.empty() || f.detail.find(reason) != std::string::npos) continue;
        const std::string lower = text::ascii_lower(reason);
        if (lower.find("certificate") != std::string::npos || lower.find("verification failed") != std::string::npos)
            f.kind = ConnectFailure::certificate;
        if (!f.detail.empty()) f.detail += "; ";
        f.detail += reason;
    }
    return f;
}

// The code a failed attempt is reported with as a disconnection (never 0).
int failure_code(ConnectFailure kind) {
    switch (kind) {
        case ConnectFailure::refused:
        case ConnectFailure::unreachable:
            return MOSQ_ERR_ERRNO;
        case ConnectFailure::timeout:
            return MOSQ_ERR_KEEPALIVE;
        case ConnectFailure::name_lookup:
            return MOSQ_ERR_EAI;
        case ConnectFailure::certificate:
        case ConnectFailure::tls_handshake:
            return MOSQ_ERR_TLS;
        case ConnectFailure::closed:
            return MOSQ_ERR_CONN_LOST;
        case ConnectFailure::broker_refused:
            return MOSQ_ERR_CONN_REFUSED;
        case ConnectFailure::protocol:
            return MOSQ_ERR_PROTOCOL;
        case ConnectFailure::other:
            break;
    }
    return MOSQ_ERR_UNKNOWN;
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

    // Never on the network thread (a callback gets the client by reference and must not
    // drop it): that thread could not be joined and would go on with the destroyed handle.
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
        tls_ = true;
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
        close_session();
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Called from a callback: the thread ends by itself after this callback returns,
            // and stays here for a later call from another thread (or the destructor) to join.
            if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) t = std::move(thread_);
        }
        cv_.notify_all();
        if (!t.joinable()) return;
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
        std::lock_guard lock(publish_mutex_);
        if (session_open_) return publish_now(topic, payload, qos, retain);
        // No session: libmosquitto would write the PUBLISH on whatever socket it has, even one
        // whose CONNECT is not yet written, and the broker then drops the connection. Held
        // until the CONNACK, within bounds.
        if (held_.size() >= MQTT_HELD_PUBLISHES_MAX || held_bytes_ + payload.size() > MQTT_HELD_BYTES_MAX)
            return PublishResult{MQTT_ERR_HELD_FULL, 0};
        const int ticket = next_ticket_;
        next_ticket_ = next_ticket_ >= kLastTicket ? kFirstTicket : next_ticket_ + 1;
        held_bytes_ += payload.size();
        held_.push_back(Held{topic, payload, qos, retain, ticket, std::chrono::steady_clock::now()});
        return PublishResult{MQTT_ERR_NO_CONN, ticket};
    }

    std::string error_text(int rc) const override {
        if (rc == MQTT_ERR_HELD_FULL) return "too many publishes wait for the broker's CONNACK";
        return mosquitto_strerror(rc);
    }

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
            c->open_session();
            c->connected_ = true;
            c->session_up_ = true;
            c->in_connect_phase_ = false;
        } else {
            c->connack_text_ = mosquitto_connack_string(rc);
        }
        if (auto f = c->callback(&MqttCallbacks::on_connect)) f(*c, reason, mosquitto_connack_string(rc));
    }

    static void on_disconnect_cb(mosquitto*, void* obj, int rc) {
        auto* c = self(obj);
        c->connected_ = false;
        // An attempt that fails is reported once, with its reason, when it ends.
        if (c->in_connect_phase_) return;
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
        int id = mid;
        {
            std::lock_guard lock(c->tickets_mutex_);
            if (auto it = c->ticket_of_mid_.find(mid); it != c->ticket_of_mid_.end()) {
                id = it->second;
                c->ticket_of_mid_.erase(it);
            }
        }
        if (auto f = c->callback(&MqttCallbacks::on_publish)) f(*c, id);
    }

    // publish_mutex_ held.
    PublishResult publish_now(const std::string& topic, const Bytes& payload, int qos, bool retain) {
        PublishResult r;
        r.rc = mosquitto_publish(m_, &r.mid, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.empty() ? nullptr : payload.data(), qos, retain);
        return r;
    }

    // The broker accepted the session (network thread, inside its CONNACK): what was held goes
    // out now, in the order published, each QoS 1 publish acknowledged under its ticket.
    void open_session() {
        std::lock_guard lock(publish_mutex_);
        session_open_ = true;
        const auto stale_before = std::chrono::steady_clock::now() - MQTT_HELD_QOS0_MAX_AGE;
        while (!held_.empty()) {
            Held h = std::move(held_.front());
            held_.pop_front();
            held_bytes_ -= h.payload.size();
            // A fire-and-forget publish held across an outage is an uplink nobody waits for
            // any more: sent late it only makes the other city answer a request long given up.
            if (h.qos == 0 && h.at < stale_before) continue;
            const PublishResult r = publish_now(h.topic, h.payload, h.qos, h.retain);
            if (h.qos > 0 && (r.rc == MOSQ_ERR_SUCCESS || r.rc == MOSQ_ERR_NO_CONN)) {
                std::lock_guard tickets(tickets_mutex_);
                // Bounded by what libmosquitto holds unacknowledged; a ticket never acknowledged
                // goes with the oldest when the map is full.
                if (ticket_of_mid_.size() >= kMaxTickets) ticket_of_mid_.erase(ticket_of_mid_.begin());
                ticket_of_mid_[r.mid] = h.ticket;
            }
        }
    }

    // From the end of a session (or before the first) to the next CONNACK, publishes are held.
    void close_session() {
        std::lock_guard lock(publish_mutex_);
        session_open_ = false;
    }

    static void on_log_cb(mosquitto*, void* obj, int level, const char* str) {
        auto* c = self(obj);
        int spd = spd_level(level);
        if (level == MOSQ_LOG_ERR && str != nullptr && c->in_connect_phase_) {
            // The attempt's reason: reported once, with the attempt's end, so its lines are
            // only details.
            std::lock_guard lock(c->errors_mutex_);
            if (c->attempt_errors_.size() < kMaxAttemptErrors)
                c->attempt_errors_.emplace_back(str, std::min<std::size_t>(std::strlen(str), 256));
            spd = spdlog::level::debug;
        }
        if (auto f = c->callback(&MqttCallbacks::on_log)) f(spd, str != nullptr ? str : "");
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

    // Error lines of the TLS layer seen during the current attempt, oldest first.
    std::vector<std::string> attempt_errors() {
        std::lock_guard lock(errors_mutex_);
        return attempt_errors_;
    }
    void forget_attempt_errors() {
        std::lock_guard lock(errors_mutex_);
        attempt_errors_.clear();
    }

    // A TLS error of the attempt, from what libmosquitto logged about it; `err` is the errno
    // seen when it was reported.
    AttemptFailure tls_failure(int err, bool established, bool handshake) {
        AttemptFailure f = tls_log_failure(attempt_errors());
        if (!f.detail.empty()) return f;
        if (is_connection_errno(err)) return errno_failure(err, established, handshake);
        if (!handshake) return broker_closed();
        return {ConnectFailure::tls_handshake, mosquitto_strerror(MOSQ_ERR_TLS)};
    }

    // The broker ended a connection whose handshake was done, before its CONNACK (libmosquitto
    // reports it as the connection lost). The errno its TLS read or write left (EAGAIN, EPROTO,
    // EPIPE) tells nothing more, and named the wrong reason.
    static AttemptFailure broker_closed() {
        return {ConnectFailure::closed, "the connection ended before the CONNACK"};
    }

    // Whether the TLS handshake of the current connection has finished (true without TLS).
    bool tls_ready() {
        auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(m_));
        return ssl == nullptr || SSL_is_init_finished(ssl) == 1;
    }

    // The failure of a connect call or of a loop step during the connect phase; `handshake`:
    // the TLS handshake was not done when it failed.
    AttemptFailure failure_of(int rc, int err, bool established, bool handshake) {
        switch (rc) {
            case MOSQ_ERR_TLS:
                return tls_failure(err, established, handshake);
            case MOSQ_ERR_ERRNO:
                if (established && !handshake) return broker_closed();
                return errno_failure(err, established, handshake);
            case MOSQ_ERR_EAI:
                return {ConnectFailure::name_lookup, "the broker's host name could not be resolved"};
            case MOSQ_ERR_CONN_LOST:
                if (handshake) return {ConnectFailure::tls_handshake, "the connection ended during the handshake"};
                return broker_closed();
            case MOSQ_ERR_CONN_REFUSED:
                return {ConnectFailure::broker_refused, connack_text_};
            case MOSQ_ERR_PROTOCOL:
                return {ConnectFailure::protocol, mosquitto_strerror(rc)};
            case MOSQ_ERR_KEEPALIVE:
                return {ConnectFailure::timeout, "no answer from the broker within the keepalive"};
            default:
                return {ConnectFailure::other, mosquitto_strerror(rc)};
        }
    }

    // One connection attempt: the connect call, then the TCP connection, the TLS handshake
    // and the CONNACK, all within the connect time-out. Nothing when the broker accepted the
    // session (or the loop is being stopped).
    //
    // libmosquitto keeps calling SSL_connect on a socket whose connection was refused or
    // reset (the handshake's write fails, which it takes for "try again", and the socket
    // stays ready), so the attempt never hands such a socket to `mosquitto_loop`: the
    // kernel's view of the connection is looked at first, and the loop runs only on a
    // connection that is being made or is up.
    std::optional<AttemptFailure> attempt(bool& initialised, const std::string& host, int port, int keepalive) {
        // Closed before the socket is made: a publish made from now on is held, never written
        // ahead of the CONNECT.
        close_session();
        forget_attempt_errors();
        connack_text_.clear();
        session_up_ = false;
        in_connect_phase_ = true;
        int rc = MOSQ_ERR_SUCCESS;
        int seen_errno = 0;
        {
            std::unique_lock<std::mutex> first_tls;
            if (tls_ && !g_tls_set_up.load()) first_tls = std::unique_lock(g_tls_first_connect);
            errno = 0;
            rc = initialised ? mosquitto_reconnect_async(m_)
                             : mosquitto_connect_async(m_, host.c_str(), port, keepalive);
            seen_errno = errno;
            if (tls_ && rc == MOSQ_ERR_SUCCESS) g_tls_set_up = true;
        }
        // Once libmosquitto accepted the address, later attempts reconnect to it.
        initialised = initialised || rc != MOSQ_ERR_INVAL;
        if (rc != MOSQ_ERR_SUCCESS) return failure_of(rc, seen_errno, false, tls_);

        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(options_.connect_timeout));
        int fast_steps = 0;
        bool established = false;
        // Seen while the connection lived: libmosquitto drops the TLS state when it closes one.
        bool handshake_done = !tls_;
        for (;;) {
            if (stopping() || session_up_) return std::nullopt;
            const int sock = mosquitto_socket(m_);
            if (sock < 0) return AttemptFailure{ConnectFailure::closed, "the connection was closed"};
            const TcpView tcp = tcp_view(sock);
            established = established || tcp.was_established;
            if (tcp.state == TCP_CLOSE) {
                // Refused, unreachable or reset: the pending error says which, or, when the
                // TLS layer's write took it, the errno that write left.
                const int err = tcp.error != 0 ? tcp.error : seen_errno;
                return errno_failure(is_connection_errno(err) ? err : 0, established, !handshake_done);
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                ::shutdown(sock, SHUT_RDWR);
                char text[96];
                const char* what = tcp.state == TCP_SYN_SENT ? "no TCP connection"
                                   : !tls_ready()            ? "no answer to the TLS handshake"
                                                             : "no CONNACK";
                std::snprintf(text, sizeof text, "%s within %.0f s", what, options_.connect_timeout);
                return AttemptFailure{ConnectFailure::timeout, text};
            }
            const int step_ms = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 1, kStepMs));
            if (tcp.state == TCP_SYN_SENT) {
                // The TCP connection is not made yet: wait for it here.
                pollfd p{sock, POLLOUT, 0};
                ::poll(&p, 1, step_ms);
                continue;
            }
            const auto before = Clock::now();
            handshake_done = handshake_done || tls_ready();
            errno = 0;
            const int lrc = mosquitto_loop(m_, step_ms, 1);
            if (errno != 0 && is_connection_errno(errno)) seen_errno = errno;
            if (lrc != MOSQ_ERR_SUCCESS) {
                if (session_up_) return std::nullopt;  // the loss of a session just accepted
                return failure_of(lrc, seen_errno, established, !handshake_done);
            }
            handshake_done = handshake_done || tls_ready();
            // A step that returns at once without progress, again and again, would spin:
            // such steps are spaced out.
            if (Clock::now() - before < std::chrono::milliseconds(2)) {
                if (++fast_steps >= kFastStepsBeforePause && !pause(kSpinPauseSeconds)) return std::nullopt;
            } else {
                fast_steps = 0;
            }
        }
    }

    void report_failure(const AttemptFailure& failure, double wait) {
        // The attempt's end, seen as a disconnection as libmosquitto reports one.
        if (auto f = callback(&MqttCallbacks::on_disconnect)) f(*this, failure_code(failure.kind), failure.text());
        if (auto f = callback(&MqttCallbacks::on_attempt_failed)) f(failure, wait);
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
        ReconnectBackoff backoff(options_);
        while (!stopping()) {
            const std::optional<AttemptFailure> failure = attempt(initialised, host, port, keepalive);
            in_connect_phase_ = false;
            if (stopping()) break;
            double wait = 0;
            if (failure) {
                connected_ = false;
                wait = backoff.after_failure();
                report_failure(*failure, wait);
            } else {
                const auto up_since = Clock::now();
                int lrc = MOSQ_ERR_SUCCESS;
                while (lrc == MOSQ_ERR_SUCCESS && !stopping()) lrc = mosquitto_loop(m_, kStepMs, 1);
                close_session();
                connected_ = false;
                if (stopping()) break;
                wait = backoff.after_connection(std::chrono::duration<double>(Clock::now() - up_since).count());
            }
            if (!pause(wait)) break;
        }
    }

    struct Held {
        std::string topic;
        Bytes payload;
        int qos = 0;
        bool retain = false;
        int ticket = 0;
        std::chrono::steady_clock::time_point at;
    };
    // Tickets of held publishes lie above every libmosquitto message id (1 to 65535).
    static constexpr int kFirstTicket = 65536;
    static constexpr int kLastTicket = 0x3FFFFFFF;
    static constexpr std::size_t kMaxTickets = 65536;

    static constexpr int kStepMs = 100;
    static constexpr int kFastStepsBeforePause = 5;
    static constexpr double kSpinPauseSeconds = 0.02;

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
    // publish calls, the session gate and the held publishes; taken before libmosquitto's own
    // locks, never in a callback of it except the CONNACK's.
    std::mutex publish_mutex_;
    bool session_open_ = false;
    std::deque<Held> held_;
    std::size_t held_bytes_ = 0;
    int next_ticket_ = kFirstTicket;
    std::mutex tickets_mutex_;  // leaf: libmosquitto message id -> ticket of a held publish
    std::map<int, int> ticket_of_mid_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> session_up_{false};  // the current attempt reached CONNACK success
    // The network thread is in a connection attempt (from the connect call to the CONNACK).
    std::atomic<bool> in_connect_phase_{false};
    bool tls_ = false;          // set before the loop starts
    std::string connack_text_;  // the network thread only: the refusing CONNACK's wording
    static constexpr std::size_t kMaxAttemptErrors = 4;
    std::mutex errors_mutex_;
    std::vector<std::string> attempt_errors_;
};

}  // namespace

const char* connect_failure_words(ConnectFailure kind) {
    switch (kind) {
        case ConnectFailure::refused:
            return "connection refused";
        case ConnectFailure::unreachable:
            return "broker unreachable";
        case ConnectFailure::timeout:
            return "time-out";
        case ConnectFailure::name_lookup:
            return "name lookup failed";
        case ConnectFailure::certificate:
            return "certificate not accepted";
        case ConnectFailure::tls_handshake:
            return "TLS handshake failed";
        case ConnectFailure::closed:
            return "closed by the broker";
        case ConnectFailure::broker_refused:
            return "refused by the broker";
        case ConnectFailure::protocol:
            return "protocol error";
        case ConnectFailure::other:
            break;
    }
    return "connection failed";
}

std::string AttemptFailure::text() const {
    const std::string words = connect_failure_words(kind);
    const auto lower = [](std::string_view words) {
        std::string t = text::ascii_lower(words);
        while (!t.empty() && t.back() == '.') t.pop_back();
        return t;
    };
    if (detail.empty() || lower(detail) == lower(words)) return words;
    return words + ": " + detail;
}

ReconnectBackoff::ReconnectBackoff(const MosquittoOptions& options, std::function<double()> random01)
    : options_(options), random01_(std::move(random01)), step_(std::max(options.reconnect_delay_min, 0.0)) {
    if (!random01_) {
        auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
        random01_ = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
    }
}

double ReconnectBackoff::take() {
    const double nominal = step_;
    const double most = std::max(options_.reconnect_delay_max, options_.reconnect_delay_min);
    step_ = std::min(step_ * 2, most);
    const double share = std::clamp(options_.reconnect_jitter, 0.0, 1.0) * std::clamp(random01_(), 0.0, 1.0);
    return nominal * (1.0 - share);
}

double ReconnectBackoff::after_failure() { return take(); }

double ReconnectBackoff::after_connection(double seconds) {
    if (seconds >= options_.stable_connection_seconds) step_ = std::max(options_.reconnect_delay_min, 0.0);
    return take();
}

std::unique_ptr<MqttClient> make_mosquitto_client(const MosquittoOptions& options) {
    std::call_once(g_lib_init, [] { mosquitto_lib_init(); });
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    if (m == nullptr) return nullptr;
    auto client = std::make_unique<MosquittoClient>(m, options);
    mosquitto_user_data_set(m, client.get());
    return client;
}

}  // namespace vesk::broker_span
