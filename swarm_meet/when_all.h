// Runs a set of coroutines at once on the caller's executor and waits for every one of them.
// A cancellation of the caller is passed to each of them, and the caller still waits until
// all have ended (they may refer to the caller's state), then rethrows the cancellation.
// The first error of any of them is rethrown after all have ended.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vesk::swarm_meet {

template <class T>
asio::awaitable<std::vector<T>> when_all(std::vector<asio::awaitable<T>> ops) {
    auto ex = co_await asio::this_coro::executor;
    struct State {
        explicit State(asio::any_io_executor e, std::size_t n)
            : results(n), remaining(n), signals(n), wake(std::move(e)) {}
        std::vector<T> results;
        std::size_t remaining;
        std::exception_ptr error;
        std::vector<asio::cancellation_signal> signals;
        asio::steady_timer wake;
    };
    auto st = std::make_shared<State>(ex, ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        asio::co_spawn(ex, std::move(ops[i]),
                       asio::bind_cancellation_slot(st->signals[i].slot(), [st, i](std::exception_ptr e, T r) {
                           if (e) {
                               if (!st->error) st->error = e;
                           } else {
                               st->results[i] = std::move(r);
                           }
                           if (--st->remaining == 0) st->wake.cancel();
                       }));
    }
    bool cancelled = false;
    while (st->remaining > 0) {
        st->wake.expires_at(std::chrono::steady_clock::time_point::max());
        std::error_code ec;
        co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (st->remaining > 0 && cs.cancelled() != asio::cancellation_type::none) {
            cancelled = true;
            for (auto& s : st->signals) s.emit(asio::cancellation_type::terminal);
            co_await asio::this_coro::reset_cancellation_state();
        }
    }
    if (cancelled) throw std::system_error(make_error_code(asio::error::operation_aborted));
    if (st->error) std::rethrow_exception(st->error);
    co_return std::move(st->results);
}

}  // namespace vesk::swarm_meet
