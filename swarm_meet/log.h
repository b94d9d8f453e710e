// The library's log: the logger "meshtastic_vesk.swarm_meet", and lines that are localised
// texts of a key with named placeholders filled in.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/locale_manager.h"

namespace vesk::swarm_meet {

using Logger = std::shared_ptr<spdlog::logger>;

Logger module_logger();

// `logger` when given, else the module logger.
inline Logger logger_or_default(const Logger& logger) { return logger ? logger : module_logger(); }

// Writes tr(key, vars) at `level`; the text is built only when the level is enabled.
void log_key(const Logger& logger, spdlog::level::level_enum level, std::string_view key,
             const locale::Vars& vars = {});

}  // namespace vesk::swarm_meet
