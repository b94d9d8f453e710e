// Where the board client's diagnostics go. The program points this at its logger tree; until
// then lines go to spdlog's default logger. Safe to call from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace vesk::meshlink {

enum class LogLevel { debug, info, warning, error };
using LogSink = std::function<void(LogLevel, std::string_view message)>;

void set_log_sink(LogSink sink);  // empty restores the default
void log(LogLevel level, std::string_view message);

}  // namespace vesk::meshlink
