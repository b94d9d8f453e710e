// The port lease against a real UPnP gateway daemon (miniupnpd) on a private
// network of two network namespaces: "gw" runs the daemon with its LAN side
// toward "cl", where the lease runs with the production SSDP group, port and
// route probe. Nothing leaves the two namespaces.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "gateway_lease/gateway_lease.h"
#include "gateway_lease/http_client.h"
#include "gateway_lease/tests/fake_gateway.h"
#include "tools/testkit/netns.h"
#include "tools/testkit/peers.h"
#include "tools/testkit/scratch.h"

namespace vesk::gateway_lease {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The daemon answers a query made with this version 1 type although its own description names
// version 2, so query_entry and the decoy's description can both use it.
constexpr const char* IP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* GW_LAN_IP = "10.77.1.1";
constexpr const char* CLIENT_IP = "10.77.1.2";

// Polls on the calling thread, so pred may run many times and should have no side effects that add
// up. The last call after the deadline catches a condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 8000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// A file that cannot be opened gives an empty string, not an error. That lets SetUp poll the
// daemon's log before the daemon has created it.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

class MiniupnpdLease : public ::testing::Test {
protected:
    void SetUp() override {
        VESK_NEED_NETNS();
        for (const char* program : {"miniupnpd", "nft"}) {
            if (vesk::testkit::find_program(program).empty()) {
                // Where namespaces are required, a missing program has to fail the run, since a
                // skip would hide that nothing was tested. FAIL returns from SetUp, so the skip
                // below is reached only in the optional case.
                if (vesk::testkit::netns_required()) FAIL() << program << " is not installed";
                GTEST_SKIP() << program << " is not installed";
            }
        }
        scratch_.emplace("vesk-upnp");
        dir_ = scratch_->path();
        gw_ = std::make_unique<vesk::testkit::NetNs>("gw");
        cl_ = std::make_unique<vesk::testkit::NetNs>("cl");
        ASSERT_TRUE(gw_->ok() && cl_->ok());
        ASSERT_TRUE(vesk::testkit::link_pair(*gw_, "lan0", std::string(GW_LAN_IP) + "/24", *cl_, "eth0",
                                             std::string(CLIENT_IP) + "/24"));
        ASSERT_TRUE(cl_->ip({"route", "add", "default", "via", GW_LAN_IP}));
        // The gateway's WAN side: a veth pair whose both ends stay in "gw".
        ASSERT_TRUE(gw_->ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}));
        ASSERT_TRUE(gw_->ip({"addr", "add", "10.78.0.1/24", "dev", "wan0"}));
        // Both ends have to be up, because a veth interface has no carrier while its peer is down.
        ASSERT_TRUE(gw_->ip({"link", "set", "wan0", "up"}));
        ASSERT_TRUE(gw_->ip({"link", "set", "wan1", "up"}));
        // No interface holds 10.78.0.2. The route is still accepted because that address falls in
        // the subnet of wan0, so this step must follow the address and link commands above.
        ASSERT_TRUE(gw_->ip({"route", "add", "default", "via", "10.78.0.2"}));

        // The chains the daemon fills with its port forwards.
        const fs::path rules = dir_ / "rules.nft";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before nft reads it.
        std::ofstream(rules)
            << "table inet filter {\n"
               "  chain miniupnpd { }\n"
               "  chain prerouting_miniupnpd { }\n"
               "  chain postrouting_miniupnpd { }\n"
               "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
               "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; "
               "}\n"
               "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump "
               "postrouting_miniupnpd; }\n"
               "}\n";
        ASSERT_EQ(gw_->exec({"nft", "-f", rules.string()}, (dir_ / "nft.log").string()), 0)
            << read_file(dir_ / "nft.log");

