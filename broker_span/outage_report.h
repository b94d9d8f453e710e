// The broker link's account of a broker outage in its log: the reason once when the link
// cannot get back, a summary now and then while it stays away, and one line when it is back.
//
// An outage begins with the first failed connection attempt after an accepted connection
// (or after the start) and ends with the next accepted connection. Its lines:
//   - the first failure: "log_mqtt_reconnect_failed" with its reason and the next wait;
//   - a failure of another kind than the last one written (the broker is back but refuses
//     its certificate, ...): the same key, at most MAX_REASON_CHANGES times per summary
//     period;
//   - otherwise, when a summary period has passed since the last line:
//     "log_mqtt_reconnect_failing" with the attempts since then, the outage's length, the
//     last reason and the next wait;
//   - the accepted connection: "log_mqtt_reconnected" with the attempts, the outage's length
//     and the last reason.
// Every other failure is only counted, so an outage writes a bounded number of lines
// whatever the broker does.
//
// Threads: one at a time (the MQTT client's network thread); no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <spdlog/common.h>

#include "broker_span/mqtt_client.h"

namespace vesk::broker_span {

inline constexpr double OUTAGE_SUMMARY_SECONDS = 300.0;

class OutageReport {
public:
    inline static constexpr int MAX_REASON_CHANGES = 3;

    struct Line {
        spdlog::level::level_enum level = spdlog::level::warn;
        std::string key;
        std::map<std::string, std::string> vars;
    };

    OutageReport(std::string host, int port, double summary_seconds = OUTAGE_SUMMARY_SECONDS);

    // A failed attempt at `now` (monotonic seconds); the next one follows `next_wait` later.
    std::optional<Line> failed(const AttemptFailure& failure, double next_wait, double now);
    // An accepted connection at `now`.
    std::optional<Line> connected(double now);

    bool down() const { return down_; }

private:
    Line line(const char* key, double now) const;

    std::string host_;
    std::string port_;
    double summary_seconds_;
    bool down_ = false;
    double since_ = 0;             // the outage's first failure
    std::uint64_t attempts_ = 0;   // failures in the outage
    std::uint64_t unwritten_ = 0;  // failures since the last line
    double last_line_ = 0;         // when the last line was written
    double period_start_ = 0;      // of the reason changes' allowance
    int reason_changes_ = 0;       // lines for a changed reason in the current period
    ConnectFailure written_kind_ = ConnectFailure::other;
    AttemptFailure last_;
    double next_wait_ = 0;
};

}  // namespace vesk::broker_span
