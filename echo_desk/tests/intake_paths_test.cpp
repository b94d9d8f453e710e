// The two intakes of received messages side by side: the hub's push handler and the
// client's pull of a data answer, each row of the intake table through both.
#include <gtest/gtest.h>

#include "echo_desk/tests/echo_desk_test_peer.h"
#include "frame_forge/packet_type.h"
#include "ledger/tests/intake_table.h"
#include "nexus_caller/sync_internal.h"

namespace vesk::echo_desk {
namespace {

namespace table = ledger::table;
using models::Message;

class IntakePaths : public stewardry::testing::StoreFixture {};

TEST_F(IntakePaths, TheHubsPushHandler) {
    EchoDesk desk(table::kOwn);
    table::run_rows(
        [&](const std::vector<Message>& ms) {
            for (const auto& m : ms) {
                Json payload = m.to_dict();
                payload["area"] = m.area_name;
                payload["area_title"] = m.area_name;
                ASSERT_TRUE(EchoDeskTestPeer::dispatch(desk, frame_forge::ECHO_MSG, payload, std::string("0x7777")));
            }
        },
        table::Rule::governance);
}

TEST_F(IntakePaths, ThePullOfADataAnswer) {
    table::run_rows(
        [&](const std::vector<Message>& ms) {
            std::vector<Message> fetched = ms;
            nexus_caller::detail::take_in_fetched(fetched, ms.front().area_name == database::NETMAIL_AREA, table::kOwn);
        },
        table::Rule::store);
}

}  // namespace
}  // namespace vesk::echo_desk