        // The daemon refuses to forward behind a private WAN address, so it is
        // told a public one. That address is only a label in this file: it is
        // on no interface and nothing is sent to it.
        const fs::path conf = dir_ / "miniupnpd.conf";
        std::ofstream(conf) << "ext_ifname=wan0\n"
                               "ext_ip=11.22.33.44\n"
                               "listening_ip=lan0\n"
                               "http_port=5000\n"
                               "enable_natpmp=no\n"
                               "enable_upnp=yes\n"
                               "secure_mode=yes\n"
                               "system_uptime=yes\n"
                               "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                               "upnp_table_name=filter\n"
                               "upnp_nat_table_name=filter\n"
                               "upnp_forward_chain=miniupnpd\n"
                               "upnp_nat_chain=prerouting_miniupnpd\n"
                               "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                               "allow 1024-65535 10.77.1.0/24 1024-65535\n"
                               "deny 0-65535 0.0.0.0/0 0-65535\n";
        log_ = dir_ / "miniupnpd.log";
        // With -d the daemon stays in the foreground, so daemon_ keeps hold of the real process
        // and its messages land in log_, which the tests search.
        daemon_ = gw_->spawn({"miniupnpd", "-d", "-f", conf.string(), "-P", (dir_ / "miniupnpd.pid").string()},
                             log_.string());
        ASSERT_TRUE(daemon_.started());
        // Holds the test back until the HTTP port is open; otherwise a lease could fetch the
        // description or send SOAP too early.
        ASSERT_TRUE(wait_until([&] {
            return read_file(log_).find("HTTP listening on port 5000") != std::string::npos;
        })) << read_file(log_);
    }

    // Stops the daemon before its namespace goes away, and removes the directory with its
    // configuration and log last. This also runs after a SetUp that skipped or failed, when the
    // pointers and scratch_ may still be empty.
    void TearDown() override {
        daemon_.stop();
        cl_.reset();
        gw_.reset();
        scratch_.reset();
    }

    LeaseOptions options() const {
        LeaseOptions o;  // the production SSDP group, port and route probe
        // Half a second brings a renewal well within the 8 seconds that wait_until allows.
        o.reapply_interval = 0.5;
        o.wait_step = 0.01;
        return o;
    }

    // The daemon's entry for TCP 9999, asked from the client side: (HTTP status, body).
    std::pair<long, std::string> query_entry() {
        return cl_->run([] {
            const std::string body = build_soap_envelope(
                "GetSpecificPortMappingEntry", IP1,
                "<NewRemoteHost></NewRemoteHost><NewExternalPort>9999</NewExternalPort><NewProtocol>TCP</NewProtocol>");
            // The SOAPAction header has to name the same service type and action as the envelope
            // in the body.
            const auto answer =
                detail::http_request(std::string("http://") + GW_LAN_IP + ":5000/ctl/IPConn", &body,
                                     {"Content-Type: text/xml; charset=\"utf-8\"",
                                      std::string("SOAPAction: \"") + IP1 + "#GetSpecificPortMappingEntry\""},
                                     3.0, 65536);
            return std::make_pair(answer.status, answer.body);
        });
    }

    // Reads the forwards from the kernel's rule set, independently of what the daemon reports over
    // SOAP. The previous listing is removed first, so an old chain is never returned as the
    // current one.
    std::string forwards() {
        const fs::path out = dir_ / "chain.txt";
        std::error_code ec;
        fs::remove(out, ec);
        gw_->exec({"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}, out.string());
        return read_file(out);
    }

    // Matches only a bare element holding nothing but digits:
    // <NewInternalPort>9999</NewInternalPort> gives 9999, while an empty, signed or missing value
    // gives nullopt. The name goes into the pattern unescaped, so it must not contain regex
    // characters.
    static std::optional<long> element_number(const std::string& body, const std::string& name) {
        std::smatch m;
        if (std::regex_search(body, m, std::regex("<" + name + ">([0-9]+)</" + name + ">"))) {
            return std::stol(m[1]);
        }
        return std::nullopt;
    }

    // Members are destroyed in reverse order, which repeats the order of TearDown: daemon, client,
    // gateway, then directory.
    std::optional<vesk::testkit::ScratchDir> scratch_;
    fs::path dir_;
    fs::path log_;
    std::unique_ptr<vesk::testkit::NetNs> gw_, cl_;
    vesk::testkit::ChildProcess daemon_;
};

TEST_F(MiniupnpdLease, MapsWithAFiniteLeaseRenewsAndDeletesAtStop) {
    // On Linux a network namespace belongs to a thread and is inherited by threads it creates.
    // Starting the lease inside run therefore keeps its later renewals in the client's network
    // after run has returned.
    auto leaser = cl_->run([&] {
        auto l = std::make_unique<GatewayLeaser>(9999, std::nullopt, options());
        l->start();
        return l;
    });
    ASSERT_TRUE(wait_until([&] { return leaser->mapped().has_value(); })) << read_file(log_);
    const Mapping mapped = *leaser->mapped();
    EXPECT_EQ(mapped.control_url, std::string("http://") + GW_LAN_IP + ":5000/ctl/IPConn");
    EXPECT_EQ(mapped.local_ip, CLIENT_IP);
    // The daemon describes itself as an IGD version 2 device.
    EXPECT_EQ(mapped.service_type, "urn:schemas-upnp-org:service:WANIPConnection:2");

    const auto [status, body] = query_entry();
    ASSERT_EQ(status, 200) << body;
    EXPECT_NE(body.find(std::string("<NewInternalClient>") + CLIENT_IP + "<"), std::string::npos) << body;
    EXPECT_EQ(element_number(body, "NewInternalPort"), 9999);
    const auto lease = element_number(body, "NewLeaseDuration");
    ASSERT_TRUE(lease);
    // A range, not an exact value, because the daemon reports the time left, which shrinks between
    // the mapping and this query.
    EXPECT_GT(*lease, 0);
    EXPECT_LE(*lease, LEASE_DURATION);
    EXPECT_NE(forwards().find("dport 9999 dnat ip to 10.77.1.2:9999"), std::string::npos) << forwards();

    // Renewed at every interval, each time with the finite lease.
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(log_), "AddPortMapping: ext port 9999") >= 2; }))
        << read_file(log_);
    // Both counts come from one snapshot. Reading the log twice could let a renewal slip in
    // between and make them differ.
    const std::string daemon_log = read_file(log_);
    EXPECT_EQ(count_of(daemon_log, "leaseduration=" + std::to_string(LEASE_DURATION)),
              count_of(daemon_log, "AddPortMapping: ext port 9999"));

    cl_->run([&] { leaser->stop(); });  // the deletion goes out from the client's network
    // Once the entry is gone the same query gets a SOAP fault, which travels with HTTP status 500.
    const auto [after_status, after_body] = query_entry();
    EXPECT_EQ(after_status, 500);
    EXPECT_NE(after_body.find("<errorCode>714</errorCode>"), std::string::npos) << after_body;
    EXPECT_EQ(forwards().find("dnat"), std::string::npos) << forwards();
    EXPECT_TRUE(wait_until([&] { return !leaser->running(); }));
}

