#pragma once

// The hub's logger, one for all of its source files.

#include <memory>

#include <spdlog/spdlog.h>

#include "core/logging.h"

namespace vesk::echo_desk::detail {

inline const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::get_logger("echo_desk");
    return logger;
}

}  // namespace vesk::echo_desk::detail
