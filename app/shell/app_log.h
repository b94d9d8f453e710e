#pragma once
// Logger and localisation helpers of the application shell's sources.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/locale_manager.h"
#include "core/logging.h"

namespace vesk::shell {

inline std::shared_ptr<spdlog::logger> applog() { return logging::get_logger("app"); }

inline std::string tr(std::string_view key, const locale::Vars& vars = {}) {
    return locale::LocaleManager::tr(key, vars);
}

// A number of seconds rounded to one decimal, as log lines show it ("12.3").
std::string round1(double seconds);

}  // namespace vesk::shell