TEST_F(MiniupnpdLease, AnAnswerPointingElsewhereIsIgnored) {
    // Another host on the LAN (10.77.1.3) answers every search at once, naming
    // a description server of its own on 10.77.1.4.
    ASSERT_TRUE(gw_->ip({"addr", "add", "10.77.1.3/24", "dev", "lan0"}));
    ASSERT_TRUE(gw_->ip({"addr", "add", "10.77.1.4/24", "dev", "lan0"}));
    auto decoy = gw_->run([] {
        return std::make_unique<testing::FakeHttpServer>(
            [](const testing::HttpRequest&) {
                return testing::HttpReply{
                    200, testing::igd_description(testing::service_xml(IP1, "http://10.77.1.4:8080/ctl"))};
            },
            "10.77.1.4", 8080);
    });
    auto liar = gw_->run([] {
        return std::make_unique<testing::FakeSsdpResponder>(
            std::vector<testing::FakeSsdpResponder::Answer>{
                {"10.77.1.3", testing::ssdp_answer("LOCATION: http://10.77.1.4:8080/rootDesc.xml")}},
            GW_LAN_IP, SSDP_PORT, std::string(SSDP_ADDR));
    });

    auto leaser = cl_->run([&] {
        auto l = std::make_unique<GatewayLeaser>(9999, std::nullopt, options());
        l->start();
        return l;
    });
    ASSERT_TRUE(wait_until([&] { return leaser->mapped().has_value(); })) << read_file(log_);
    EXPECT_EQ(leaser->mapped()->control_url, std::string("http://") + GW_LAN_IP + ":5000/ctl/IPConn");
    EXPECT_FALSE(liar->searches().empty());  // it did hear the searches and answer them
    // The decoy must not even be asked for its description; merely ending up with the right
    // control URL would not show that.
    EXPECT_TRUE(decoy->requests().empty());
    EXPECT_EQ(query_entry().first, 200);
    cl_->run([&] { leaser->stop(); });
}

}  // namespace
}  // namespace vesk::gateway_lease
