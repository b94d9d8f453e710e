// The hub's radio side: the carrier's frames taken in, queued per road and sender, and
// answered by the road's worker within the air share.
#include "echo_desk/echo_desk.h"
#include "echo_desk/desk_log.h"

#include <algorithm>
#include <limits>
#include <cassert>
#include <chrono>
#include <stdexcept>

#include <pthread.h>

#include "air_carrier/air_carrier.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "frame_forge/frame_forge.h"
#include "platform/meshlink/lora_airtime.h"

namespace vesk::echo_desk {

namespace {

using detail::log;
using frame_forge::FrameForge;
using locale::LocaleManager;

}  // namespace

EchoDesk::AnswerTally EchoDesk::radio_answers(int answer_type) const {
    std::lock_guard lock(tally_lock_);
    return answer_type >= 0 && answer_type < 256 ? answer_tally_[static_cast<std::size_t>(answer_type)] : AnswerTally{};
}

std::size_t EchoDesk::radio_answer_max_bytes() const {
    const auto mtu = static_cast<std::size_t>(std::max(0, radio_mtu_.load()));
    const std::size_t per_fragment =
        mtu > frame_forge::FRAGMENT_HEADER_SIZE ? mtu - frame_forge::FRAGMENT_HEADER_SIZE : std::size_t{1};
    return std::min(options_.radio_answer_max_fragments, frame_forge::MAX_FRAGMENTS) * per_fragment;
}

void EchoDesk::start_radio(const RadioFactory& make_carrier, int mtu) {
    stop_radio();
    radio_mtu_.store(mtu);
    auto carrier = make_carrier(mtu, options_.proto_via_mqtt);
    if (!carrier) throw std::invalid_argument("radio factory gave no carrier");
    {
        std::lock_guard lock(radio_lock_);
        radio_ = carrier;
        for (const Road road : {Road::air, Road::broker}) {
            auto& worker = radio_workers_[static_cast<std::size_t>(road)];
            if (!worker.joinable())
                worker = std::jthread([this, road](std::stop_token stop) { radio_worker_loop(stop, road); });
        }
    }
    carrier->subscribe_roads(
        [this](std::uint32_t sender, const Bytes& frame, bool via_broker, std::optional<std::uint16_t> transport_id) {
            _on_radio_frame(sender, frame, via_broker, transport_id);
        });
}

void EchoDesk::stop_radio() {
    std::shared_ptr<RadioLink> carrier;
    {
        std::lock_guard lock(radio_lock_);
        carrier = radio_;
    }
    if (!carrier) return;
    carrier->unsubscribe();
    std::lock_guard lock(radio_lock_);
    if (radio_ == carrier) radio_.reset();
}

bool EchoDesk::has_radio() const {
    std::lock_guard lock(radio_lock_);
    return radio_ != nullptr;
}

void EchoDesk::_on_radio_frame(std::uint32_t sender_id, const Bytes& frame, bool via_broker,
                               std::optional<std::uint16_t> transport_id) {
    if (sender_id == frame_forge::_normalize_node_id(node_id())) return;
    auto unpacked = FrameForge::unpack(frame);  // a frame that does not decode fails to the carrier
    const double now = options_.clock->now();
    // Any frame of the own channel heard on the air (a beacon, an answer, a request) makes its
    // sender one that an addressed answer can reach; the broker proves nothing.
    if (!via_broker) {
        std::lock_guard lock(radio_lock_);
        note_heard_on_air(sender_id, now);
    }
    // Answers and notices (offers, data, acknowledgements, beacons) are for this node's own
    // client side, never for the hub: they take no place in a sender's share of the queue.
    if (!is_hub_request(unpacked.packet_type)) return;
    // A copy of a request already heard is answered by the first copy's answer, sent again
    // on the road the copy came by; a copy heard while the first is still being answered
    // waits for nothing (that answer is on its way). A link that cannot tell a frame's
    // transport id (a test's scripted one) hands every frame on.
    RadioJob job{unpacked.packet_type, std::move(unpacked.payload), sender_id};
    if (transport_id) {
        auto heard = repeats_.hear(sender_id, *transport_id, frame, via_broker, options_.clock->now());
        if (!heard.first) {
            log()->debug(LocaleManager::tr(heard.answer ? "log_hub_radio_repeat_answered" : "log_hub_radio_repeat",
                                           {{"sender", sender_text(sender_id)},
                                            {"type", std::string(frame_forge::packet_type_name(job.packet_type))},
                                            {"road", via_broker ? "broker" : "air"}}));
            if (!heard.answer) return;
            job.answer_again = std::move(heard.answer);
        } else {
            job.heard = std::move(heard);
        }
    }
    const Road road = via_broker ? Road::broker : Road::air;
    std::lock_guard lock(radio_lock_);
    job.arrived = now;
    job.on_air = heard_on_air(sender_id, now);
    const auto outcome = radio_queue_.put(road, sender_id, std::move(job));
    if (outcome != FairQueue<RadioJob>::Outcome::queued) {
        // Refused, or queued in place of an older request of the busiest sender: one dropped.
        radio_dropped_.fetch_add(1);
        logging::log_repeated(log(), spdlog::level::warn, "log_hub_radio_queue_full",
                              {{"sender", sender_text(sender_id)}});
        if (outcome == FairQueue<RadioJob>::Outcome::refused) return;
    }
    radio_wake_[static_cast<std::size_t>(road)].notify_one();
}

void EchoDesk::radio_worker_loop(std::stop_token stop, Road road) {
    pthread_setname_np(pthread_self(), road == Road::air ? "tvesk-desk-air" : "tvesk-desk-mqtt");
    auto& wake = radio_wake_[static_cast<std::size_t>(road)];
    for (;;) {
        std::optional<RadioJob> job;
        {
            std::unique_lock lock(radio_lock_);
            if (!wake.wait(lock, stop, [this, road] { return !radio_queue_.empty(road); })) return;
            // Small answers first, then requesters not yet served in their window.
            const auto now = share_now();
            job = radio_queue_.take(road, [this, now](std::uint32_t sender, const RadioJob& j) {
                if (j.packet_type != frame_forge::GET_DATA) return 0;
                return air_share_.served(AirShare::Who{sender, j.on_air}, now) ? 2 : 1;
            });
        }
        if (job) handle_radio_job(std::move(*job));
    }
}

void EchoDesk::set_radio_duty_limit(std::function<double()> percent, std::function<double()> used) {
    std::lock_guard lock(radio_lock_);
    duty_limit_ = std::move(percent);
    duty_used_ = std::move(used);
}

void EchoDesk::fit_budget() {
    std::function<double()> limit, used;
    {
        std::lock_guard lock(radio_lock_);
        limit = duty_limit_;
        used = duty_used_;
    }
    double percent = 10.0;
    if (limit) {
        try {
            percent = limit();
        } catch (...) {
            // The board cannot say now: the budget of a board allowed 10 %.
        }
    }
    air_share_.set_scale(std::clamp(percent, 0.0, 100.0) / 10.0);
    double board_used = std::numeric_limits<double>::quiet_NaN();
    if (used) {
        try {
            board_used = used();
        } catch (...) {
            // The board cannot say now: no bound of its own for this answer.
        }
    }
    air_share_.set_board_use(board_used, percent);
}

bool EchoDesk::heard_on_air(std::uint32_t sender, double now) const {
    const auto it = heard_on_air_.find(sender);
    return it != heard_on_air_.end() && now - it->second < options_.radio_share.window;
}

void EchoDesk::note_heard_on_air(std::uint32_t sender, double now) {
    const std::size_t limit = std::max<std::size_t>(options_.radio_heard_limit, 1);
    if (heard_on_air_.size() >= limit && !heard_on_air_.contains(sender)) {
        std::erase_if(heard_on_air_,
                      [&](const auto& entry) { return now - entry.second >= options_.radio_share.window; });
        if (heard_on_air_.size() >= limit) {
            auto oldest = heard_on_air_.begin();
            for (auto it = heard_on_air_.begin(); it != heard_on_air_.end(); ++it)
                if (it->second < oldest->second) oldest = it;
            heard_on_air_.erase(oldest);
        }
    }
    heard_on_air_[sender] = now;
    assert(heard_on_air_.size() <= limit);
}

AirShare::Clock::time_point EchoDesk::share_now() const {
    return AirShare::Clock::time_point(
        std::chrono::duration_cast<AirShare::Clock::duration>(std::chrono::duration<double>(options_.clock->now())));
}

double EchoDesk::fragment_air() const {
    const auto mtu = static_cast<std::size_t>(std::max(0, radio_mtu_.load()));
    return meshlink::packet_airtime_seconds(meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST, mtu,
                                            air_carrier::PRIVATE_APP_PORTNUM) *
           options_.radio_air_scale;
}

double EchoDesk::estimated_air(std::size_t bytes) const {
    const auto mtu = static_cast<std::size_t>(std::max(0, radio_mtu_.load()));
    const std::size_t per_fragment =
        mtu > frame_forge::FRAGMENT_HEADER_SIZE ? mtu - frame_forge::FRAGMENT_HEADER_SIZE : std::size_t{1};
    const std::size_t full = bytes / per_fragment;
    const std::size_t rest = bytes % per_fragment;
    double air = static_cast<double>(full) * fragment_air();
    if (rest > 0 || full == 0) {
        air += meshlink::packet_airtime_seconds(meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST,
                                                rest + frame_forge::FRAGMENT_HEADER_SIZE,
                                                air_carrier::PRIVATE_APP_PORTNUM) *
               options_.radio_air_scale;
    }
    return air;
}

void EchoDesk::count_answer(const Bytes& answer) {
    std::lock_guard lock(tally_lock_);
    auto& tally = answer_tally_[answer.size() > 2 ? answer[2] : 0];
    ++tally.count;
    tally.bytes += answer.size();
    tally.largest = std::max<std::uint64_t>(tally.largest, answer.size());
    tally.last = answer.size();
}

EchoDesk::AnswerSent EchoDesk::send_answer(RadioLink& carrier, const Bytes& frame, std::optional<std::uint32_t> dest,
                                           double deadline) {
    AnswerSent out;
    air_carrier::SendReport report;
    // A link that reports resets the report at the start of the send; one that cannot tell
    // leaves this mark, and the answer is charged at its estimate.
    report.fragments_handed = -1;
    out.ok = carrier.send_frame_within(frame, dest, std::max(0.0, deadline - options_.clock->now()), &report);
    if (report.fragments_handed >= 0) {
        out.air_seconds = report.air_seconds;
        out.too_late = report.too_late;
    } else {
        out.too_late = !out.ok && options_.clock->now() >= deadline;
    }
    return out;
}

void EchoDesk::handle_radio_job(RadioJob job) {
    const std::string sender = sender_text(job.sender);
    const double deadline = job.arrived + options_.radio_answer_deadline;
    auto too_late = [&] {
        radio_too_late_.fetch_add(1);
        logging::log_repeated(log(), spdlog::level::warn, "log_hub_radio_answer_too_late", {{"sender", sender}});
    };
    try {
        // Its requester has stopped waiting: nothing is computed or sent.
        if (options_.clock->now() >= deadline) {
            too_late();
            radio_handled_.fetch_add(1);
            return;
        }
        fit_budget();
        bool heard = false;
        {
            std::lock_guard lock(radio_lock_);
            heard = heard_on_air(job.sender, options_.clock->now());
        }
        const AirShare::Who who{job.sender, heard};
        // A copy of a request answered before takes that answer; any other is handled.
        auto answer = job.answer_again ? std::optional<Bytes>(*job.answer_again)
                                       : _dispatch(job.packet_type, job.payload, sender, "radio");
        if (answer && job.heard) repeats_.answered(*job.heard, *answer);
        if (answer) {
            std::shared_ptr<RadioLink> carrier;
            {
                std::lock_guard lock(radio_lock_);
                carrier = radio_;
            }
            // A requester not heard on the air asked through the broker: while the broker leg
            // is up its answer goes there alone, at no cost of air (the air would carry it to
            // nobody who asked, and invented ids then spend nothing of the hub's hour).
            if (!heard && carrier && carrier->broker_leg_up()) {
                count_answer(*answer);
                radio_unheard_.fetch_add(1);
                radio_by_broker_.fetch_add(1);
                if (!carrier->send_frame_to_broker(*answer))
                    logging::log_repeated(log(), spdlog::level::warn, "log_hub_broker_answer_failed",
                                          {{"sender", sender}});
                radio_handled_.fetch_add(1);
                return;
            }
            const double estimate = estimated_air(answer->size());
            const auto now = share_now();
            // A data answer was already cut to what is left of the share. No answer is
            // withheld for its requester's share alone: one waits only while the whole budget
            // is spent too. Requesters not heard on the air have one small pool for every
            // answer (an empty data answer to ids nobody holds included).
            const bool go = heard ? !(air_share_.share_spent(who, now) && air_share_.budget_left(now) < estimate)
                                  : air_share_.room(who, now) >= estimate;
            if (!go) {
                radio_withheld_.fetch_add(1);
                logging::log_repeated(log(), spdlog::level::warn, "log_hub_radio_share_spent",
                                      {{"sender", sender}, {"size", std::to_string(answer->size())}});
            } else if (carrier) {
                count_answer(*answer);
                if (!heard) radio_unheard_.fetch_add(1);
                // Addressed to a requester heard on the air; one broadcast pass to one that was
                // not (no acknowledgements, no retransmissions). Stopped while the request was
                // handled: nothing is sent.
                const auto dest = heard ? std::optional<std::uint32_t>(job.sender) : std::nullopt;
                const auto sent = send_answer(*carrier, *answer, dest, deadline);
                air_share_.charge(who, sent.air_seconds.value_or(estimate), share_now());
                if (sent.too_late) too_late();
            }
        }
    } catch (const std::exception& e) {
        logging::log_repeated(log(), spdlog::level::err, "log_hub_radio_request_failed",
                              {{"sender", sender}, {"error", e.what()}});
    }
    radio_handled_.fetch_add(1);
}

}  // namespace vesk::echo_desk
