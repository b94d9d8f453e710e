// Local discovery: program instances on one LAN find each other without any
// internet service.
//
// Every instance broadcasts a small UDP announcement every 5 s and keeps a table
// of the announcements it hears, keyed by (sender IP, announced TCP port). The
// network service reads a snapshot of that table during its internet sync.
//
// Anyone on the LAN can send an announcement, and each one taken becomes a
// TCP target of the program. So an announcement is taken only when
// - its source address lies inside a subnet of the interface it came in on
//   (IP_PKTINFO names the interface, getifaddrs its addresses): a LAN peer is
//   on the LAN, and a forged source elsewhere cannot send the program there;
// - it names the hub request port (`AREAFIX_TCP_PORT`, `hub_port` of the
//   options): every hub serves there, and no other port of a LAN host can be
//   made a target.
// Announcements refused by either rule are counted (`ignored`) and logged as
// a warning a peer can repeat at will (a few lines a minute, then a count).
//
// Wire form of one announcement (no checksum, no version field):
//   offset 0   11 bytes  NEAR_SCOUT_MAGIC ("TKVESK-LAN1")
//   offset 11   2 bytes  TCP port of the sender's hub request server, big-endian
//   offset 13   rest     the sender's node id, UTF-8, no length, no terminator
//
// Threads: the caller's threads construct, start, stop and read the table; start()
// opens and binds the socket on the calling thread, in its network namespace, and
// hands it to one thread "near-scout", the object's own, which announces and
// records what it hears. It notices stop() within one wait step; the destructor
// stops it and waits for it.
// Locks: PeerTable::mutex_ is the only lock; it is a leaf, never held while
// sending, receiving or waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "frame_forge/constants.h"
#include "platform/clock/clock.h"

namespace vesk::near_scout {

// Period of announcements, in seconds.
inline constexpr double ANNOUNCE_INTERVAL = 5.0;
// A peer whose last announcement is older than this many seconds is dropped.
inline constexpr double PEER_TTL = 30.0;
// Granularity of the wait between announcements, and the latency of stop().
inline constexpr double WAIT_STEP = 0.1;
// Destination of announcements: the limited broadcast address, which routers
// do not forward, so discovery reaches exactly one broadcast domain.
inline constexpr std::string_view BROADCAST_ADDR = "255.255.255.255";
// The socket listens on every local IPv4 address.
inline constexpr std::string_view BIND_ADDR = "0.0.0.0";
// Most peers the table holds at once. Sender addresses are outside input, so
// the table must not grow without bound between two snapshots.
inline constexpr std::size_t MAX_PEERS = 1024;
// Most datagrams read in one go before the discovery thread looks at its stop
// flag and its clock again.
inline constexpr std::size_t RECEIVE_BATCH = 64;

// (IP address as dotted IPv4 text, announced TCP port).
using PeerKey = std::pair<std::string, int>;
using PeerSet = std::set<PeerKey>;
// Monotonic time in seconds (Clock::now) of peer ages and wait steps.
using ClockPtr = std::shared_ptr<clock::Clock>;

// The announcement for `node_id` and `tcp_port`. Throws std::out_of_range when
// the port does not fit in 16 bits.
std::string _build_packet(std::string_view node_id, long long tcp_port);

// (tcp_port, node_id) of a valid announcement, or nothing. The id is the bytes
// after the port decoded as UTF-8 with every invalid sequence dropped; an
// empty id is no announcement.
std::optional<std::pair<int, std::string>> _parse_packet(std::string_view data);

// Whether (ip, port) may become a direct TCP target: a usable IPv4 unicast
// address (not loopback, multicast, unspecified or broadcast) and a port other
// than 0.
bool is_usable_peer(std::string_view ip, int port);

// One IPv4 subnet of an interface: its network and mask, in host byte order.
struct Subnet {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    bool operator==(const Subnet&) const = default;
};
using Subnets = std::vector<Subnet>;

// The subnet of address `ip` with `prefix` bits ("10.1.2.3", 24 -> 10.1.2.0/24);
// nothing for text that is no IPv4 address or a prefix outside 1..32.
std::optional<Subnet> make_subnet(std::string_view ip, int prefix);
// Whether `ip` lies inside one of `subnets` (a subnet of mask 0 holds nothing).
bool in_subnets(std::string_view ip, const Subnets& subnets);
// The IPv4 subnets of every interface, by interface index (getifaddrs).
std::map<unsigned, Subnets> interface_subnets();

// The peer table: key -> monotonic time of its latest announcement.
class PeerTable {
public:
    explicit PeerTable(std::size_t max_peers = MAX_PEERS) : max_peers_(max_peers) {}

