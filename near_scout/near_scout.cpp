/*
 * Finds other nodes on the local network over IPv4 UDP: it broadcasts a small packet with this
 * node's id and TCP port and collects the senders of matching packets. Starting opens the socket
 * on the caller's thread and hands it to one background thread, which alternates between an
 * announcement and a run of short waits for datagrams. Each datagram is parsed, filtered by sender
 * id, address, arriving link and port, and then recorded in a mutex-guarded table with the time it
 * was seen. Callers read that table as a snapshot that leaves out expired peers. The state is
 * shared between the owner and the thread, and stopping is a flag the thread checks between waits.
 */
#include "near_scout/near_scout.h"

#include "platform/text/utf8.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/locale_manager.h"
#include "core/logging.h"
#include "frame_forge/constants.h"
#include "platform/net/unique_fd.h"

namespace vesk::near_scout {

namespace {

using frame_forge::NEAR_SCOUT_MAGIC;
using frame_forge::NEAR_SCOUT_PORT;

// The magic is followed by two port bytes, so the node id starts at this offset.
constexpr std::size_t HEADER_LEN = NEAR_SCOUT_MAGIC.size() + 2;
// Largest UDP payload over IPv4; nothing longer can arrive.
constexpr std::size_t RECEIVE_BUFFER = 65535;

std::shared_ptr<spdlog::logger> logger() { return vesk::logging::get_logger("near_scout"); }

// Used by start() on the caller's thread as well as by the discovery thread, and neither guards
// its calls: the translation and the write both stay inside the try.
void log_debug(std::string_view key, const std::string& error) {
    try {
        logger()->debug(vesk::locale::LocaleManager::tr(key, {{"error", error}}));
    } catch (...) {
        // Logging never ends discovery.
    }
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Takes numeric IPv4 text, never a host name. A bad bind address therefore fails start(), while a
// bad broadcast address ends the discovery thread before its first announcement.
sockaddr_in ipv4_endpoint(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + address);
    }
    return sa;
}

// The discovery socket, bound to the port on `options.bind_address`, in the network
// namespace of the calling thread. Throws std::system_error when the system refuses it.
net::UniqueFd open_socket(const NearScoutOptions& options) {
    // Non-blocking, so that draining the queue ends with EAGAIN instead of hanging in recvmsg once
    // it is empty.
    net::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) throw std::system_error(errno, std::system_category(), "socket");
    const int one = 1;
    // Without this option the kernel refuses a sendto() to a broadcast address.
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        throw std::system_error(errno, std::system_category(), "SO_BROADCAST");
    }
    // A restarted service binds while its predecessor may still hold the port
    // for up to one wait step.
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        throw std::system_error(errno, std::system_category(), "SO_REUSEADDR");
    }
    // Each datagram names the interface it came in on: its source must be on that link.
    if (::setsockopt(sock.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
        throw std::system_error(errno, std::system_category(), "IP_PKTINFO");
    }
    const sockaddr_in local = ipv4_endpoint(options.bind_address, options.port);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw std::system_error(errno, std::system_category(), "bind");
    }
    return sock;
}

}  // namespace

// Layout: magic, port with the high byte first, then the id up to the end of the datagram. Port
// 5000 is 0x1388 and goes out as 0x13, 0x88. The wide parameter lets an oversized port be refused
// here rather than cut to 16 bits.
std::string _build_packet(std::string_view node_id, long long tcp_port) {
    if (tcp_port < 0 || tcp_port > 0xFFFF) {
        throw std::out_of_range("port out of range: " + std::to_string(tcp_port));
    }
    std::string packet(NEAR_SCOUT_MAGIC);
    packet.push_back(static_cast<char>((tcp_port >> 8) & 0xFF));
    packet.push_back(static_cast<char>(tcp_port & 0xFF));
    packet.append(node_id);
    return packet;
}

// The reverse of _build_packet. Gives nothing for a datagram shorter than the header, for another
// magic, or when no id text is left after the UTF-8 step. Port 0 still passes here and is refused
// by is_usable_peer.
std::optional<std::pair<int, std::string>> _parse_packet(std::string_view data) {
    if (data.size() < HEADER_LEN) return std::nullopt;
    if (data.substr(0, NEAR_SCOUT_MAGIC.size()) != NEAR_SCOUT_MAGIC) return std::nullopt;
    // Read as unsigned: where char is signed, 0x88 would become -120 and its sign bits would
    // overwrite the high byte in the OR below.
    const auto hi = static_cast<unsigned char>(data[NEAR_SCOUT_MAGIC.size()]);
    const auto lo = static_cast<unsigned char>(data[NEAR_SCOUT_MAGIC.size() + 1]);
    const int port = (hi << 8) | lo;
    std::string id;
    text::append_valid_utf8(data.substr(HEADER_LEN), id);
    if (id.empty()) return std::nullopt;
    return std::make_pair(port, std::move(id));
}

