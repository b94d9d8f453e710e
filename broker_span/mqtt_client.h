// The MQTT client the broker link drives: a small interface, and its implementation over
// libmosquitto.
//
// The broker link needs a client that connects asynchronously, keeps reconnecting by itself
// after every loss, delivers its callbacks on one network thread of its own, holds publishes
// made while it is not connected and sends them only after the broker's CONNACK, and reports
// the broker's acknowledgement of each by message id (for a held one, the id `publish` gave). The interface exists so that tests can put
// a scripted client in its place (connection refusals, acknowledgements that overtake the
// publish call); production uses `make_mosquitto_client`.
//
// Threads: every operation may be called from any thread. Callbacks run on the client's
// network thread ("mqtt-vesk-net"), never on the caller's. `loop_stop` waits for that thread
// to end, so no callback may wait for a thread that is calling `loop_stop`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::broker_span {

using Bytes = std::vector<std::uint8_t>;

class MqttClient;

// Why a connection attempt ended without a connection.
enum class ConnectFailure {
    refused,         // nothing listens on the broker's port (TCP reset)
    unreachable,     // no route to the broker's host or network
    timeout,         // no TCP connection, TLS handshake or CONNACK within the connect time-out
    name_lookup,     // the broker's host name could not be resolved
    certificate,     // the broker's certificate was not accepted (untrusted, expired, other host)
    tls_handshake,   // the TLS handshake failed for another reason (not TLS, protocol, alert)
    closed,          // the broker closed the connection before its CONNACK
    broker_refused,  // the broker answered with a refusing CONNACK (credentials, ...)
    protocol,        // the broker's answer was not MQTT
    other,
};

// The words for a kind of failure ("connection refused", "time-out", ...).
const char* connect_failure_words(ConnectFailure kind);

struct AttemptFailure {
    ConnectFailure kind = ConnectFailure::other;
    std::string detail;  // the client's or the system's wording; may be empty
    // The kind's words, followed by ": " and the detail when the detail says more.
    std::string text() const;
    bool operator==(const AttemptFailure&) const = default;
};

// Reason codes are those of MQTT 5 (0 success, 0x80 and above failures); a broker speaking
// MQTT 3.1.1 has its CONNACK codes mapped onto them. `reason_text` is the client's wording.
struct MqttCallbacks {
    std::function<void(MqttClient& client, int reason_code, const std::string& reason_text)> on_connect;
    // reason_code 0: a disconnection the client asked for; anything else: lost, or a
    // connection attempt that failed (once per attempt, with the text of its reason).
    std::function<void(MqttClient& client, int reason_code, const std::string& reason_text)> on_disconnect;
    std::function<void(MqttClient& client, const std::string& topic, const Bytes& payload)> on_message;
    // The broker acknowledged the publish with this message id.
    std::function<void(MqttClient& client, int mid)> on_publish;
    // One protocol log line of the client, with a level of spdlog's numbering.
    std::function<void(int level, const std::string& line)> on_log;
    // A connection attempt ended without a connection: once per attempt, with the reason and
    // the wait before the next attempt.
    std::function<void(const AttemptFailure& failure, double next_attempt_seconds)> on_attempt_failed;
};

struct PublishResult {
    int rc = 0;   // MQTT_ERR_SUCCESS or another code of the client
    int mid = 0;  // message id, valid when the client took the message
};

// Result codes of `publish` (the values of libmosquitto's MOSQ_ERR_*, and one of this client).
inline constexpr int MQTT_ERR_SUCCESS = 0;
inline constexpr int MQTT_ERR_NO_CONN = 4;       // held, sent once the broker accepts the session
inline constexpr int MQTT_ERR_HELD_FULL = 1000;  // not taken: the held publishes are at their bound

// Publishes made while no session is up (before the first CONNACK, between a loss and the next
// one) are held by the client and sent after the CONNACK, in their order: nothing is written
// before the CONNECT, which a broker takes for a protocol error and answers by closing the
// connection. At most this many, and this many payload bytes, are held; beyond them a publish
// is refused (MQTT_ERR_HELD_FULL).
// A held QoS 0 publish (a board's uplink) older than MQTT_HELD_QOS0_MAX_AGE at the CONNACK is
// dropped, not sent: after an outage its request is long given up.
inline constexpr std::size_t MQTT_HELD_PUBLISHES_MAX = 512;
inline constexpr std::chrono::seconds MQTT_HELD_QOS0_MAX_AGE{30};
inline constexpr std::size_t MQTT_HELD_BYTES_MAX = std::size_t{1} << 20;

class MqttClient {
public:
    virtual ~MqttClient() = default;

    // Set-up, before `connect_async`.
    virtual void set_callbacks(MqttCallbacks callbacks) = 0;
    virtual void set_credentials(const std::string& username, const std::optional<std::string>& password) = 0;
    // TLS with the system's trusted certificates (OpenSSL's default file and directory, which
    // SSL_CERT_FILE and SSL_CERT_DIR override) and host-name checks, for the first connection
    // and every reconnection. std::invalid_argument when the client cannot use them.
    virtual void enable_tls() = 0;
    // Records where to connect; the network loop makes the connection. std::invalid_argument
    // for a keepalive or port the client cannot use.
    virtual void connect_async(const std::string& host, int port, int keepalive_seconds) = 0;
    // Starts the network thread: connect, callbacks, reconnection after every loss.
    virtual void loop_start() = 0;
    // Ends the network thread and waits for it (unless called on it).
    virtual void loop_stop() = 0;
    // Drops the connect and disconnect callbacks; the others stay.
    virtual void clear_connection_callbacks() = 0;
    virtual void disconnect() = 0;

    virtual bool is_connected() const = 0;
    // Subscribes with the client's default QoS (0); the result is the client's code.
    virtual int subscribe(const std::string& topic_filter) = 0;
    virtual PublishResult publish(const std::string& topic, const Bytes& payload, int qos, bool retain) = 0;
    virtual std::string error_text(int rc) const = 0;
};

struct MosquittoOptions {
    // Waits between connection attempts: the first after a loss, doubled after each failed
    // attempt up to the maximum. Each wait is shortened by a random share of up to
    // `reconnect_jitter`, so that hubs that lost a broker together do not return in step.
    double reconnect_delay_min = 1.0;
    double reconnect_delay_max = 30.0;
    double reconnect_jitter = 0.25;
    // A connection that stayed up this long starts the waits afresh after its loss; a shorter
    // one continues them, so a broker that drops every connection at once is not hammered.
    double stable_connection_seconds = 30.0;
    // Bound of one connection attempt: TCP connection, TLS handshake and the broker's CONNACK.
    double connect_timeout = 10.0;
};

// The waits between connection attempts (see MosquittoOptions). `random01` gives numbers in
// [0, 1); empty: a generator of its own.
class ReconnectBackoff {
public:
    explicit ReconnectBackoff(const MosquittoOptions& options, std::function<double()> random01 = {});
    // The wait after a failed attempt; the next one is twice as long, up to the maximum.
    double after_failure();
    // The wait after a connection that was up for `seconds`.
    double after_connection(double seconds);
    // The wait the next failure would give before jitter.
    double step() const { return step_; }

private:
    double take();

    MosquittoOptions options_;
    std::function<double()> random01_;
    double step_;
};

// A client over libmosquitto, MQTT 3.1.1, clean session, no client identifier of its own.
// Nothing when the library cannot make one.
std::unique_ptr<MqttClient> make_mosquitto_client(const MosquittoOptions& options = {});

}  // namespace vesk::broker_span
