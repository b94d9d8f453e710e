// The board link's state where the user sees it: the footer's link tag, the hub tag and the
// channel's health, and the neighbour list's title and rows.
#include <gtest/gtest.h>

#include "app/ui/dialogs/neighbor_rows.h"
#include "app/ui/footer.h"
#include "app/ui/tests/dialogs/temp_home.h"

namespace vesk::modals {
namespace {

using network_status::BoardLinkStatus;
using network_status::NetworkStatus;
using nlohmann::ordered_json;

struct LinkCase {
    const char* name;
    std::optional<BoardLinkStatus> link;
    bool is_mock;
    std::string link_tag;  // as the footer shows it
    bool down;             // the hub shown unreachable, the health left out, the list greyed
};

const LinkCase kCases[] = {
    {"a board link that is up", BoardLinkStatus{"up", "", "", 0}, false, "[bold cyan]RADIO[/bold cyan]", false},
    {"a link that cannot drop", std::nullopt, false, "[bold cyan]RADIO[/bold cyan]", false},
    {"lost", BoardLinkStatus{"lost", "connection closed by the board", "connection closed by the board", 0}, false,
     "[bold red]lbl_board_link_lost[/bold red]", true},
    {"reconnecting",
     BoardLinkStatus{"reconnecting", "connection closed by the board", "connect: Connection refused", 3}, false,
     "[bold yellow]lbl_board_link_reconnecting[/bold yellow]", true},
    {"the demo device", BoardLinkStatus{"lost", "x", "x", 0}, true, "[red]MOCK[/red]", false},
};

TEST(BoardLinkView, FooterAndNeighbourListFollowTheLink) {
    testing::TempHome home;  // no language file: texts show as their keys or built-in texts
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        NetworkStatus s;
        s.is_mock = c.is_mock;
        s.board_link = c.link;
        s.reachable_hubs = 1;
        s.channel_health = "green";
        const std::string line = screens::footer_line(s, std::nullopt, true);
        EXPECT_NE(line.find(" " + c.link_tag + " "), std::string::npos) << line;
        // The tick follows the hubs reachable on every road (while the link is down the
        // published count holds the internet roads' alone): a hub counted is a hub ticked.
        EXPECT_NE(line.find("[green]lbl_hub_footer: \u2713[/green]"), std::string::npos) << line;
        EXPECT_EQ(line.find("[red]lbl_hub_footer: \u2717[/red]"), std::string::npos) << line;
        EXPECT_EQ(line.find("lbl_channel_health") != std::string::npos, !c.down) << line;

        NeighborInputs in;
        in.self = {{"node_id", "0xabc"}, {"role", "CLIENT"}};
        in.nodes = {{{"node_id", "0x1"}, {"role", "ROUTER"}, {"is_vesk", true}, {"internet", true}},
                    {{"node_id", "0x2"}, {"role", "CLIENT"}, {"is_vesk", false}}};
        if (c.down) in.board_link_down = screens::board_link_text(*c.link);
        const NeighborTable t = build_neighbor_table(in);
        if (c.down) {
            EXPECT_NE(t.title.find("доступные: 0 / известные: 2"), std::string::npos) << t.title;
            EXPECT_NE(t.title.find(c.link->state == "lost" ? "lbl_board_link_lost" : "lbl_board_link_reconnecting"),
                      std::string::npos)
                << t.title;
            for (std::size_t r = 2; r < t.rows.size(); ++r) {
                EXPECT_NE(t.rows[r][0].front().style.find("grey58"), std::string::npos) << r;
            }
            EXPECT_EQ(plain_text(t.rows[3][4]), "-");  // no live internet dot for the hub
        } else {
            EXPECT_NE(t.title.find("доступные: 2 / известные: 2"), std::string::npos) << t.title;
        }
    }
}

// The reason the footer and the list show is the link's own error text: taken literally in the
// footer (no markup of it reaches the screen), and its state's words say which.
TEST(BoardLinkView, ReasonsAreShownLiterally) {
    testing::TempHome home;
    home.language("zz", R"({"lbl_board_link_lost": "LOST {reason}",
                            "lbl_board_link_reconnecting": "RECONNECTING {attempts} {reason}"})");
    NetworkStatus s;
    s.is_mock = false;
    s.board_link = BoardLinkStatus{"reconnecting", "[bold]x", "[red]refused\x1b[2J", 2};
    std::string line = screens::footer_line(s, std::nullopt, true);
    EXPECT_NE(line.find("RECONNECTING 2 "), std::string::npos) << line;
    // The markup in the reason is escaped: it shows as the characters it is.
    EXPECT_NE(line.find("\\[red]refused"), std::string::npos) << line;
    EXPECT_EQ(line.find(" [red]refused"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    // Lost: why it dropped, not the attempt's error.
    s.board_link = BoardLinkStatus{"lost", "closed by the board", "closed by the board", 0};
    line = screens::footer_line(s, std::nullopt, true);
    EXPECT_NE(line.find("[bold red]LOST closed by the board[/bold red]"), std::string::npos) << line;
    // The neighbour list gets the same words, as plain text.
    EXPECT_EQ(screens::board_link_text(*s.board_link), "LOST closed by the board");
}

}  // namespace
}  // namespace vesk::modals