bool is_usable_peer(std::string_view ip, int port) {
    if (port <= 0 || port > 0xFFFF) return false;
    in_addr a{};
    const std::string text(ip);
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    const std::uint32_t h = ntohl(a.s_addr);
    if (h == 0) return false;            // unspecified
    if ((h >> 24) == 127) return false;  // loopback
    if ((h >> 28) == 0xE) return false;  // multicast 224.0.0.0/4
    if (h == 0xFFFFFFFFu) return false;  // limited broadcast
    return true;
}

// Network and mask are both kept in host byte order, as in_subnets compares them. Prefix 0 is
// refused because it would cover every address.
std::optional<Subnet> make_subnet(std::string_view ip, int prefix) {
    if (prefix < 1 || prefix > 32) return std::nullopt;
    in_addr a{};
    const std::string text(ip);
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    const std::uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    return Subnet{ntohl(a.s_addr) & mask, mask};
}

// An empty list matches nothing, which is how a datagram from an unknown interface comes to be
// refused.
bool in_subnets(std::string_view ip, const Subnets& subnets) {
    in_addr a{};
    const std::string text(ip);
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    const std::uint32_t h = ntohl(a.s_addr);
    for (const auto& s : subnets) {
        if (s.mask != 0 && (h & s.mask) == s.network) return true;
    }
    return false;
}

// Keyed by interface index because that is what IP_PKTINFO reports for a datagram. An interface
// with several addresses collects one subnet for each. When the system call fails the map is
// empty, so every source counts as off link until a later read succeeds.
std::map<unsigned, Subnets> interface_subnets() {
    std::map<unsigned, Subnets> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // The address pointer is null for an interface that has no address, so it is tested before
        // the family is read.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const unsigned index = ::if_nametoindex(i->ifa_name);
        // The interface can vanish between the listing and this lookup; index 0 never names a real
        // one.
        if (index == 0) continue;
        const std::uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        if (mask == 0) continue;  // a subnet of everything is no LAN
        out[index].push_back(Subnet{addr & mask, mask});
    }
    ::freeifaddrs(list);
    return out;
}

// A known peer is refreshed even when the table is full. A new one then has to find room left by
// expired entries, or it is dropped, so newcomers never push out peers that are still live.
void PeerTable::record(const PeerKey& key, double now, double ttl) {
    std::lock_guard lock(mutex_);
    auto it = last_seen_.find(key);
    if (it != last_seen_.end()) {
        it->second = now;
        return;
    }
    if (last_seen_.size() >= max_peers_) {
        // An entry exactly ttl old stays: with ttl 30, a peer seen at 100 survives at 130 and goes
        // at 130.5. snapshot() applies the same test.
        std::erase_if(last_seen_, [&](const auto& entry) { return now - entry.second > ttl; });
        if (last_seen_.size() >= max_peers_) return;
    }
    last_seen_.emplace(key, now);
}

// Removes expired entries from the table itself, not just from the result, so reading also frees
// room for new peers.
PeerSet PeerTable::snapshot(double now, double ttl) {
    std::lock_guard lock(mutex_);
    std::erase_if(last_seen_, [&](const auto& entry) { return now - entry.second > ttl; });
    PeerSet out;
    for (const auto& [key, seen] : last_seen_) out.insert(key);
    return out;
}

// Counts expired entries too, until record() or snapshot() removes them.
std::size_t PeerTable::size() const {
    std::lock_guard lock(mutex_);
    return last_seen_.size();
}

// A null clock falls back to the system clock. The peer table is shared with the owner, which
// reads it while the discovery thread records into it.
NearScoutProtocol::NearScoutProtocol(std::string own_node_id, std::shared_ptr<PeerTable> peers, ClockPtr clock,
                                     double ttl, int hub_port)
    : own_node_id_(std::move(own_node_id)),
      peers_(std::move(peers)),
      clock_(clock ? std::move(clock) : clock::system_clock()),
      ttl_(ttl),
      hub_port_(hub_port) {}

// The order decides what is counted: malformed packets, own broadcasts and unusable addresses are
// dropped silently, and a packet that fails both later checks counts as off link alone.
void NearScoutProtocol::datagram_received(std::string_view data, const std::string& ip, std::uint16_t /*port*/,
                                          const Subnets& arrival) {
    auto parsed = _parse_packet(data);
    if (!parsed) return;
    // Own broadcasts come back to the sender; they are recognised by id, since
    // one machine can have several addresses on a LAN.
    if (parsed->second == own_node_id_) return;
    // Such an entry would become a direct TCP target that points at this
    // machine, at a group or at nothing.
    if (!is_usable_peer(ip, parsed->first)) return;
    // A LAN peer is on the LAN: any other source is forged or routed here.
    if (!in_subnets(ip, arrival)) return ignore(Ignored::OffLink, ip, parsed->first);
    // Every hub serves at the hub request port; any other port would make the
    // program connect wherever a sender points it.
    if (parsed->first != hub_port_) return ignore(Ignored::OtherPort, ip, parsed->first);
    // The address is the datagram's source and the port is the announced one; the UDP source port
    // plays no part. Hearing the same pair again just renews its time.
    peers_->record(PeerKey{ip, parsed->first}, clock_->now(), ttl_);
}

