/*
 * Checks how the table of neighbouring nodes is built from plain inputs: node records, peers, a
 * clock and a few callbacks. Small helpers create the records, each test builds a table and then
 * inspects cells by row and column. Group headers are rows too, so with one group present row 0 is
 * the own header, row 1 the own node, row 2 the group header and row 3 its first member. The
 * remaining tests cover the path text and the restoring of the cursor.
 */
#include <gtest/gtest.h>

#include "app/ui/dialogs/neighbor_rows.h"
#include "app/ui/tests/dialogs/temp_home.h"

namespace vesk::modals {
namespace {

using nlohmann::ordered_json;

// Builds a node record in the JSON form the table reads. Hops, battery and proto default to null,
// which stands for unknown and is not the same as 0 or false.
ordered_json node(std::string id, std::string role, bool vesk, ordered_json hops = nullptr, bool via_mqtt = false,
                  ordered_json proto = nullptr, ordered_json battery = nullptr, bool internet = false,
                  std::string name = "") {
    return {{"node_id", id},        {"role", role},         {"short_name", name},
            {"hops_away", hops},    {"via_mqtt", via_mqtt}, {"battery_level", battery},
            {"internet", internet}, {"is_vesk", vesk},      {"proto_via_mqtt", proto}};
}

// Time is fixed at 10000 and printed as "T" plus whole seconds, so ages and time texts do not
// depend on the real clock or time zone.
NeighborInputs base_inputs() {
    NeighborInputs in;
    in.self = {{"node_id", "0xabc"}, {"role", "CLIENT"}, {"short_name", ""}};
    in.now = 10000.0;
    in.format_time = [](double t) { return "T" + std::to_string(static_cast<long long>(t)); };
    return in;
}

// Column 0 holds either a group header or a node's address, so this list shows both grouping and
// order.
std::vector<std::string> first_cells(const NeighborTable& t) {
    std::vector<std::string> out;
    for (const auto& r : t.rows) out.push_back(plain_text(r[0]));
    return out;
}

// If proto is known it decides: true gives MQTT whatever the hops, false drops the MQTT mark and
// leaves only the hops. If it is absent, the node database counts, and hops and MQTT may be
// combined. Zero hops reads as direct, and one hop takes the singular.
TEST(NeighborPath, ProtocolCarrierOverridesTheNodeDatabase) {
    testing::TempHome home;  // no language file: the built-in texts
    struct Case {
        std::optional<int> hops;
        bool via_mqtt;
        std::optional<bool> proto;
        const char* want;
    } cases[] = {
        {0, false, true, "MQTT"},           // frames came over MQTT, node db says direct
        {2, true, false, "2 hops от вас"},  // frames came by radio, node db says MQTT
        {std::nullopt, true, false, "Неизвестно"},
        {0, false, std::nullopt, "Напрямую"},
        {std::nullopt, false, std::nullopt, "Неизвестно"},
        {3, false, std::nullopt, "3 hops от вас"},
        {1, true, std::nullopt, "1 hop от вас, через MQTT"},
        {std::nullopt, true, std::nullopt, "MQTT"},
        {1, false, true, "MQTT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(neighbor_path_text(c.hops, c.via_mqtt, c.proto), c.want)
            << c.hops.value_or(-1) << " " << c.via_mqtt << " " << c.proto.value_or(false);
}

// The tracker has the program flag set and still lands among the technical nodes, so its role
// outweighs the flag. The title counts the four nodes passed in, without the own one, against the
// known total.
TEST(NeighborTable, GroupsInOrderWithHeadersOnlyForMembers) {
    testing::TempHome home;
    NeighborInputs in = base_inputs();
    in.nodes = {node("0x1", "CLIENT", true, 0), node("0x2", "TRACKER", true, 1), node("0x3", "ROUTER", false, 2),
                node("0x4", "CLIENT_MUTE", false, 0)};
    in.known_nodes_total = 9;
    const NeighborTable t = build_neighbor_table(in);
    EXPECT_EQ(t.title, "Соседние узлы — доступные: 4 / известные: 9");
    EXPECT_EQ(first_cells(t),
              (std::vector<std::string>{"── Этот узел ──", "0xabc", "── Хабы/Клиенты VESK ──", "0x1", "── Участники ──",
                                        "0x3", "0x4", "── Технические узлы ──", "0x2"}));
    EXPECT_EQ(t.rows[0][0].front().style, "bold cyan");
    EXPECT_EQ(t.rows[2][0].front().style, "bold gold1");
    // A header fills its first cell only; the other columns exist but stay blank.
    for (std::size_t c = 1; c < NEIGHBOR_COLUMNS; ++c) EXPECT_TRUE(plain_text(t.rows[0][c]).empty());
    // On the light theme the same header switches to a darker colour.
    in.dark_theme = false;
    EXPECT_EQ(build_neighbor_table(in).rows[2][0].front().style, "bold #8a6d00");

    // With no nodes at all, the own group remains and no empty headers are drawn.
    NeighborInputs alone = base_inputs();
    EXPECT_EQ(first_cells(build_neighbor_table(alone)), (std::vector<std::string>{"── Этот узел ──", "0xabc"}));
    EXPECT_EQ(build_neighbor_table(alone).title, "Соседние узлы — доступные: 0 / известные: 0");
}

// The own row has a dash for the missing name and battery, and its dot depends solely on
// self_online.
TEST(NeighborTable, OwnRowShowsOnlineDotAndYou) {
    testing::TempHome home;
    for (bool online : {false, true}) {
        NeighborInputs in = base_inputs();
        in.self_online = online;
        const auto row = build_neighbor_table(in).rows[1];
        EXPECT_EQ(plain_text(row[1]), "-");
        EXPECT_EQ(plain_text(row[3]), "Вы");
        EXPECT_EQ(row[4], online ? styled("●", "green") : styled("-"));
        EXPECT_EQ(plain_text(row[5]), "-");
    }
}

// Levels below 20 are bold red, so 19 is marked and 20 is not. Zero is a real reading and is
// shown, while null and 101 give a dash.
TEST(NeighborTable, BatteryInternetAndVerifiedCells) {
    testing::TempHome home;
    struct Case {
        ordered_json battery;
        StyledText want;
    } cases[] = {{101, styled("-")},  {nullptr, styled("-")}, {19, styled("19%", "bold red")},
                 {20, styled("20%")}, {100, styled("100%")},  {0, styled("0%", "bold red")}};
    for (const auto& c : cases) {
        NeighborInputs in = base_inputs();
        in.nodes = {node("0x5", "CLIENT", false, 0, false, nullptr, c.battery)};
        // Row 3 is the only node, after the own header, the own row and the group header; column 5
        // is the battery.
        EXPECT_EQ(build_neighbor_table(in).rows[3][5], c.want) << c.battery.dump();
    }
    NeighborInputs in = base_inputs();
    in.nodes = {node("0x6", "ROUTER", true, 0, false, nullptr, nullptr, true, "hub"),
                node("0x7", "CLIENT", true, 0, false, nullptr, nullptr, true, "")};
    // Only the first node is verified and gets the tick before its name. Both nodes have the
    // internet flag set, but just the router is given the dot.
    in.is_identity_verified = [](const std::string& id) { return id == "0x6"; };
    const auto t = build_neighbor_table(in);
    EXPECT_EQ(plain_text(t.rows[3][1]), "✓ hub");
    EXPECT_EQ(t.rows[3][4], styled("●", "green"));
    EXPECT_EQ(plain_text(t.rows[4][1]), "-");
    EXPECT_EQ(t.rows[4][4], styled("-")) << "a client's hub beacon mark gives no dot";
}

// Relay peers of a listed node become an extra row directly below it, while other confirmed peers
// go into the external network group. Pending and unresponsive peers are left out.
TEST(NeighborTable, InternetPeersAndRelayRowsUnderProgramNodes) {
    testing::TempHome home;
    // Freshness is measured against now, 10000: the first relay peer was seen 10 seconds ago and
    // is drawn, the second 1000 seconds ago and is dropped.
    NeighborInputs in = base_inputs();
    in.nodes = {node("0xa1", "ROUTER", true, 0)};
    in.peers = {
        // fresh confirmed relay peer of a listed program node: second row there
        {{"addr", "0xa1"},
         {"via", "relay"},
         {"last_seen", 9990.0},
         {"confirmed_at", 9800.0},
         {"info", nullptr},
         {"status", "confirmed"}},
        // stale relay peer of the same node: neither drawn nor in the internet group
        {{"addr", "0xa1"},
         {"via", "relay"},
         {"last_seen", 9000.0},
         {"confirmed_at", 9000.0},
         {"info", nullptr},
         {"status", "confirmed"}},
        {{"addr", {"10.0.0.5", 9999}},
         {"via", "dht"},
         {"last_seen", 9500.0},
         {"confirmed_at", 9400.0},
         {"info", nullptr},
         {"status", "confirmed"}},
        {{"addr", {"10.0.0.6", 9999}},
         {"via", "lan"},
         {"last_seen", 9500.0},
         {"confirmed_at", nullptr},
         {"info", nullptr},
         {"status", "pending"}},
        {{"addr", {"10.0.0.7", 9999}},
         {"via", "dht"},
         {"last_seen", 9500.0},
         {"confirmed_at", nullptr},
         {"info", nullptr},
         {"status", "unresponsive"}},
        {{"addr", "0xb2"},
         {"last_seen", 9600.0},
         {"confirmed_at", 9550.0},
         {"info", {{"id", "0xb2b2"}, {"role", "ROUTER"}, {"name", "[red]Far"}}},
         {"status", "confirmed"}},
    };
    const auto t = build_neighbor_table(in);
    // An address given as host and port is joined with a colon. The last peer appears under the id
    // from its info, not under its addr.
    EXPECT_EQ(first_cells(t), (std::vector<std::string>{"── Этот узел ──", "0xabc", "── Хабы/Клиенты VESK ──", "0xa1",
                                                        "0xa1", "── Внешняя сеть ──", "10.0.0.5:9999", "0xb2b2"}));
    // The time shown is that of the confirmation, 9800, and not the later last_seen, 9990.
    EXPECT_EQ(plain_text(t.rows[4][3]), "Релей, подтверждён протоколом в T9800");
    EXPECT_EQ(t.rows[4][4], styled("●", "green"));
    // Without info there is no role to show, so the tick stands alone and the name cell has a
    // dash.
    EXPECT_EQ(plain_text(t.rows[6][2]), "✓");
    EXPECT_EQ(t.rows[6][2].front().style, "green");
    EXPECT_EQ(plain_text(t.rows[6][3]), "DHT, подтверждён протоколом в T9400");
    EXPECT_EQ(plain_text(t.rows[6][1]), "-");
    EXPECT_EQ(plain_text(t.rows[7][1]), "[red]Far") << "outside names are data, not markup";
    EXPECT_EQ(plain_text(t.rows[7][2]), "✓ ROUTER");
    // Tick and role are separate spans, so the role in the second one keeps its own colour.
    EXPECT_EQ(t.rows[7][2][1].style, "magenta");
}

// Arguments are the wanted row and the row count. Row 12 of 10 becomes 9, a negative row becomes
// 0, and an empty table has no row to select, hence nullopt.
TEST(NeighborTable, CursorRestoreClampsToTheLastRow) {
    EXPECT_EQ(restored_cursor_row(3, 10), 3);
    EXPECT_EQ(restored_cursor_row(12, 10), 9);
    EXPECT_EQ(restored_cursor_row(0, 0), std::nullopt);
    EXPECT_EQ(restored_cursor_row(-1, 4), 0);
}

}  // namespace
}  // namespace vesk::modals
