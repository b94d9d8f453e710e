// BlueZ side of the BLE link: discovery, connection and the three characteristics, through
// org.bluez on the system bus. Every D-Bus error becomes a LinkError (or, for scan, a
// runtime_error), so that a missing adapter or daemon is an ordinary failed open.
#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/meshlink/ble.h"
#include "platform/meshlink/log.h"

namespace vesk::meshlink::ble {
namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
constexpr const char* kObjMgrIface = "org.freedesktop.DBus.ObjectManager";

using Props = std::map<std::string, sdbus::Variant>;
using Managed = std::map<sdbus::ObjectPath, std::map<std::string, Props>>;

// Gives nothing when the property is absent or of another type; the type check keeps get<T>() from
// throwing on an unexpected value.
template <class T>
std::optional<T> prop(const Props& p, const char* name) {
    auto it = p.find(name);
    if (it == p.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
}

// Fetches BlueZ's object tree in one call: object path, then interface name, then properties. The
// result is a snapshot, so callers ask again after discovery or connecting has added objects.
Managed managed_objects(sdbus::IConnection& conn) {
    auto root = sdbus::createProxy(conn, kBluez, "/");
    Managed out;
    root->callMethod("GetManagedObjects").onInterface(kObjMgrIface).storeResultsTo(out);
    return out;
}

// Objects without the Device1 interface are passed over. A missing UUID list becomes empty, and
// meshtastic_devices() then drops that device.
std::vector<BluezDevice> devices_of(const Managed& objects) {
    std::vector<BluezDevice> out;
    for (const auto& [path, ifaces] : objects) {
        auto it = ifaces.find(kDeviceIface);
        if (it == ifaces.end()) continue;
        BluezDevice d;
        d.path = path;
        d.address = prop<std::string>(it->second, "Address").value_or("");
        d.name = prop<std::string>(it->second, "Name");
        d.uuids = prop<std::vector<std::string>>(it->second, "UUIDs").value_or(std::vector<std::string>{});
        out.push_back(std::move(d));
    }
    return out;
}

// Takes the first match in the map's sorted order, so hci0 comes before hci1 when both are
// present.
std::optional<std::string> first_adapter(const Managed& objects) {
    for (const auto& [path, ifaces] : objects)
        if (ifaces.count(kAdapterIface) != 0) return std::string(path);
    return std::nullopt;
}

// Runs one blocking discovery on the first adapter. The calling thread sleeps for the whole
// duration while BlueZ collects devices, then the tree is read again, because the first copy
// predates the discovery.
std::vector<BleDevice> discover(sdbus::IConnection& conn, std::chrono::milliseconds duration) {
    auto adapter_path = first_adapter(managed_objects(conn));
    if (!adapter_path) throw std::runtime_error("no Bluetooth adapter");
    auto adapter = sdbus::createProxy(conn, kBluez, *adapter_path);
    // The filter narrows discovery to low energy devices with the service; the result is still
    // checked, as the tree can also hold devices BlueZ knew before.
    Props filter{{"UUIDs", sdbus::Variant(std::vector<std::string>{kServiceUuid})},
                 {"Transport", sdbus::Variant(std::string("le"))}};
    adapter->callMethod("SetDiscoveryFilter").onInterface(kAdapterIface).withArguments(filter);
    adapter->callMethod("StartDiscovery").onInterface(kAdapterIface);
    std::this_thread::sleep_for(duration);
    try {
        adapter->callMethod("StopDiscovery").onInterface(kAdapterIface);
    } catch (const sdbus::Error&) {
        // Discovery may already have ended; the results stand.
    }
    return meshtastic_devices(devices_of(managed_objects(conn)));
}

// One connection to one device. connect() builds up the bus connection and the proxies,
// disconnect() takes them down, and the port can then be connected again. A proxy pointer that is
// set stands for a usable connection, so reads and writes test theirs first.
class BluezPort final : public GattPort {
public:
    explicit BluezPort(std::string address) : address_(std::move(address)) {}
    ~BluezPort() override { disconnect(); }

    void connect() override {
        try {
            conn_ = sdbus::createSystemBusConnection();
            // The event loop runs on a thread of its own and delivers the PropertiesChanged
            // signals, so notify_ is called on that thread.
            conn_->enterEventLoopAsync();
            // address_ itself stays empty when none was given, so a later connect scans again and
            // may settle on another board.
            std::string address = address_;
            if (address.empty()) {
                auto found = discover(*conn_, std::chrono::seconds(5));
                if (found.empty()) throw LinkError("no Meshtastic Bluetooth device found");
                address = found.front().address;
            }
            auto objects = managed_objects(*conn_);
            auto adapter = first_adapter(objects);
            if (!adapter) throw LinkError("no Bluetooth adapter");
            auto path = device_path(*adapter, address);
            if (!path) throw LinkError("not a Bluetooth address: " + address);
            // The object path is computed from the address, not looked up in the tree, so a device
            // unknown to BlueZ shows up as a failed Connect call.
            device_ = sdbus::createProxy(*conn_, kBluez, *path);
            device_->callMethod("Connect").onInterface(kDeviceIface).withTimeout(std::chrono::seconds(30));
            // The characteristics are in the tree once BlueZ has resolved the services, so the
            // lookup below has to follow this wait.
            wait_services_resolved();
            std::vector<BluezCharacteristic> chars;
            for (const auto& [p, ifaces] : managed_objects(*conn_)) {
                auto it = ifaces.find(kCharIface);
                if (it == ifaces.end()) continue;
                chars.push_back(BluezCharacteristic{p, prop<std::string>(it->second, "UUID").value_or("")});
            }
            auto paths = find_characteristics(*path, chars);
            if (!paths) throw LinkError("the device offers no Meshtastic service");
            to_radio_ = sdbus::createProxy(*conn_, kBluez, paths->to_radio);
            from_radio_ = sdbus::createProxy(*conn_, kBluez, paths->from_radio);
            from_num_ = sdbus::createProxy(*conn_, kBluez, paths->from_num);
            from_num_->uponSignal("PropertiesChanged")
                .onInterface(kPropsIface)
                .call([this](const std::string& iface, const Props& changed, const std::vector<std::string>&) {
                    if (iface != kCharIface || changed.count("Value") == 0) return;
                    // The callback is copied under the lock and called outside it, so set_notify()
                    // need not wait for a running callback.
                    std::function<void()> fn;
                    {
                        std::lock_guard lock(mutex_);
                        fn = notify_;
                    }
                    if (fn) fn();
                });
            // The handler is registered before StartNotify, or the first notifications could be
            // lost.
            from_num_->finishRegistration();
            from_num_->callMethod("StartNotify").onInterface(kCharIface);
            address_used_ = address;
        } catch (const sdbus::Error& e) {
            // A half-built connection is torn down before the error leaves, so the next connect()
            // starts from nothing.
            disconnect();
            throw LinkError("Bluetooth: " + e.getMessage());
        } catch (...) {
            disconnect();
            throw;
        }
    }

    void write_to_radio(const Bytes& message) override {
        if (!to_radio_) throw LinkError("Bluetooth link not connected");
        try {
            // The type request asks for a write that the device acknowledges, so a refused write
            // comes back as an error.
            Props opts{{"type", sdbus::Variant(std::string("request"))}};
            to_radio_->callMethod("WriteValue").onInterface(kCharIface).withArguments(message, opts);
        } catch (const sdbus::Error& e) {
            throw LinkError("Bluetooth write: " + e.getMessage());
        }
    }

    Bytes read_from_radio() override {
        if (!from_radio_) throw LinkError("Bluetooth link not connected");
        try {
            Bytes out;
            from_radio_->callMethod("ReadValue").onInterface(kCharIface).withArguments(Props{}).storeResultsTo(out);
            return out;
        } catch (const sdbus::Error& e) {
            throw LinkError("Bluetooth read: " + e.getMessage());
        }
    }

    void set_notify(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        notify_ = std::move(fn);
    }

    // Works from whatever stage connect() reached, since a step whose pointer is empty does
    // nothing. The proxies go before the connection they were made on, and the event loop is
    // stopped before that connection is released.
    void disconnect() override {
        try {
            if (device_)
                device_->callMethod("Disconnect").onInterface(kDeviceIface).withTimeout(std::chrono::seconds(4));
        } catch (const sdbus::Error& e) {
            log(LogLevel::debug, "Bluetooth disconnect: " + e.getMessage());
        }
        from_num_.reset();
        from_radio_.reset();
        to_radio_.reset();
        device_.reset();
        if (conn_) {
            try {
                conn_->leaveEventLoop();
            } catch (const sdbus::Error&) {}
            conn_.reset();
        }
    }

    std::string describe() const override { return "ble:" + (address_.empty() ? std::string("first") : address_); }

private:
    void wait_services_resolved() {
        // 200 polls with 50 ms pauses give about 10 s, plus the time of the property calls.
        for (int i = 0; i < 200; ++i) {
            auto v = device_->getProperty("ServicesResolved").onInterface(kDeviceIface);
            if (v.containsValueOfType<bool>() && v.get<bool>()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw LinkError("Bluetooth services were not resolved in time");
    }

    std::string address_;
    std::string address_used_;
    std::unique_ptr<sdbus::IConnection> conn_;
    std::unique_ptr<sdbus::IProxy> device_, to_radio_, from_radio_, from_num_;
    std::mutex mutex_;
    std::function<void()> notify_;
};

}  // namespace

std::vector<BleDevice> scan(std::chrono::milliseconds duration) {
    try {
        auto conn = sdbus::createSystemBusConnection();
        return discover(*conn, duration);
    } catch (const sdbus::Error& e) {
        throw std::runtime_error("Bluetooth scan: " + e.getMessage());
    }
}

std::unique_ptr<GattPort> make_bluez_port(std::string address) {
    return std::make_unique<BluezPort>(std::move(address));
}

}  // namespace vesk::meshlink::ble
