// The control protocol against a scripted relay on loopback: exact request
// lines, challenge signatures, the token form and the demotion rule, the line
// reader's rules and bounds, and the fallback address of the default relay.
#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/text/hex.h"
#include "store/crypto_utils.h"
#include "courier_line/relay_protocol.h"
#include "courier_line/tests/relay_fixture.h"
#include "tools/testkit/scratch.h"

namespace vesk::courier_line::testing {
namespace {

// Runs the client side of the relay control protocol against scripted servers on loopback and
// checks the bytes the relay receives as well as the reply, socket and log entries the client ends
// with. A test typically starts a ScriptedRelay whose lambda plays the relay for one connection,
// calls _control_request, _signed_only_request or the lower _relay_connect and _recv_control_line,
// and compares what the lambda recorded. The lambdas write to locals captured by reference, so
// these are declared before the relay and mostly read after it has stopped. The set behind
// legacy_only_servers() outlives a single request and steers later ones to the same host and port.
const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using ProtocolTest = RelayTest;

TEST_F(ProtocolTest, SignedTextIsPurposeCommandNodeNonceAndPayloadDigest) {
    EXPECT_EQ(relay_signed_text("REGISTER", "0xab", "n 1", ""), "tvesk-relay-v1\nREGISTER\n0xab\nn 1\n" + EMPTY_SHA256);
    // An empty nonce leaves its line in place, hence two line feeds in a row, and an empty payload
    // still adds its digest. The text therefore has five lines in every case and no field can
    // slide into another's position.
    EXPECT_EQ(relay_signed_text("WATCH", "0xab", "", ""), "tvesk-relay-v1\nWATCH\n0xab\n\n" + EMPTY_SHA256);
    // SHA-256("abc")
    EXPECT_EQ(relay_signed_text("NOTIFY", "x", "z", "abc"),
              "tvesk-relay-v1\nNOTIFY\nx\nz\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each command in the signed form: the exact request line, and a signature
// that holds over the nonce as sent (blanks and emptiness included).
TEST_F(ProtocolTest, SignedFormSendsExactLineAndAValidSignature) {
    struct Case {
        // expected_tail is what must follow the key on the request line, its leading blank
        // included.
        std::string cmd, payload, nonce, expected_tail;
    };
    // REPORT with an empty payload still ends in a blank after the key, while REGISTER ends at the
    // key itself. The empty nonce is signed like any other, so a challenge without text must not
    // be taken for a missing one.
    const std::vector<Case> cases = {
        {"REGISTER", "", "abc123", ""},
        {"REPORT", "0x1,0x2", "nonce with blanks", " 0x1,0x2"},
        {"REPORT", "", "", " "},
        {"META", "{\"region\":\"EU\"}", "n", " {\"region\":\"EU\"}"},
    };
    for (const auto& c : cases) {
        std::string raw;
        bool sig_ok = false;
        // raw and sig_ok are set before "OK" goes out, and the client returns only after reading
        // that reply, so the checks below see the finished values.
        ScriptedRelay relay([&](RelayConn& conn) {
            auto ex = challenge(conn, c.nonce, c.payload);
            if (!ex) return;
            raw = ex->raw;
            sig_ok = ex->signature_ok;
            conn.send_line("OK");
            // Waits on the client so that the relay does not end the connection right after its
            // reply.
            conn.read_line();
        });
        auto r = _control_request("127.0.0.1", relay.port(), TOKEN, c.cmd, NODE, c.payload, 2.0);
        EXPECT_EQ(r.reply, "OK") << c.cmd;
        ASSERT_TRUE(r.sock && r.sock->is_open());
        EXPECT_EQ(raw, c.cmd + "_SIGNED " + TOKEN + " " + NODE + " " + key_hex_ + c.expected_tail) << c.cmd;
        EXPECT_TRUE(sig_ok) << c.cmd << " nonce '" << c.nonce << "'";
        r.sock->close();
    }
}

// An error in place of a challenge ends the exchange: the caller gets the reply as it came, with
// the socket still open, and no AUTH line follows.
TEST_F(ProtocolTest, AnswerWithoutChallengeIsFinalAndSendsNoAuth) {
    std::optional<std::string> after;
    ScriptedRelay relay([&](RelayConn& conn) {
        conn.read_line();
        conn.send_line("ERR key-mismatch");
        after = conn.read_line(0.3);  // nothing more may come
    });
    auto r = _control_request("127.0.0.1", relay.port(), TOKEN, "REGISTER", NODE, "", 2.0);
    EXPECT_EQ(r.reply, "ERR key-mismatch");
    ASSERT_TRUE(r.sock);
    EXPECT_TRUE(r.sock->is_open());
    // The relay's thread writes `after` up to 0.3 s after the reply, so the value is read only
    // once the relay has stopped.
    relay.stop();
    EXPECT_FALSE(after.has_value());
    // Only the demoting replies put a server in the set; a key mismatch is an answer to the signed
    // form, not a sign that the relay lacks it.
    EXPECT_EQ(legacy_only_servers().count({"127.0.0.1", relay.port()}), 0u);
}

// With no key there is nothing to sign with, so the three commands go out in the token form at the
// first attempt.
TEST_F(ProtocolTest, NoKeyUsesTokenFormAndDemotesNothing) {
    without_key();
    std::vector<std::string> lines;
    std::mutex m;
    ScriptedRelay relay([&](RelayConn& conn) {
        auto l = conn.read_line();
        std::lock_guard lock(m);
        lines.push_back(l.value_or("<none>"));
        conn.send_line("OK");
    });
    EXPECT_EQ(_control_request("127.0.0.1", relay.port(), TOKEN, "REGISTER", NODE, "", 2.0).reply, "OK");
    EXPECT_EQ(_control_request("127.0.0.1", relay.port(), TOKEN, "REPORT", NODE, "", 2.0).reply, "OK");
    EXPECT_EQ(_control_request("127.0.0.1", relay.port(), TOKEN, "META", NODE, "{}", 2.0).reply, "OK");
    relay.stop();
    // As in the signed form, the empty REPORT payload leaves a blank at the end of the line, and
    // REGISTER has none.
    EXPECT_EQ(lines, (std::vector<std::string>{std::string("REGISTER ") + TOKEN + " " + NODE,
                                               std::string("REPORT ") + TOKEN + " " + NODE + " ",
                                               std::string("META ") + TOKEN + " " + NODE + " {}"}));
    // Lacking a key says nothing about the relay, so the set must not gain an entry for it.
    EXPECT_TRUE(legacy_only_servers().empty() || legacy_only_servers().count({"127.0.0.1", relay.port()}) == 0);
}

// A demoting reply, at once or after AUTH, closes the signed connection and
// sends the token line on a new one in the same call; the relay stays demoted
// for the process, on that host and port only.
TEST_F(ProtocolTest, DemotingReplySwitchesToTokenFormForThatServerOnly) {
    // Two replies at two moments give four rounds, each with its own pair of relays and its own
    // list of first lines.
    for (const std::string demoting : {"ERR bad-request", "ERR sig-unsupported"}) {
        for (const bool after_auth : {false, true}) {
            std::vector<std::string> first_lines;
            std::mutex m;
            std::atomic<bool> signed_conn_closed{false};
            ScriptedRelay relay([&](RelayConn& conn) {
                const auto line = conn.read_line();
                {
                    std::lock_guard lock(m);
                    first_lines.push_back(line.value_or("<none>"));
                }
                // Only the signed form is refused; a token line falls through to "OK" below, which
                // lets the same call succeed on its second connection.
                if (line && line->find("_SIGNED ") != std::string::npos) {
                    if (after_auth) {
                        conn.send_line("CHALLENGE xyz");
                        conn.read_line();
                    }
                    conn.send_line(demoting);
                    // Stays false unless the client ends the signed connection, so a client that
                    // left it open while sending the token line elsewhere would fail the check at
                    // the end.
                    signed_conn_closed = conn.sees_end();
                    return;
                }
                conn.send_line("OK");
            });
            // Writes to the same list under the same mutex, so the list keeps the order of
            // requests across both relays.
            ScriptedRelay other([&](RelayConn& conn) {
                const auto line = conn.read_line();
                std::lock_guard lock(m);
                first_lines.push_back("other:" + line.value_or("<none>"));
                conn.send_line("OK");
            });
            const std::string tok_line = std::string("REGISTER ") + TOKEN + " " + NODE;
            auto r = _control_request("127.0.0.1", relay.port(), TOKEN, "REGISTER", NODE, "", 2.0);
            EXPECT_EQ(r.reply, "OK");
            EXPECT_TRUE(r.sock && r.sock->is_open());
            EXPECT_EQ(legacy_only_servers().count({"127.0.0.1", relay.port()}), 1u);
            // Later requests to the demoted relay go straight to the token form.
            EXPECT_EQ(_control_request("127.0.0.1", relay.port(), TOKEN, "REPORT", NODE, "a", 2.0).reply, "OK");
            // Another server (another port) still gets the signed form.
            _control_request("127.0.0.1", other.port(), TOKEN, "REGISTER", NODE, "", 2.0);
            relay.stop();
            other.stop();
            // The four lines are the refused signed REGISTER, its token form from the same call,
            // the REPORT in token form, and the signed REGISTER at the other port. Trying the
            // signed form again for REPORT would add a fifth.
            ASSERT_EQ(first_lines.size(), 4u);
            EXPECT_EQ(first_lines[0], std::string("REGISTER_SIGNED ") + TOKEN + " " + NODE + " " + key_hex_);
            EXPECT_EQ(first_lines[1], tok_line);
            EXPECT_EQ(first_lines[2], std::string("REPORT ") + TOKEN + " " + NODE + " a");
            EXPECT_EQ(first_lines[3], "other:REGISTER_SIGNED " + std::string(TOKEN) + " " + NODE + " " + key_hex_);
            EXPECT_TRUE(signed_conn_closed) << demoting;
            // The host is the text as passed: "localhost" on the same port is another server.
            EXPECT_EQ(legacy_only_servers().count({"localhost", relay.port()}), 0u);
        }
    }
}

// The token form is the last resort: a demoting reply to it goes to the caller as it is, since
// switching again would repeat the same line without end.
TEST_F(ProtocolTest, DemotingReplyToTokenFormIsReturnedWithoutLoop) {
    without_key();
    ScriptedRelay relay([&](RelayConn& conn) {
        conn.read_line();
        conn.send_line("ERR bad-request");
    });
    auto r = _control_request("127.0.0.1", relay.port(), TOKEN, "META", NODE, "{}", 2.0);
    EXPECT_EQ(r.reply, "ERR bad-request");
    relay.stop();
    // A single connection shows that the refused line was not sent a second time.
    EXPECT_EQ(relay.connections(), 1);
    EXPECT_EQ(legacy_only_servers().count({"127.0.0.1", relay.port()}), 0u);
}

// _signed_only_request has no token form to fall back on, so it neither consults the demoted set
// nor adds to it, and a demoting reply is simply returned.
TEST_F(ProtocolTest, SignedOnlyRequestsIgnoreTheDemotedSet) {
    std::vector<std::string> lines;
    std::mutex m;
    ScriptedRelay relay([&](RelayConn& conn) {
        const auto line = conn.read_line();
        {
            std::lock_guard lock(m);
            lines.push_back(line.value_or(""));
        }
        conn.send_line("ERR bad-request");
    });
    // Demote through REGISTER, then WATCH and NOTIFY still go signed and demote nothing.
    _control_request("127.0.0.1", relay.port(), TOKEN, "REGISTER", NODE, "", 2.0);
    ASSERT_EQ(legacy_only_servers().count({"127.0.0.1", relay.port()}), 1u);
    auto w = _signed_only_request("127.0.0.1", relay.port(), TOKEN, "WATCH", NODE, "ignored", 2.0);
    EXPECT_EQ(w.reply, "ERR bad-request");
    auto n = _signed_only_request("127.0.0.1", relay.port(), TOKEN, "NOTIFY", NODE, "A,B", 2.0);
    EXPECT_EQ(n.reply, "ERR bad-request");
    relay.stop();
    // The relay refuses everything, so the REGISTER call alone made two lines: the signed one at
    // index 0 and the token one at index 1. WATCH and NOTIFY follow at 2 and 3, with one line
    // each.
    ASSERT_EQ(lines.size(), 4u);
    const std::string head = std::string("_SIGNED ") + TOKEN + " " + NODE + " " + key_hex_;
    EXPECT_EQ(lines[2], "WATCH" + head);  // the payload never follows WATCH's key
    EXPECT_EQ(lines[3], "NOTIFY" + head + " A,B");

    // The first relay is already in the set and cannot show whether NOTIFY demotes, so that is
    // checked on one that was never demoted.
    ScriptedRelay fresh([&](RelayConn& conn) {
        conn.read_line();
        conn.send_line("ERR sig-unsupported");
    });
    _signed_only_request("127.0.0.1", fresh.port(), TOKEN, "NOTIFY", NODE, "A", 2.0);
    EXPECT_EQ(legacy_only_servers().count({"127.0.0.1", fresh.port()}), 0u);
}

TEST_F(ProtocolTest, SignedOnlyWithoutKeyMakesNoConnection) {
    without_key();
    // Answers "OK" to whoever connects, so an attempt without a key would show in both the reply
    // and the connection count.
    ScriptedRelay relay([](RelayConn& conn) { conn.send_line("OK"); });
    auto r = _signed_only_request("127.0.0.1", relay.port(), TOKEN, "WATCH", NODE, "", 2.0);
    EXPECT_FALSE(r.sock);
    // This reply is made by the client itself in the form of a relay error, so callers can treat
    // it like one; the missing socket tells the two apart.
    EXPECT_EQ(r.reply, "ERR no-identity");
    relay.stop();
    EXPECT_EQ(relay.connections(), 0);
}

// Without an installed provider the key is the node's identity key, the one
// that signs its messages.
TEST_F(ProtocolTest, DefaultKeyIsTheNodesIdentityKey) {
    // Must come before the first key lookup, so that the identity is created in a scratch
    // directory and not in the user's home.
    const vesk::testkit::ScratchHome home("courier-line-home");
    // An empty function takes away the installed provider, which leaves the default lookup in
    // force.
    set_identity_provider({});
    const auto key = _identity_key();
    ASSERT_TRUE(key);
    // Loads the identity separately from _identity_key(); the two public keys agree only if both
    // come from the same stored identity.
    const auto own = vesk::crypto::load_or_create_identity();
    EXPECT_EQ(vesk::text::to_hex(key->public_key), own->public_key_hex());
    const std::string text = "x";
    const auto sig = key->sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), 1));
    // Verifying with the separately loaded public key shows that the signing half belongs to it
    // too, which comparing public keys alone would not.
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(text.data()), 1,
                                          own->public_key().data()),
              0);
}

