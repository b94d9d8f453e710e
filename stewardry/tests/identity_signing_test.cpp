// Records and statistics reports signed with the installation's own identity
// key, the key type the shell and the relay reporter hand in.
#include "store/crypto_utils.h"
#include "census_rumor/census_rumor.h"
#include "stewardry/governance.h"
#include "stewardry/tests/keys.h"

#include <gtest/gtest.h>

#include <array>

namespace vesk::stewardry {
namespace {

using nlohmann::ordered_json;

TEST(IdentitySigning, RecordsAndReportsVerify) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    const crypto::SigningKey key(seed);

    const auto rec = make_record("MSG_RETRACT", key,
                                 {.area = "RU.TALK", .arg = "abcd1234", .clock = testing::wall_at(1'700'000'000.0)});
    EXPECT_EQ(rec["pk"], key.public_key_hex());
    EXPECT_TRUE(verify_record(rec, {.clock = testing::wall_at(1'700'000'000.0),
                                    .roots = std::vector<std::string>{},
                                    .moderators = {key.public_key_hex()}}));

    const auto report = census_rumor::make_signed_report("0x1a2b", {"0x2"}, ordered_json::object(), key,
                                                         *testing::wall_at(1'700'000'000.0));
    EXPECT_EQ(report["pk"], key.public_key_hex());
    EXPECT_TRUE(census_rumor::verify_report(report, *testing::wall_at(1'700'000'000.0)));
}

}  // namespace
}  // namespace vesk::stewardry