// Counts before it logs, so the number holds even when the log call throws.
void NearScoutProtocol::ignore(Ignored why, const std::string& ip, int port) {
    (why == Ignored::OffLink ? off_link_ : other_port_).fetch_add(1);
    try {
        // Anyone on the LAN can send these at will: counted past a few lines.
        logging::log_repeated(logger(), spdlog::level::warn,
                              why == Ignored::OffLink ? "log_lan_announcement_off_link" : "log_lan_announcement_port",
                              {{"peer", ip + ":" + std::to_string(port)}, {"port", std::to_string(hub_port_)}});
    } catch (...) {
        // Logging never ends discovery.
    }
}

// The two counters are loaded one after the other, so the pair is not a single instant while the
// thread runs.
IgnoredCounts NearScoutProtocol::ignored() const { return {off_link_.load(), other_port_.load()}; }

void NearScoutProtocol::error_received(const std::error_code& error) {
    log_debug("log_lan_udp_error", error.message());
}

// Held by shared_ptr from both the owner and the thread's lambda, so it lives as long as either
// needs it.
struct NearScout::State {
    std::string node_id;
    // Range-checked when the thread builds its packet, not in the constructor: a bad port shows up
    // as a logged failure and a thread that ends.
    long long tcp_port;
    NearScoutOptions options;
    std::shared_ptr<PeerTable> peers;
    std::shared_ptr<NearScoutProtocol> protocol;  // the discovery thread's; its counts read anywhere
    // Never cleared, so a start() after stop() yields a thread that ends without announcing.
    std::atomic<bool> stop_flag{false};
    std::atomic<bool> started{false};
    std::atomic<bool> running{false};

    void run(net::UniqueFd sock);
    void serve(const net::UniqueFd& sock);
};

NearScout::NearScout(std::string node_id, long long tcp_port, NearScoutOptions options)
    : state_(std::make_shared<State>()) {
    // Defaults are filled in before the table and the protocol are built from these options.
    if (!options.clock) options.clock = clock::system_clock();
    if (options.port == 0) options.port = NEAR_SCOUT_PORT;
    state_->node_id = std::move(node_id);
    state_->tcp_port = tcp_port;
    state_->peers = std::make_shared<PeerTable>(options.max_peers);
    state_->protocol = std::make_shared<NearScoutProtocol>(state_->node_id, state_->peers, options.clock,
                                                           options.peer_ttl, options.hub_port);
    // Moved last, because the lines above still read from it.
    state_->options = std::move(options);
}

// The loop watches stop_flag and not the jthread's own stop token, so the flag has to be set
// before the join. There is nothing to join when start() was never called or failed.
NearScout::~NearScout() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void NearScout::start() {
    // The exchange lets one call through, even when two threads race. The flag stays set after a
    // failed open, so a later call does not try again.
    if (state_->started.exchange(true)) return;
    net::UniqueFd sock;
    try {
        sock = open_socket(state_->options);
    } catch (const std::exception& e) {
        log_debug("log_near_scout_failed", e.what());
        return;
    }
    // Set before the thread exists; set afterwards, it could overwrite the false of a thread that
    // had already ended.
    state_->running = true;
    thread_ = std::jthread([state = state_, sock = std::move(sock)]() mutable { state->run(std::move(sock)); });
}

// Does not wait: the thread sees the flag after its current poll or batch. The destructor does the
// waiting.
void NearScout::stop() { state_->stop_flag = true; }

PeerSet NearScout::get_peers() {
    // The same clock stamps the entries in datagram_received, so the ages are comparable.
    const double now = state_->options.clock->now();
    return state_->peers->snapshot(now, state_->options.peer_ttl);
}

bool NearScout::running() const { return state_->running; }

IgnoredCounts NearScout::ignored() const { return state_->protocol->ignored(); }

void NearScout::State::run(net::UniqueFd sock) {
    // Linux limits a thread name to 15 characters; this one has 10.
    pthread_setname_np(pthread_self(), "near-scout");
    // An exception that left the thread function would terminate the whole process.
    try {
        serve(sock);
    } catch (const std::exception& e) {
        log_debug("log_near_scout_failed", e.what());
    } catch (...) {
        log_debug("log_near_scout_failed", "unknown error");
    }
    sock.reset();  // closed before the thread counts as ended
    running = false;
}

