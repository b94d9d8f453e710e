// The node executable posts as the program does: where the posting rule says no (a retired,
// rejected or frozen area, an author banned there) it writes nothing and says why; elsewhere
// it stores the message. One node, no network: governance records from its own root key.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/text/hex.h"
#include "tests/e2e/topology.h"

namespace {

using namespace vesk::e2e;

const std::string kRootSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kRootPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

struct Record {
    std::string act;
    std::string area;
    bool names_self = false;  // the record's arg is the node's own key
};

struct Case {
    const char* name;
    std::vector<Record> records;
    std::string area;
    bool stored;
    std::string reason;  // part of the error text when refused
};

TEST(NodeTool, PostsOnlyWhereThePostingRuleAllows) {
    const std::vector<Case> cases = {
        {"open area", {}, "EN.TALK", true, ""},
        {"approved area", {{"AREA_APPROVE", "RU.MSK.TALK"}}, "RU.MSK.TALK", true, ""},
        {"retired area", {{"AREA_RETIRE", "RU.MSK.TALK"}}, "RU.MSK.TALK", false, "the area is retired"},
        {"rejected area", {{"AREA_REJECT", "RU.SPB.TALK"}}, "RU.SPB.TALK", false, "the area is rejected"},
        {"frozen area", {{"AREA_FREEZE", "EN.TALK"}}, "EN.TALK", false, "the area is frozen"},
        {"banned author", {{"AUTHOR_BLOCK", "RU.TALK", true}}, "RU.TALK", false, "banned"},
        {"banned elsewhere", {{"AUTHOR_BLOCK", "RU.TALK", true}}, "ZH.TALK", true, ""},
    };
    const Json dep = deployment(kRootPub, 9, RELAY_TOKEN);
    const auto seed = *vesk::text::from_hex(kRootSeedHex);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("vesk-e2e-node-tool");
        const Node node(dir.path() / "node", "0xc1e00001", "Ann", dep);
        std::ofstream(node.home() / "root.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        for (const auto& r : c.records) {
            std::vector<std::string> args{"gov", "--root", "--act", r.act, "--area", r.area};
            if (r.names_self) args.insert(args.end(), {"--arg", node.pubkey()});
            node.must(args);
        }
        const RunResult r =
            node.cmd({"post", "--area", c.area, "--subject", "S" + std::to_string(++n), "--body", "Body"});
        const auto held = ids_of(node.dump(c.area));
        if (c.stored) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(held.size(), 1u);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            EXPECT_TRUE(held.empty());
        }
    }
}

}  // namespace
