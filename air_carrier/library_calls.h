// The carrier's calls into other libraries, in one place: the frame codec, the application
// core (settings, log, localised texts) and the bus; and the text forms of its log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "air_carrier/air_carrier.h"

namespace vesk::bus {
class Kwargs;
}
namespace vesk::frame_forge {
class FrameForge;
class TransportIdCounter;
struct UnpackedFrame;
}  // namespace vesk::frame_forge

namespace vesk::air_carrier::detail {

// A receive codec (own counter), or a send codec drawing ids from `ids`.
std::unique_ptr<frame_forge::FrameForge> make_codec(int mtu, std::shared_ptr<frame_forge::TransportIdCounter> ids = {});
// A receive codec: its partial frames count against the carriers' receive budget (the
// broker's fragments in its side lane), at most MAX_RECEIVE_SENDER_BYTES; expiry on `clock`.
std::unique_ptr<frame_forge::FrameForge> make_receive_codec(int mtu, std::shared_ptr<vesk::clock::Clock> clock);
struct PartialFigures {
    std::size_t charged = 0;
    std::size_t most_fragments = 0;
    std::size_t side_charged = 0;  // of `charged`, the broker's lane
};
PartialFigures partial_figures(const frame_forge::FrameForge& codec);
// Drops the codec's partial frames that hold fragments from the broker only.
void drop_broker_frames(frame_forge::FrameForge& codec);
std::vector<Bytes> fragment(frame_forge::FrameForge& codec, std::uint16_t msg_id, const Bytes& frame);
std::optional<Bytes> assemble(frame_forge::FrameForge& codec, const Bytes& fragment, bool via_broker);
std::size_t partial_frames(const frame_forge::FrameForge& codec);
std::string describe_frame(const Bytes& frame);
// The same label from a frame already unpacked; "?" for nothing.
std::string describe_unpacked(const frame_forge::UnpackedFrame* frame);

std::string_view own_channel_name();
Bytes own_channel_psk();

// Bytes of a packet field: a JSON binary value, or an array of byte values.
Bytes json_bytes(const nlohmann::ordered_json& v);

std::uint64_t bus_subscribe(std::function<void(const bus::Kwargs&)> listener);
void bus_unsubscribe(std::uint64_t id);

// The carrier's logger "meshtastic_vesk.air_carrier".
std::shared_ptr<spdlog::logger> logger();

using Vars = std::map<std::string, std::string>;
// The localised text of `key` filled with `vars`.
std::string tr(std::string_view key, const Vars& vars = {});

std::string bool_text(bool v);

}  // namespace vesk::air_carrier::detail
