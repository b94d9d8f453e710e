/*
 * Fetches the module's logger and writes localised lines through it.
 */
#include "swarm_meet/log.h"

#include "core/logging.h"

namespace vesk::swarm_meet {

Logger module_logger() { return logging::get_logger("swarm_meet"); }

void log_key(const Logger& logger, spdlog::level::level_enum level, std::string_view key, const locale::Vars& vars) {
    if (!logger || !logger->should_log(level)) return;
    // The text is passed as an argument, not as the format, so braces in it are printed as they
    // are.
    logger->log(level, "{}", locale::LocaleManager::tr(key, vars));
}

}  // namespace vesk::swarm_meet
