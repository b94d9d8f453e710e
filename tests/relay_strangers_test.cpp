// Strangers on the relay road: the whole program, headless as a hub on the demo device, keeps
// its registration on a scripted relay on loopback that hands every registration to strangers.
// A stranger sends two bytes (the length of a record it never sends) and stays silent; when
// the hub ends its pairing it pairs again. With the program's own timings: the hub makes a few
// registrations a minute, not one after another, and an honest node that CONNECTs while
// strangers hold the pairings reaches the hub and is answered.
//
// Against a relay that pairs as the relay protocol says (the registration parked longest takes a
// CONNECT, and a CONNECT with none parked is refused at once), strangers that pair and stay
// silent, again and again, hold each registration of the hub only for the first-record deadline;
// the hub starts with two, so one such stranger leaves it a free one all the time, and an honest
// node asking with the request client's own time-out is answered at once. Two such strangers are
// measured: the renewals leave windows. Strangers that pair again at once make it hold more, up
// to eight: three or five of them leave it a free one; nine are past the bound, which it logs.
//
// The program binds the fixed hub request port: the test runs in a network namespace of its
// own. The figures go to stdout ("figure: ...").
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "courier_line/relay_protocol.h"
#include "courier_line/tests/scripted_relay.h"
#include "frame_forge/constants.h"
#include "frame_forge/packet_type.h"
#include "nexus_caller/nexus_caller.h"
#include "platform/net/socket.h"
#include "tests/support/ask_until_answered.h"
#include "tests/support/pairing_relay.h"
#include "tools/testkit/program_process.h"
#include "tools/testkit/scratch.h"

namespace {

namespace clt = vesk::courier_line::testing;
namespace nc = vesk::nexus_caller;
namespace ff = vesk::frame_forge;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "STRANGERtoken01234";
constexpr const char* HUB = "0xa9ea0032";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The relay. A registration goes to an honest node waiting for this hub when there is one;
// else to a stranger, while fewer than `strangers` hold pairings (0: no bound, every
// registration at once); else it waits until one of the two comes. Every signed command is
// challenged and answered "OK" without a check: the test is about the pairings.
class StrangerRelay {
public:
    explicit StrangerRelay(int strangers)
        : strangers_(strangers), relay_([this](clt::RelayConn& c) { serve(c); }, "127.0.0.1", ff::RELAY_PORT) {}
    ~StrangerRelay() { stop(); }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        relay_.stop();
    }
    int port() const { return relay_.port(); }

    // Seconds from the first registration to each registration.
    std::vector<double> registrations() const {
        std::lock_guard lock(mu_);
        std::vector<double> out;
        for (auto t : registered_) out.push_back(std::chrono::duration<double>(t - registered_.front()).count());
        return out;
    }
    int registrations_within(double seconds) const {
        const auto r = registrations();
        return static_cast<int>(std::count_if(r.begin(), r.end(), [&](double s) { return s < seconds; }));
    }
    // How long the hub kept each stranger's pairing that it has ended.
    std::vector<double> stranger_holds() const {
        std::lock_guard lock(mu_);
        return holds_;
    }
    int strangers_holding() const {
        std::lock_guard lock(mu_);
        return holding_;
    }

private:
    struct Honest {
        int hub_fd = -1;
        bool done = false;
    };

    void serve(clt::RelayConn& c) {
        const auto first = c.read_line(30.0);
        if (!first) return;
        if (const auto s = clt::parse_signed_line(*first)) {
            c.send_line("CHALLENGE nonce-" + std::to_string(c.index()));
            if (!c.read_line(30.0)) return;
            c.send_line("OK");
            if (s->cmd == "REGISTER") registered(c);
            return;
        }
        if (first->rfind("REGISTER ", 0) == 0) {
            c.send_line("OK");
            return registered(c);
        }
        if (first->rfind(std::string("CONNECT ") + TOKEN + " ", 0) == 0) return honest(c);
        c.send_line("ERR bad-request");
    }

