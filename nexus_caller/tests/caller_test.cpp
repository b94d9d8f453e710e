// Construction, the peer-info sink and the idle hook.
#include <fstream>

#include "support.h"

using Construction = CallerTest;
using Peer = nc::NexusCallerTestPeer;

namespace {
// Checks what a NexusCaller takes from its defaults, the settings file and a RequestContext, and
// how it treats its two callbacks, looking at internal state through the test peer. The peer-info
// sink is set by a free function and shared by the process, while the idle hook belongs to one
// client. Each call here replaces the whole config.json, and the temporary stream closes it before
// the next statement, so a client built afterwards sees the full text.
void write_settings(const std::filesystem::path& dir, const std::string& json) {
    std::ofstream(dir / "config.json") << json;
}
}  // namespace

TEST_F(Construction, Defaults) {
    nc::NexusCaller c;
    EXPECT_EQ(Peer::node_id(c), "0xDEMO1234");
    EXPECT_EQ(Peer::targets(c), (std::vector<nc::TcpTarget>{{"127.0.0.1", 9999}}));
    EXPECT_EQ(Peer::host(c), "127.0.0.1");
    EXPECT_EQ(Peer::port(c), 9999);
    EXPECT_FALSE(Peer::relay(c));
    EXPECT_FALSE(Peer::interface(c));
    EXPECT_FALSE(c.last_channel());
    EXPECT_EQ(Peer::mtu(c), 200);
}

TEST_F(Construction, MtuFromSettingsOrArgument) {
    write_settings(dir_, R"({"radio_mtu_bytes": 512})");
    EXPECT_EQ(Peer::mtu(nc::NexusCaller()), 512);
    nc::RequestContext o;
    o.mtu = 100;
    EXPECT_EQ(Peer::mtu(nc::NexusCaller(o)), 100);
    // The quoted number is a JSON string; it must be refused at construction, not converted.
    write_settings(dir_, R"({"radio_mtu_bytes": "200"})");
    EXPECT_THROW(nc::NexusCaller(), std::invalid_argument);
    EXPECT_EQ(Peer::mtu(nc::NexusCaller(o)), 100);  // a given MTU never reads the file
}

TEST_F(Construction, TargetsAreCopied) {
    std::vector<nc::TcpTarget> t = {{"a", 1}, {"b", 2}};
    nc::RequestContext o;
    o.targets = t;
    nc::NexusCaller c(o);
    t.push_back({"c", 3});
    EXPECT_EQ(Peer::targets(c).size(), 2u);
    EXPECT_EQ(Peer::host(c), "a");
    EXPECT_EQ(Peer::port(c), 1);
    // An explicitly empty list is kept empty: the default target is not put in, and host and port
    // are not made into one.
    o.targets = std::vector<nc::TcpTarget>{};
    o.host = "h";
    o.port = 5;
    nc::NexusCaller empty(o);
    EXPECT_TRUE(Peer::targets(empty).empty());
    EXPECT_EQ(Peer::host(empty), "h");
}

TEST_F(Construction, PeerInfoEmission) {
    int calls = 0;
    Payload got;
    nc::set_peer_info_sink([&](const nc::PeerInfoKey&, const Payload& info) {
        ++calls;
        got = info;
    });
    const Payload node = {{"id", "0x2"}, {"role", "hub"}, {"name", "N"}};
    // None of these five may reach the sink: no result, a valid node in an answer of the wrong
    // type, no node, a node that is an array, and one that is text.
    nc::_emit_peer_info(nc::TcpTarget{"h", 1}, std::nullopt);
    nc::_emit_peer_info(nc::TcpTarget{"h", 1}, nc::RequestResult{ff::ACK, 2, {{"node", node}}});
    nc::_emit_peer_info(nc::TcpTarget{"h", 1}, nc::RequestResult{ff::RESP_AREA_LIST, 2, Payload::object()});
    nc::_emit_peer_info(nc::TcpTarget{"h", 1}, nc::RequestResult{ff::RESP_AREA_LIST, 2, {{"node", {1, 2}}}});
    nc::_emit_peer_info(nc::TcpTarget{"h", 1}, nc::RequestResult{ff::RESP_AREA_LIST, 2, {{"node", "text"}}});
    EXPECT_EQ(calls, 0);
    nc::_emit_peer_info(nc::TcpTarget{"h", 1}, nc::RequestResult{ff::RESP_AREA_LIST, 2, {{"node", node}}});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, node);
    // A failing sink must not disturb the request that reports to it.
    nc::set_peer_info_sink([](const nc::PeerInfoKey&, const Payload&) { throw std::runtime_error("sink"); });
    EXPECT_NO_THROW(nc::_emit_peer_info("0x2", nc::RequestResult{ff::RESP_AREA_LIST, 2, {{"node", node}}}));
    // Null removes the sink; otherwise the throwing one would stay in place for later tests in
    // this process.
    nc::set_peer_info_sink(nullptr);
    EXPECT_NO_THROW(nc::_emit_peer_info("0x2", nc::RequestResult{ff::RESP_AREA_LIST, 2, {{"node", node}}}));
}

TEST_F(Construction, IdleHookOfOneClientOnly) {
    int a = 0;
    nc::NexusCaller one, two;
    one.set_idle_hook([&] { ++a; });
    nc::NexusCallerTestPeer::run_idle_hook(one);
    // The second client has no hook, so this run does nothing and the count stays at 1.
    nc::NexusCallerTestPeer::run_idle_hook(two);
    EXPECT_EQ(a, 1);
    one.set_idle_hook([] { throw std::runtime_error("hook"); });
    EXPECT_NO_THROW(nc::NexusCallerTestPeer::run_idle_hook(one));
}
