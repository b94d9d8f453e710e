/*
 * Resolves a host name through asio's resolver and returns the first IPv4 result as text. A failed
 * lookup is logged and gives nothing, while cancellation leaves as an exception.
 */
#include "swarm_meet/resolve.h"

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vesk::swarm_meet {

asio::awaitable<std::optional<std::string>> resolve_ipv4(const HostPort& where, const Logger& logger) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::resolver resolver(ex);
    std::error_code ec;
    // numeric_service stops the port text from being looked up as a service name, and
    // redirect_error puts a failure into `ec` instead of throwing it.
    auto results = co_await resolver.async_resolve(asio::ip::udp::v4(), where.host, std::to_string(where.port),
                                                   asio::ip::udp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
        for (const auto& r : results) {
            auto a = r.endpoint().address();
            if (a.is_v4()) co_return a.to_string();
        }
        // A lookup that succeeded without an IPv4 result is given an error here, so that it takes
        // the same logging path as a failed one.
        ec = make_error_code(asio::error::host_not_found);
    }
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);  // the caller was cancelled
    log_key(logger, spdlog::level::debug, "log_dht_resolve_failed", {{"host", where.host}, {"error", ec.message()}});
    co_return std::nullopt;
}

}  // namespace vesk::swarm_meet
