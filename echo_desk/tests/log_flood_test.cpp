// The stand-alone hub's log under a flood of malformed frames, and text from
// peers that tries to forge log lines. The real executable on loopback, at the
// default level and at INFO.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_forge/constants.h"
#include "frame_forge/packet_type.h"
#include "tools/testkit/hub_process.h"
#include "tools/testkit/scratch.h"

namespace {

using namespace vesk::testkit;
namespace ff = vesk::frame_forge;
namespace fs = std::filesystem;

constexpr int kFloodFrames = 5000;
constexpr std::uintmax_t kGrowthBound = 256 * 1024;

// A frame header (magic, type, flags, sender, destination, ttl) and a body.
Bytes frame(std::uint16_t magic, std::uint8_t type, std::uint8_t flags, const std::string& body) {
    Bytes f{static_cast<std::uint8_t>(magic >> 8),
            static_cast<std::uint8_t>(magic & 0xFF),
            type,
            flags,
            0x12,
            0x34,
            0x56,
            0x78,
            0xFF,
            0xFF,
            0xFF,
            0xFF,
            3};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Every way a frame can fail to decode, each a few bytes.
std::vector<Bytes> malformed_frames() {
    const std::uint8_t areafix = ff::AREAFIX_CMD;
    return {
        Bytes{0x54, 0x56, 3, 0},                                     // shorter than a header
        frame(0xBEEF, areafix, 0, R"({"command":"+X"})"),            // wrong magic
        frame(ff::MAGIC, 250, 0, R"({"command":"+X"})"),             // no such packet type
        frame(ff::MAGIC, areafix, 0, R"({"command":)"),              // JSON cut short
        frame(ff::MAGIC, areafix, 1, "not deflate at all"),          // body does not inflate
        frame(ff::MAGIC, areafix, 0, "[1,2,3]"),                     // not a key-value map
        frame(ff::MAGIC, areafix, 0, "{\"command\":\"\xff\xfe\"}"),  // not UTF-8
    };
}

class HubLogFlood : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        scratch_.emplace(std::string("echo_desk_log_flood_") + GetParam());
        home_ = scratch_->path();
        std::ofstream(home_ / "config.json") << R"({"log_level": ")" << GetParam() << R"("})";
    }
    void TearDown() override { scratch_.reset(); }
    std::uintmax_t log_size() const {
        std::error_code ec;
        const auto n = fs::file_size(home_ / "tk-vesk.log", ec);
        return ec ? 0 : n;
    }
    std::string log_text() const {
        std::ifstream in(home_ / "tk-vesk.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    HubSpec spec() const { return HubSpec{.options = {"--home", home_.string()}}; }
    std::optional<vesk::testkit::ScratchDir> scratch_;
    fs::path home_;
};

TEST_P(HubLogFlood, FiveThousandMalformedFramesGrowTheLogByLittleAndTheHubServesOn) {
    HubProcess hub(spec());
    {
        Client warm(hub.port());
        ASSERT_TRUE(warm.ask(ff::AREAFIX_CMD, Json{{"command", "+EN.TALK"}}));
    }
    const std::uintmax_t before = log_size();
    const auto kinds = malformed_frames();
    for (int i = 0; i < kFloodFrames; ++i) {
        Client c(hub.port());
        c.send_frame(kinds[static_cast<std::size_t>(i) % kinds.size()], i & 0x7FFF);
        // A frame that does not decode ends its connection, without an answer.
        ASSERT_TRUE(c.closed_by_peer()) << "frame " << i;
    }
    // A normal request is still answered, and its own line is still written.
    Client after(hub.port());
    auto a = after.ask(ff::AREAFIX_CMD, Json{{"command", "+EN.AFTER"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, ff::ACK);
    hub.stop();  // the flush writes what was held back
    const std::uintmax_t growth = log_size() - before;
    std::cout << "log growth under " << kFloodFrames << " malformed frames at " << GetParam() << ": " << growth
              << " bytes\n";
    RecordProperty("log_growth_bytes", std::to_string(growth));
    EXPECT_LT(growth, kGrowthBound);
    const std::string text = log_text();
    // The flood is not silent: its lines say how many more there were.
    EXPECT_NE(text.find("more lines like this one were not written"), std::string::npos) << text.substr(0, 2000);
    if (std::string(GetParam()) == "INFO") EXPECT_NE(text.find("+EN.AFTER"), std::string::npos);
}

TEST_P(HubLogFlood, TextFromAPeerNeverStartsALineOfItsOwn) {
    const std::string forged = "12:00:00 [ERROR] meshtastic_vesk.echo_desk: forged";
    {
        HubProcess hub(spec());
        Client c(hub.port());
        // An areafix command (logged at INFO), and a frame whose decode error quotes
        // nothing but still carries the peer through to the line.
        for (const std::string cmd :
             {"+EN.TALK\n" + forged, "+EN.TALK\r\n" + forged + "\x1b[2J", "-EN.TALK\n  " + forged}) {
            auto a = c.ask(ff::AREAFIX_CMD, Json{{"command", cmd}});
            ASSERT_TRUE(a);
        }
        hub.stop();
    }
    std::istringstream file(log_text());
    const std::regex record(
        R"(\d\d:\d\d:\d\d \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] meshtastic_vesk(\.[a-z_]+)?: .*)");
    std::string line;
    while (std::getline(file, line)) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        if (line.rfind("  ", 0) == 0) continue;  // a continuation line
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, record)) << line;
        // Nothing here fails: an ERROR record could only be forged.
        EXPECT_NE(m[1].str(), "ERROR") << line;
    }
    if (std::string(GetParam()) == "INFO") EXPECT_NE(log_text().find("+EN.TALK\\n12:00:00"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Levels, HubLogFlood, ::testing::Values("WARNING", "INFO"));

}  // namespace
