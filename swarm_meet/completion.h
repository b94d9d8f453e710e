// A one-shot completion on an event loop: one side completes it with a value, the other
// waits for it with a time-out. The loop's only thread uses both sides, so there is no lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vesk::swarm_meet {

template <class T>
class OneShot {
public:
    explicit OneShot(asio::any_io_executor ex) : timer_(std::move(ex)) {}
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    // Done once completed or once its wait has ended (an expired wait counts as cancelled).
    bool done() const { return done_; }

    // Completes with `value` unless already done; false when the value was not taken.
    bool complete(T value) {
        if (done_) return false;
        value_ = std::move(value);
        done_ = true;
        timer_.cancel();
        return true;
    }

    // The value once completed, or nothing after `timeout`. Afterwards the completion is done
    // either way. A cancellation of the waiting coroutine is passed on as
    // std::system_error(operation_aborted).
    template <class Rep, class Period>
    asio::awaitable<std::optional<T>> wait(std::chrono::duration<Rep, Period> timeout) {
        if (!done_) {
            auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
            timer_.expires_after(std::max(d, std::chrono::steady_clock::duration::zero()));
            std::error_code ec;
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            done_ = true;
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                throw std::system_error(make_error_code(asio::error::operation_aborted));
        }
        co_return std::move(value_);
    }

private:
    asio::steady_timer timer_;
    std::optional<T> value_;
    bool done_ = false;
};

}  // namespace vesk::swarm_meet
