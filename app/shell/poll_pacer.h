#pragma once
// The interval of the timed background mail poll.
//
// A timed poll that brings nothing doubles the interval to the next one, from `first` (a
// heartbeat, 60 s) up to `longest` (10 minutes): on a quiet network the polls of every node
// are most of a hub's air. Anything that says there may be mail brings it back to `first` at
// once: mail pulled or pushed by any poll, and any poll not started by the timer (the user's
// own, or one started by a new-mail announcement or a newly heard hub). A poll that failed
// (its result names an "error": a full disk, the board link down, a store fault) keeps the
// interval as it was: it says nothing about the mail waiting, and the poll after the fault is
// mended must not wait out an interval that grew while it lasted. So does a poll that learnt of
// mail it lacks and could not fetch yet (its result "expected" more than it "pulled": the hub
// deferred its data answers at its share of the air): mail waits, and the next poll must not
// come later for it.
//
// Threads: the UI thread only (the area lists' timers and poll callbacks).

#include <algorithm>
#include <cassert>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.h"

namespace vesk::shell {

class PollPacer {
public:
    explicit PollPacer(double first = config::HEARTBEAT_INTERVAL, double longest = 10 * config::HEARTBEAT_INTERVAL)
        : first_(first), longest_(std::max(first, longest)), interval_(first) {
        assert(first > 0);
    }

    // The interval until the next timed poll.
    double interval() const { return interval_; }
    // A poll not started by the timer starts: the interval is `first` again.
    void wake() { interval_ = first_; }
    // A poll ended with `result` ("pulled", "pushed"); `timed`: the timer started it. Answers
    // the interval until the next timed poll.
    double after_poll(const nlohmann::ordered_json& result, bool timed) {
        if (brought_mail(result)) {
            interval_ = first_;
        } else if (timed && !failed(result) && !mail_waiting(result)) {
            interval_ = std::min(longest_, interval_ * 2);
        }
        assert(interval_ >= first_ && interval_ <= longest_);
        return interval_;
    }

private:
    static bool failed(const nlohmann::ordered_json& result) {
        if (!result.is_object()) return false;
        const auto it = result.find("error");
        return it != result.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
    }
    static bool mail_waiting(const nlohmann::ordered_json& result) {
        if (!result.is_object()) return false;
        const auto expected = result.find("expected");
        if (expected == result.end() || !expected->is_number()) return false;
        const auto pulled = result.find("pulled");
        const double got = pulled != result.end() && pulled->is_number() ? pulled->get<double>() : 0.0;
        return expected->get<double>() > got;
    }
    static bool brought_mail(const nlohmann::ordered_json& result) {
        if (!result.is_object()) return false;
        for (const char* key : {"pulled", "pushed"}) {
            const auto it = result.find(key);
            if (it != result.end() && it->is_number() && it->get<double>() > 0) return true;
        }
        return false;
    }

    double first_;
    double longest_;
    double interval_;
};

}  // namespace vesk::shell
