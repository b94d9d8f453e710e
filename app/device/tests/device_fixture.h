// A demo-device manager in a fresh base directory, with clocks the test turns by hand.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/device/device_manager.h"
#include "frame_forge/frame_forge.h"

namespace vesk::device::testing {

class TempHome {
public:
    TempHome() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("vesk-device-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        ::setenv("TK_VESK_HOME", dir_.c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

struct FakeClock {
    std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(1'800'000'000.0);
    Clock fn() const {
        auto p = t;
        return [p] { return p->load(); };
    }
    void advance(double s) const { t->store(t->load() + s); }
    double now() const { return t->load(); }
};

inline ordered_json demo_settings(const std::string& own = "0x1") {
    return ordered_json{{"mock_mode", true}, {"mock_role", "CLIENT"}, {"device", own}};
}

inline air_carrier::Bytes frame(frame_forge::PacketType type, std::uint32_t sender, const ordered_json& payload) {
    return frame_forge::FrameForge::pack(static_cast<int>(type), sender, payload);
}

}  // namespace vesk::device::testing