    // Records an announcement heard at `now`. When the table is full, entries
    // older than `ttl` are dropped first; when it is still full, a new key is
    // not recorded (known keys are always renewed).
    void record(const PeerKey& key, double now, double ttl);

    // Removes every entry older than `ttl` (strictly) at `now` and returns the
    // keys that remain, as a new set.
    PeerSet snapshot(double now, double ttl);

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<PeerKey, double> last_seen_;
    std::size_t max_peers_;
};

// Why an announcement was not taken.
enum class Ignored {
    OffLink,    // its source is on no subnet of the interface it came in on
    OtherPort,  // it names a port other than the hub request port
};

// Announcements refused so far, by rule.
struct IgnoredCounts {
    std::size_t off_link = 0;
    std::size_t other_port = 0;
};

// The receive side: handles every datagram that reaches the discovery socket.
// Runs only on the discovery thread.
class NearScoutProtocol {
public:
    // A null clock is the system clock. Only announcements naming `hub_port` are taken.
    NearScoutProtocol(std::string own_node_id, std::shared_ptr<PeerTable> peers, ClockPtr clock, double ttl = PEER_TTL,
                      int hub_port = frame_forge::AREAFIX_TCP_PORT);

    // `ip` is the sender's address as dotted text; its UDP port is not used.
    // `arrival` holds the subnets of the interface the datagram came in on.
    void datagram_received(std::string_view data, const std::string& ip, std::uint16_t port, const Subnets& arrival);
    void error_received(const std::error_code& error);

    IgnoredCounts ignored() const;

private:
    void ignore(Ignored why, const std::string& ip, int port);

    std::string own_node_id_;
    std::shared_ptr<PeerTable> peers_;
    ClockPtr clock_;  // never null
    double ttl_;
    int hub_port_;
    std::atomic<std::size_t> off_link_{0};
    std::atomic<std::size_t> other_port_{0};
};

// Everything a test or a special deployment may change. The defaults are the
// production values.
struct NearScoutOptions {
    std::string bind_address{BIND_ADDR};
    std::string broadcast_address{BROADCAST_ADDR};
    // Bound locally and used as the destination of every announcement;
    // 0 means NEAR_SCOUT_PORT.
    std::uint16_t port = 0;
    double announce_interval = ANNOUNCE_INTERVAL;
    double wait_step = WAIT_STEP;
    double peer_ttl = PEER_TTL;
    std::size_t max_peers = MAX_PEERS;
    // The only port an announcement may name (the hub request port).
    int hub_port = frame_forge::AREAFIX_TCP_PORT;
    // Ages of peers and the steps of the wait between announcements; null: the system clock.
    ClockPtr clock = clock::system_clock();
};

class NearScout {
public:
    // Opens nothing; the port is checked only when the thread builds its
    // announcement (a port that does not fit ends the thread with a log line).
    NearScout(std::string node_id, long long tcp_port, NearScoutOptions options = {});
    // Sets the stop flag and waits for the thread (at most one wait step): a
    // dropped instance does not keep announcing.
    ~NearScout();
    NearScout(const NearScout&) = delete;
    NearScout& operator=(const NearScout&) = delete;

    // The first call binds the socket and starts the thread; later calls do
    // nothing. From its return on, datagrams that reach the port are received. When
    // the socket cannot be bound, it logs why, starts no thread and running()
    // is false on return.
    void start();
    // Sets the stop flag and returns at once; the thread notices it within one
    // wait step, closes its socket and ends.
    void stop();
    // Prunes stale entries and returns the peers heard within the TTL. Callable
    // from any thread, before start() and after the thread has ended.
    PeerSet get_peers();

    // Whether the thread is running (started and not yet ended).
    bool running() const;
    // Announcements refused so far (source off the link, another port).
    IgnoredCounts ignored() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::jthread thread_;  // the discovery thread, joined by the destructor
};

}  // namespace vesk::near_scout
