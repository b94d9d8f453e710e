// The relay connector's logger, "meshtastic_vesk.courier_line" (internal).
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace vesk::courier_line {

std::shared_ptr<spdlog::logger> logger();

}  // namespace vesk::courier_line
