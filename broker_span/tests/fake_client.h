// A scripted MQTT client: records what the broker link asks of it and lets a test play the
// network thread (connections, refusals, losses, messages, acknowledgements).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker_span/mqtt_client.h"

namespace vesk::test {

// Shared between a test and its FakeClient, so it can still be read after the link has destroyed
// the client. The mutex is needed because the link's workers publish on threads of their own.
struct FakeClientLog {
    std::mutex mutex;
    std::optional<std::string> username;
    // Two levels tell three cases apart: nothing when set_credentials was not called, an empty
    // inner value for a user without a password, and otherwise the password.
    std::optional<std::optional<std::string>> password;  // outer: credentials set at all
    bool tls = false;
    std::string host;
    int port = 0;
    // Starts at -1 because 0 is a keepalive the link may really pass.
    int keepalive = -1;
    int loop_starts = 0;
    int loop_stops = 0;
    int disconnects = 0;
    std::vector<std::string> subscriptions;
    struct Published {
        std::string topic;
        broker_span::Bytes payload;
        int qos = 0;
        bool retain = false;
        int mid = 0;
    };
    std::vector<Published> published;
    // Scripted answers.
    int publish_rc = broker_span::MQTT_ERR_SUCCESS;
    bool ack_inside_publish = false;  // the broker's answer overtakes the publish call
    bool connected = false;
};

// Two locks keep the callbacks apart from the record. Neither is held while a callback runs, so a
// callback may call back into the client, as the link does when it subscribes on connection.
class FakeClient final : public broker_span::MqttClient {
public:
    explicit FakeClient(std::shared_ptr<FakeClientLog> log) : log_(std::move(log)) {}

    void set_callbacks(broker_span::MqttCallbacks callbacks) override {
        std::lock_guard lock(cb_mutex_);
        cb_ = std::move(callbacks);
    }
    void set_credentials(const std::string& username, const std::optional<std::string>& password) override {
        std::lock_guard lock(log_->mutex);
        log_->username = username;
        log_->password = password;
    }
    void enable_tls() override {
        std::lock_guard lock(log_->mutex);
        log_->tls = true;
    }
    void connect_async(const std::string& host, int port, int keepalive) override {
        std::lock_guard lock(log_->mutex);
        log_->host = host;
        log_->port = port;
        log_->keepalive = keepalive;
    }
    void loop_start() override {
        std::lock_guard lock(log_->mutex);
        ++log_->loop_starts;
    }
    void loop_stop() override {
        std::lock_guard lock(log_->mutex);
        ++log_->loop_stops;
    }
    // Only the two connection callbacks go; messages and acknowledgements can still be delivered
    // afterwards.
    void clear_connection_callbacks() override {
        std::lock_guard lock(cb_mutex_);
        cb_.on_connect = nullptr;
        cb_.on_disconnect = nullptr;
    }
    // No disconnection event follows by itself: a test that wants one plays it with
    // fire_disconnect.
    void disconnect() override {
        std::lock_guard lock(log_->mutex);
        ++log_->disconnects;
        log_->connected = false;
    }
    bool is_connected() const override {
        std::lock_guard lock(log_->mutex);
        return log_->connected;
    }
    int subscribe(const std::string& topic_filter) override {
        std::lock_guard lock(log_->mutex);
        log_->subscriptions.push_back(topic_filter);
        return 0;
    }
    // A call is recorded and gets its own id, counted from 1, even when publish_rc is an error, so
    // a test can acknowledge a message that was held or refused.
    broker_span::PublishResult publish(const std::string& topic, const broker_span::Bytes& payload, int qos,
                                       bool retain) override {
        broker_span::PublishResult r;
        bool ack_now = false;
        {
            std::lock_guard lock(log_->mutex);
            r.rc = log_->publish_rc;
            r.mid = ++mid_;
            log_->published.push_back({topic, payload, qos, retain, r.mid});
            // MQTT acknowledges no message of QoS 0, so none is played for it.
            ack_now = log_->ack_inside_publish && qos > 0;
        }
        // Called after the block has released the mutex, which is not recursive, so the callback
        // can use the client.
        if (ack_now) fire_publish(r.mid);
        return r;
    }
    std::string error_text(int rc) const override { return "rc " + std::to_string(rc); }

    // The network thread's side.
    void fire_connect(int reason, const std::string& text) {
        // The state changes before the callback runs, so that is_connected() already answers true
        // inside it. A refusal leaves it as it was.
        if (reason == 0) {
            std::lock_guard lock(log_->mutex);
            log_->connected = true;
        }
        auto f = cb().on_connect;
        if (f) f(*this, reason, text);
    }
    void fire_disconnect(int reason, const std::string& text) {
        {
            std::lock_guard lock(log_->mutex);
            log_->connected = false;
        }
        auto f = cb().on_disconnect;
        if (f) f(*this, reason, text);
    }
    void fire_message(const std::string& topic, const broker_span::Bytes& payload) {
        auto f = cb().on_message;
        if (f) f(*this, topic, payload);
    }
    void fire_publish(int mid) {
        auto f = cb().on_publish;
        if (f) f(*this, mid);
    }
    void fire_attempt_failed(const broker_span::AttemptFailure& failure, double next_wait) {
        auto f = cb().on_attempt_failed;
        if (f) f(failure, next_wait);
    }
    void fire_log(int level, const std::string& line) {
        auto f = cb().on_log;
        if (f) f(level, line);
    }

private:
    // Returns a copy, so the callback in progress stays valid even if it clears or replaces the
    // stored ones.
    broker_span::MqttCallbacks cb() {
        std::lock_guard lock(cb_mutex_);
        return cb_;
    }
    std::shared_ptr<FakeClientLog> log_;
    std::mutex cb_mutex_;
    broker_span::MqttCallbacks cb_;
    // Changed only under the log's mutex, so ids and records keep the same order.
    int mid_ = 0;
};

// A factory that hands out one FakeClient and keeps a pointer to it for the test.
struct FakeClientFactory {
    std::shared_ptr<FakeClientLog> log = std::make_shared<FakeClientLog>();
    // Does not own the client: the pointer dangles once the link has destroyed it.
    std::shared_ptr<FakeClient*> last = std::make_shared<FakeClient*>(nullptr);
    // The function holds the log and pointer of this moment. A test that replaces log therefore
    // affects only the links whose options it makes afterwards.
    std::function<std::unique_ptr<broker_span::MqttClient>()> make() {
        auto l = log;
        auto p = last;
        return [l, p]() -> std::unique_ptr<broker_span::MqttClient> {
            auto c = std::make_unique<FakeClient>(l);
            *p = c.get();
            return c;
        };
    }
    // Valid only after a start has made a client and while the link still keeps it.
    FakeClient& client() { return **last; }
};

}  // namespace vesk::test
