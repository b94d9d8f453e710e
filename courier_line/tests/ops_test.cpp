// The one-shot operations against a scripted relay: CONNECT, the directory
// queries, the hub's reports and new-mail notices, with their exact lines,
// their reading of replies and their log lines. The access token never
// reaches the log.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "courier_line/relay_ops.h"
#include "courier_line/tests/relay_fixture.h"

namespace vesk::courier_line::testing {
namespace {

using OpsTest = RelayTest;

// A port on which nothing listens.
int closed_port() {
    // The port comes from a relay that was just stopped, so a connection to it is refused rather
    // than left waiting.
    ScriptedRelay r([](RelayConn&) {});
    const int p = r.port();
    r.stop();
    return p;
}

// A relay that reads one line, keeps it, answers `reply` (raw bytes) and waits
// for the client to finish.
struct OneShot {
    // The handler captures `this`, so a OneShot must stay where it was built.
    explicit OneShot(std::string reply)
        : relay([this, reply](RelayConn& c) {
              auto l = c.read_line();
              {
                  std::lock_guard lock(m);
                  // A connection that ends without a line still leaves an entry, so a comparison
                  // with the expected line fails visibly.
                  lines.push_back(l.value_or("<none>"));
              }
              if (reply.empty()) {  // the relay closes without answering
                  c.close();
                  closed = true;
                  return;
              }
              c.send(reply);
              // Records whether the client ended its side within 5 s; tests read it to show that
              // no socket was left open.
              closed = c.sees_end(5.0);
          }) {}
    std::vector<std::string> got() {
        std::lock_guard lock(m);
        return lines;
    }
    // The relay is declared last, so these members exist before its handler can run and outlive it
    // on destruction.
    std::mutex m;
    std::vector<std::string> lines;
    std::atomic<bool> closed{false};
    ScriptedRelay relay;
};

// ---- CONNECT -------------------------------------------------------------------------

TEST_F(OpsTest, ConnectSendsTokenAndTargetAndKeepsTheHubsFirstBytes) {
    // The length is given because the text holds a NUL: three bytes of reply line, two of binary
    // and "abc" make 8. The literal is split because a, b and c are hex digits and would otherwise
    // join the \x03 escape.
    OneShot relay(
        std::string("OK\n\x00\x03"
                    "abc",
                    8));
    auto sock = connect_via_relay("127.0.0.1", relay.relay.port(), TOKEN, "0xhub01", 1.25);
    ASSERT_TRUE(sock);
    EXPECT_EQ(sock->read_timeout(), 1.25);
    std::uint8_t buf[8];
    std::string rest;
    // A stream may deliver the five bytes in pieces. An early end leaves the loop, and the
    // comparison then fails instead of the test hanging.
    while (rest.size() < 5) {
        const auto n = sock->read_some(buf, sizeof buf);
        if (n == 0) break;
        rest.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_EQ(rest, std::string("\x00\x03"
                                "abc",
                                5));
    EXPECT_EQ(relay.got(), std::vector<std::string>{std::string("CONNECT ") + TOKEN + " 0xhub01"});
}

TEST_F(OpsTest, ConnectRefusesEverythingButExactlyOk) {
    // The near misses differ from "OK" by a trailing blank, a carriage return or case alone. The
    // empty reply makes the relay close without answering.
    for (const std::string reply : {"OK \n", "OK\r\n", "ok\n", "ERR not-registered\n", ""}) {
        const int before = ring_count("log_relay_connect_rejected");
        OneShot relay(reply);
        EXPECT_FALSE(connect_via_relay("127.0.0.1", relay.relay.port(), TOKEN, "0xhub", 2.0)) << reply;
        EXPECT_TRUE(wait_until([&] { return relay.closed.load(); })) << "socket left open for " << reply;
        // Log lines may reach the ring after the call has returned, so the count is awaited, here
        // and in the other tests.
        EXPECT_TRUE(wait_until([&] { return ring_count("log_relay_connect_rejected") == before + 1; })) << reply;
    }
}

TEST_F(OpsTest, ConnectOkEndedByCloseCountsAsOk) {
    // The reply has no line feed; the end of the connection, once the handler returns, has to
    // finish the line.
    ScriptedRelay relay([](RelayConn& c) {
        c.read_line();
        c.send("OK");
    });
    EXPECT_TRUE(connect_via_relay("127.0.0.1", relay.port(), TOKEN, "0xhub", 2.0));
}

TEST_F(OpsTest, UnreachableOrSilentRelayGivesNothingAndOneDebugLine) {
    const int port = closed_port();
    const int before = ring_count("log_relay_unreachable");
    EXPECT_FALSE(connect_via_relay("127.0.0.1", port, TOKEN, "0xhub", 1.0));
    EXPECT_TRUE(wait_until([&] { return ring_count("log_relay_unreachable") == before + 1; }));
    // With the English texts loaded, the log line can be checked for the address and port filled
    // into it.
    load_english();
    EXPECT_FALSE(connect_via_relay("127.0.0.1", port, TOKEN, "0xhub", 1.0));
    EXPECT_TRUE(wait_until([&] { return ring_has("Relay 127.0.0.1:" + std::to_string(port) + " unreachable"); }));
    // Goes back to bare message keys, which the counts in this test search for.
    vesk::locale::LocaleManager::load_language("none", "/nonexistent-language-dir");

    ScriptedRelay silent([](RelayConn& c) {
        c.read_line();
        c.sees_end(5.0);
    });
    EXPECT_FALSE(connect_via_relay("127.0.0.1", silent.port(), TOKEN, "0xhub", 0.2));
    // Two and not three: the second refused attempt was logged as English text, which does not
    // contain the key.
    EXPECT_TRUE(wait_until([&] { return ring_count("log_relay_unreachable") == before + 2; }));
}

// ---- directory queries -------------------------------------------------------------

TEST_F(OpsTest, PeersRepliesAreReadAsTheRelayListsThem) {
    struct Case {
        std::string reply;
        std::optional<std::vector<std::string>> expected;
    };
    // An accepted reply without names gives an empty list, a refusal or a missing answer gives
    // nothing. Empty names are dropped but blanks are kept, so "0xa, 0xb" yields " 0xb". "OKAY"
    // passes here, unlike in CONNECT, where the reply must match exactly.
    const std::vector<Case> cases = {
        {"OK\n", std::vector<std::string>{}},
        {"OK 0xa,0xb\n", std::vector<std::string>{"0xa", "0xb"}},
        {"OK ,0xa,,0xb,\n", std::vector<std::string>{"0xa", "0xb"}},
        {"OK 0xa, 0xb\n", std::vector<std::string>{"0xa", " 0xb"}},
        {"OKAY\n", std::vector<std::string>{}},
        {"ERR bad-request\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        OneShot relay(c.reply);
        EXPECT_EQ(list_relay_peers("127.0.0.1", relay.relay.port(), TOKEN, 2.0), c.expected) << c.reply;
        EXPECT_EQ(relay.got(), std::vector<std::string>{std::string("PEERS ") + TOKEN});
        EXPECT_TRUE(wait_until([&] { return relay.closed.load(); }));
    }
    EXPECT_TRUE(wait_until([] { return ring_has("log_relay_peers_rejected"); }));
}

TEST_F(OpsTest, JsonQueriesDecodeTheReplyOrGiveNothing) {
    using J = nlohmann::ordered_json;
    struct Case {
        std::string reply;
        std::optional<J> expected;
    };
    // "OK null" holds valid JSON and still gives nothing, just like a missing or broken payload.
    // The non-ASCII bytes must come back unchanged.
    const std::vector<Case> cases = {
        {"OK {}\n", J::object()},
        {"OK [1,2]\n", J::array({1, 2})},
        {"OK {\"hubs\":3,\"c\":\"\xD0\x96\"}\n", J{{"hubs", 3}, {"c", "\xD0\x96"}}},
        {"OK null\n", std::nullopt},
        {"OK\n", std::nullopt},
        {"OK \n", std::nullopt},
        {"OK {\n", std::nullopt},
        {"ERR bad-request\n", std::nullopt},
    };
    for (const auto& c : cases) {
        OneShot relay(c.reply);
        EXPECT_EQ(fetch_relay_census("127.0.0.1", relay.relay.port(), TOKEN, 2.0), c.expected) << c.reply;
        EXPECT_EQ(relay.got(), std::vector<std::string>{std::string("CENSUS ") + TOKEN});
    }
}

TEST_F(OpsTest, HistoryDaysAreSentAsWholeNumbers) {
    struct Case {
        // Each case wraps its own call because the days argument differs in type: left out, a
        // fraction, a string or an integer.
        std::function<std::optional<nlohmann::ordered_json>(int)> call;
        std::string days;
    };
    // Left out, the days default to 7. Fractions are cut toward zero, so 2.9 is sent as 2 and -1.5
    // as -1, where rounding down would give -2.
    const std::vector<Case> cases = {
        {[](int p) { return fetch_relay_history("127.0.0.1", p, TOKEN, 2.0); }, "7"},
        {[](int p) { return fetch_relay_history("127.0.0.1", p, TOKEN, 2.0, 2.9); }, "2"},
        {[](int p) { return fetch_relay_history("127.0.0.1", p, TOKEN, 2.0, -1.5); }, "-1"},
        {[](int p) { return fetch_relay_history("127.0.0.1", p, TOKEN, 2.0, "3"); }, "3"},
        {[](int p) { return fetch_relay_history("127.0.0.1", p, TOKEN, 2.0, 0); }, "0"},
    };
    for (const auto& c : cases) {
        OneShot relay("OK []\n");
        EXPECT_EQ(c.call(relay.relay.port()), nlohmann::ordered_json::array());
        EXPECT_EQ(relay.got(), std::vector<std::string>{std::string("HISTORY ") + TOKEN + " " + c.days});
    }
    OneShot relay("OK []\n");
    EXPECT_THROW(fetch_relay_history("127.0.0.1", relay.relay.port(), TOKEN, 2.0, "three"), std::invalid_argument);
    // The number 2.9 is accepted above, but a string must spell a whole number, so "2.5" throws.
    EXPECT_THROW(fetch_relay_history("127.0.0.1", relay.relay.port(), TOKEN, 2.0, "2.5"), std::invalid_argument);
    relay.relay.stop();
    // No connection at all shows that the argument is checked before the relay is contacted.
    EXPECT_EQ(relay.relay.connections(), 0);
}

// ---- reports -----------------------------------------------------------------------

TEST_F(OpsTest, ReportPayloadKeepsTheListAsGiven) {
    // Without a key the report goes out in the plain REPORT form, whose single line OneShot can
    // capture; it plays no challenge.
    without_key();
    OneShot relay("OK\n");
    EXPECT_TRUE(report_known_clients("127.0.0.1", relay.relay.port(), TOKEN, NODE, {"0x2", "0x1", "0x2"}, 2.0));
    OneShot empty("OK\n");
    EXPECT_TRUE(report_known_clients("127.0.0.1", empty.relay.port(), TOKEN, NODE, {}, 2.0));
    EXPECT_EQ(relay.got(), std::vector<std::string>{std::string("REPORT ") + TOKEN + " " + NODE + " 0x2,0x1,0x2"});
    // An empty list still leaves the blank after the node id.
    EXPECT_EQ(empty.got(), std::vector<std::string>{std::string("REPORT ") + TOKEN + " " + NODE + " "});
}

TEST_F(OpsTest, MetaIsCompactJsonInTheMapsOrderWithUtf8) {
    // ordered_json keeps insertion order, so the expected text lists the keys as they are assigned
    // here and not alphabetically.
    nlohmann::ordered_json meta;
    meta["region"] = "EU_868";
    meta["country"] = "Россия";
    meta["fw"] = nullptr;
    meta["served"] = 12;
    // The line break must travel escaped, since a raw one would end the one-line request early.
    meta["cv"] = "line\nbreak";
    meta["pv"] = "1.0";
    const std::string json =
        "{\"region\":\"EU_868\",\"country\":\"Россия\",\"fw\":null,\"served\":12,\"cv\":\"line\\nbreak\",\"pv\":\"1."
        "0\"}";
    EXPECT_EQ(compact_json(meta), json);
    std::string raw;
    bool sig_ok = false;
    ScriptedRelay relay([&](RelayConn& c) {
        auto ex = challenge(c, "n0nce");
        if (!ex) return;
        raw = ex->raw;
        sig_ok = ex->signature_ok;
        c.send_line("OK");
    });
    EXPECT_TRUE(send_relay_meta("127.0.0.1", relay.port(), TOKEN, NODE, meta, 2.0));
    // The handler writes `raw` and `sig_ok` without a lock, so they are read only after the relay
    // has been stopped.
    relay.stop();
    EXPECT_EQ(raw, std::string("META_SIGNED ") + TOKEN + " " + NODE + " " + key_hex_ + " " + json);
    EXPECT_TRUE(sig_ok);
}

TEST_F(OpsTest, MetaThatCannotBeWrittenRaisesBeforeSending) {
    ScriptedRelay relay([](RelayConn& c) { c.read_line(); });
    // The byte 0xFF never occurs in valid UTF-8, so the JSON library throws when it writes the
    // text out.
    nlohmann::ordered_json meta{{"country", std::string("\xFF")}};
    EXPECT_ANY_THROW(send_relay_meta("127.0.0.1", relay.port(), TOKEN, NODE, meta, 2.0));
    relay.stop();
    // Zero connections prove that the payload is built before the relay is contacted.
    EXPECT_EQ(relay.connections(), 0);
}

TEST_F(OpsTest, ForwardedReportTravelsUnchangedInTheTokenForm) {
    // The fixture's key stays in place here, and still the report goes out with the token alone.
    // Its own "pk" and "sig" fields pass through as they are, in the order given.
    nlohmann::ordered_json report;
    report["n"] = "0xother";
    report["t"] = 1700000000;
    report["k"] = {"0x1", "0x2"};
    report["m"] = {{"region", "EU"}, {"country", "Ö"}};
    report["pk"] = "ab";
    report["sig"] = "cd";
    OneShot relay("OK\n");
    EXPECT_TRUE(forward_stats_report("127.0.0.1", relay.relay.port(), TOKEN, report, 2.0));
    EXPECT_EQ(relay.got(),
              std::vector<std::string>{std::string("REPORT_FORWARDED ") + TOKEN +
                                       " {\"n\":\"0xother\",\"t\":1700000000,\"k\":[\"0x1\",\"0x2\"],"
                                       "\"m\":{\"region\":\"EU\",\"country\":\"Ö\"},\"pk\":\"ab\",\"sig\":\"cd\"}"});
    EXPECT_TRUE(wait_until([&] { return relay.closed.load(); }));
}

TEST_F(OpsTest, ReportsAreAcceptedOnlyByExactlyOk) {
    without_key();
    const int before = ring_count("log_relay_unreachable");
    for (const std::string reply : {"OK \n", "OK\r\n", "ok\n", "ERR bad-request\n", ""}) {
        // Each operation gets its own relay, so that `closed` shows for each one whether it
        // released its socket.
        OneShot a(reply), b(reply), c(reply);
        EXPECT_FALSE(report_known_clients("127.0.0.1", a.relay.port(), TOKEN, NODE, {"0x1"}, 2.0)) << reply;
        EXPECT_FALSE(send_relay_meta("127.0.0.1", b.relay.port(), TOKEN, NODE, {{"a", 1}}, 2.0)) << reply;
        EXPECT_FALSE(forward_stats_report("127.0.0.1", c.relay.port(), TOKEN, {{"n", "x"}}, 2.0)) << reply;
        EXPECT_TRUE(wait_until([&] { return a.closed && b.closed && c.closed; })) << reply;
    }
    // Refusals write no log line.
    EXPECT_EQ(ring_count("log_relay_unreachable"), before);
    const int port = closed_port();
    EXPECT_FALSE(report_known_clients("127.0.0.1", port, TOKEN, NODE, {}, 1.0));
    EXPECT_FALSE(forward_stats_report("127.0.0.1", port, TOKEN, {{"n", "x"}}, 1.0));
    // Two refused connections, two lines: an unreachable relay is logged, in contrast to the
    // refusals above.
    EXPECT_TRUE(wait_until([&] { return ring_count("log_relay_unreachable") == before + 2; }));
}

// ---- new-mail notices -------------------------------------------------------------

TEST_F(OpsTest, NotifySignsTheAreaListItCarries) {
    std::string raw;
    bool sig_ok = false;
    ScriptedRelay relay([&](RelayConn& c) {
        // The nonce contains a blank, so a client that cut it there would sign something else and
        // fail the check.
        auto ex = challenge(c, "nonce 42");
        if (!ex) return;
        raw = ex->raw;
        sig_ok = ex->signature_ok;
        c.send_line("OK 3");
    });
    // The empty name is dropped before signing and sending, so the line carries "A,B"; the count
    // comes from "OK 3".
    EXPECT_EQ(send_relay_notify("127.0.0.1", relay.port(), TOKEN, NODE, {"A", "", "B"}), 3);
    relay.stop();
    EXPECT_EQ(raw, std::string("NOTIFY_SIGNED ") + TOKEN + " " + NODE + " " + key_hex_ + " A,B");
    EXPECT_TRUE(sig_ok);
}

TEST_F(OpsTest, NotifyRepliesGiveACountOrNothing) {
    struct Case {
        std::string reply;
        std::optional<long long> expected;
    };
    // An accepted reply without a readable number counts as 0, and extra blanks before the number
    // are skipped, so "OK  7" gives 7. Refusals and a missing answer give nothing, which keeps
    // them apart from zero.
    const std::vector<Case> cases = {
        {"OK 3", 3},
        {"OK", 0},
        {"OK many", 0},
        {"OKAY", 0},
        {"OK  7", 7},
        {"ERR bad-request", std::nullopt},
        {"ERR sig-unsupported", std::nullopt},
        {"ERR key-mismatch", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedRelay relay([&](RelayConn& conn) {
            conn.read_line();
            if (!c.reply.empty()) conn.send_line(c.reply);
        });
        EXPECT_EQ(send_relay_notify("127.0.0.1", relay.port(), TOKEN, NODE, {"A"}, 2.0), c.expected) << c.reply;
        // None of these replies, not even "ERR bad-request", may put the relay on the list of
        // legacy-only servers.
        EXPECT_EQ(legacy_only_servers().count({"127.0.0.1", relay.port()}), 0u);
    }
}

TEST_F(OpsTest, NotifyWithoutNamesOrKeyMakesNoConnection) {
    // This relay would answer "OK 1" to anyone, so an unwanted connection would show up as a count
    // of 1 as well as in the connection total.
    ScriptedRelay relay([](RelayConn& c) { c.send_line("OK 1"); });
    EXPECT_EQ(send_relay_notify("127.0.0.1", relay.port(), TOKEN, NODE, {}), std::nullopt);
    EXPECT_EQ(send_relay_notify("127.0.0.1", relay.port(), TOKEN, NODE, {"", ""}), std::nullopt);
    without_key();
    // The refusal is a parameter of the message, so it is looked for with the English texts
    // loaded.
    load_english();
    EXPECT_EQ(send_relay_notify("127.0.0.1", relay.port(), TOKEN, NODE, {"A"}), std::nullopt);
    EXPECT_TRUE(wait_until([] { return ring_has("ERR no-identity"); }));
    relay.stop();
    EXPECT_EQ(relay.connections(), 0);
    // Puts back the key removed above; without it the next call would stop at the missing identity
    // and never try to connect. The provider holds its own copy of the key.
    set_identity_provider([k = key_] { return test_identity(k); });
    EXPECT_EQ(send_relay_notify("127.0.0.1", closed_port(), TOKEN, NODE, {"A"}), std::nullopt);
    EXPECT_TRUE(wait_until([] { return ring_has("New-mail notice: relay unreachable"); }));
}

// The token goes on the wire where the protocol puts it and nowhere else:
// not in any log line, whatever fails.
TEST_F(OpsTest, TheAccessTokenIsNeverLogged) {
    // A distinctive value, so that a match in the log can only come from the token itself.
    const std::string secret = "SeCrEt0Token9Relay";
    // Real texts with their parameters filled in are needed: bare message keys could not show a
    // leaked value.
    load_english();
    const int port = closed_port();
    connect_via_relay("127.0.0.1", port, secret, "0xhub", 0.5);
    list_relay_peers("127.0.0.1", port, secret, 0.5);
    fetch_relay_census("127.0.0.1", port, secret, 0.5);
    report_known_clients("127.0.0.1", port, secret, NODE, {"0x1"}, 0.5);
    send_relay_notify("127.0.0.1", port, secret, NODE, {"A"}, 0.5);
    // Covers a refusal, a close without an answer and an acceptance with unexpected content, as
    // each may take a different logging path.
    for (const std::string reply : {"ERR nope\n", "", "OK x\n"}) {
        OneShot a(reply), b(reply), c(reply), d(reply), e(reply);
        connect_via_relay("127.0.0.1", a.relay.port(), secret, "0xhub", 0.5);
        list_relay_peers("127.0.0.1", b.relay.port(), secret, 0.5);
        send_relay_notify("127.0.0.1", c.relay.port(), secret, NODE, {"A"}, 0.5);
        forward_stats_report("127.0.0.1", d.relay.port(), secret, {{"n", "x"}}, 0.5);
        send_relay_meta("127.0.0.1", e.relay.port(), secret, NODE, {{"a", 1}}, 0.5);
        // Confirms that the token really was sent, so its absence from the log means something.
        EXPECT_EQ(a.got().at(0), "CONNECT " + secret + " 0xhub");
    }
    // A check for absence must wait until pending log lines have arrived, or a late one could slip
    // past it.
    ASSERT_TRUE(ring_settled());
    // These two matches show that the failures were logged and captured, so the last check does
    // not pass on an empty ring.
    EXPECT_TRUE(ring_has("Relay 127.0.0.1:"));
    EXPECT_TRUE(ring_has("refused"));
    EXPECT_FALSE(ring_has(secret));
}

}  // namespace
}  // namespace vesk::courier_line::testing
