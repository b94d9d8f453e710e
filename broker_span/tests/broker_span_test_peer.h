// The broker link's handlers and state as its tests drive and read them, one call at a time and
// on the test's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "broker_span/broker_span.h"
#include "broker_span/span_state.h"

namespace vesk::broker_span {

// Gives tests direct access to a link's state object, running a handler in the calling thread or
// reading a value. Handler results are as final as the handler itself: some finish their work
// before returning, while others leave an item in a queue for a worker. Values guarded by a mutex
// are copied out under it, so a test can inspect them while the link's threads run.
struct BrokerSpanTestPeer {
    // ---- the handlers ----
    static void on_outgoing_frame(BrokerSpan& s, const Bytes& frag, std::optional<std::uint32_t> dest, OnAck on_ack) {
        // Only queues the fragment; a test that expects it at the broker needs the outgoing worker
        // running.
        s.state_->on_outgoing_frame(frag, dest, std::move(on_ack));
    }
    static bool should_forward_to_board(BrokerSpan& s, const std::string& topic, const std::optional<Bytes>& payload) {
        return s.state_->should_forward_to_board(topic, payload);
    }
    static bool pki_addressed_to_board(BrokerSpan& s, const std::optional<Bytes>& payload) {
        return s.state_->pki_addressed_to_board(payload);
    }
    static std::set<std::string> read_local_channel_names(const BrokerSpan& s) {
        return s.state_->read_local_channel_names();
    }
    static void handle_direct_channel_message(BrokerSpan& s, const std::string& topic, const Bytes& payload) {
        // On return the envelope has been judged and its sender recorded, but an accepted fragment
        // may still wait in the dispatch queue.
        s.state_->handle_direct_channel_message(topic, payload);
    }
    static void publish_outgoing_frame(BrokerSpan& s, const Bytes& frag, std::optional<std::uint32_t> dest,
                                       OnAck on_ack = nullptr) {
        s.state_->publish_outgoing_frame(frag, dest, on_ack);
    }

    // ---- state ----
    static std::string root(const BrokerSpan& s) { return s.state_->root; }
    // Returns a copy because the snapshot's pointer is a temporary that ends with this statement.
    static std::set<std::string> local_channel_names(const BrokerSpan& s) { return *s.state_->channel_names(); }
    static bool vesk_priority_active(const BrokerSpan& s) { return s.state_->vesk_priority_active.load(); }
    static std::uint64_t board_forward_dropped(const BrokerSpan& s) { return s.state_->board_forward_dropped.load(); }
    static std::size_t board_forward_queued(const BrokerSpan& s) { return s.state_->board_forward_queue.size(); }
    static std::map<std::uint32_t, double> seen_vesk_senders(const BrokerSpan& s) {
        std::lock_guard lock(s.state_->seen_mutex);
        return s.state_->seen_vesk_senders;
    }
    // An acknowledgement that arrived during the publish call is never counted here.
    static std::size_t pending_ack_count(const BrokerSpan& s) {
        std::lock_guard lock(s.state_->pending_acks_lock);
        return s.state_->pending_acks.size();
    }
    // The start flag has no lock, so call this from the thread that starts and stops the link.
    static bool started(const BrokerSpan& s) { return s.state_->start_called && s.state_->current_client() != nullptr; }
};

}  // namespace vesk::broker_span
