/*
 * Asks STUN servers in turn for this host's public address and returns the first usable answer.
 * For each server the loop resolves the name, installs a new completion in the protocol object,
 * sends the request and waits. The protocol object only passes bytes on; whether they answer the
 * request is decided by the parser, from the transaction id.
 */
#include "swarm_meet/stun.h"

#include <openssl/rand.h>

#include <stdexcept>

#include <asio/this_coro.hpp>

#include "core/logging.h"
#include "swarm_meet/resolve.h"

namespace vesk::swarm_meet {

namespace {

std::string new_transaction_id() {
    std::string tid(STUN_TRANSACTION_ID_SIZE, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(tid.data()), static_cast<int>(tid.size())) != 1)
        throw std::runtime_error("secure random source failed");
    return tid;
}

}  // namespace

void StunProtocol::datagram_received(std::string_view data, const asio::ip::udp::endpoint&) {
    // No request is waiting, or the current one already has its datagram.
    if (!future || future->done()) return;
    // The bytes are copied into a string that the completion owns, because `data` is only a view.
    future->complete(std::string(data));
}

void StunProtocol::error_received(const std::error_code& error) {
    logging::log_repeated(logger_or_default(logger_), spdlog::level::debug, "log_dht_udp_error",
                          {{"error", error.message()}});
}

asio::awaitable<std::optional<std::string>> get_external_ip(std::vector<HostPort> servers, Seconds timeout,
                                                            StunOptions options) {
    auto ex = co_await asio::this_coro::executor;
    Logger logger = logger_or_default(options.logger);
    auto protocol = std::make_shared<StunProtocol>(logger);
    auto endpoint = DatagramEndpoint::create(ex, protocol, STUN_MAX_DATAGRAM);
    // However the call ends, the endpoint is closed before it does.
    struct Closer {
        DatagramEndpoint& e;
        // Runs on return, on an exception and when a cancelled coroutine is destroyed.
        ~Closer() { e.close(); }
    } closer{*endpoint};

    if (servers.empty()) servers = STUN_SERVERS();
    for (const auto& server : servers) {
        auto ip = co_await resolve_ipv4(server, logger);
        // resolve_ipv4 has already logged the reason.
        if (!ip) continue;
        // A new id for each server lets the parser reject a late answer to an earlier request.
        std::string tid = new_transaction_id();
        auto completion = std::make_shared<OneShot<std::string>>(ex);
        // Must be in place before the send: an arriving datagram completes whatever `future` holds
        // at that moment.
        protocol->future = completion;
        std::string request = _build_stun_binding_request(tid);
        auto to = PeerAddress{*ip, server.port}.endpoint();
        std::error_code ec = to ? endpoint->send_to(request, *to) : make_error_code(asio::error::invalid_argument);
        if (ec) {
            log_key(logger, spdlog::level::debug, "log_dht_send_failed",
                    {{"addr", server.to_string()}, {"error", ec.message()}});
            continue;
        }
        // Nothing comes back when the time runs out, and the next server gets its own full
        // `timeout`. With three silent servers and 5 seconds each, the waits add up to 15 seconds.
        auto answer = co_await completion->wait(timeout);
        if (!answer) continue;
        if (auto mapped = _parse_stun_binding_response(*answer, tid)) co_return mapped;
    }
    co_return std::nullopt;
}

}  // namespace vesk::swarm_meet
