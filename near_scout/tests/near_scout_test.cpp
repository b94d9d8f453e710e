// Local discovery: the announcement format, the receive rules and the peer
// table as units, the service on loopback (announcing, stopping, rebinding,
// failing), and two nodes on a private network of network namespaces.
#include "near_scout/near_scout.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "frame_forge/constants.h"

namespace vesk::near_scout {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

bool ring_has(std::string_view text) {
    const auto lines = vesk::logging::log_buffer();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// ---- the announcement ------------------------------------------------------

TEST(NearScoutPacket, BuildsMagicPortAndId) {
    const std::string p = _build_packet("0x1234abcd", 9999);
    ASSERT_EQ(p.size(), 23u);
    EXPECT_EQ(p.substr(0, 11), "TKVESK-LAN1");
    EXPECT_EQ(static_cast<unsigned char>(p[11]), 0x27);
    EXPECT_EQ(static_cast<unsigned char>(p[12]), 0x0F);
    EXPECT_EQ(p.substr(13), "0x1234abcd");
}

TEST(NearScoutPacket, RefusesPortsThatDoNotFit) {
    for (long long port : {-1LL, 65536LL, 1LL << 40}) {
        EXPECT_THROW(_build_packet("0x1", port), std::out_of_range) << port;
    }
    EXPECT_EQ(_build_packet("0x1", 65535).substr(11, 2), "\xFF\xFF");
    EXPECT_EQ(_build_packet("0x1", 0).substr(11, 2), std::string("\0\0", 2));
}

TEST(NearScoutPacket, ParsesOnlyValidAnnouncements) {
    const std::string magic = "TKVESK-LAN1";
    const std::string port = "\x27\x0F";
    struct Case {
        std::string name;
        std::string data;
        std::optional<std::pair<int, std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"12 bytes", magic + "\x27", std::nullopt},
        {"wrong magic", "TKVESK-LAN2" + port + "0x1", std::nullopt},
        {"magic case differs", "tkvesk-lan1" + port + "0x1", std::nullopt},
        {"13 bytes, empty id", magic + port, std::nullopt},
        {"only invalid UTF-8", magic + port + "\xFF\xFE\xC0\x80", std::nullopt},
        {"some invalid bytes dropped",
         magic + port +
             "0x\xFF"
             "ab\xE2\x82",
         {{9999, "0xab"}}},
        {"surrogate dropped", magic + port + "a\xED\xA0\x80z", {{9999, "az"}}},
        {"valid multi-byte kept", magic + port + "\xD0\xB6\xF0\x9F\x98\x80", {{9999, "\xD0\xB6\xF0\x9F\x98\x80"}}},
        {"port 0", magic + std::string("\0\0", 2) + "n", {{0, "n"}}},
        {"id not trimmed", magic + port + " id ", {{9999, " id "}}},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_parse_packet(c.data), c.expected) << c.name;
    }
    EXPECT_EQ(_parse_packet(_build_packet("0xdeadbeef", 4242)), (std::pair<int, std::string>{4242, "0xdeadbeef"}));
}

// ---- receiving and the table -----------------------------------------------

// The subnets of the interface the test datagrams come in on: 10.0.0.0/8 and 192.168.1.0/24.
const Subnets LINK = {*make_subnet("10.9.9.9", 8), *make_subnet("192.168.1.1", 24)};

TEST(NearScoutProtocol, RecordsOthersAndDropsOwnId) {
    const auto clock = std::make_shared<vesk::clock::ManualClock>(1000.0);
    auto table = std::make_shared<PeerTable>();
    NearScoutProtocol proto("0xaaaa", table, clock);

    proto.datagram_received(_build_packet("0xaaaa", 9999), "10.0.0.5", 45895, LINK);  // own id
    proto.datagram_received(_build_packet("0xaaaa", 9999), "10.0.0.9", 1234, LINK);   // own id elsewhere
    proto.datagram_received(_build_packet("0xAAAA", 9999), "10.0.0.5", 45895, LINK);  // other case: another id
    proto.datagram_received("garbage", "10.0.0.6", 45895, LINK);
    proto.datagram_received(_build_packet("0xcccc", 9999), "10.0.0.5", 999, LINK);  // same key as 0xAAAA
    proto.datagram_received(_build_packet("0xdddd", 9999), "10.0.0.7", 999, LINK);

    EXPECT_EQ(table->snapshot(clock->now(), PEER_TTL), (PeerSet{{"10.0.0.5", 9999}, {"10.0.0.7", 9999}}));
    EXPECT_EQ(proto.ignored().off_link + proto.ignored().other_port, 0u);
}

