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

// The closing line of a pass over every subscribed area: at info level when it moved
// messages, else at debug level, so that an idle pass leaves the log quiet.
inline void log_sync_all_result(long long areas, long long pulled, long long pushed) {
    const std::string line =
        tr("log_hub_sync_all_result",
           {{"count", std::to_string(areas)}, {"pulled", std::to_string(pulled)}, {"pushed", std::to_string(pushed)}});
    if (pulled != 0 || pushed != 0) {
        log()->info(line);
    } else {
        log()->debug(line);
    }
}

// How log lines name a relay: the deployment's relay host and its fallback
// address never appear in them (they read "<relay>" and "<relay fallback>").
std::string relay_addr_label(const std::string& relay_host, int relay_port);

}  // namespace vesk::nexus_caller::detail
