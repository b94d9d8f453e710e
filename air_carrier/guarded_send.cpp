// The one place where a fragment is handed to the board.
#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <thread>

#include "air_carrier/air_carrier.h"
#include "air_carrier/library_calls.h"
#include "air_carrier/process_state.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "platform/text/exception_text.h"

namespace vesk::air_carrier {

namespace {

std::string dest_text(const Destination& dest) {
    if (const auto* s = std::get_if<std::string>(&dest.value)) return *s;
    return node_label(std::get<std::uint32_t>(dest.value));
}

bool is_broadcast_dest(const Destination& dest) {
    const auto* s = std::get_if<std::string>(&dest.value);
    return s != nullptr && *s == BROADCAST_DEST;
}

struct BoundedSlot {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> error;
};

}  // namespace

BoundedCallResult _call_with_timeout(std::function<void()> fn, double timeout) {
    auto slot = std::make_shared<BoundedSlot>();
    // The worker owns what it runs: its caller may be long gone when a hung call returns.
    std::thread worker([slot, fn = std::move(fn)]() mutable {
        pthread_setname_np(pthread_self(), "radio-send-boun");
        std::optional<std::string> error;
        try {
            fn();
        } catch (...) {
            error = text::current_exception_text();
        }
        fn = nullptr;
        {
            std::lock_guard lock(slot->mutex);
            slot->done = true;
            slot->error = std::move(error);
        }
        slot->cv.notify_all();
    });
    // Not joined: the board call may hang for good inside the device library, and bounding
    // it is the point. The worker owns all it touches (the slot, the call with its interface
    // and data, each held by shared_ptr), so it may outlive this call and its caller.
    worker.detach();

    std::unique_lock lock(slot->mutex);
    const bool finished = slot->cv.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return slot->done; });
    if (!finished) return BoundedCallResult{false, true, {}};
    if (slot->error) return BoundedCallResult{false, false, *slot->error};
    return BoundedCallResult{true, false, {}};
}

bool _needs_send_timeout(const meshlink::MeshInterface* iface) { return meshlink::is_board_client(iface); }

bool AirCarrier::_safe_send_data(const Bytes& frag, const Destination& dest, bool want_ack, OnAck on_mqtt_ack,
                                 SendDataArgs extra) {
    // 1. Offer the fragment to the MQTT leg first, whatever the state of the board.
    {
        bus::Kwargs kw;
        kw.set("frag", bus::Bytes(frag.begin(), frag.end()));
        std::optional<std::uint32_t> d;
        if (!is_broadcast_dest(dest)) {
            if (const auto* n = std::get_if<std::uint32_t>(&dest.value)) d = *n;
        }
        kw.set("dest", d);
        if (on_mqtt_ack) kw.set("on_ack", std::function<void()>(on_mqtt_ack));
        bus::Bus::global().publish_checked(bus::topics::kFrameOutgoing, kw);
    }

    const std::string label = dest_text(dest);
    auto log = detail::logger();

    // 2. A replaced board interface is never touched.
    if (options_.is_interface_current && !options_.is_interface_current()) {
        log->debug(detail::tr("log_radio_stale_interface_skip", {{"dest", label}}));
        return false;
    }

    // 3. Cool-down after a recent failure on this board.
    const bool has_interface = interface != nullptr;
    if (has_interface) {
        const double until = link_degraded_until(interface);
        if (options_.clock->now() < until) {
            log->debug(detail::tr("log_radio_link_degraded_skip", {{"dest", label}}));
            return false;
        }
    }

    // 3b. A board resting at its duty cycle is handed nothing (the senders wait or skip first).
    if (has_interface && options_.clock->now() < duty_cycle_resting_until(interface)) {
        log->debug(detail::tr("log_radio_duty_cycle_skip", {{"dest", label}, {"kind", "fragment"}}));
        return false;
    }

    // 4. The own channel's slot, looked up afresh for every fragment.
    SendDataArgs args = std::move(extra);
    args.destinationId = dest;
    args.portNum = PRIVATE_APP_PORTNUM;
    args.wantAck = want_ack;
    args.channelIndex = _vesk_channel_index();

    // 5./6. The board call, bounded on the board client's own links.
    BoundedCallResult result;
    if (!has_interface) {
        result = BoundedCallResult{false, false, "no board interface"};
    } else if (_needs_send_timeout(interface.get())) {
        auto iface = interface;
        auto data = std::make_shared<const Bytes>(frag);
        result = _call_with_timeout([iface, data, args] { (void)iface->sendData(*data, args); },
                                    options_.timing.send_data_hard_timeout);
    } else {
        try {
            (void)interface->sendData(frag, args);
            result = BoundedCallResult{true, false, {}};
        } catch (...) {
            result = BoundedCallResult{false, false, text::current_exception_text()};
        }
    }

    if (result.ok) {
        const double air = detail::record_air(interface, options_.clock->now(), frag.size(), options_.timing);
        if (SendReport* report = detail::current_send().report) {
            report->air_seconds += air;
            ++report->fragments_handed;
        }
        return true;
    }
    if (result.timed_out) {
        log->warn(
            detail::tr("log_radio_send_timeout",
                       {{"dest", label},
                        {"seconds", std::to_string(static_cast<long long>(options_.timing.send_data_hard_timeout))}}));
    } else {
        log->warn(detail::tr("log_radio_send_failed", {{"dest", label}, {"error", result.error}}));
    }
    if (has_interface) {
        detail::set_link_degraded_until(interface, options_.clock->now() + options_.timing.link_degraded_cooldown);
    }
    return false;
}

}  // namespace vesk::air_carrier