    void registered(clt::RelayConn& c) {
        std::shared_ptr<Honest> honest;
        {
            std::unique_lock lock(mu_);
            registered_.push_back(Clock::now());
            cv_.wait(lock, [&] { return stopping_ || !waiting_.empty() || strangers_ == 0 || holding_ < strangers_; });
            if (stopping_) return;
            if (!waiting_.empty()) {
                honest = waiting_.front();
                waiting_.pop_front();
                honest->hub_fd = c.fd();
            } else {
                ++holding_;
            }
        }
        cv_.notify_all();
        if (honest) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || honest->done; });
            return;
        }
        // A stranger: the length of a 200-byte record, then nothing.
        const auto began = Clock::now();
        c.send(std::string("\x00\xc8", 2));
        c.sees_end(120.0);
        {
            std::lock_guard lock(mu_);
            holds_.push_back(seconds_since(began));
            --holding_;
        }
        cv_.notify_all();
    }

    // "CONNECT <token> <node>": the next registration, "OK", then bytes both ways.
    void honest(clt::RelayConn& c) {
        auto h = std::make_shared<Honest>();
        {
            std::unique_lock lock(mu_);
            waiting_.push_back(h);
            cv_.notify_all();
            if (!cv_.wait_for(lock, 40s, [&] { return stopping_ || h->hub_fd >= 0; })) {
                std::erase(waiting_, h);
                lock.unlock();
                return c.send_line("ERR not-registered");
            }
            if (stopping_) return;
        }
        c.send_line("OK");
        carry(c.fd(), h->hub_fd);
        {
            std::lock_guard lock(mu_);
            h->done = true;
        }
        cv_.notify_all();
    }

    static void carry(int a, int b) {
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 30000) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                const int to = i == 0 ? b : a;
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                    if (w <= 0) return;
                    off += w;
                }
            }
        }
    }

    const int strangers_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<Clock::time_point> registered_;
    std::vector<double> holds_;
    int holding_ = 0;
    std::deque<std::shared_ptr<Honest>> waiting_;
    clt::ScriptedRelay relay_;
};

// The program as a hub on the demo device, registered on the relay at the loopback address
// (on the relay port: the namespace is the test's own), and nothing else of the internet.
std::unique_ptr<vesk::testkit::ProgramNode> start_hub() {
    vesk::testkit::ProgramSpec spec;
    spec.deployment = Json{{"RELAY_HOST", "127.0.0.1"}, {"RELAY_TOKEN", TOKEN}};
    spec.settings = Json{{"mock_mode", true},
                         {"mock_role", "ROUTER"},
                         {"mock_has_internet", false},
                         {"device", HUB},
                         {"internet_sync_enabled", true},
                         {"gateway_lease_enabled", false},
                         {"near_scout_enabled", false},
                         {"internet_direct_dht_enabled", false},
                         {"internet_direct_relay_enabled", false},
                         {"new_mail_announce_enabled", false},
                         {"dht_bootstrap_nodes", Json::array({Json::array({"127.0.0.1", 9})})},
                         {"stun_servers", Json::array({Json::array({"127.0.0.1", 9})})}};
    auto hub = std::make_unique<vesk::testkit::ProgramNode>("relay-hub", 9, spec);
    hub->start();
    return hub;
}

std::string join(const std::vector<double>& v) {
    std::string out;
    char b[32];
    for (std::size_t i = 0; i < v.size() && i < 40; ++i) {
        std::snprintf(b, sizeof b, "%s%.1f", out.empty() ? "" : " ", v[i]);
        out += b;
    }
    if (v.size() > 40) out += " ...";
    return out;
}

// An honest node that reaches the hub only through the relay.
nc::RequestContext honest_node(int relay_port) {
    nc::RequestContext o;
    o.node_id = "0x00c0ffee";
    o.targets = std::vector<nc::TcpTarget>{};
    o.relay = nc::RelaySettings{"127.0.0.1", relay_port, TOKEN, HUB};
    return o;
}

