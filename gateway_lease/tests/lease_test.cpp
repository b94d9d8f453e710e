// The port lease: SOAP envelopes, and GatewayLeaser against a gateway of the
// test's own on loopback (SSDP responder, description and control URL).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/logging.h"
#include "gateway_lease/gateway_lease.h"
#include "gateway_lease/tests/fake_gateway.h"

namespace vesk::gateway_lease {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeSsdpResponder;
using testing::HttpReply;
using testing::HttpRequest;

constexpr const char* IP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The leaser works in the background, so the tests wait for a visible effect and do not rely on a
// fixed delay. The limit is reached only when the condition stays false.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Counts buffered log lines that contain the text. The buffer is shared by the whole process and
// may hold lines from earlier tests, so callers take a count beforehand and compare against it.
std::size_t ring_count(std::string_view text) {
    const auto lines = vesk::logging::log_buffer();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST(GatewaySoap, EnvelopeIsOneExactLine) {
    EXPECT_EQ(build_soap_envelope("DeletePortMapping", IP1, "<A>1</A>"),
              "<?xml version=\"1.0\"?>"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
              "<s:Body><u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
              "<A>1</A></u:DeletePortMapping></s:Body></s:Envelope>");
}

// External port 9999 and internal port 8000 differ on purpose, so swapping the two would change
// the string.
TEST(GatewaySoap, AddPortMappingFieldsInOrder) {
    EXPECT_EQ(add_port_mapping_fields(9999, 8000, "192.168.1.20", "TCP", "Meshtastic-VESK", 3600),
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>9999</NewExternalPort>"
              "<NewProtocol>TCP</NewProtocol><NewInternalPort>8000</NewInternalPort>"
              "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
              "<NewPortMappingDescription>Meshtastic-VESK</NewPortMappingDescription>"
              "<NewLeaseDuration>3600</NewLeaseDuration>");
}

// A gateway on loopback whose control URL answers as the test decides.
class LoopbackIgd {
public:
    using Control = std::function<HttpReply(const HttpRequest&, std::size_t nth_add)>;

    // The SSDP answer needs the port of the running HTTP server, so http_ has to be declared, and
    // thus built, before ssdp_. The handler captures this, so the object must stay where it was
    // created.
    explicit LoopbackIgd(Control control = {})
        : control_(std::move(control)),
          http_([this](const HttpRequest& r) { return handle(r); }),
          ssdp_({{"127.0.0.1", testing::ssdp_answer("LOCATION: " + http_.base_url() + "/rootDesc.xml")}}) {}

    LeaseOptions options() const {
        // Search, route probe and description all stay on loopback, and the responder's own port
        // replaces the standard one. The interval of 0.2 seconds lets a test see several renewals
        // quickly.
        LeaseOptions o;
        o.discovery.ssdp_addr = "127.0.0.1";
        o.discovery.ssdp_port = ssdp_.port();
        o.discovery.route_probe_addr = "127.0.0.1";
        o.discovery.http_timeout = 2.0;
        o.discovery_timeout = 1.0;
        o.reapply_interval = 0.2;
        o.wait_step = 0.01;
        o.soap_timeout = 2.0;
        return o;
    }
    std::string control_url() const { return http_.base_url() + "/ctl/IPConn"; }
    // The search text ends with the quote that closes the SOAPAction value, so a longer action
    // name with the same beginning does not match.
    std::size_t adds() const { return http_.count("#AddPortMapping\""); }
    std::size_t deletes() const { return http_.count("#DeletePortMapping\""); }
    std::vector<HttpRequest> soap(const std::string& action) const {
        std::vector<HttpRequest> out;
        for (const auto& r : http_.requests()) {
            // Header names are looked up in lower case, and count comes before at because at
            // throws on a missing key. The copies keep the order of http_.requests(), so index 0
            // is the first match.
            if (r.method == "POST" && r.headers.count("soapaction") &&
                r.headers.at("soapaction").find("#" + action + "\"") != std::string::npos) {
                out.push_back(r);
            }
        }
        return out;
    }
    std::size_t requests() const { return http_.requests().size(); }

private:
    HttpReply handle(const HttpRequest& r) {
        if (r.method == "GET" && r.path == "/rootDesc.xml") {
            return {200, testing::igd_description(testing::service_xml(IP1, "/ctl/IPConn"))};
        }
        if (r.method != "POST" || r.path != "/ctl/IPConn") return {404, ""};
        // Stays 0 for anything but an add; adds are numbered from 1. A control function can thus
        // tell the first mapping from its renewals.
        std::size_t nth = 0;
        if (r.headers.count("soapaction") && r.headers.at("soapaction").find("#AddPortMapping") != std::string::npos) {
            // The lock covers only the counter and is released before control_ runs, so a control
            // function that blocks does not hold up the numbering of other requests.
            std::lock_guard lock(mutex_);
            nth = ++adds_seen_;
        }
        // Without a control function every SOAP request succeeds with an empty body.
        return control_ ? control_(r, nth) : HttpReply{200, ""};
    }

    // The control function, mutex and counter are declared before http_ because the handler uses
    // them. They exist before the server starts and outlive it at destruction.
    Control control_;
    std::mutex mutex_;
    std::size_t adds_seen_ = 0;
    FakeHttpServer http_;
    FakeSsdpResponder ssdp_;
};

// A lease of 0 stands for a permanent mapping, as the fallback test below expects.
std::string expected_add(int external, int internal, long lease) {
    return build_soap_envelope(
        "AddPortMapping", IP1,
        add_port_mapping_fields(external, internal, "127.0.0.1", "TCP", "Meshtastic-VESK", lease));
}

TEST(GatewayLeaser, MapsWithAFiniteLeaseRenewsAndDeletesAtStop) {
    LoopbackIgd igd;
    GatewayLeaser leaser(9999, std::nullopt, igd.options());
    leaser.start();
    ASSERT_TRUE(wait_until([&] { return igd.adds() >= 2; }));  // renewed after the interval
    const auto adds = igd.soap("AddPortMapping");
    EXPECT_EQ(adds[0].body, expected_add(9999, 9999, LEASE_DURATION));
    EXPECT_EQ(adds[1].body, adds[0].body);
    EXPECT_EQ(adds[0].headers.at("soapaction"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
    EXPECT_EQ(adds[0].headers.at("content-type"), "text/xml; charset=\"utf-8\"");
    // The lease has to outlast the production interval, or the mapping would lapse before each
    // renewal.
    EXPECT_GT(LEASE_DURATION, static_cast<long>(REAPPLY_INTERVAL));
    EXPECT_EQ(leaser.mapped(), (Mapping{igd.control_url(), IP1, "127.0.0.1"}));

    leaser.stop();  // returns after the deletion
    const auto deletes = igd.soap("DeletePortMapping");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].body,
              build_soap_envelope("DeletePortMapping", IP1,
                                  "<NewRemoteHost></NewRemoteHost><NewExternalPort>9999</NewExternalPort>"
                                  "<NewProtocol>TCP</NewProtocol>"));
    ASSERT_TRUE(wait_until([&] { return !leaser.running(); }));
    // The count is taken once the leaser no longer runs. The 300 ms that follow exceed the 0.2
    // second interval, so a leftover renewal would show up.
    const auto adds_at_end = igd.adds();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(igd.adds(), adds_at_end);
}

// The leaser goes out of scope without a call to stop, so its destruction alone has to end the
// renewals. The gateway outlives it and keeps counting.
TEST(GatewayLeaser, ADroppedInstanceStopsRenewing) {
    LoopbackIgd igd;
    {
        GatewayLeaser leaser(9999, std::nullopt, igd.options());
        leaser.start();
        ASSERT_TRUE(wait_until([&] { return igd.adds() >= 1; }));
    }
    std::this_thread::sleep_for(100ms);  // an attempt under way may still finish
    const auto adds = igd.adds();
    std::this_thread::sleep_for(500ms);  // more than two intervals
    EXPECT_EQ(igd.adds(), adds);
}

TEST(GatewayLeaser, InternalPortDefaultsToTheExternalOne) {
    struct Case {
        std::optional<int> internal;
        int expected;
    };
    // An internal port of 0 counts as not given, just like nullopt. Each case gets a fresh
    // gateway, so index 0 is that case's own first request.
    for (const Case& c : {Case{std::nullopt, 9999}, Case{0, 9999}, Case{8000, 8000}}) {
        LoopbackIgd igd;
        GatewayLeaser leaser(9999, c.internal, igd.options());
        EXPECT_EQ(leaser.internal_port(), c.expected);
        leaser.start();
        ASSERT_TRUE(wait_until([&] { return igd.adds() >= 1; }));
        EXPECT_EQ(igd.soap("AddPortMapping")[0].body, expected_add(9999, c.expected, LEASE_DURATION));
        leaser.stop();
    }
}

TEST(GatewayLeaser, AFaultKeepsThePreviousMappingAndTriesAgainLater) {
    // Only the first add succeeds. The deletion at the end carries number 0 and gets the fault as
    // well, but deletes() counts requests, whatever their outcome.
    LoopbackIgd igd([](const HttpRequest&, std::size_t nth) {
        return nth == 1 ? HttpReply{200, ""} : HttpReply{500, testing::soap_fault(501)};
    });
    const auto failed_before = ring_count("log_upnp_map_failed");
    GatewayLeaser leaser(9999, std::nullopt, igd.options());
    leaser.start();
    ASSERT_TRUE(wait_until([&] { return igd.adds() >= 3; }));
    EXPECT_EQ(leaser.mapped(), (Mapping{igd.control_url(), IP1, "127.0.0.1"}));
    // Adds 2 and 3 each log one failure, hence two more lines. The wait is needed because the
    // gateway counts a request before the leaser has read the answer and logged it.
    EXPECT_TRUE(wait_until([&] { return ring_count("log_upnp_map_failed") >= failed_before + 2; }));
    leaser.stop();
    EXPECT_EQ(igd.deletes(), 1u);
}

TEST(GatewayLeaser, FallsBackToAPermanentLeaseWhereOnlyThatIsOffered) {
    LoopbackIgd igd([](const HttpRequest& r, std::size_t) {
        // Refuses any add whose lease is not 0. The second condition lets deletions through, since
        // they carry no lease field and would otherwise be refused too.
        if (r.body.find("<NewLeaseDuration>0<") == std::string::npos &&
            r.body.find("AddPortMapping") != std::string::npos) {
            return HttpReply{500, testing::soap_fault(UPNP_ONLY_PERMANENT_LEASES)};
        }
        return HttpReply{200, ""};
    });
    GatewayLeaser leaser(9999, std::nullopt, igd.options());
    leaser.start();
    ASSERT_TRUE(wait_until([&] { return leaser.mapped().has_value(); }));
    const auto adds = igd.soap("AddPortMapping");
    // mapped() is set only after the permanent attempt succeeded, so both requests are already
    // recorded: the finite lease first, then the one with 0.
    ASSERT_GE(adds.size(), 2u);
    EXPECT_EQ(adds[0].body, expected_add(9999, 9999, LEASE_DURATION));
    EXPECT_EQ(adds[1].body, expected_add(9999, 9999, 0));
    leaser.stop();
    EXPECT_EQ(igd.deletes(), 1u);
}

TEST(GatewayLeaser, WithoutAGatewayNothingIsSentAndNothingRaises) {
    // An empty answer list makes a responder that never replies, so each discovery has to run into
    // its timeout.
    FakeSsdpResponder silent({});
    LeaseOptions o;
    o.discovery.ssdp_addr = "127.0.0.1";
    o.discovery.ssdp_port = silent.port();
    o.discovery.route_probe_addr = "127.0.0.1";
    o.discovery_timeout = 0.05;
    o.reapply_interval = 0.05;
    o.wait_step = 0.01;
    const auto before = ring_count("log_upnp_gateway_not_found");
    GatewayLeaser leaser(9999, std::nullopt, o);
    leaser.start();
    // Two further lines show that the leaser tries again after a failed discovery. With 0.05
    // seconds each for timeout and interval, that takes a fraction of a second.
    EXPECT_TRUE(wait_until([&] { return ring_count("log_upnp_gateway_not_found") >= before + 2; }));
    leaser.stop();
    EXPECT_FALSE(leaser.mapped());
    EXPECT_TRUE(wait_until([&] { return !leaser.running(); }));
}

TEST(GatewayLeaser, StopBeforeAnyMappingSendsNothing) {
    LoopbackIgd igd;
    GatewayLeaser leaser(9999, std::nullopt, igd.options());
    leaser.stop();
    leaser.start();  // the flag is already set: no attempt
    EXPECT_TRUE(wait_until([&] { return !leaser.running(); }));
    // Counts requests of every kind, so not even the description may have been fetched.
    EXPECT_EQ(igd.requests(), 0u);
    EXPECT_EQ(igd.adds(), 0u);
}

TEST(GatewayLeaser, SecondStartDoesNothingAndASecondStopDeletesAgain) {
    LoopbackIgd igd([](const HttpRequest& r, std::size_t) {
        static int deletes = 0;
        // The body test comes first, so the counter rises only for deletions: the first is
        // accepted, the second gets the fault.
        if (r.body.find("DeletePortMapping") != std::string::npos && ++deletes > 1) {
            return HttpReply{500, testing::soap_fault(714)};
        }
        return HttpReply{200, ""};
    });
    auto o = igd.options();
    o.reapply_interval = 60.0;  // exactly one attempt during the test
    GatewayLeaser leaser(9999, std::nullopt, o);
    leaser.start();
    leaser.start();
    ASSERT_TRUE(wait_until([&] { return leaser.mapped().has_value(); }));
    // Leaves time for a second attempt to arrive, in case the repeated start had launched one.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(igd.adds(), 1u);
    const auto cleanup_before = ring_count("log_upnp_cleanup_failed");
    leaser.stop();
    leaser.stop();
    EXPECT_EQ(igd.deletes(), 2u);
    // Exactly one more line: the first deletion succeeded and only the second one failed.
    EXPECT_TRUE(wait_until([&] { return ring_count("log_upnp_cleanup_failed") == cleanup_before + 1; }));
    EXPECT_TRUE(leaser.mapped().has_value());  // kept, as the gateway may still hold it
    // A stop is final for the instance, so this start must end without another add.
    leaser.start();
    EXPECT_TRUE(wait_until([&] { return !leaser.running(); }));
    EXPECT_EQ(igd.adds(), 1u);
}

// The mutex, condition variable and flags are declared before the gateway whose handler refers to
// them, so they are destroyed after it.
TEST(GatewayLeaser, AMappingMadeWhileStoppingIsDeletedToo) {
    std::mutex m;
    std::condition_variable cv;
    bool add_arrived = false, release = false;
    LoopbackIgd igd([&](const HttpRequest& r, std::size_t) {
        if (r.body.find("AddPortMapping") != std::string::npos) {
            std::unique_lock lock(m);
            add_arrived = true;
            cv.notify_all();
            // Holds the add open inside the gateway. The predicate guards against spurious wakeups
            // and against a release that came before the wait.
            cv.wait(lock, [&] { return release; });
        }
        return HttpReply{200, ""};
    });
    GatewayLeaser leaser(9999, std::nullopt, igd.options());
    leaser.start();
    {
        std::unique_lock lock(m);
        // Makes sure the request has reached the gateway, so that the stop below falls in the
        // middle of an attempt.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return add_arrived; }));
    }
    leaser.stop();  // nothing recorded yet: nothing to delete here
    // Reached while the add is still blocked, which shows that stop does not wait for an attempt
    // under way.
    EXPECT_EQ(igd.deletes(), 0u);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The attempt finishes after the stop and removes what it just made.
    EXPECT_TRUE(wait_until([&] { return igd.deletes() == 1u; }));
    EXPECT_TRUE(wait_until([&] { return !leaser.running(); }));
    EXPECT_EQ(igd.adds(), 1u);
}

}  // namespace
}  // namespace vesk::gateway_lease
