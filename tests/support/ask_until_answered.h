// A node that asks a hub again and again until it is answered, as a user would retry: one
// request at a time with the options given (the request client's own time-out unless they say
// otherwise), a pause after each unanswered one, until `budget` seconds have gone. The figures
// of the asking go to the caller: how long it took and how many requests were made (a request
// that the client's road back-off skips at once counts too).
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "nexus_caller/nexus_caller.h"

namespace vesk::testing {

struct Asked {
    std::optional<nexus_caller::RequestResult> answer;
    double seconds = 0.0;  // from the first request to the answer, or to giving up
    int attempts = 0;
};

inline Asked ask_until_answered(nexus_caller::NexusCaller& client, frame_forge::PacketType type,
                                const nexus_caller::Payload& payload, double budget, std::chrono::milliseconds pause,
                                const nexus_caller::RequestOptions& options = {}) {
    using Clock = std::chrono::steady_clock;
    const auto asked = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - asked).count(); };
    Asked out;
    while (!out.answer && since() < budget) {
        ++out.attempts;
        out.answer = client.request(type, payload, options);
        if (!out.answer) std::this_thread::sleep_for(pause);
    }
    out.seconds = since();
    return out;
}

}  // namespace vesk::testing