// Against a relay that pairs every registration at once, for a minute.
TEST(RelayStrangers, ARelayPairingEveryRegistrationGetsAFewAMinute) {
    StrangerRelay relay(0);
    auto hub = start_hub();
    ASSERT_TRUE(clt::wait_until([&] { return !relay.registrations().empty(); }, 30000ms)) << hub->log();
    std::this_thread::sleep_for(60s);
    const int in_minute = relay.registrations_within(60.0);
    const int last_half = in_minute - relay.registrations_within(30.0);
    const auto holds = relay.stranger_holds();
    std::printf("figure: relay registrations in the first 60 s: %d (last 30 s: %d)\n", in_minute, last_half);
    std::printf("figure: registrations at s: %s\n", join(relay.registrations()).c_str());
    std::printf("figure: stranger pairings ended: %zu, held s: %s\n", holds.size(), join(holds).c_str());
    // The ramp (1, 2, 4 ... s, each between half of it and all of it), then one each 10 to 20 s.
    EXPECT_LE(in_minute, 14);
    EXPECT_LE(last_half, 4);
    // Each stranger gave up its place at the first-record deadline (5 s), not the 30 s of an
    // established connection.
    ASSERT_FALSE(holds.empty());
    EXPECT_LT(*std::max_element(holds.begin(), holds.end()), 9.0);
    EXPECT_EQ(hub->stop(), 0);
}

// Sixteen strangers (as many as the hub serves at once) that pair again as soon as the hub
// ends a pairing; an honest node asks for the area list through the relay.
TEST(RelayStrangers, AnHonestNodeGetsThroughWhileStrangersHoldThePairings) {
    vesk::testkit::ScratchDir home("vesk-relay-honest");
    StrangerRelay relay(16);
    auto hub = start_hub();
    ASSERT_TRUE(clt::wait_until([&] { return !relay.registrations().empty(); }, 30000ms)) << hub->log();
    std::this_thread::sleep_for(10s);  // the strangers have taken what the hub lets them take
    const int holding = relay.strangers_holding();

    // The area list with the time-out the program gives it (the sync pass's catalogue discovery):
    // this relay holds a CONNECT until the hub registers, and the hub, whose pairings serve no
    // one, registers only every 10 to 20 s; the request client's short default would give up
    // before that and then back the road off.
    const auto o = honest_node(relay.port());
    nc::NexusCaller client(o);
    const int registered_before = static_cast<int>(relay.registrations().size());
    const auto asked = vesk::testing::ask_until_answered(client, ff::REQ_AREA_LIST, Json::object(), 45.0, 1s,
                                                         {.timeout = o.timing.sync_request_timeout});
    std::printf(
        "figure: honest node answered: %s after %.1f s, %d attempts; strangers holding: %d; hub registrations "
        "meanwhile: %d\n",
        asked.answer ? "yes" : "no", asked.seconds, asked.attempts, holding,
        static_cast<int>(relay.registrations().size()) - registered_before);
    ASSERT_TRUE(asked.answer) << "no answer within " << asked.seconds << " s";
    EXPECT_EQ(asked.answer->resp_type, ff::RESP_AREA_LIST);
    EXPECT_EQ(client.last_channel(), "relay");
    EXPECT_LT(asked.seconds, 40.0);
    EXPECT_EQ(hub->stop(), 0);
}

