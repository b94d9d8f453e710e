// The radio road's view of a board link.
//
// A radio request builds a carrier of its own for every request (`make_carrier`, a
// FrameLink of air_carrier/frame_link.h), subscribes its frame handler before it sends,
// and drops the carrier at its end. The board also hands out the process-wide radio
// send lock, so that an interactive request can ask for it with a time-out.
// `air_board.h` adapts the radio carrier's board links to this; tests use boards of
// their own.
//
// Threads: `make_carrier`, `send_frame`, `unsubscribe` and the send lock are called on
// the requesting thread; frame handlers are called on whatever thread delivers
// received frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/event.h"
#include "air_carrier/air_carrier.h"
#include "air_carrier/frame_link.h"
#include "air_carrier/heard_once.h"

namespace vesk::nexus_caller {

using Bytes = std::vector<std::uint8_t>;
using Event = vesk::clock::Event;

// Handed to every carrier: the radio carrier's own options. A request fills them from
// its client's context (fragment size, the tests by which an addressed delivery is
// abandoned, the MQTT test that chooses its pacing, the clock) and from the request
// itself: the requester's own node number as `addressee` (only packets sent to it or
// to everyone reach the handler) and its answer event as `settled_event`, set when the
// answer has arrived, so that its addressed delivery sends no further round.
using CarrierSettings = air_carrier::CarrierOptions;

// The carrier of one request: the radio carrier's frame link.
using RadioCarrier = air_carrier::FrameLink;
using RadioFrameHandler = air_carrier::FrameLink::FrameHandler;

class RadioBoard {
public:
    virtual ~RadioBoard() = default;
    virtual std::unique_ptr<RadioCarrier> make_carrier(const CarrierSettings& settings) = 0;
    // The process-wide re-entrant radio send lock.
    virtual bool acquire_send_lock(double timeout_seconds) = 0;
    virtual void release_send_lock() = 0;
    // The answers the requests on this board have taken (air_carrier/heard_once.h), one table
    // per board for every request of the process: an answer heard twice (over the air and over
    // the broker) is taken once, and a late copy of one request's answer is never taken as the
    // answer to a later request. Null: a board that cannot tell copies apart.
    virtual std::shared_ptr<air_carrier::HeardOnce> answers_taken() { return nullptr; }
};

using RadioBoardPtr = std::shared_ptr<RadioBoard>;

}  // namespace vesk::nexus_caller
