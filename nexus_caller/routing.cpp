// Request routing: the radio when the client has a board link, else every direct
// TCP target in turn and then the relay.
#include <atomic>
#include <cassert>

#include "nexus_caller/log_text.h"
#include "nexus_caller/nexus_caller.h"
#include "platform/text/number_text.h"

namespace vesk::nexus_caller {

#ifndef NDEBUG
// Asserts that a client serves one thread at a time while a request runs.
struct OneThreadAtATime {
    NexusCaller& c;
    explicit OneThreadAtATime(NexusCaller& caller) : c(caller) {
        std::thread::id none;
        // On failure the exchange writes the current owner into `none`, so a nested request on the
        // same thread passes the assert and a second thread trips it.
        const bool first = c.serving_thread_.compare_exchange_strong(none, std::this_thread::get_id());
        assert(first || none == std::this_thread::get_id());
        (void)first;
        ++c.serving_depth_;
    }
    ~OneThreadAtATime() {
        // With two nested guards the depth goes 2, 1, 0: the inner exit keeps the owner, and only
        // the outermost one frees the client for another thread.
        if (--c.serving_depth_ == 0) c.serving_thread_.store(std::thread::id());
    }
};
#endif

using frame_forge::FrameForge;
using frame_forge::packet_type_name;

std::optional<RequestResult> NexusCaller::request(PacketType packet_type, const Payload& payload_dict,
                                                  const RequestOptions& options) {
#ifndef NDEBUG
    OneThreadAtATime one_thread(*this);
#endif
    // The radio's outcome is final: without an answer there, neither TCP nor the relay is tried.
    if (ctx_.interface) return _radio_request(packet_type, payload_dict, options);

    const Bytes frame = FrameForge::pack(packet_type, ctx_.node_id, payload_dict, options.dest_node_id);
    // Handed whole to every connect and exchange, and then to the relay, so it does not bound the
    // request as a whole.
    const double timeout = options.timeout;

    for (const auto& target : targets) {
        if (is_dead_tcp_addr(target, ctx_.clock->now(), ctx_.timing.dead_tcp_addr_ttl)) continue;
        const std::string label = target_label(target);
        const double started = ctx_.clock->now();
        auto unreachable = [&](const std::string& error) {
            detail::log()->debug(detail::tr("log_hub_direct_target_unreachable",
                                            {{"target", label},
                                             {"error", error},
                                             {"elapsed", vesk::text::seconds_text(ctx_.clock->now() - started)}}));
        };
        try {
            StreamPtr sock = connect_tcp(target.first, target.second, timeout);
            auto result = _exchange_over_socket(*sock, frame, packet_type, label, timeout);
            sock->close();
            // No reply is not an exception: the loop goes on to the next target with the same
            // frame, and this one is not marked dead.
            if (result) {
                last_channel_ = "direct";
                _emit_peer_info(target, result);
                return result;
            }
        } catch (const ConnectionRefused& e) {
            // Only a refusal marks the target, so later requests skip it for a while; after other
            // errors it is tried again next time.
            _mark_dead_tcp_addr(target, ctx_.clock->now(), ctx_.timing.dead_tcp_addr_ttl);
            unreachable(e.what());
        } catch (const std::exception& e) {
            unreachable(e.what());
        }
    }

    if (auto result = _relay_request(frame, packet_type, timeout)) return result;

    // The list also names targets skipped as dead, and leaves out the relay.
    std::string labels;
    for (const auto& target : targets) {
        if (!labels.empty()) labels += ", ";
        labels += target_label(target);
    }
    detail::log()->debug(
        detail::tr("log_hub_request_timeout", {{"type", packet_type_name(packet_type)}, {"targets", labels}}));
    return std::nullopt;
}

}  // namespace vesk::nexus_caller