// Which announcements become peers: a usable address, on a subnet of the interface the
// datagram came in on, naming the hub request port; the refused ones by the two rules are
// counted and logged (counted past a few lines).
TEST(NearScoutProtocol, TakesOnlyLinkSourcesAtTheHubPort) {
    const auto clock = std::make_shared<vesk::clock::ManualClock>(1000.0);
    auto table = std::make_shared<PeerTable>();
    NearScoutProtocol proto("0xaaaa", table, clock);
    enum class Verdict { Kept, Unusable, OffLink, OtherPort };
    struct Case {
        std::string ip;
        long long port;
        Subnets arrival;
        Verdict verdict;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20", 9999, LINK, Verdict::Kept},
        {"10.1.2.3", 9999, LINK, Verdict::Kept},
        {"192.168.1.255", 9999, LINK, Verdict::Kept},  // a subnet's broadcast is still on the link
        {"198.51.100.7", 9999, LINK, Verdict::OffLink},
        {"192.168.2.20", 9999, LINK, Verdict::OffLink},        // next to the /24, not in it
        {"11.0.0.1", 9999, LINK, Verdict::OffLink},            // next to the /8
        {"10.1.2.4", 9999, {}, Verdict::OffLink},              // an interface with no IPv4 subnet
        {"10.1.2.5", 9999, {Subnet{0, 0}}, Verdict::OffLink},  // a subnet of everything holds nothing
        {"192.168.1.21", 8080, LINK, Verdict::OtherPort},
        {"192.168.1.21", 2525, LINK, Verdict::OtherPort},
        {"192.168.1.21", 6379, LINK, Verdict::OtherPort},
        {"192.168.1.21", 9998, LINK, Verdict::OtherPort},
        {"198.51.100.7", 8080, LINK, Verdict::OffLink},  // both rules: the source is checked first
        {"127.0.0.1", 9999, {*make_subnet("127.0.0.1", 8)}, Verdict::Unusable},
        {"0.0.0.0", 9999, LINK, Verdict::Unusable},
        {"224.0.0.251", 9999, LINK, Verdict::Unusable},
        {"239.255.255.250", 9999, LINK, Verdict::Unusable},
        {"255.255.255.255", 9999, LINK, Verdict::Unusable},
        {"192.168.1.20", 0, LINK, Verdict::Unusable},
    };
    IgnoredCounts want;
    std::size_t kept = 0;
    for (const auto& c : cases) {
        proto.datagram_received(_build_packet("0xbbbb", c.port), c.ip, 45895, c.arrival);
        const auto peers = table->snapshot(clock->now(), PEER_TTL);
        EXPECT_EQ(peers.count({c.ip, static_cast<int>(c.port)}), c.verdict == Verdict::Kept ? 1u : 0u)
            << c.ip << ":" << c.port;
        if (c.verdict == Verdict::Kept) ++kept;
        if (c.verdict == Verdict::OffLink) ++want.off_link;
        if (c.verdict == Verdict::OtherPort) ++want.other_port;
        EXPECT_EQ(proto.ignored().off_link, want.off_link) << c.ip << ":" << c.port;
        EXPECT_EQ(proto.ignored().other_port, want.other_port) << c.ip << ":" << c.port;
    }
    EXPECT_EQ(table->size(), kept);
    EXPECT_TRUE(wait_until([] { return ring_has("log_lan_announcement_off_link"); }));
    EXPECT_TRUE(wait_until([] { return ring_has("log_lan_announcement_port"); }));
}

TEST(NearScoutProtocol, AnotherHubPortIsTheOnlyOneTaken) {
    const auto clock = std::make_shared<vesk::clock::ManualClock>(1000.0);
    auto table = std::make_shared<PeerTable>();
    NearScoutProtocol proto("0xaaaa", table, clock, PEER_TTL, 7000);
    proto.datagram_received(_build_packet("0xbbbb", 7000), "10.0.0.5", 45895, LINK);
    proto.datagram_received(_build_packet("0xcccc", 9999), "10.0.0.6", 45895, LINK);
    EXPECT_EQ(table->snapshot(clock->now(), PEER_TTL), (PeerSet{{"10.0.0.5", 7000}}));
    EXPECT_EQ(proto.ignored().other_port, 1u);
}

TEST(NearScoutSubnet, MadeFromAnAddressAndItsPrefix) {
    EXPECT_EQ(make_subnet("10.1.2.3", 24), (Subnet{0x0A010200u, 0xFFFFFF00u}));
    EXPECT_EQ(make_subnet("10.1.2.3", 32), (Subnet{0x0A010203u, 0xFFFFFFFFu}));
    EXPECT_EQ(make_subnet("10.1.2.3", 1), (Subnet{0u, 0x80000000u}));
    EXPECT_FALSE(make_subnet("10.1.2.3", 0));
    EXPECT_FALSE(make_subnet("10.1.2.3", 33));
    EXPECT_FALSE(make_subnet("10.1.2", 24));
    EXPECT_TRUE(in_subnets("10.1.2.3", {*make_subnet("10.1.2.3", 32)}));
    EXPECT_FALSE(in_subnets("10.1.2.4", {*make_subnet("10.1.2.3", 32)}));
    EXPECT_FALSE(in_subnets("not an address", LINK));
    // The loopback interface is always there, with its one subnet.
    bool loopback = false;
    for (const auto& [index, subnets] : interface_subnets()) {
        if (in_subnets("127.0.0.1", subnets)) loopback = true;
    }
    EXPECT_TRUE(loopback);
}

