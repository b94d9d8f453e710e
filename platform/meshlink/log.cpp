/*
 * Sends each message to the installed sink, or to spdlog's default logger when there is none.
 */
#include "platform/meshlink/log.h"

#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

namespace vesk::meshlink {
namespace {
std::mutex g_mutex;
std::shared_ptr<const LogSink> g_sink;
}  // namespace

void set_log_sink(LogSink sink) {
    std::shared_ptr<const LogSink> next;
    if (sink) next = std::make_shared<const LogSink>(std::move(sink));
    std::lock_guard lock(g_mutex);
    g_sink = std::move(next);
}

void log(LogLevel level, std::string_view message) {
    std::shared_ptr<const LogSink> sink;
    {
        // Copying the pointer lets the sink run unlocked: it may call log itself, and set_log_sink
        // can replace it while this call keeps the old one alive.
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    if (sink) {
        // A throwing sink must not break the code that logs.
        try {
            (*sink)(level, message);
        } catch (...) {}
        return;
    }
    auto lvl = level == LogLevel::debug     ? spdlog::level::debug
               : level == LogLevel::info    ? spdlog::level::info
               : level == LogLevel::warning ? spdlog::level::warn
                                            : spdlog::level::err;
    spdlog::default_logger_raw()->log(lvl, "meshlink: {}", message);
}

}  // namespace vesk::meshlink
