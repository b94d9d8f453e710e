// How the library writes its log lines: its logger, translated texts, and the text of
// seconds and relay addresses in them (not installed for callers).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/locale_manager.h"
#include "core/logging.h"

namespace vesk::nexus_caller::detail {

inline std::shared_ptr<spdlog::logger> log() { return vesk::logging::get_logger("nexus_caller"); }

inline std::string tr(std::string_view key, const vesk::locale::Vars& vars = {}) {
    return vesk::locale::LocaleManager::tr(key, vars);
}

// How log lines name a relay: the deployment's relay host and its fallback
// address never appear in them (they read "<relay>" and "<relay fallback>").
std::string relay_addr_label(const std::string& relay_host, int relay_port);

}  // namespace vesk::nexus_caller::detail
