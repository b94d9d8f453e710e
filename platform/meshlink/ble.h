// Bluetooth LE links to a board: the Meshtastic GATT service and BlueZ over D-Bus.
//
// The service has three characteristics: to-radio (write one serialized ToRadio), from-radio
// (each read returns one serialized FromRadio, or an empty value when nothing is waiting) and
// from-num (notifies a counter whenever new messages wait). The link (make_ble_link) reads
// from-radio until it is empty after every notification, after every write and, in case a
// notification was lost, every `poll_interval` while idle; no stream framing is used.
//
// GattPort is the seam between that protocol logic and BlueZ: BluezPort talks to the real
// adapter through the system bus (sdbus-c++), while tests plug in a port of their own. The
// parsing of BlueZ's object tree (scan results, characteristic lookup) is plain functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/meshlink/link.h"

namespace vesk::meshlink::ble {

inline constexpr const char* kServiceUuid = "6ba1b218-15a8-461f-9fa8-5dcae273eafd";
inline constexpr const char* kToRadioUuid = "f75c76d2-129e-4dad-a1dd-7866124401e7";
inline constexpr const char* kFromRadioUuid = "2c55e69e-4993-11ed-b878-0242ac120002";
inline constexpr const char* kFromNumUuid = "ed9da18c-a800-4f66-a670-aa7547e34453";

class GattPort {
public:
    virtual ~GattPort() = default;
    virtual void connect() = 0;  // LinkError on failure
    virtual void write_to_radio(const Bytes& message) = 0;
    virtual Bytes read_from_radio() = 0;  // empty: nothing waiting
    // `fn` may be called on any thread after connect, once per from-num notification.
    virtual void set_notify(std::function<void()> fn) = 0;
    virtual void disconnect() = 0;  // idempotent, never throws
    virtual std::string describe() const = 0;
};

std::unique_ptr<Link> make_ble_link(std::unique_ptr<GattPort> port,
                                    std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500));

struct BleDevice {
    std::string name;     // empty when the device announced none
    std::string address;  // "AA:BB:CC:DD:EE:FF"
};

// One org.bluez.Device1 object of BlueZ's tree, reduced to what a scan reads.
struct BluezDevice {
    std::string path;
    std::string address;
    std::optional<std::string> name;
    std::vector<std::string> uuids;
};
// One org.bluez.GattCharacteristic1 object.
struct BluezCharacteristic {
    std::string path;
    std::string uuid;
};
struct GattPaths {
    std::string to_radio;
    std::string from_radio;
    std::string from_num;
};

// Devices that offer the Meshtastic service, in the order given (UUIDs compared without
// regard to case).
std::vector<BleDevice> meshtastic_devices(const std::vector<BluezDevice>& devices);
// The three characteristics below `device_path`; nothing when one is missing.
std::optional<GattPaths> find_characteristics(const std::string& device_path,
                                              const std::vector<BluezCharacteristic>& characteristics);
// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" for "aa:bb:cc:dd:ee:ff"; nothing for a malformed
// address.
std::optional<std::string> device_path(const std::string& adapter_path, const std::string& address);

// BlueZ: the devices offering the Meshtastic service seen during `duration` of discovery on
// the first adapter. std::runtime_error when there is no system bus, no BlueZ or no adapter.
std::vector<BleDevice> scan(std::chrono::milliseconds duration = std::chrono::seconds(5));
// A port on the device with `address`, or on the first Meshtastic device a scan finds when
// the address is empty. Nothing touches the bus before connect().
std::unique_ptr<GattPort> make_bluez_port(std::string address);

}  // namespace vesk::meshlink::ble
