/*
 * Owns the node's UDP endpoint and runs single KRPC queries over it. start() creates endpoint and
 * protocol, _query() registers a completion under a new transaction id, sends, waits and checks
 * the reply, and close() lets both objects go. Queries in progress hold their own references, so
 * closing does not pull the table from under them. An ordinary failure of a query comes back as an
 * empty result, whereas querying without a started endpoint throws.
 */
#include "swarm_meet/swarm_meet.h"

#include <stdexcept>

#include <asio/this_coro.hpp>

namespace vesk::swarm_meet {

SwarmMeet::SwarmMeet(std::vector<HostPort> bootstrap_nodes, SwarmMeetOptions options)
    : node_id_(_new_node_id()),
      bootstrap_nodes_(bootstrap_nodes.empty() ? BOOTSTRAP_NODES() : std::move(bootstrap_nodes)),
      options_(std::move(options)),
      logger_(logger_or_default(options_.logger)) {
    // Filled in once here, because now() dereferences the clock without a check.
    if (!options_.clock) options_.clock = clock::system_clock();
}

SwarmMeet::~SwarmMeet() { close(); }

asio::awaitable<void> SwarmMeet::start() {
    auto ex = co_await asio::this_coro::executor;
    auto protocol = std::make_shared<KRPCProtocol>(logger_);
    auto endpoint = DatagramEndpoint::create(ex, protocol, KRPC_MAX_DATAGRAM);
    // The members are set only after creation has succeeded, so an exception from create leaves
    // them as they were.
    _transport = std::move(endpoint);
    _protocol = std::move(protocol);
}

void SwarmMeet::close() {
    // Makes repeated calls harmless, including the one from the destructor after an explicit
    // close.
    if (!_transport) return;
    _transport->close();
    _transport.reset();
    _protocol.reset();
}

std::optional<std::uint16_t> SwarmMeet::local_port() const {
    if (!_transport) return std::nullopt;
    return _transport->local_port();
}

std::string SwarmMeet::_next_tid() {
    // The cast wraps 65535 round to 0, so ids repeat after 65536 queries.
    _tid_counter = static_cast<std::uint16_t>(_tid_counter + 1);
    // High byte first: 258 (0x0102) becomes the bytes 01 02. The braces build the string from two
    // characters, so a zero byte is kept.
    return std::string{static_cast<char>(_tid_counter >> 8), static_cast<char>(_tid_counter & 0xff)};
}

double SwarmMeet::now() const { return options_.clock->now(); }

asio::awaitable<std::optional<bencode::Dict>> SwarmMeet::_query(const PeerAddress& addr, std::string_view q,
                                                                bencode::Dict args) {
    // Also reached after close(), which resets the protocol.
    if (!_protocol) throw std::logic_error("SwarmMeet.start() не вызван");
    // The query keeps the endpoint and its table alive for as long as it waits, even when
    // the instance is closed meanwhile.
    auto protocol = _protocol;
    auto endpoint = _transport;
    std::string tid = _next_tid();
    std::string wire = encode_query(tid, q, args);

    auto ex = co_await asio::this_coro::executor;
    auto completion = std::make_shared<OneShot<KrpcReply>>(ex);
    // Registered before the send, so that the reply finds its entry. If the counter has wrapped,
    // this replaces an older query's entry under the same id.
    protocol->pending[tid] = completion;
    // The entry is this query's until it ends, however it ends.
    struct Unregister {
        // References are enough: the locals they name are declared before the guard and so are
        // destroyed after it.
        KRPCProtocol& p;
        const std::string& tid;
        const std::shared_ptr<OneShot<KrpcReply>>& mine;
        ~Unregister() {
            auto it = p.pending.find(tid);
            // The comparison protects a newer query that has taken over the same id; its entry
            // must stay.
            if (it != p.pending.end() && it->second == mine) p.pending.erase(it);
        }
    } unregister{*protocol, tid, completion};

    std::error_code ec;
    auto to = addr.endpoint();
    if (!to)
        ec = make_error_code(asio::error::invalid_argument);
    else
        ec = endpoint->send_to(wire, *to);
    if (ec) {
        log_key(logger_, spdlog::level::debug, "log_dht_send_failed",
                {{"addr", addr.to_string()}, {"error", ec.message()}});
        co_return std::nullopt;
    }

    auto reply = co_await completion->wait(options_.query_timeout);
    if (!reply) co_return std::nullopt;
    // A matching id is not enough: the reply must also come from the address that was asked. The
    // completion is used up by then, so a mismatch ends the query without a result.
    if (PeerAddress::from_endpoint(reply->source) != addr) co_return std::nullopt;
    const auto& msg = reply->message;
    const auto* y = msg.get("y");
    // Stays null when "y" is missing or not a string, and such a message is dropped below.
    const std::string* kind = y ? y->string() : nullptr;
    if (kind && *kind == "e") {
        const auto* e = msg.get("e");
        log_key(logger_, spdlog::level::debug, "log_dht_krpc_error",
                {{"addr", addr.to_string()}, {"error", e ? describe_value(*e) : std::string()}});
        co_return std::nullopt;
    }
    if (!kind || *kind != "r") co_return std::nullopt;
    const auto* r = msg.get("r");
    if (r == nullptr || r->dict() == nullptr) co_return std::nullopt;
    // Returns a copy, since the dictionary belongs to the local `reply`.
    co_return *r->dict();
}

namespace {

// Outside the coroutine: g++ 12 cannot compile this braced initialiser inside one.
bencode::Dict ping_args(const NodeId& id) { return {{"id", bencode::Value(id.to_bytes())}}; }

}  // namespace

asio::awaitable<bool> SwarmMeet::ping(const PeerAddress& addr) {
    std::string_view q = "ping";
    bencode::Dict args = ping_args(node_id_);
    auto r = co_await _query(addr, q, std::move(args));
    // True only for a well-formed "r" reply; an error message from the node counts as false, just
    // like silence.
    co_return r.has_value();
}

}  // namespace vesk::swarm_meet