// A stranger that CONNECTs to the hub, says nothing once paired, and CONNECTs again `again_after`
// seconds after the hub ended the pairing (every 0.2 s while the relay refuses it).
class SilentStranger {
public:
    explicit SilentStranger(int relay_port, double again_after = 1.0)
        : port_(relay_port), again_after_(again_after), thread_([this] { run(); }) {}
    std::optional<Clock::time_point> first_paired() const {
        std::lock_guard lock(mu_);
        return first_;
    }
    ~SilentStranger() {
        stop_ = true;
        thread_.join();
    }
    int pairings() const { return pairings_.load(); }
    // How long the hub kept each pairing of the stranger, in seconds.
    std::vector<double> holds() const {
        std::lock_guard lock(mu_);
        return holds_;
    }

private:
    void run() {
        while (!stop_) {
            bool paired = false;
            try {
                auto sock = vesk::net::connect("127.0.0.1", port_, 2.0);
                vesk::courier_line::_send_control_line(*sock, std::string("CONNECT ") + TOKEN + " " + HUB);
                if (vesk::courier_line::_recv_control_line(*sock, 2.0) == "OK") {
                    paired = true;
                    ++pairings_;
                    {
                        std::lock_guard lock(mu_);
                        if (!first_) first_ = Clock::now();
                    }
                    const auto began = Clock::now();
                    // Silent until the hub's side ends (or the test does).
                    while (!stop_ && !sock->wait_readable(0.1)) {}
                    std::lock_guard lock(mu_);
                    holds_.push_back(seconds_since(began));
                }
                sock->close();
            } catch (const vesk::net::Error&) {}
            const int pauses = paired ? static_cast<int>(again_after_ * 10) : 2;
            for (int i = 0; i < pauses && !stop_; ++i) std::this_thread::sleep_for(100ms);
        }
    }

    const int port_;
    const double again_after_;
    std::atomic<bool> stop_{false};
    std::atomic<int> pairings_{0};
    mutable std::mutex mu_;
    std::vector<double> holds_;
    std::optional<Clock::time_point> first_;
    std::thread thread_;  // last: starts once the state above is there
};

// The share of `seconds` during which the relay held a registration of the hub that no one had
// paired with (a CONNECT then would be paired at once), sampled every 20 ms.
double free_share(const clt::PairingRelay& relay, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    int samples = 0;
    int free = 0;
    while (Clock::now() < until) {
        ++samples;
        if (relay.hub_registered(HUB)) ++free;
        std::this_thread::sleep_for(20ms);
    }
    return samples > 0 ? static_cast<double>(free) / samples : 0.0;
}

std::vector<double> all_holds(const std::vector<const SilentStranger*>& strangers) {
    std::vector<double> out;
    for (const auto* s : strangers) {
        const auto h = s->holds();
        out.insert(out.end(), h.begin(), h.end());
    }
    return out;
}

// Silent strangers against a relay that pairs as the relay protocol says, and an honest node
// that asks with the request client's own time-out. The hub holds two registrations at once, each
// renewed at the first-record deadline, a stranger's pairing of one leaves the other free:
// - one stranger: a free registration is parked nearly all the time (only a renewal's exchange
//   and the stranger's next CONNECT overlap), and the honest node is answered at once;
// - two strangers, each pairing again a second after its pairing ends (the attack that a second
//   registration does not stop): each renewal leaves a fresh registration free until the
//   stranger's next CONNECT, about a second in every half of the deadline; the share of time with
//   one free is measured and printed, and only what the renewals guarantee is asserted. Every
//   pairing of a stranger ends at the deadline either way.
//
// Strangers that pair again at once: the hub holds one registration more for each wait that ends
// silent, up to its bound of 8. Three or five of them leave it a free one, and the honest node is
// answered within 20 s of the first stranger's pairing; nine hold all of them, and the hub says
// so once in its log.
struct SilentCase {
    const char* name;
    int strangers;
    double min_free_share;  // of the time, a free registration parked
    bool answered;          // the honest node is answered within 20 s (else only measured)
    double again_after = 1.0;
    bool within_first = false;  // answered within 20 s of the first stranger's pairing
    int bound_lines = -1;       // the hub's line that none of its registrations is free (-1: not counted)
};

void PrintTo(const SilentCase& k, std::ostream* out) { *out << k.name; }