// An exception from the provider counts as having no key: _identity_key() returns null and the
// request still goes out, in the token form.
TEST_F(ProtocolTest, FailingKeyProviderGivesTokenForm) {
    set_identity_provider([]() -> std::shared_ptr<const RelayIdentity> { throw std::runtime_error("unreadable"); });
    EXPECT_EQ(_identity_key(), nullptr);
    std::string line;
    ScriptedRelay relay([&](RelayConn& conn) {
        line = conn.read_line().value_or("");
        conn.send_line("OK");
    });
    _control_request("127.0.0.1", relay.port(), TOKEN, "REGISTER", NODE, "", 2.0);
    relay.stop();
    EXPECT_EQ(line, std::string("REGISTER ") + TOKEN + " " + NODE);
}

// ---- reading reply lines ------------------------------------------------------------

TEST_F(ProtocolTest, ReplyLinesAreTakenExactlyAsRead) {
    struct Case {
        std::string name, sent, expected;
    };
    // An end of connection ends a line as a line feed does, so a close before any byte gives an
    // empty string and no exception. Invalid bytes become U+FFFD: the cut-off sequence E2 82 gives
    // one, while ED A0 80 gives three, as ED cannot be followed by A0 and each byte stands alone.
    // The literals are split after \xFF because the B that follows would be read as another hex
    // digit.
    const std::vector<Case> cases = {
        {"carriage return kept", "OK\r\n", "OK\r"},
        {"blank kept", "OK \n", "OK "},
        {"lower case kept", "ok\n", "ok"},
        {"closed before any byte", "", ""},
        {"closed in mid-line", "OK 12", "OK 12"},
        {"invalid UTF-8 replaced",
         "A\xFF"
         "B\xE2\x82\n",
         "A\xEF\xBF\xBD"
         "B\xEF\xBF\xBD"},
        {"valid UTF-8 kept", "\xD0\x96\xF0\x9F\x98\x80\n", "\xD0\x96\xF0\x9F\x98\x80"},
        {"surrogate replaced per byte group", "\xED\xA0\x80\n", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        ScriptedRelay relay([&](RelayConn& conn) { conn.send(c.sent); });
        auto sock = _relay_connect("127.0.0.1", relay.port(), 2.0);
        EXPECT_EQ(_recv_control_line(*sock, 2.0), c.expected) << c.name;
    }
}

// After its reply line the same socket may carry bytes meant for someone else, so the reader must
// not take more than the line and its feed.
TEST_F(ProtocolTest, ReaderLeavesBytesAfterTheLineFeedInTheSocket) {
    ScriptedRelay relay([&](RelayConn& conn) {
        // The length is given because the text holds a zero byte: 3 bytes for the line, 2 before
        // the word and 5 for it make 10.
        conn.send(std::string("OK\n\x00\x05hello", 10));
        conn.read_line(1.0);
    });
    auto sock = _relay_connect("127.0.0.1", relay.port(), 2.0);
    EXPECT_EQ(_recv_control_line(*sock, 2.0), "OK");
    std::uint8_t buf[16];
    std::string rest;
    // A stream may hand over the 7 bytes in pieces, so reading goes on until they are all there; a
    // read of 0 means the relay has ended.
    while (rest.size() < 7) {
        const auto n = sock->read_some(buf, sizeof buf);
        if (n == 0) break;
        rest.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_EQ(rest, std::string("\x00\x05hello", 7));
}

TEST_F(ProtocolTest, SilentRelayTimesOutAndTheRequestClosesItsConnection) {
    std::atomic<bool> closed{false};
    ScriptedRelay relay([&](RelayConn& conn) {
        conn.read_line();
        conn.send("O");  // a line begun, never ended
        closed = conn.sees_end(5.0);
    });
    // The exception leaves the caller without a socket to close, so the request has to close the
    // connection itself; the relay confirms it through sees_end.
    EXPECT_THROW(_control_request("127.0.0.1", relay.port(), TOKEN, "REGISTER", NODE, "", 0.2), vesk::net::Timeout);
    relay.stop();
    EXPECT_TRUE(closed);
    // Silence is not a refusal of the signed form, so a slow relay keeps getting signed requests.
    EXPECT_EQ(legacy_only_servers().count({"127.0.0.1", relay.port()}), 0u);
}

// Bounds on relay input: an endless line is cut at the length bound, and a
// line that trickles in byte by byte ends at its deadline.
TEST_F(ProtocolTest, EndlessLineIsDroppedAtTheLengthBound) {
    std::atomic<bool> closed{false};
    ScriptedRelay relay([&](RelayConn& conn) {
        conn.read_line();
        const std::string block(4096, 'A');
        // The bound is reached after 16 blocks of 4096 bytes (65536), so the client gives up while
        // the relay still has more to send.
        for (int i = 0; i < 40 && !closed; ++i) conn.send(block);  // 160 KiB, no line feed
        closed = conn.sees_end(5.0);
    });
    // Tells three outcomes apart: a returned reply and a time-out are both failures, and only an
    // error that names the bound passes.
    try {
        _control_request("127.0.0.1", relay.port(), TOKEN, "REGISTER", NODE, "", 2.0);
        ADD_FAILURE() << "an endless line was accepted";
    } catch (const vesk::net::Timeout&) {
        ADD_FAILURE() << "the length bound must not read as a time-out";
    } catch (const vesk::net::Error& e) {
        EXPECT_NE(std::string(e.what()).find("65536"), std::string::npos) << e.what();
    }
    relay.stop();
    EXPECT_TRUE(closed);
    // The log entry may reach the ring after the call has thrown, so the check polls for it.
    EXPECT_TRUE(wait_until([] { return ring_has("log_relay_line_too_long"); }));
}

TEST_F(ProtocolTest, LineExactlyAtTheBoundIsAccepted) {
    // The line feed does not count towards the bound: ten characters pass with a bound of 10, and
    // the second line fails because X makes eleven.
    adjust_timing([](Timing& t) { t.max_line_bytes = 10; });
    ScriptedRelay relay([&](RelayConn& conn) { conn.send("0123456789\n0123456789X\n"); });
    auto sock = _relay_connect("127.0.0.1", relay.port(), 2.0);
    EXPECT_EQ(_recv_control_line(*sock, 2.0, timing_), "0123456789");
    EXPECT_THROW(_recv_control_line(*sock, 2.0, timing_), vesk::net::Error);
}

// A time-out per read alone would let a relay hold the caller for as long as it keeps sending, so
// the whole line has a deadline of its own. At one byte every 20 ms about 15 bytes arrive before
// 0.3 s, and no single read waits as long as 0.2 s.
TEST_F(ProtocolTest, TricklingLineEndsAtTheLineDeadline) {
    adjust_timing([](Timing& t) { t.line_deadline = 0.3; });
    std::atomic<bool> stop{false};
    ScriptedRelay relay([&](RelayConn& conn) {
        while (!stop) {  // one byte every 20 ms: each read is within its time-out
            conn.send("x");
            std::this_thread::sleep_for(20ms);
        }
    });
    auto sock = _relay_connect("127.0.0.1", relay.port(), 2.0);
    // The per-read time-out is 0.2 s; the deadline of the whole line is 0.3 s.
    EXPECT_THROW(_recv_control_line(*sock, 0.2, timing_), vesk::net::Timeout);
    // Ends the sending loop, which has no other exit, before the relay is destroyed.
    stop = true;
}

// ---- connecting and the fallback address ----------------------------------------------

void use_relay_host(const std::string& host, const std::string& fallback) {
    auto d = frame_forge::Deployment::placeholders();
    d.relay_host = host;
    d.relay_host_fallback_ip = fallback;
    frame_forge::use_deployment(d);
}

TEST_F(ProtocolTest, FallbackAddressRules) {
    use_relay_host("relay.example.net", "127.0.0.1");
    EXPECT_EQ(_relay_fallback_ip("relay.example.net"), "127.0.0.1");
    EXPECT_EQ(_relay_fallback_ip("other.example.net"), std::nullopt);
    EXPECT_EQ(_relay_fallback_ip("127.0.0.1"), std::nullopt);
    // The host is compared as exact text, so another spelling of the same name gets no fallback.
    EXPECT_EQ(_relay_fallback_ip("RELAY.example.net"), std::nullopt);
    use_relay_host("relay.example.net", "");
    EXPECT_EQ(_relay_fallback_ip("relay.example.net"), std::nullopt);
    use_relay_host("127.0.0.1", "127.0.0.1");
    EXPECT_EQ(_relay_fallback_ip("127.0.0.1"), std::nullopt);
}

// The default relay host refuses (nothing listens on 127.0.0.3): one INFO
// line and a second connect to the fallback address, with the same port and
// time-out. Any other host fails at once.
// The deployment's relay host and fallback address are never logged: log
// lines name them by labels.
TEST_F(ProtocolTest, DeploymentRelayAddressesAreNotLogged) {
    use_relay_host("127.0.0.3", "127.0.0.1");
    // Only the host part is replaced by a label; the port stays readable, and an address that is
    // not the deployment's is shown as it is.
    EXPECT_EQ(relay_addr("127.0.0.3", 9997), "<relay>:9997");
    EXPECT_EQ(relay_addr("127.0.0.1", 9997), "<relay fallback>:9997");
    EXPECT_EQ(relay_addr("127.0.0.5", 9997), "127.0.0.5:9997");
    ScriptedRelay relay([&](RelayConn& conn) {
        conn.read_line();
        conn.send_line("OK");
    });
    // The check below looks for the English sentence, where other tests match the message key.
    load_english();
    auto r = _control_request("127.0.0.3", relay.port(), TOKEN, "REGISTER", NODE, "", 1.5);
    EXPECT_EQ(r.reply, "OK");
    EXPECT_TRUE(wait_until(
        [] { return ring_has("Relay host <relay> did not answer; trying its fallback address <relay fallback>"); }));
    // An absence proves something only once pending entries have arrived; without this wait the
    // check could pass before the address was logged.
    ASSERT_TRUE(ring_settled());
    EXPECT_FALSE(ring_has("127.0.0.3"));
}

TEST_F(ProtocolTest, DefaultHostFallsBackOnceToTheFallbackAddress) {
    std::string line;
    ScriptedRelay relay([&](RelayConn& conn) {
        line = conn.read_line().value_or("");
        conn.send_line("OK");
    });
    use_relay_host("127.0.0.3", "127.0.0.1");
    // Other tests may have logged the same key, so the checks compare with the count at this
    // point.
    const int before = ring_count("log_relay_fallback_ip");
    auto r = _control_request("127.0.0.3", relay.port(), TOKEN, "REGISTER", NODE, "", 1.5);
    EXPECT_EQ(r.reply, "OK");
    ASSERT_TRUE(r.sock);
    // The time-out passed by the caller must hold on the fallback connection as well.
    EXPECT_EQ(r.sock->read_timeout(), 1.5);
    EXPECT_TRUE(wait_until([&] { return ring_count("log_relay_fallback_ip") == before + 1; }));
    EXPECT_THROW(_relay_connect("127.0.0.4", relay.port(), 1.0), vesk::net::Error);
    use_relay_host("127.0.0.3", "");
    EXPECT_THROW(_relay_connect("127.0.0.3", relay.port(), 1.0), vesk::net::Error);
    relay.stop();
    // Only the first request got through; the two failing connects never reached the relay at the
    // fallback address.
    EXPECT_EQ(relay.connections(), 1);
    // Nothing is remembered: the next connect tries the host name first again.
    EXPECT_EQ(ring_count("log_relay_fallback_ip"), before + 1);
}

}  // namespace
}  // namespace vesk::courier_line::testing
