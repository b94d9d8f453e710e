// Helpers shared by the carrier's tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "tools/testkit/scratch.h"

namespace vesk::test {

// Collects the log lines written between its construction and a call of `lines_with`.
// Logging is asynchronous: both ends are marked with sentinel lines on the same logger, and
// the ring is read once the closing sentinel has arrived, so every earlier line is in it.
class LogWatch {
public:
    explicit LogWatch(std::string module = "air_carrier") : module_(std::move(module)) {
        static int counter = 0;
        token_ = "logwatch-" + std::to_string(++counter) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        vesk::logging::get_logger(module_)->critical(token_ + "-begin");
    }

    // Lines containing `needle`, in order.
    std::vector<std::string> lines_with(std::string_view needle, std::string_view = {}) {
        const std::string end = token_ + "-end-" + std::to_string(++ends_);
        vesk::logging::get_logger(module_)->critical(end);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::string> ring;
        for (;;) {
            ring = vesk::logging::log_buffer();
            bool found = false;
            for (const auto& l : ring) found = found || l.find(end) != std::string::npos;
            if (found || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::vector<std::string> out;
        bool inside = false;
        for (const auto& l : ring) {
            if (l.find(token_ + "-begin") != std::string::npos) {
                inside = true;
                continue;
            }
            if (l.find(end) != std::string::npos) break;
            if (inside && l.find(needle) != std::string::npos) out.push_back(l);
        }
        return out;
    }

private:
    std::string module_;
    std::string token_;
    int ends_ = 0;
};

// A base directory of its own for one test: settings file, and a language in which every
// carrier text is its key followed by its placeholders ("key index={index} total={total}"), so
// that tests read log lines without depending on the wording.
class TestHome {
public:
    TestHome() {
        nlohmann::ordered_json texts = nlohmann::ordered_json::object();
        texts["lang_name"] = "Keys";
        for (const auto& [k, v] : kTexts) texts[k] = v;
        home_.write("language/keys.json", texts.dump(2));
        vesk::locale::LocaleManager::load_language("keys", home_ / "language");
        settings(nlohmann::ordered_json::object());
    }

    void settings(const nlohmann::ordered_json& cfg) { vesk::config::ConfigManager::save_config(cfg); }
    const std::filesystem::path& dir() const { return home_.path(); }

private:
    static inline const std::vector<std::pair<const char*, const char*>> kTexts = {
        {"log_radio_pacing_auto", "log_radio_pacing_auto mode={mode} reason={reason}"},
        {"log_radio_pacing_auto_lora", "log_radio_pacing_auto_lora"},
        {"log_radio_pacing_auto_mqtt", "log_radio_pacing_auto_mqtt"},
        {"log_radio_pacing_auto_dest_lora_only", "log_radio_pacing_auto_dest_lora_only"},
        {"log_radio_stale_interface_skip", "log_radio_stale_interface_skip dest={dest}"},
        {"log_radio_link_degraded_skip", "log_radio_link_degraded_skip dest={dest}"},
        {"log_radio_send_timeout", "log_radio_send_timeout dest={dest} seconds={seconds}"},
        {"log_radio_send_failed", "log_radio_send_failed dest={dest} error={error}"},
        {"log_radio_fragment_sent", "log_radio_fragment_sent index={index} total={total} dest={dest}"},
        {"log_radio_fragment_ack", "log_radio_fragment_ack index={index} total={total} dest={dest}"},
        {"log_radio_fragment_nak", "log_radio_fragment_nak index={index} total={total} dest={dest} error={error}"},
        {"log_radio_fragment_ack_mqtt", "log_radio_fragment_ack_mqtt index={index} total={total} dest={dest}"},
        {"log_radio_fragment_no_ack",
         "log_radio_fragment_no_ack dest={dest} indices={indices} total={total} timeout={timeout}"},
        {"log_radio_retry_round",
         "log_radio_retry_round pending={pending} total={total} dest={dest} delay={delay} kind={kind}"},
        {"log_radio_retry_cancelled", "log_radio_retry_cancelled dest={dest} kind={kind}"},
        {"log_radio_retry_peer_gone", "log_radio_retry_peer_gone dest={dest} kind={kind}"},
        {"log_radio_retry_giveup", "log_radio_retry_giveup dest={dest} rounds={rounds} kind={kind}"},
        {"log_radio_frame_sent", "log_radio_frame_sent kind={kind} dest={dest} size={size} frags={frags}"},
        {"log_radio_fragment_received", "log_radio_fragment_received sender={sender} size={size}"},
        {"log_radio_frame_received",
         "log_radio_frame_received kind={kind} sender={sender} size={size} via_mqtt={via_mqtt}"},
    };
    vesk::testkit::ScratchHome home_{"air-carrier-test"};
};

}  // namespace vesk::test