TEST(NearScoutTable, KeepsEntriesUpToTheTtlAndRenewsOnRepeat) {
    const auto clock = std::make_shared<vesk::clock::ManualClock>(1000.0);
    auto table = std::make_shared<PeerTable>();
    NearScoutProtocol proto("0xaaaa", table, clock);
    proto.datagram_received(_build_packet("0xbbbb", 9999), "10.0.0.2", 1, LINK);
    proto.datagram_received(_build_packet("0xcccc", 9999), "10.0.0.3", 1, LINK);
    clock->advance(20.0);
    proto.datagram_received(_build_packet("0xcccc", 9999), "10.0.0.3", 1, LINK);  // renewed

    const PeerSet before = table->snapshot(clock->now() + 10.0, PEER_TTL);  // exactly 30 s old
    EXPECT_EQ(before, (PeerSet{{"10.0.0.2", 9999}, {"10.0.0.3", 9999}}));
    EXPECT_EQ(table->snapshot(clock->now() + 10.001, PEER_TTL), (PeerSet{{"10.0.0.3", 9999}}));
    EXPECT_EQ(table->size(), 1u);  // the stale entry left the table
    // A snapshot is a copy: later announcements do not change it.
    proto.datagram_received(_build_packet("0xdddd", 9999), "10.0.0.4", 1, LINK);
    EXPECT_EQ(before.size(), 2u);
}

TEST(NearScoutTable, IsBoundedAndMakesRoomFromStaleEntries) {
    PeerTable table(3);
    for (int i = 1; i <= 5; ++i) table.record({"10.0.0." + std::to_string(i), 9999}, 100.0, 30.0);
    EXPECT_EQ(table.size(), 3u);
    table.record({"10.0.0.1", 9999}, 120.0, 30.0);  // known keys are still renewed
    table.record({"10.0.0.9", 9999}, 131.0, 30.0);  // 10.0.0.2 and .3 are stale by now
    EXPECT_EQ(table.snapshot(131.0, 30.0), (PeerSet{{"10.0.0.1", 9999}, {"10.0.0.9", 9999}}));
}

TEST(NearScout, GetPeersBeforeStartIsEmpty) {
    NearScout scout("0xaaaa", 9999);
    EXPECT_TRUE(scout.get_peers().empty());
    EXPECT_FALSE(scout.running());
}

// ---- the service on loopback -----------------------------------------------

