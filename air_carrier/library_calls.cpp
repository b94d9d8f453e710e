// The carrier's calls into the frame codec, the application core and the bus.

#include <exception>
#include <functional>

#include "core/config.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "air_carrier/library_calls.h"
#include "frame_forge/deployment.h"
#include "frame_forge/frame_forge.h"
#include "frame_forge/packet_type.h"
#include "platform/text/truth.h"

namespace vesk::air_carrier::detail {

// Wraps the frame codec, the translated texts and the logger in small functions, so that the
// carrier's other code can work with plain bytes and strings. A codec built here belongs to the
// caller, who passes it back by reference: fragment() cuts a frame to send, and assemble() takes
// received fragments one at a time, giving a value when a frame is ready. The describe functions
// and bool_text() produce wording for log lines, while json_bytes() turns a packet's JSON payload
// into the bytes that assemble() is fed. No state is kept here apart from the fixed decode check
// inside assemble().
std::unique_ptr<frame_forge::FrameForge> make_codec(int mtu, std::shared_ptr<frame_forge::TransportIdCounter> ids) {
    frame_forge::FrameForge::Options o;
    o.mtu = mtu;
    o.transport_ids = std::move(ids);
    return std::make_unique<frame_forge::FrameForge>(std::move(o));
}

std::unique_ptr<frame_forge::FrameForge> make_receive_codec(int mtu, std::shared_ptr<vesk::clock::Clock> clock) {
    frame_forge::FrameForge::Options o;
    o.mtu = mtu;
    o.clock = std::move(clock);
    o.max_partial_bytes = MAX_RECEIVE_SENDER_BYTES;
    o.budget = receive_reassembly_budget();
    return std::make_unique<frame_forge::FrameForge>(std::move(o));
}

PartialFigures partial_figures(const frame_forge::FrameForge& codec) {
    // The side-lane bytes are part of the charged total, so callers subtract to get the air's
    // share: 900 charged with 300 in the side lane leaves 600 for the air.
    const auto s = codec.partial_summary();
    return PartialFigures{s.charged, s.most_fragments, s.side_charged};
}

void drop_broker_frames(frame_forge::FrameForge& codec) { codec.drop_side_partials(); }

std::vector<Bytes> fragment(frame_forge::FrameForge& codec, std::uint16_t msg_id, const Bytes& frame) {
    return codec.fragment_payload(msg_id, frame);
}

std::optional<Bytes> assemble(frame_forge::FrameForge& codec, const Bytes& fragment, bool via_broker) {
    // A frame of both roads whose broker fragments spoil it (it does not decode) is not taken:
    // the air's own fragments may still complete it.
    static const std::function<bool(frame_forge::ByteView)> decodes = [](frame_forge::ByteView frame) {
        // Unpacking runs only for its verdict and the result is dropped. A std::exception has to
        // become false here, since a frame that does not decode is an expected answer and not an
        // error of the receive path.
        try {
            frame_forge::FrameForge::unpack(frame);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    return codec.assemble_fragment(frame_forge::ByteView(fragment.data(), fragment.size()), REASSEMBLY_TIMEOUT,
                                   via_broker, decodes);
}

std::size_t partial_frames(const frame_forge::FrameForge& codec) { return codec.partial_frames(); }

std::string describe_unpacked(const frame_forge::UnpackedFrame* frame) {
    if (frame == nullptr) return "?";
    std::string label = frame_forge::packet_type_name(static_cast<int>(frame->packet_type));
    const auto& payload = frame->payload;
    if (payload.is_object()) {
        auto it = payload.find("area");
        if (it != payload.end() && vesk::text::truth(*it)) {
            label += " area=";
            // A string is taken bare because dump() would put quotes around it; other values are
            // written as JSON, so the number 7 gives " area=7".
            label += it->is_string() ? it->get<std::string>() : it->dump();
        }
    }
    return label;
}

std::string describe_frame(const Bytes& frame) {
    // The label is only informative, so a frame that cannot be unpacked yields "?" and the failure
    // does not reach the caller.
    try {
        const auto unpacked = frame_forge::FrameForge::unpack(frame);
        return describe_unpacked(&unpacked);
    } catch (...) {
        return "?";
    }
}

std::string_view own_channel_name() { return frame_forge::VESK_MESH_CHANNEL_NAME; }

Bytes own_channel_psk() {
    const auto psk = frame_forge::VESK_MESH_CHANNEL_PSK();
    return Bytes(psk.begin(), psk.end());
}

Bytes json_bytes(const nlohmann::ordered_json& v) {
    if (v.is_binary()) {
        const auto& b = v.get_binary();
        return Bytes(b.begin(), b.end());
    }
    if (v.is_array()) {
        Bytes out;
        out.reserve(v.size());
        for (const auto& e : v) {
            // One unfit element voids the whole array: [1, 300] gives no bytes rather than just
            // the 1, and on_packet() ignores a packet with an empty payload.
            if (!e.is_number_unsigned() && !e.is_number_integer()) return {};
            const auto n = e.get<long long>();
            // The range check also stops unsigned values too large for long long, which turn
            // negative in the conversion: 18446744073709551615 arrives as -1.
            if (n < 0 || n > 255) return {};
            out.push_back(static_cast<std::uint8_t>(n));
        }
        return out;
    }
    return {};
}

std::shared_ptr<spdlog::logger> logger() { return logging::get_logger("air_carrier"); }

std::string tr(std::string_view key, const Vars& vars) { return locale::LocaleManager::tr(key, vars); }

std::string bool_text(bool v) { return v ? "True" : "False"; }

}  // namespace vesk::air_carrier::detail
