// One request frame out and one reply frame back on a connected stream.
//
// Wire: every fragment travels behind its 2-byte big-endian length, in both
// directions. The reply is reassembled by a codec of this exchange alone, so it
// never mixes with fragments of another connection. Reading ends with the first
// whole frame, the peer's close, a single read's time-out, the exchange's overall
// deadline or the reply size cap, whichever comes first.
#include <algorithm>

#include "nexus_caller/log_text.h"
#include "nexus_caller/nexus_caller.h"

namespace vesk::nexus_caller {

using frame_forge::FrameForge;
using frame_forge::packet_type_name;

std::optional<Bytes> NexusCaller::_recv_exact(net::Stream& sock, std::size_t length) {
    Bytes buf(length);
    try {
        if (!net::read_exact(sock, buf.data(), length)) return std::nullopt;
    } catch (const StreamTimeout&) {
        return std::nullopt;
    }
    return buf;
}

void NexusCaller::_send_fragmented(net::Stream& sock, FrameForge& packer, std::int64_t msg_id, const Bytes& frame) {
    // The codec cuts the whole frame or fails before anything is sent.
    const auto fragments = packer.fragment_payload(msg_id, frame);
    for (const auto& frag : fragments) {
        const Bytes wire = FrameForge::length_prefix(frag);
        sock.write_all(wire);
    }
}

std::optional<Bytes> NexusCaller::_recv_fragmented(net::Stream& sock, FrameForge& packer, double op_timeout,
                                                   double deadline) {
    const std::size_t cap = ctx_.timing.max_reply_bytes;
    std::size_t total = 0;
    for (;;) {
        const double left = deadline - ctx_.clock->now();
        if (left <= 0) {
            detail::log()->debug(detail::tr("log_hub_reply_deadline", {}));
            return std::nullopt;
        }
        sock.set_timeout(std::min(op_timeout, left));
        auto prefix = _recv_exact(sock, FrameForge::LENGTH_PREFIX_SIZE);
        if (!prefix || prefix->empty()) return std::nullopt;
        const auto length = FrameForge::parse_length_prefix(*prefix);
        total += prefix->size() + length;
        if (total > cap) {
            detail::log()->debug(detail::tr("log_hub_reply_too_large", {{"limit", std::to_string(cap)}}));
            return std::nullopt;
        }
        auto fragment = _recv_exact(sock, static_cast<std::size_t>(length));
        if (!fragment || fragment->empty()) return std::nullopt;
        if (auto whole = packer.assemble_fragment(*fragment)) return whole;
    }
}

std::optional<RequestResult> NexusCaller::_exchange_over_socket(net::Stream& sock, const Bytes& frame,
                                                                PacketType packet_type, const std::string& label,
                                                                double timeout) {
    const auto msg_id = packer.next_transport_id();
    _send_fragmented(sock, packer, msg_id, frame);
    detail::log()->debug(
        detail::tr("log_hub_request_sent", {{"type", packet_type_name(packet_type)}, {"target", label}}));

    FrameForge reply_engine(packer.mtu);
    const double deadline = ctx_.clock->now() + std::max(timeout, timeout * ctx_.timing.reply_deadline_factor);
    auto reply = _recv_fragmented(sock, reply_engine, timeout, deadline);
    if (!reply) {
        detail::log()->debug(detail::tr("log_hub_target_no_reply", {{"target", label}}));
        return std::nullopt;
    }
    auto unpacked = FrameForge::unpack(*reply);
    detail::log()->debug(detail::tr("log_hub_request_reply", {{"resp_type", packet_type_name(unpacked.packet_type)},
                                                              {"sender", std::to_string(unpacked.sender)},
                                                              {"target", label}}));
    return RequestResult{unpacked.packet_type, unpacked.sender, std::move(unpacked.payload)};
}

}  // namespace vesk::nexus_caller
