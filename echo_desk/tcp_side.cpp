// The hub's TCP side: the listener, the connections it admits and displaces, and each
// client's conversation (records read, requests answered, answers written and held).
#include "echo_desk/echo_desk.h"
#include "echo_desk/desk_log.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <system_error>

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/locale_manager.h"
#include "core/logging.h"
#include "frame_forge/frame_forge.h"
#include "platform/net/record_slots.h"

namespace vesk::echo_desk {

namespace {

using detail::log;
using frame_forge::FrameForge;
using locale::LocaleManager;

// The key of a requester's census budget: its address, an IPv6 address by its
// /64 (one host holds a whole one). A peer on the loopback address is keyed by
// its connection (address and port): the relay's pairings reach this hub there,
// one connection each, and each pairing is a relay client of its own, as is any
// other local client; none of them spends the budget of another.
std::string census_requester(const std::optional<PeerAddress>& peer) {
    if (!peer) return "?";
    asio::error_code ec;
    auto address = asio::ip::make_address(peer->first, ec);
    if (ec) return peer->first;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_loopback()) return "loopback " + address.to_string() + " port " + std::to_string(peer->second);
    if (!address.is_v6()) return address.to_string();
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string peer_text(const std::optional<PeerAddress>& peer) {
    if (!peer) return "?";
    if (peer->first.find(':') != std::string::npos) return "[" + peer->first + "]:" + std::to_string(peer->second);
    return peer->first + ":" + std::to_string(peer->second);
}

bool is_quiet_end(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::operation_aborted || ec == asio::error::connection_aborted ||
           ec == asio::error::not_connected || ec == asio::error::bad_descriptor;
}

// Accept failures that concern one connection or a passing shortage, not the
// listener: the hub waits a moment and accepts again.
bool is_transient_accept_error(const std::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == std::errc::too_many_files_open_in_system || ec == std::errc::protocol_error ||
           ec == asio::error::connection_reset || ec == std::errc::interrupted;
}

void set_cloexec(int fd) {
    if (fd < 0) return;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
}  // namespace

struct EchoDesk::Listener {
    explicit Listener(const asio::any_io_executor& ex) : acceptor(ex) {}
    asio::ip::tcp::acceptor acceptor;
};

// One accepted connection. Its socket and deadline timer run on its own strand,
// where its coroutine runs too; another connection's accept closes it only by
// posting onto that strand.
struct EchoDesk::Connection : net::RecordSlots<EchoDesk::Connection>::Place {
    using Strand = asio::strand<asio::any_io_executor>;
    explicit Connection(const Strand& s) : strand(s), socket(s), deadline(s) {}

    // Strand only: closes the socket, so that the coroutine's pending read or
    // write ends.
    void close() {
        std::error_code ignored;
        deadline.cancel();
        socket.close(ignored);
    }

    Strand strand;
    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
    bool timed_out = false;  // strand only
};

// The open connections, oldest last record first (net::RecordSlots, the table
// the relay registration's pairings use too): the accept loop admits and
// displaces, each coroutine refreshes its place after every record and leaves
// at its end.
struct EchoDesk::Connections {
    net::RecordSlots<Connection> slots;
    std::atomic<std::uint64_t> timed_out{0};

    // Lists `c`; at `limit`, first displaces the connection whose last record
    // lies furthest back (returned, to be logged). False: nothing to displace.
    bool admit(const std::shared_ptr<Connection>& c, std::size_t limit, std::shared_ptr<Connection>& displaced_one) {
        if (!slots.admit(c, limit, displaced_one)) return false;
        if (displaced_one) asio::post(displaced_one->strand, [victim = displaced_one] { victim->close(); });
        return true;
    }
    void refresh(const std::shared_ptr<Connection>& c) { slots.refresh(c); }
    void leave(const std::shared_ptr<Connection>& c) { slots.leave(c); }
    std::size_t size() const { return slots.size(); }

    // ---- answers held for peers that have not taken them yet

    using Clock = std::chrono::steady_clock;
    struct Held {
        const Connection* key = nullptr;
        std::weak_ptr<Connection> connection;
        std::size_t bytes = 0;
        Clock::time_point progress;  // when it last drained anything (or began)
        bool closing = false;
    };

