// Gateway discovery: the search request, the answer rules, the description
// parser, and whole discoveries against an SSDP responder and an HTTP server
// of the test's own on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gateway_lease/gateway_lease.h"
#include "gateway_lease/tests/fake_gateway.h"

namespace vesk::gateway_lease {
namespace {

using testing::FakeHttpServer;
using testing::FakeSsdpResponder;
using testing::HttpReply;
using testing::HttpRequest;
using testing::igd_description;
using testing::service_xml;
using testing::ssdp_answer;

constexpr const char* IP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* PPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

TEST(GatewaySearch, RequestIsExactlyTheSsdpSearch) {
    const std::string a = _build_search_request(SSDP_SEARCH_TARGETS[0]);
    const std::string b = _build_search_request(SSDP_SEARCH_TARGETS[1]);
    EXPECT_EQ(a,
              "M-SEARCH * HTTP/1.1\r\n"
              "HOST: 239.255.255.250:1900\r\n"
              "MAN: \"ssdp:discover\"\r\n"
              "MX: 2\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
              "\r\n");
    EXPECT_EQ(a.size(), 137u);
    // Equal sizes hold because both search targets are 51 characters long.
    EXPECT_EQ(b.size(), 137u);
    // The first four lines take 21 + 28 + 22 + 7 = 78 bytes, so these 90 reach 12 bytes into the
    // last header, up to "ST: urn:sche". The requests may differ only after that.
    EXPECT_EQ(b.substr(0, 90), a.substr(0, 90));
    EXPECT_NE(b, a);
}

TEST(GatewaySearch, ExtractsTheLocationHeader) {
    struct Case {
        std::string response;
        std::optional<std::string> value;
    };
    // The name matches in any letter case, but it must begin the line and touch its colon. The
    // value loses the blanks around it, a bare line feed ends a line too, and the first of several
    // headers wins.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:5000/d.xml\r\n\r\n", "http://10.0.0.1:5000/d.xml"},
        {"HTTP/1.1 200 OK\r\nlocation:http://a/x\r\n", "http://a/x"},
        {"HTTP/1.1 200 OK\r\nLoCaTiOn:   http://a/x  \r\n", "http://a/x"},
        {"HTTP/1.1 200 OK\nLOCATION: http://a/lf-only\n", "http://a/lf-only"},
        {"HTTP/1.1 200 OK\r\n LOCATION: http://a/x\r\n", std::nullopt},  // leading space
        {"HTTP/1.1 200 OK\r\nLOCATION : http://a/x\r\n", std::nullopt},  // space before colon
        {"HTTP/1.1 200 OK\r\nX-LOCATION: http://a/x\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
        {"LOCATION: http://first/\r\nLOCATION: http://second/\r\n", "http://first/"},
        {"LOCATION: http://a/x", "http://a/x"},  // no line end at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_extract_header(c.response, "LOCATION"), c.value) << c.response;
    }
}

TEST(GatewaySearch, AnAnswerMayOnlyPointAtItsSender) {
    struct Case {
        std::string location;
        std::string sender;
        bool ok;
    };
    // Scheme and host decide, while the port is free. A host name is refused like a foreign
    // address, even if it might resolve to the sender. The rule keeps one host's answer from
    // sending the client to another host or to a local file.
    const std::vector<Case> cases = {
        {"http://10.0.0.1:5000/rootDesc.xml", "10.0.0.1", true},
        {"https://10.0.0.1/d.xml", "10.0.0.1", true},
        {"HTTP://10.0.0.1/d.xml", "10.0.0.1", true},
        {"http://10.0.0.2:5000/rootDesc.xml", "10.0.0.1", false},
        {"http://router.lan:5000/rootDesc.xml", "10.0.0.1", false},
        {"http://127.0.0.1:5000/x", "10.0.0.1", false},
        {"file:///etc/passwd", "10.0.0.1", false},
        {"ftp://10.0.0.1/x", "10.0.0.1", false},
        {"not a url", "10.0.0.1", false},
        {"", "10.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(location_matches_sender(c.location, c.sender), c.ok) << c.location;
    }
}

TEST(GatewayDescription, ResolvesControlUrlsAgainstTheLocation) {
    const std::string loc = "http://10.0.0.1:5000/dev/rootDesc.xml";
    struct Case {
        std::string ref;
        std::string expected;
    };
    // The location's path is /dev/rootDesc.xml, so a relative reference replaces its last segment
    // and gives /dev/ctl/IPConn, and ".." climbs out of /dev. An absolute reference keeps its own
    // host and port, and an empty one is the location itself.
    const std::vector<Case> cases = {
        {"/ctl/IPConn", "http://10.0.0.1:5000/ctl/IPConn"},
        {"ctl/IPConn", "http://10.0.0.1:5000/dev/ctl/IPConn"},
        {"../ctl", "http://10.0.0.1:5000/ctl"},
        {"", loc},
        {"http://10.0.0.9:80/other", "http://10.0.0.9:80/other"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_url(loc, c.ref), c.expected) << c.ref;
    // A base that cannot be parsed raises, even though the reference alone would be a usable path.
    EXPECT_THROW(resolve_url("::nonsense", "/x"), GatewayError);
}

TEST(GatewayDescription, TakesTheFirstAcceptedServiceInDocumentOrder) {
    const std::string loc = "http://10.0.0.1:5000/rootDesc.xml";
    struct Case {
        std::string name;
        std::string services;
        std::optional<GatewayService> expected;
    };
    // igd_description() places a Layer3Forwarding service ahead of these, so each successful case
    // also shows that an unwanted service is passed over. A missing controlURL skips its service,
    // whereas an empty one counts and resolves to the location.
    const std::vector<Case> cases = {
        {"PPP before IP wins", service_xml(PPP1, "/ppp") + service_xml(IP1, "/ip"),
         GatewayService{"http://10.0.0.1:5000/ppp", PPP1}},
        {"white space trimmed",
         "<service><serviceType>\n  " + std::string(IP1) + "  \n</serviceType><controlURL> /ip </controlURL></service>",
         GatewayService{"http://10.0.0.1:5000/ip", IP1}},
        {"other letter case is not accepted",
         service_xml("urn:schemas-upnp-org:service:wanipconnection:1", "/lower") + service_xml(IP1, "/ip"),
         GatewayService{"http://10.0.0.1:5000/ip", IP1}},
        {"missing controlURL skipped",
         "<service><serviceType>" + std::string(PPP1) + "</serviceType></service>" + service_xml(IP1, "/ip"),
         GatewayService{"http://10.0.0.1:5000/ip", IP1}},
        {"empty controlURL is the location", service_xml(IP1, ""), GatewayService{loc, IP1}},
        {"IPv2 accepted", service_xml("urn:schemas-upnp-org:service:WANIPConnection:2", "/v2"),
         GatewayService{"http://10.0.0.1:5000/v2", "urn:schemas-upnp-org:service:WANIPConnection:2"}},
        {"no WAN service", service_xml("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/c"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_description(igd_description(c.services), loc), c.expected) << c.name;
    }
}

// Elements are matched by namespace, not by prefix: familiar names in a foreign namespace give
// nothing, while a prefix bound to the device namespace works like the default one. The prefixed
// document also has its service directly under the root, so the device and serviceList levels are
// not required.
TEST(GatewayDescription, ReadsOnlyTheDeviceNamespace) {
    const std::string loc = "http://10.0.0.1/d.xml";
    const std::string other_ns = R"(<root xmlns="urn:example:other"><device><serviceList><service><serviceType>)" +
                                 std::string(IP1) +
                                 "</serviceType><controlURL>/x</controlURL></service></serviceList></device></root>";
    EXPECT_EQ(parse_description(other_ns, loc), std::nullopt);
    const std::string prefixed = R"(<d:root xmlns:d="urn:schemas-upnp-org:device-1-0"><d:service><d:serviceType>)" +
                                 std::string(IP1) +
                                 "</d:serviceType><d:controlURL>/y</d:controlURL></d:service></d:root>";
    EXPECT_EQ(parse_description(prefixed, loc), (GatewayService{"http://10.0.0.1/y", IP1}));
}

TEST(GatewayDescription, RejectsDocumentsThatAreNotXml) {
    // Empty, plain text, unclosed and wrongly nested input. The third has the right root and
    // namespace and lacks just its end tags, so a parser that repairs its input could let it
    // through.
    for (std::string bad : {"", "not xml", "<root xmlns='urn:schemas-upnp-org:device-1-0'><service>", "<a></b>"}) {
        EXPECT_THROW(parse_description(bad, "http://10.0.0.1/d.xml"), GatewayError) << bad;
    }
}

TEST(GatewayDescription, DoesNotExpandExternalEntities) {
    // The reference stands at the end of the control path, so file content would show up behind
    // "/a". The document must still parse, with the entity adding nothing.
    const std::string doc = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/hostname">]>
<root xmlns="urn:schemas-upnp-org:device-1-0"><service><serviceType>)" +
                            std::string(IP1) + "</serviceType><controlURL>/a&x;</controlURL></service></root>";
    const auto s = parse_description(doc, "http://10.0.0.1/d.xml");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->control_url, "http://10.0.0.1/a");
}

// ---- whole discoveries on loopback -----------------------------------------

struct LoopbackGateway {
    // Read by the handler at each request, so a test can change description and status between two
    // discoveries. Both are declared before `http`: members are destroyed in reverse order, so the
    // server thread is joined before the values it reads go away.
    std::string description = igd_description(service_xml(IP1, "/ctl/IPConn"));
    int description_status = 200;
    FakeHttpServer http{[this](const HttpRequest& r) {
        if (r.method == "GET" && r.path == "/rootDesc.xml") return HttpReply{description_status, description};
        return HttpReply{404, ""};
    }};
    std::string location() const { return http.base_url() + "/rootDesc.xml"; }
};

// Searches go straight to the responder's port instead of the multicast group, and the route probe
// stays on loopback too, so the tests need neither a real gateway nor a LAN.
DiscoveryOptions loopback(std::uint16_t ssdp_port) {
    DiscoveryOptions o;
    o.ssdp_addr = "127.0.0.1";
    o.ssdp_port = ssdp_port;
    o.route_probe_addr = "127.0.0.1";
    o.http_timeout = 2.0;
    return o;
}

TEST(GatewayDiscovery, FindsTheServiceOfTheFirstAnswer) {
    LoopbackGateway gw;
    FakeSsdpResponder ssdp({{"127.0.0.1", ssdp_answer("LOCATION: " + gw.location())}});
    const auto found = discover_igd(1.0, loopback(ssdp.port()));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (GatewayService{gw.http.base_url() + "/ctl/IPConn", IP1}));
    // Both searches went out before the first answer was read; the responder's thread may read
    // the second from its socket only after the discovery has ended.
    auto searches = ssdp.searches();
    // Leaves as soon as two searches are recorded; the 5 s are just the limit for a slow machine.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         searches.size() < 2 && std::chrono::steady_clock::now() < until; searches = ssdp.searches())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(searches.size(), 2u);
    // The order counts as well: the targets are searched in the order of SSDP_SEARCH_TARGETS.
    EXPECT_EQ(searches[0], _build_search_request(SSDP_SEARCH_TARGETS[0]));
    EXPECT_EQ(searches[1], _build_search_request(SSDP_SEARCH_TARGETS[1]));
}

TEST(GatewayDiscovery, IgnoresAnAnswerThatPointsAtAnotherHost) {
    // Both servers listen on the same loopback address with different ports, so the control URL
    // shows which of them was used.
    LoopbackGateway gw;
    LoopbackGateway elsewhere;
    // 127.0.0.2 answers first, naming the description server on 127.0.0.1.
    FakeSsdpResponder ssdp({{"127.0.0.2", ssdp_answer("LOCATION: " + elsewhere.location())},
                            {"127.0.0.1", ssdp_answer("LOCATION: " + gw.location())}});
    const auto found = discover_igd(1.0, loopback(ssdp.port()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->control_url, gw.http.base_url() + "/ctl/IPConn");
    // Choosing the right gateway is not enough: the refused location must not have been fetched at
    // all.
    EXPECT_TRUE(elsewhere.http.requests().empty());
}

TEST(GatewayDiscovery, SkipsAnswersWithoutLocation) {
    LoopbackGateway gw;
    // The second answer writes its header in mixed case and without a blank after the colon, so
    // the lenient reading is tested on a real datagram as well.
    FakeSsdpResponder ssdp(
        {{"127.0.0.1", ssdp_answer("X-NOTHING: here")}, {"127.0.0.1", ssdp_answer("Location:" + gw.location())}});
    // Runs the search step alone, so the result is the location as announced and no description is
    // fetched.
    const auto location = _ssdp_search(1.0, loopback(ssdp.port()));
    EXPECT_EQ(location, gw.location());
}

TEST(GatewayDiscovery, NoAnswerGivesNothingAfterTheWindow) {
    // Bound and recording, but with no answers to send, so the searches arrive and nothing comes
    // back.
    FakeSsdpResponder silent({});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(discover_igd(0.3, loopback(silent.port())), std::nullopt);
    // A lower bound shows that the window of 0.3 s is waited out rather than cut short; 50 ms are
    // left as slack for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // No polling is needed here, as the responder had the whole window to read both searches.
    EXPECT_EQ(silent.searches().size(), 2u);
}

// Once a gateway has answered, an unreadable description is an error. A readable one without an
// accepted service counts as no gateway and gives nullopt.
TEST(GatewayDiscovery, FailedOrBrokenDescriptionsRaise) {
    LoopbackGateway gw;
    FakeSsdpResponder ssdp({{"127.0.0.1", ssdp_answer("LOCATION: " + gw.location())}});
    // The 404 still carries a valid description, so the status alone has to make the discovery
    // fail.
    gw.description_status = 404;
    EXPECT_THROW(discover_igd(1.0, loopback(ssdp.port())), GatewayError);
    gw.description_status = 200;
    gw.description = "<html>not a description";
    EXPECT_THROW(discover_igd(1.0, loopback(ssdp.port())), GatewayError);
    gw.description = igd_description(service_xml("urn:schemas-upnp-org:service:Other:1", "/x"));
    EXPECT_EQ(discover_igd(1.0, loopback(ssdp.port())), std::nullopt);
}

TEST(GatewayDiscovery, ReadsTheDescriptionOnlyUpToItsLimit) {
    LoopbackGateway gw;
    FakeSsdpResponder ssdp({{"127.0.0.1", ssdp_answer("LOCATION: " + gw.location())}});
    auto options = loopback(ssdp.port());
    options.max_description_bytes = 4096;
    // The padding brings the description above 8000 bytes against a limit of 4096. The wanted
    // service stands ahead of it, yet parsing the part that fits is not accepted: the discovery
    // must raise. The same description without padding fits and succeeds.
    gw.description = igd_description(service_xml(IP1, "/ctl/IPConn") + "<!--" + std::string(8000, 'x') + "-->");
    EXPECT_THROW(discover_igd(1.0, options), GatewayError);
    gw.description = igd_description(service_xml(IP1, "/ctl/IPConn"));
    EXPECT_TRUE(discover_igd(1.0, options));
}

TEST(GatewayDiscovery, NeverGoesThroughAProxyFromTheEnvironment) {
    LoopbackGateway gw;
    FakeSsdpResponder ssdp({{"127.0.0.1", ssdp_answer("LOCATION: " + gw.location())}});
    // A proxy that refuses every connection: the gateway is on the LAN and is
    // reached directly.
    const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    for (const char* n : names) ::setenv(n, "http://127.0.0.1:9", 1);
    std::optional<GatewayService> found;
    // The macro catches an exception, so a failing discovery still reaches the clean-up below.
    EXPECT_NO_THROW(found = discover_igd(1.0, loopback(ssdp.port())));
    // The variables hold for the whole process, so they are removed before the checks and do not
    // reach later tests.
    for (const char* n : names) ::unsetenv(n);
    EXPECT_TRUE(found);
    // The responder answers both searches, but one description is enough: the second answer must
    // not cause another fetch.
    EXPECT_EQ(gw.http.requests().size(), 1u);
}

TEST(GatewayDiscovery, RefusedConnectionRaises) {
    std::string dead_location;
    {
        // The server is destroyed at the end of this block. Its port is then closed, and a
        // connection to the remembered location is refused.
        LoopbackGateway gone;
        dead_location = gone.location();
    }
    FakeSsdpResponder ssdp({{"127.0.0.1", ssdp_answer("LOCATION: " + dead_location)}});
    EXPECT_THROW(discover_igd(1.0, loopback(ssdp.port())), GatewayError);
}

TEST(GatewayAddress, LocalAddressTowardsAHost) {
    // The result is the source address the system picks for that destination, not the destination
    // itself, as the second case shows.
    EXPECT_EQ(_local_ip_towards("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(_local_ip_towards("127.0.0.5"), "127.0.0.1");
    EXPECT_THROW(_local_ip_towards(""), GatewayError);
    // Connecting to the broadcast address without permission fails at once.
    EXPECT_THROW(_local_ip_towards("255.255.255.255"), GatewayError);
    DiscoveryOptions o;
    o.route_probe_addr = "127.0.0.1";
    // Goes by the address in the options. Where _local_ip_towards() throws for an unusable
    // destination, this one answers with nullopt.
    EXPECT_EQ(_guess_lan_ip(o), "127.0.0.1");
    o.route_probe_addr = "255.255.255.255";
    EXPECT_EQ(_guess_lan_ip(o), std::nullopt);
}

}  // namespace
}  // namespace vesk::gateway_lease
