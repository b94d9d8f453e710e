// A notification as the screens hand it to the terminal layer: text,
// severity, optional title ("Meshtastic" for the board connection) and an
// optional display time. Screen logic that is tested without a terminal
// takes a `Notify` callback and reports through it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vesk::screens {

enum class Severity { information, warning, error };

struct Notice {
    std::string text;
    Severity severity = Severity::information;
    std::optional<std::string> title{};
    std::optional<double> timeout_seconds{};
    bool operator==(const Notice&) const = default;
};

using Notify = std::function<void(const Notice&)>;

}  // namespace vesk::screens
