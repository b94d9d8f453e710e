// Common set-up of the relay connector's tests: a node key, short time-outs,
// the log ring and the default deployment restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/text/hex.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "courier_line/relay_protocol.h"
#include "courier_line/tests/scripted_relay.h"
#include "frame_forge/deployment.h"

namespace vesk::courier_line::testing {

inline constexpr const char* TOKEN = "TOKENabc123XYZ7890";  // 18 letters and digits
inline constexpr const char* NODE = "0x1a2b3c4d";

inline bool ring_has(std::string_view text) {
    const auto lines = vesk::logging::log_buffer();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

inline int ring_count(std::string_view text) {
    const auto lines = vesk::logging::log_buffer();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Waits until every line logged so far has reached the ring (the log is
// carried by one listener thread, in order).
inline bool ring_settled() {
    static std::atomic<int> n{0};
    const std::string marker = "ring-marker-" + std::to_string(++n);
    vesk::logging::get_logger("courier_line")->warn(marker);
    return wait_until([&] { return ring_has(marker); });
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::logging::get_logger("courier_line")->set_level(spdlog::level::trace);
        key_hex_ = vesk::text::to_hex(key_.public_key());
        set_identity_provider([k = key_] { return test_identity(k); });
        timing_.control_timeout = 2.0;
        timing_.reconnect_delay = 0.05;
        timing_.report_interval = 60.0;
        timing_.watch_read_timeout = 5.0;
        timing_.watch_unsupported_retry = 60.0;
        // The scripted relays follow one registration's road, connection by connection; the
        // cases of several registrations held say so themselves.
        timing_.registrations_held = 1;
        timing_.registrations_max = 1;
    }
    void TearDown() override {
        set_identity_provider({});
        frame_forge::reset_deployment();
        vesk::locale::LocaleManager::load_language("none", "/nonexistent-language-dir");
    }
    // Log lines carry their texts and placeholders from now on (until TearDown);
    // before, the ring holds the bare keys.
    static void load_english() {
        const char* src = std::getenv("VESK_SOURCE_DIR");
#ifdef VESK_SOURCE_DIR_DEFAULT
        if (src == nullptr || *src == '\0') src = VESK_SOURCE_DIR_DEFAULT;
#endif
        ASSERT_NE(src, nullptr);
        vesk::locale::LocaleManager::load_language("en", std::filesystem::path(src) / "language");
        ASSERT_TRUE(vesk::locale::LocaleManager::has("log_relay_unreachable"));
    }
    void without_key() {
        set_identity_provider([] { return std::shared_ptr<const RelayIdentity>(); });
    }
    // Changes the waits of the services the test builds from now on.
    void adjust_timing(const std::function<void(Timing&)>& f) { f(timing_); }

    census_rumor::Ed25519Key key_ = census_rumor::Ed25519Key::generate();
    std::string key_hex_;
    // The waits and bounds of every registration, watcher and line read of the test.
    Timing timing_;
};

}  // namespace vesk::courier_line::testing