    // An admitted request's answer is built (and held, when there is one): the next may go.
    void built() {
        std::lock_guard lock(held_mutex);
        if (building > 0) --building;
    }
    // Any strand: `c` holds `bytes` of answer from now on.
    void hold(const std::shared_ptr<Connection>& c, std::size_t bytes) {
        std::lock_guard lock(held_mutex);
        held_total += bytes;
        held_peak = std::max(held_peak, held_total);
        held.push_back(Held{c.get(), c, bytes, Clock::now(), false});
    }
    // Some of the answer of `c` drained.
    void drained(const Connection* c) {
        std::lock_guard lock(held_mutex);
        for (Held& h : held) {
            if (h.key == c) h.progress = Clock::now();
        }
    }
    // The answer of `c` is gone (written, or its connection ended).
    void release(const Connection* c) {
        std::lock_guard lock(held_mutex);
        std::erase_if(held, [&](const Held& h) {
            if (h.key != c) return false;
            held_total -= h.bytes;
            return true;
        });
    }
    std::size_t bytes_held() const {
        std::lock_guard lock(held_mutex);
        return held_total;
    }
    std::size_t bytes_peak() const {
        std::lock_guard lock(held_mutex);
        return held_peak;
    }
    // Data requests waiting for room, each under a ticket: the one naming the fewest ids goes
    // first (then the earliest), so that a client asking for a few messages is not kept behind
    // the answers of those that ask for whole areas.
    struct Waiting {
        std::size_t weight = 0;
        std::uint64_t ticket = 0;
        bool operator<(const Waiting& o) const { return weight != o.weight ? weight < o.weight : ticket < o.ticket; }
    };
    std::uint64_t enqueue(std::size_t weight) {
        std::lock_guard lock(held_mutex);
        const std::uint64_t ticket = ++next_ticket;
        waiting.push_back(Waiting{weight, ticket});
        return ticket;
    }
    void withdraw(std::uint64_t ticket) {
        std::lock_guard lock(held_mutex);
        std::erase_if(waiting, [&](const Waiting& w) { return w.ticket == ticket; });
    }
    // True when the request under `ticket` goes now (it leaves the queue): it is the first
    // waiting and the answers held are below `cap`. When they are at it, the first waiting
    // closes the connection whose answer has drained nothing for longest, if that was at least
    // `grace` ago (the room comes once its coroutine has let the answer go).
    bool admit(std::uint64_t ticket, std::size_t cap, Clock::duration grace) {
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard lock(held_mutex);
            const auto first = std::min_element(waiting.begin(), waiting.end());
            if (first == waiting.end() || first->ticket != ticket) return false;
            if (building > 0) return false;  // one answer is built at a time
            if (held_total < cap) {
                waiting.erase(first);
                ++building;
                return true;
            }
            Held* stalled = nullptr;
            const auto now = Clock::now();
            for (Held& h : held) {
                if (h.closing) return false;  // room is on its way
                if (now - h.progress < grace) continue;
                if (!stalled || h.progress < stalled->progress) stalled = &h;
            }
            if (!stalled) return false;
            victim = stalled->connection.lock();
            if (!victim) return false;
            stalled->closing = true;
        }
        undrained.fetch_add(1);
        // Any peer can ask and not read at will: counted past a few lines.
        logging::log_repeated(log(), spdlog::level::warn, "log_hub_connection_undrained",
                              {{"limit", std::to_string(cap)}});
        asio::post(victim->strand, [victim] { victim->close(); });
        return false;
    }

    mutable std::mutex held_mutex;  // a leaf
    std::vector<Held> held;
    std::size_t held_total = 0;
    std::size_t held_peak = 0;
    std::vector<Waiting> waiting;
    std::uint64_t next_ticket = 0;
    int building = 0;  // admitted requests whose answers are not held yet
    std::atomic<std::uint64_t> undrained{0};
};

std::shared_ptr<EchoDesk::Connections> EchoDesk::make_connections() { return std::make_shared<Connections>(); }

asio::awaitable<void> EchoDesk::bind() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(options_.host, std::to_string(options_.port),
                                                   asio::ip::tcp::resolver::passive, asio::use_awaitable);
    if (results.empty()) throw std::system_error(asio::error::host_not_found);
    const auto endpoint = results.begin()->endpoint();
    auto listener = std::make_shared<Listener>(ex);
    listener->acceptor.open(endpoint.protocol());
    set_cloexec(listener->acceptor.native_handle());
    listener->acceptor.set_option(asio::socket_base::reuse_address(true));
    listener->acceptor.bind(endpoint);
    listener->acceptor.listen(asio::socket_base::max_listen_connections);
    if (server_) {
        std::error_code ignored;
        server_->acceptor.close(ignored);
    }
    server_ = std::move(listener);
}

