// The server's dispatcher and its netmail rule as the tests drive them: one call at a time, on
// the test's thread, without a listener or a carrier in between.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "echo_desk/echo_desk.h"

namespace vesk::echo_desk {

struct EchoDeskTestPeer {
    static std::optional<Bytes> dispatch(EchoDesk& desk, int packet_type, const Json& payload,
                                         const std::optional<std::string>& sender_id = std::nullopt,
                                         const std::string& via = "radio") {
        return desk._dispatch(packet_type, payload, sender_id, via);
    }
    static std::pair<std::optional<std::string>, std::optional<std::string>> netmail_filters(
        EchoDesk& desk, const Json& area, const std::optional<std::string>& sender_id) {
        return desk._netmail_filters(area, sender_id);
    }
};

}  // namespace vesk::echo_desk
