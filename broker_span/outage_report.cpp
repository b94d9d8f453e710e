// The broker link's account of a broker outage (see outage_report.h).
#include "broker_span/outage_report.h"

#include <cstdio>
#include <utility>

namespace vesk::broker_span {
namespace {

// Turns the attempts of a broker outage into at most one log line per call. The failed method
// opens an outage, counts further failures and picks a line's key, or returns nothing when the
// failure is only counted; connected closes the outage. Both build their text through line, which
// reads the members as they stand, so what it reports must be stored before that call and reset
// after it.
std::string seconds_text(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
    return buf;
}

}  // namespace

OutageReport::OutageReport(std::string host, int port, double summary_seconds)
    : host_(std::move(host)), port_(std::to_string(port)), summary_seconds_(summary_seconds) {}

OutageReport::Line OutageReport::line(const char* key, double now) const {
    Line l;
    l.key = key;
    l.vars = {{"host", host_}, {"port", port_}, {"error", last_.text()}};
    if (l.key != "log_mqtt_reconnected") l.vars["seconds"] = seconds_text(next_wait_);
    if (l.key != "log_mqtt_reconnect_failed") {
        l.vars["elapsed"] = seconds_text(now - since_);
        // With a 300 s period and failures at 0, 100, 200 and 300 s, the summary at 300 says count
        // 3; a connection at 310 says count 4, the whole outage.
        l.vars["count"] = std::to_string(l.key == "log_mqtt_reconnected" ? attempts_ : unwritten_);
    }
    return l;
}

std::optional<OutageReport::Line> OutageReport::failed(const AttemptFailure& failure, double next_wait, double now) {
    last_ = failure;
    next_wait_ = next_wait;
    if (!down_) {
        down_ = true;
        since_ = now;
        attempts_ = 1;
        unwritten_ = 0;
        last_line_ = now;
        period_start_ = now;
        reason_changes_ = 0;
        written_kind_ = failure.kind;
        return line("log_mqtt_reconnect_failed", now);
    }
    ++attempts_;
    ++unwritten_;
    if (now - period_start_ >= summary_seconds_) {
        period_start_ = now;
        reason_changes_ = 0;
    }
    const char* key = nullptr;
    // Compared with the kind last written, not the last seen. Once the allowance is spent, a new
    // kind can still be written by the summary branch.
    if (failure.kind != written_kind_ && reason_changes_ < MAX_REASON_CHANGES) {
        ++reason_changes_;
        key = "log_mqtt_reconnect_failed";
    } else if (now - last_line_ >= summary_seconds_) {
        key = "log_mqtt_reconnect_failing";
    }
    if (key == nullptr) return std::nullopt;
    Line l = line(key, now);
    written_kind_ = failure.kind;
    unwritten_ = 0;
    last_line_ = now;
    return l;
}

std::optional<OutageReport::Line> OutageReport::connected(double now) {
    if (!down_) return std::nullopt;
    Line l = line("log_mqtt_reconnected", now);
    down_ = false;
    return l;
}

}  // namespace vesk::broker_span
