/*
 * Turns a GattPort, which hands over one message per read, into a Link whose receive() waits with
 * a time limit. The reader calls receive(), which drains the port into a queue and then sleeps
 * until a notification, a write, an interrupt or the poll interval ends the wait. Other threads
 * wake it through two flags kept under the mutex. open() must come before send() and receive()
 * and, called again, makes an interrupted link usable. The free functions at the end pick devices,
 * characteristics and object paths out of BlueZ's data.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/meshlink/ble.h"
#include "platform/text/ascii.h"

namespace vesk::meshlink::ble {
namespace {

constexpr std::size_t kMaxDrain = 64;  // messages taken per drain: one drain never runs forever

class BleLink final : public Link {
public:
    BleLink(std::unique_ptr<GattPort> port, std::chrono::milliseconds poll) : port_(std::move(port)), poll_(poll) {}
    ~BleLink() override { port_->disconnect(); }

    void open() override {
        // An earlier connection is dropped before the flags and the queue are reset, so that the
        // new session starts without messages of the old one.
        port_->disconnect();
        {
            std::lock_guard lock(mutex_);
            interrupted_ = false;
            notified_ = false;
        }
        ready_.clear();
        // Installed before connect(), so a notification that arrives while connecting is kept in
        // the flag.
        port_->set_notify([this] {
            {
                std::lock_guard lock(mutex_);
                notified_ = true;
            }
            cv_.notify_all();
        });
        port_->connect();
    }

    void send(const Bytes& to_radio) override {
        check();
        port_->write_to_radio(to_radio);
        {
            std::lock_guard lock(mutex_);
            notified_ = true;  // answers to a write are read without waiting for a notification
        }
        cv_.notify_all();
    }

    std::optional<Bytes> receive(std::chrono::milliseconds timeout) override {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ready_.empty()) {
            check();
            // Draining before waiting means that a call with a zero timeout still reads what the
            // board has ready.
            drain();
            if (!ready_.empty()) break;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            std::unique_lock lock(mutex_);
            // With 2 s left and a 500 ms poll the wait lasts at most 500 ms, then the loop drains
            // again. A notification that came during the drain has left its flag set, so the wait
            // returns at once and the message is not missed.
            cv_.wait_until(lock, std::min(deadline, now + poll_), [&] { return notified_ || interrupted_; });
            notified_ = false;
            if (interrupted_) throw LinkError("link closed");
        }
        Bytes out = std::move(ready_.front());
        ready_.pop_front();
        return out;
    }

    void interrupt() override {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        cv_.notify_all();
    }

    LinkKind kind() const override { return LinkKind::ble; }
    std::string describe() const override { return port_->describe(); }

private:
    void check() {
        std::lock_guard lock(mutex_);
        if (interrupted_) throw LinkError("link closed");
    }
    void drain() {
        for (std::size_t i = 0; i < kMaxDrain; ++i) {
            Bytes b = port_->read_from_radio();
            if (b.empty()) return;
            ready_.push_back(std::move(b));
        }
    }

    std::unique_ptr<GattPort> port_;
    std::chrono::milliseconds poll_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool notified_ = false;
    bool interrupted_ = false;
    std::deque<Bytes> ready_;  // reader thread only
};

}  // namespace

std::unique_ptr<Link> make_ble_link(std::unique_ptr<GattPort> port, std::chrono::milliseconds poll_interval) {
    return std::make_unique<BleLink>(std::move(port), poll_interval);
}

std::vector<BleDevice> meshtastic_devices(const std::vector<BluezDevice>& devices) {
    std::vector<BleDevice> out;
    for (const auto& d : devices) {
        bool offers = std::any_of(d.uuids.begin(), d.uuids.end(),
                                  [](const std::string& u) { return text::ascii_lower(u) == kServiceUuid; });
        if (offers) out.push_back(BleDevice{d.name.value_or(""), d.address});
    }
    return out;
}

std::optional<GattPaths> find_characteristics(const std::string& device_path,
                                              const std::vector<BluezCharacteristic>& characteristics) {
    GattPaths p;
    // The trailing slash matters: a sibling whose path merely starts with the same characters is
    // not taken for a child.
    const std::string prefix = device_path + "/";
    for (const auto& c : characteristics) {
        if (c.path.compare(0, prefix.size(), prefix) != 0) continue;
        std::string u = text::ascii_lower(c.uuid);
        if (u == kToRadioUuid)
            p.to_radio = c.path;
        else if (u == kFromRadioUuid)
            p.from_radio = c.path;
        else if (u == kFromNumUuid)
            p.from_num = c.path;
    }
    if (p.to_radio.empty() || p.from_radio.empty() || p.from_num.empty()) return std::nullopt;
    return p;
}

std::optional<std::string> device_path(const std::string& adapter_path, const std::string& address) {
    if (address.size() != 17) return std::nullopt;
    std::string out = adapter_path + "/dev_";
    for (std::size_t i = 0; i < address.size(); ++i) {
        char c = address[i];
        // Six pairs and five colons make 17 characters; the colons stand at indexes 2, 5, 8, 11
        // and 14, where i % 3 is 2.
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
            out += '_';
        } else {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            out += text::ascii_upper(c);
        }
    }
    return out;
}

}  // namespace vesk::meshlink::ble