class SilentStrangers : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentStrangers, DoNotTakeTheHubOffTheRelay) {
    const SilentCase& k = GetParam();
    clt::PairingRelay relay(TOKEN, "127.0.0.1", ff::RELAY_PORT, 0ms);
    auto hub = start_hub();
    ASSERT_TRUE(clt::wait_until([&] { return relay.hub_registered(HUB); }, 30000ms)) << hub->log();
    std::vector<std::unique_ptr<SilentStranger>> strangers;
    for (int i = 0; i < k.strangers; ++i) {
        strangers.push_back(std::make_unique<SilentStranger>(relay.port(), k.again_after));
    }
    std::vector<const SilentStranger*> view;
    for (const auto& s : strangers) view.push_back(s.get());
    // Every stranger paired (past the bound: as many as the hub holds at most).
    const auto paired = [&] {
        return std::count_if(view.begin(), view.end(), [](const auto* s) { return s->pairings() > 0; });
    };
    ASSERT_TRUE(clt::wait_until([&] { return paired() >= std::min<long>(k.strangers, 8); }, 30000ms));
    std::optional<Clock::time_point> first;
    for (const auto* s : view) {
        const auto t = s->first_paired();
        if (t && (!first || *t < *first)) first = *t;
    }
    // Two deadlines' time: every registration has been renewed under the strangers' pressure.
    const double share = free_share(relay, 2 * vesk::courier_line::REGISTER_PAIRING_WAIT);
    const int refused_before = relay.refused();

    nc::NexusCaller client(honest_node(relay.port()));
    const auto asked = vesk::testing::ask_until_answered(client, ff::REQ_AREA_LIST, Json::object(), 20.0, 300ms);
    clt::wait_until([&] { return !all_holds(view).empty(); }, 2000ms);
    const auto holds = all_holds(view);
    int pairings = 0;
    for (const auto* s : view) pairings += s->pairings();
    std::printf(
        "figure: %s: free registration parked %.0f%% of the time; honest node answered: %s after %.1f s, %d "
        "attempts, %d refused; stranger pairings: %d, held s: %s\n",
        k.name, 100.0 * share, asked.answer ? "yes" : "no", asked.seconds, asked.attempts,
        relay.refused() - refused_before, pairings, join(holds).c_str());
    EXPECT_GE(share, k.min_free_share);
    if (k.answered) {
        ASSERT_TRUE(asked.answer) << "no answer through the relay within " << asked.seconds << " s";
        EXPECT_EQ(asked.answer->resp_type, ff::RESP_AREA_LIST);
        EXPECT_EQ(client.last_channel(), "relay");
        if (k.within_first) {
            ASSERT_TRUE(first);
            EXPECT_LE(seconds_since(*first), 20.0 + 1.0) << "answered after the first pairing";
        }
    }
    if (k.bound_lines >= 0) {
        if (k.bound_lines > 0) clt::wait_until([&] { return hub->logged("the most it keeps"); }, 30000ms);
        const std::string log = hub->log();
        int lines = 0;
        for (std::size_t at = log.find("the most it keeps"); at != std::string::npos;
             at = log.find("the most it keeps", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, k.bound_lines) << k.name;
    }
    // Each silent pairing ended at the first-record deadline, not after minutes.
    ASSERT_FALSE(holds.empty());
    EXPECT_LT(*std::max_element(holds.begin(), holds.end()), vesk::courier_line::PAIRING_FIRST_RECORD_DEADLINE + 3.0);
    strangers.clear();
    EXPECT_EQ(hub->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(RelayStrangers, SilentStrangers,
                         ::testing::Values(SilentCase{"one stranger", 1, 0.8, true},
                                           SilentCase{"two strangers", 2, 0.15, false},
                                           SilentCase{"three strangers at once", 3, 0.0, true, 0.0, true, 0},
                                           SilentCase{"five strangers at once", 5, 0.0, true, 0.0, true, 0},
                                           SilentCase{"nine strangers at once", 9, 0.0, false, 0.0, false, 1}),
                         [](const auto& info) { return std::to_string(info.param.strangers) + "Strangers"; });

}  // namespace