asio::awaitable<void> EchoDesk::serve_forever() {
    co_await bind();
    auto listener = server_;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    try {
        for (;;) {
            std::error_code ec;
            auto connection = std::make_shared<Connection>(asio::make_strand(ex));
            auto& socket = connection->socket;
            co_await listener->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec != asio::error::operation_aborted && is_transient_accept_error(ec)) {
                    logging::log_repeated(log(), spdlog::level::warn, "log_hub_accept_failed",
                                          {{"error", ec.message()}});
                    pause.expires_after(std::chrono::milliseconds(100));
                    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    continue;
                }
                throw std::system_error(ec);
            }
            set_cloexec(socket.native_handle());
            // Each answer is written whole in one go: holding back its last
            // segment for an acknowledgement (Nagle) only adds the peer's
            // delayed-acknowledgement time to every answer.
            {
                std::error_code ignored;
                socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            }
            std::shared_ptr<Connection> displaced;
            if (!connections_->admit(connection, options_.max_connections, displaced)) {
                std::error_code peer_ec;
                auto ep = socket.remote_endpoint(peer_ec);
                logging::log_repeated(
                    log(), spdlog::level::warn, "log_hub_connection_limit",
                    {{"peer", peer_ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port())},
                     {"limit", std::to_string(options_.max_connections)}});
                socket.close(peer_ec);
                continue;
            }
            if (displaced) {
                log()->debug(LocaleManager::tr("log_hub_connection_displaced",
                                               {{"limit", std::to_string(options_.max_connections)}}));
            }
            const auto strand = connection->strand;
            asio::co_spawn(strand, _handle_client(std::move(connection)), asio::detached);
        }
    } catch (...) {
        std::error_code ignored;
        listener->acceptor.close(ignored);
        throw;
    }
}

void EchoDesk::shutdown() {
    if (!server_) return;
    std::error_code ignored;
    server_->acceptor.close(ignored);
    server_.reset();
}

bool EchoDesk::listening() const { return server_ && server_->acceptor.is_open(); }