// A UDP socket that shares the discovery port on loopback and collects what
// the service broadcasts to 127.255.255.255.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

    // Every datagram that arrives within `wait`.
    std::vector<std::string> collect(std::chrono::milliseconds wait) {
        std::vector<std::string> out;
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return out;
            char buf[2048];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n >= 0) out.emplace_back(buf, static_cast<std::size_t>(n));
        }
    }
    // Waits for a datagram equal to `packet`.
    bool hears(const std::string& packet, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& d : collect(50ms)) {
                if (d == packet) return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

NearScoutOptions loopback_options(std::uint16_t port) {
    NearScoutOptions o;
    o.bind_address = "0.0.0.0";
    o.broadcast_address = "127.255.255.255";
    o.port = port;
    o.announce_interval = 0.05;
    o.wait_step = 0.01;
    return o;
}

TEST(NearScoutLoopback, AnnouncesAtOnceAndRepeatedly) {
    Listener listener;
    NearScout scout("0xaaaa", 9999, loopback_options(listener.port()));
    scout.start();
    ASSERT_TRUE(listener.hears(_build_packet("0xaaaa", 9999)));
    ASSERT_TRUE(listener.hears(_build_packet("0xaaaa", 9999)));
    EXPECT_TRUE(scout.running());
    // Its own announcements came back and were not recorded.
    EXPECT_TRUE(scout.get_peers().empty());
    scout.stop();
}

TEST(NearScoutLoopback, StopEndsAnnouncingAndClosesTheSocket) {
    Listener listener;
    auto options = loopback_options(listener.port());
    NearScout scout("0xaaaa", 9999, options);
    scout.start();
    ASSERT_TRUE(listener.hears(_build_packet("0xaaaa", 9999)));
    scout.stop();
    ASSERT_TRUE(wait_until([&] { return !scout.running(); }));
    listener.collect(20ms);  // whatever was on its way before the stop
    EXPECT_TRUE(listener.collect(300ms).empty());
    // A second start does nothing after stop.
    scout.start();
    EXPECT_FALSE(scout.running());
    EXPECT_TRUE(listener.collect(200ms).empty());
}

TEST(NearScoutLoopback, AFloodDelaysNeitherAnnouncementsNorStop) {
    Listener listener;
    auto options = loopback_options(listener.port());
    // Bound to 127.0.0.1, the service alone gets what is sent there; the
    // listener, on every address, still hears the broadcasts.
    options.bind_address = "127.0.0.1";
    options.announce_interval = 0.2;
    options.wait_step = 0.05;
    NearScout scout("0xaaaa", 9999, options);
    scout.start();
    const std::string packet = _build_packet("0xaaaa", 9999);
    ASSERT_TRUE(listener.hears(packet));

    std::atomic<bool> flooding{true};
    std::atomic<long> sent{0};
    std::vector<std::jthread> flooders;
    for (int t = 0; t < 2; ++t) {
        flooders.emplace_back([&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(listener.port());
            // Announcements of another node (from loopback, so never recorded), 64
            // per system call: far more than one reader can take one by one.
            std::string junk = "TKVESK-LAN1\x27\x0f" + std::string(40, 'x');
            std::vector<iovec> iov(64, iovec{junk.data(), junk.size()});
            std::vector<mmsghdr> msgs(64);
            for (std::size_t i = 0; i < msgs.size(); ++i) {
                msgs[i].msg_hdr = msghdr{};
                msgs[i].msg_hdr.msg_name = &to;
                msgs[i].msg_hdr.msg_namelen = sizeof to;
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            while (flooding) {
                const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
                if (n > 0) sent += n;
            }
            ::close(fd);
        });
    }
    ASSERT_TRUE(wait_until([&] { return sent.load() > 10000; }));
    // Announcements go on while the flood lasts...
    listener.collect(20ms);
    EXPECT_TRUE(listener.hears(packet));
    EXPECT_TRUE(listener.hears(packet));
    // ...and so does the stop.
    scout.stop();
    EXPECT_TRUE(wait_until([&] { return !scout.running(); }));
    flooding = false;
    flooders.clear();
}

TEST(NearScoutLoopback, ADroppedInstanceStopsAnnouncing) {
    Listener listener;
    {
        NearScout scout("0xaaaa", 9999, loopback_options(listener.port()));
        scout.start();
        ASSERT_TRUE(listener.hears(_build_packet("0xaaaa", 9999)));
    }
    std::this_thread::sleep_for(100ms);  // well over one wait step
    listener.collect(20ms);
    EXPECT_TRUE(listener.collect(300ms).empty());
}

TEST(NearScoutLoopback, StopBeforeStartBindsAndSendsNothing) {
    Listener listener;
    NearScout scout("0xaaaa", 9999, loopback_options(listener.port()));
    scout.stop();
    scout.start();
    ASSERT_TRUE(wait_until([&] { return !scout.running(); }));
    EXPECT_TRUE(listener.collect(200ms).empty());
}

TEST(NearScoutLoopback, ARestartRebindsAtOnce) {
    Listener listener;
    const auto options = loopback_options(listener.port());
    auto first = std::make_unique<NearScout>("0xaaaa", 9999, options);
    first->start();
    ASSERT_TRUE(listener.hears(_build_packet("0xaaaa", 9999)));
    // The shell stops the old instance and starts its replacement right away,
    // while the old thread may still hold the port.
    first->stop();
    first.reset();
    NearScout second("0xaaaa", 8000, options);
    second.start();
    EXPECT_TRUE(listener.hears(_build_packet("0xaaaa", 8000)));
    EXPECT_TRUE(second.running());
    second.stop();
}

TEST(NearScoutLoopback, APortHeldExclusivelyEndsTheServiceWithALogLine) {
    // A socket without address reuse on the port keeps the service from binding.
    const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);

    NearScout scout("0xaaaa", 9999, loopback_options(ntohs(sa.sin_port)));
    scout.start();
    EXPECT_FALSE(scout.running());  // the caller learns it on return
    EXPECT_TRUE(wait_until([&] { return !scout.running(); }));
    EXPECT_TRUE(scout.get_peers().empty());
    EXPECT_TRUE(wait_until([] { return ring_has("log_near_scout_failed"); }));
    ::close(blocker);
}

TEST(NearScoutLoopback, AnUnencodablePortEndsTheServiceWithoutSending) {
    Listener listener;
    NearScout scout("0xaaaa", 70000, loopback_options(listener.port()));
    scout.start();
    EXPECT_TRUE(wait_until([&] { return !scout.running(); }));
    EXPECT_TRUE(listener.collect(100ms).empty());
}

}  // namespace
}  // namespace vesk::near_scout
