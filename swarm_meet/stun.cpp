#include "swarm_meet/stun.h"

#include <openssl/rand.h>

#include <stdexcept>

#include <asio/this_coro.hpp>

#include "swarm_meet/resolve.h"

namespace vesk::swarm_meet {

namespace {

std::uint16_t be16(std::string_view d, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(d[at]) << 8) |
                                      static_cast<unsigned char>(d[at + 1]));
}

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

constexpr unsigned char COOKIE_BYTES[4] = {0x21, 0x12, 0xA4, 0x42};

std::string new_transaction_id() {
    std::string tid(STUN_TRANSACTION_ID_SIZE, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(tid.data()),
                   static_cast<int>(tid.size())) != 1)
        throw std::runtime_error("secure random source failed");
    return tid;
}

}  // namespace

std::string _build_stun_binding_request(std::string_view transaction_id) {
    std::string out;
    out.reserve(STUN_HEADER_SIZE);
    put16(out, STUN_BINDING_REQUEST);
    put16(out, 0);
    out.append(reinterpret_cast<const char*>(COOKIE_BYTES), 4);
    out.append(transaction_id);
    return out;
}

std::optional<std::string> _parse_stun_binding_response(std::string_view data,
                                                        std::string_view transaction_id) {
    if (data.size() < STUN_HEADER_SIZE) return std::nullopt;
    std::uint16_t msg_type = be16(data, 0);
    std::uint16_t msg_len = be16(data, 2);
    if (msg_type != STUN_BINDING_SUCCESS) return std::nullopt;
    if (data.substr(4, 4) != std::string_view(reinterpret_cast<const char*>(COOKIE_BYTES), 4))
        return std::nullopt;
    if (data.substr(8, STUN_TRANSACTION_ID_SIZE) != transaction_id) return std::nullopt;

    std::size_t end = std::min<std::size_t>(STUN_HEADER_SIZE + msg_len, data.size());
    std::size_t offset = STUN_HEADER_SIZE;
    std::optional<std::string> xor_mapped_ip, mapped_ip;
    while (offset + 4 <= end) {
        std::uint16_t attr_type = be16(data, offset);
        std::uint16_t attr_len = be16(data, offset + 2);
        // The value is cut from the whole datagram: only its header must lie before `end`.
        std::string_view attr_val = data.substr(offset + 4, attr_len);
        const auto* v = reinterpret_cast<const unsigned char*>(attr_val.data());
        bool ipv4 = attr_val.size() >= 8 && v[1] == STUN_IPV4_FAMILY;
        if (attr_type == STUN_ATTR_XOR_MAPPED_ADDRESS && ipv4) {
            unsigned char ip[4];
            for (int i = 0; i < 4; ++i)
                ip[i] = v[4 + i] ^ static_cast<unsigned char>(data[4 + i]);
            xor_mapped_ip = ipv4_text(ip);
        } else if (attr_type == STUN_ATTR_MAPPED_ADDRESS && ipv4) {
            mapped_ip = ipv4_text(v + 4);
        }
        offset += 4 + attr_len + ((4 - (attr_len % 4)) % 4);
    }
    return xor_mapped_ip ? xor_mapped_ip : mapped_ip;
}

void StunProtocol::datagram_received(std::string_view data, const asio::ip::udp::endpoint&) {
    if (!future || future->done()) return;
    future->complete(std::string(data));
}

void StunProtocol::error_received(const std::error_code& error) {
    log_key(logger_, spdlog::level::debug, "log_dht_udp_error", {{"error", error.message()}});
}

asio::awaitable<std::optional<std::string>> get_external_ip(std::vector<HostPort> servers,
                                                            Seconds timeout,
                                                            StunOptions options) {
    auto ex = co_await asio::this_coro::executor;
    Logger logger = logger_or_default(options.logger);
    auto protocol = std::make_shared<StunProtocol>(logger);
    auto endpoint = DatagramEndpoint::create(ex, protocol, STUN_MAX_DATAGRAM);
    // However the call ends, the endpoint is closed before it does.
    struct Closer {
        DatagramEndpoint& e;
        ~Closer() { e.close(); }
    } closer{*endpoint};

    if (servers.empty()) servers = STUN_SERVERS();
    for (const auto& server : servers) {
        auto ip = co_await resolve_ipv4(server, logger);
        if (!ip) continue;
        std::string tid = new_transaction_id();
        auto completion = std::make_shared<OneShot<std::string>>(ex);
        protocol->future = completion;
        std::string request = _build_stun_binding_request(tid);
        auto to = PeerAddress{*ip, server.port}.endpoint();
        std::error_code ec = to ? endpoint->send_to(request, *to)
                                : make_error_code(asio::error::invalid_argument);
        if (ec) {
            log_key(logger, spdlog::level::debug, "log_dht_send_failed",
                    {{"addr", server.to_string()}, {"error", ec.message()}});
            continue;
        }
        auto answer = co_await completion->wait(timeout);
        if (!answer) continue;
        if (auto mapped = _parse_stun_binding_response(*answer, tid)) co_return mapped;
    }
    co_return std::nullopt;
}

}  // namespace vesk::swarm_meet