int EchoDesk::bound_port() const {
    if (!listening()) return 0;
    std::error_code ec;
    auto ep = server_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::size_t EchoDesk::open_connections() const { return connections_->size(); }
std::uint64_t EchoDesk::connections_timed_out() const { return connections_->timed_out.load(); }
std::uint64_t EchoDesk::connections_displaced() const { return connections_->slots.displaced(); }
std::size_t EchoDesk::answer_bytes_held() const { return connections_->bytes_held(); }
std::size_t EchoDesk::answer_bytes_peak() const { return connections_->bytes_peak(); }
std::uint64_t EchoDesk::connections_undrained() const { return connections_->undrained.load(); }

// One TCP client's conversation, on its connection's strand: the peer, the road
// it came by, the reassembly of its frames and the buffers of the record being
// read and of the answer being written.
struct EchoDesk::ClientSession {
    ClientSession(std::shared_ptr<Connection> c, std::shared_ptr<Connections> a, const EchoDeskOptions& options)
        : connection(std::move(c)),
          all(std::move(a)),
          deadline(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(std::max(options.record_deadline, 0.001)))),
          inbound(options.mtu),
          // Answers go as stream records; one that would need more than 255
          // fragments of the configured size goes in wider ones (see
          // EchoDeskOptions::mtu).
          outbound(FrameForge::Options{.mtu = options.mtu, .wide_stream_fragments = true}) {
        std::error_code ec;
        auto ep = connection->socket.remote_endpoint(ec);
        if (!ec) peer = PeerAddress{ep.address().to_string(), ep.port()};
    }

    // Arms the deadline of the next record or answer: when it runs out the
    // socket is closed, which ends the pending read or write.
    void arm() {
        connection->deadline.expires_after(deadline);
        connection->deadline.async_wait([c = connection, all = all](const std::error_code& ec) {
            if (ec) return;
            c->timed_out = true;
            all->timed_out.fetch_add(1);
            c->close();
        });
    }

    // Reads one record (length prefix and fragment) into `fragment`. False at
    // end of stream, reset, deadline or cancellation: the connection ends quietly.
    asio::awaitable<bool> read_record() {
        auto& socket = connection->socket;
        std::error_code ec;
        arm();
        co_await asio::async_read(socket, asio::buffer(prefix), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        const auto length = static_cast<std::size_t>(FrameForge::parse_length_prefix(prefix));
        fragment.resize(length);
        if (length > 0) {
            co_await asio::async_read(socket, asio::buffer(fragment), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
        }
        connection->deadline.cancel();
        all->refresh(connection);
        co_return true;
    }

    // Writes the answer in `out` whole, held in the connections' account meanwhile and each
    // piece that drains noted. False: the connection ends (logged unless the peer left, the
    // deadline closed it, or it was closed because it did not drain).
    asio::awaitable<bool> write_answer() {
        std::error_code ec;
        arm();
        if (!held) all->hold(connection, out.capacity());
        held = false;
        std::size_t off = 0;
        while (off < out.size()) {
            const std::size_t piece = std::min<std::size_t>(out.size() - off, std::size_t{256} << 10);
            const std::size_t n = co_await connection->socket.async_write_some(
                asio::buffer(out.data() + off, piece), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            off += n;
            all->drained(connection.get());
        }
        connection->deadline.cancel();
        // A connection idle after one large answer does not keep its buffer.
        if (out.capacity() > (std::size_t{1} << 20)) Bytes().swap(out);
        all->release(connection.get());
        if (ec) {
            if (!is_quiet_end(ec) && !connection->timed_out && connection->socket.is_open()) {
                logging::log_repeated(log(), spdlog::level::err, "log_areafix_tcp_handler_failed",
                                      {{"peer", peer_text(peer)}, {"error", ec.message()}});
            }
            co_return false;
        }
        co_return true;
    }

    // Waits, without reading, until the data request under `ticket` may go (see
    // Connections::admit and EchoDeskOptions::answer_bytes_total), or until the deadline closes
    // this connection. False: the connection ends.
    asio::awaitable<bool> wait_for_room(std::size_t cap, std::chrono::steady_clock::duration grace) {
        arm();
        asio::steady_timer pause(connection->strand);
        for (int round = 0;; ++round) {
            std::error_code ec;
            pause.expires_after(std::chrono::milliseconds(round == 0 ? 0 : 10));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!connection->socket.is_open()) co_return false;
            if (all->admit(ticket, cap, grace)) break;
        }
        ticket = 0;
        connection->deadline.cancel();
        co_return true;
    }

    ~ClientSession() {
        if (ticket != 0) all->withdraw(ticket);
        all->release(connection.get());
    }

    void close() {
        if (connection->timed_out) {
            log()->debug(LocaleManager::tr("log_hub_connection_deadline", {{"peer", peer_text(peer)}}));
        }
        connection->deadline.cancel();
        std::error_code ignored;
        connection->socket.shutdown(asio::socket_base::shutdown_both, ignored);
        connection->socket.close(ignored);
    }

    std::shared_ptr<Connection> connection;
    std::shared_ptr<Connections> all;
    const std::chrono::steady_clock::duration deadline;
    std::optional<PeerAddress> peer;
    std::string via = "tcp";
    bool confirmed = false;
    FrameForge inbound;
    FrameForge outbound;
    std::array<std::uint8_t, frame_forge::LENGTH_PREFIX_SIZE> prefix{};
    Bytes fragment;
    Bytes out;
    std::optional<frame_forge::UnpackedFrame> request;  // a frame waiting for room
    std::uint64_t ticket = 0;                           // its place among the requests waiting
    bool held = false;                                  // the answer in `out` is in the account already
    [[maybe_unused]] std::uint64_t answers = 0;
};

std::optional<std::string> EchoDesk::_client_road(const std::optional<PeerAddress>& peer) {
    try {
        if (peer && !peer->first.empty() && (peer->first == "127.0.0.1" || peer->first == "::1")) return "relay";
        if (peer && !peer->first.empty() && options_.via_lookup) {
            auto found = options_.via_lookup(*peer);
            if (found && !found->empty()) return *found;
        }
        return "tcp";
    } catch (const std::exception& e) {
        logging::log_repeated(log(), spdlog::level::err, "log_areafix_tcp_handler_failed",
                              {{"peer", peer_text(peer)}, {"error", e.what()}});
        return std::nullopt;
    }
}

EchoDesk::RecordTurn EchoDesk::_take_record(ClientSession& s) {
    try {
        const auto dropped_before = s.inbound.dropped_by_bounds();
        auto frame = s.inbound.assemble_fragment(frame_forge::ByteView(s.fragment.data(), s.fragment.size()));
        if (s.inbound.dropped_by_bounds() != dropped_before) {
            logging::log_repeated(log(), spdlog::level::warn, "log_hub_reassembly_bound",
                                  {{"peer", peer_text(s.peer)}});
        }
        if (!frame) return RecordTurn::read_on;
        s.request = FrameForge::unpack(frame_forge::ByteView(frame->data(), frame->size()));
        if (!s.confirmed) {
            const std::string sender = sender_text(s.request->sender);
            if (s.via == "relay") {
                options_.on_peer_confirmed(ConfirmedPeer{sender}, s.via);
            } else {
                options_.on_peer_confirmed(ConfirmedPeer{PeerAddress{s.peer->first, options_.port}}, s.via);
            }
            s.confirmed = true;
        }
        // A data answer is the one that may be large: it waits for room among the answers held.
        if (s.request->packet_type == frame_forge::GET_DATA) {
            const Json& payload = s.request->payload;
            const auto ids = payload.is_object() ? payload.find("msg_ids") : payload.end();
            const std::size_t weight = ids != payload.end() && ids->is_array() ? ids->size() : 0;
            // It goes through the loop's queue first, so that the requests read meanwhile take
            // their places (and the small ones go first) before any answer is built.
            s.ticket = connections_->enqueue(weight);
            return RecordTurn::wait_room;
        }
    } catch (const std::exception& e) {
        // Any peer can send undecodable frames at will: counted past a few lines.
        logging::log_repeated(log(), spdlog::level::err, "log_areafix_tcp_handler_failed",
                              {{"peer", peer_text(s.peer)}, {"error", e.what()}});
        return RecordTurn::close;
    }
    return _answer_frame(s);
}

EchoDesk::RecordTurn EchoDesk::_answer_frame(ClientSession& s) {
    try {
        if (!s.request) return RecordTurn::read_on;
        const frame_forge::UnpackedFrame unpacked = std::move(*s.request);
        s.request.reset();
        const std::string sender = sender_text(unpacked.sender);
        auto answer = _dispatch(unpacked.packet_type, unpacked.payload, sender, s.via, census_requester(s.peer));
        if (!answer) return RecordTurn::read_on;
        const auto id = s.outbound.next_transport_id();
        assert(id == static_cast<std::uint16_t>(++s.answers) && "answers on one connection carry ids 1, 2, 3, ...");
        s.out.clear();
        s.outbound.append_stream_records(s.out, id, *answer);
        return RecordTurn::answer;
    } catch (const std::exception& e) {
        // Any peer can send undecodable frames at will: counted past a few lines.
        logging::log_repeated(log(), spdlog::level::err, "log_areafix_tcp_handler_failed",
                              {{"peer", peer_text(s.peer)}, {"error", e.what()}});
        return RecordTurn::close;
    }
}

asio::awaitable<void> EchoDesk::_handle_client(std::shared_ptr<Connection> connection) {
    struct Leave {
        std::shared_ptr<Connections> all;
        std::shared_ptr<Connection> c;
        ~Leave() { all->leave(c); }
    } leave{connections_, connection};
    ClientSession s(std::move(connection), connections_, options_);
    auto via = _client_road(s.peer);
    if (!via) {
        std::error_code ignored;
        s.connection->socket.close(ignored);
        co_return;
    }
    s.via = std::move(*via);
    s.confirmed = !s.peer || !options_.on_peer_confirmed;

    while (co_await s.read_record()) {
        auto turn = _take_record(s);
        if (turn == RecordTurn::wait_room) {
            if (!co_await s.wait_for_room(options_.answer_bytes_total, stall_grace())) break;
            // The next data request may go once this one's answer is built and held, whatever
            // becomes of it (an error, the loop's end).
            struct Built {
                Connections& all;
                ~Built() { all.built(); }
            } built{*connections_};
            // Built on the data thread; this coroutine, and with it the session, waits meanwhile.
            turn = co_await asio::co_spawn(
                data_pool_->get_executor(), [this, &s]() -> asio::awaitable<RecordTurn> { co_return _answer_frame(s); },
                asio::use_awaitable);
            if (turn == RecordTurn::answer) {
                connections_->hold(s.connection, s.out.capacity());
                s.held = true;
            }
        }
        if (turn == RecordTurn::close) break;
        if (turn == RecordTurn::read_on) continue;
        if (!co_await s.write_answer()) break;
    }
    s.close();
}

}  // namespace vesk::echo_desk