void NearScout::State::serve(const net::UniqueFd& sock) {
    // Built once, so the id and port announced stay fixed for the life of the thread.
    const std::string packet = _build_packet(node_id, tcp_port);
    const sockaddr_in dest = ipv4_endpoint(options.broadcast_address, options.port);
    NearScoutProtocol& protocol = *this->protocol;
    std::vector<char> buffer(RECEIVE_BUFFER);
    // The subnets of every interface, read again at each announcement, and at most once a
    // second when a datagram comes in on an interface not known yet.
    std::map<unsigned, Subnets> links = interface_subnets();
    // Measured on the steady clock and not on options.clock, so the one-second limit does not
    // depend on the clock the caller supplied.
    auto links_read = std::chrono::steady_clock::now();
    const Subnets none;
    // The reference points into `links` and holds until the map is next replaced, so it is used at
    // once and never kept.
    auto arrival_subnets = [&](unsigned index) -> const Subnets& {
        auto it = links.find(index);
        if (it == links.end() && std::chrono::steady_clock::now() - links_read >= std::chrono::seconds(1)) {
            links = interface_subnets();
            links_read = std::chrono::steady_clock::now();
            it = links.find(index);
        }
        return it == links.end() ? none : it->second;
    };

    // Reads what waits, at most RECEIVE_BATCH datagrams: a flood never keeps the
    // thread from its announcements and its stop flag longer than one batch.
    auto drain = [&] {
        for (std::size_t i = 0; i < RECEIVE_BATCH; ++i) {
            sockaddr_in from{};
            // The CMSG macros read this buffer as cmsghdr records, hence the alignment; CMSG_SPACE
            // adds the header and padding to the payload size.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
            iovec iov{buffer.data(), buffer.size()};
            // Built anew for each datagram because recvmsg overwrites the name and control lengths
            // with what it received.
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(sock.get(), &msg, 0);
            if (n < 0) {
                // The queue is empty or a signal came in; either way wait_step polls again if time
                // is left.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                protocol.error_received(std::error_code(errno, std::system_category()));
                return;
            }
            // No interface named: no link to check the source against, so nothing is taken.
            unsigned index = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    // Copied out because CMSG_DATA is not guaranteed to be aligned for the struct.
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    index = static_cast<unsigned>(info.ipi_ifindex);
                }
            }
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            // An empty datagram arrives as n = 0 and is dropped by the header length check. The
            // view into the shared buffer is valid until the next receive; the parser copies the
            // id out of it.
            protocol.datagram_received(std::string_view(buffer.data(), static_cast<std::size_t>(n)), ip,
                                       ntohs(from.sin_port), index != 0 ? arrival_subnets(index) : none);
        }
    };
    // One wait step: handles the datagrams that arrive until the step ends or
    // the service is stopped.
    auto wait_step = [&] {
        const auto& clock = *options.clock;
        const double end = clock.now() + options.wait_step;
        for (;;) {
            const double left_ms = (end - clock.now()) * 1000.0;
            pollfd pfd{sock.get(), POLLIN, 0};
            // A negative timeout would make poll wait forever, hence the 0. The cast drops
            // fractions, so with 0.4 ms left it polls without waiting until the step is over.
            const int r = ::poll(&pfd, 1, left_ms > 0 ? static_cast<int>(left_ms) : 0);
            if (r > 0) {
                // Reading SO_ERROR also clears it; left pending, it would make the next poll
                // return at once again.
                if (pfd.revents & POLLERR) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err != 0) protocol.error_received(std::error_code(err, std::system_category()));
                }
                drain();
            } else if (r < 0 && errno != EINTR) {
                protocol.error_received(std::error_code(errno, std::system_category()));
            }
            // Tested after the poll, so even a step of no length handles what is already waiting.
            // After a full batch the loop comes back here, and poll reports the rest immediately.
            if (stop_flag || clock.now() >= end) return;
        }
    };

    // Whole wait steps between two announcements. The small addend makes up for rounding: 0.3 /
    // 0.1 comes out just under 3 in doubles and would otherwise floor to 2.
    const auto steps = static_cast<long long>(std::floor(options.announce_interval / options.wait_step + 1e-9));
    while (!stop_flag) {
        // Picks up addresses that changed since the last round, also on interfaces already known,
        // which arrival_subnets does not read again.
        links = interface_subnets();
        links_read = std::chrono::steady_clock::now();
        // A failed send is logged and the round goes on: the node still listens, and the next
        // round sends again.
        if (::sendto(sock.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
                     sizeof dest) < 0) {
            log_debug("log_lan_send_failed", errno_text(errno));
        }
        for (long long i = 0; i < steps; ++i) {
            if (stop_flag) break;
            wait_step();
        }
    }
}

}  // namespace vesk::near_scout
