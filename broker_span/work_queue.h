// First-in-first-out hand-off between one or more producers and one worker.
//
// An item is a value or the end marker (nothing). `capacity` bounds the values a producer may
// put with `try_put`, and `byte_capacity` the sum of their `weight` (bytes they hold), so that
// a queue fed from outside is bounded in memory whatever its items' sizes; the end marker is
// always accepted, whatever the fill, so that a worker always learns that it is to end. Every operation takes the queue's own mutex (a leaf lock).
#pragma once

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

namespace vesk::broker_span {

template <class T>
class WorkQueue {
public:
    using Weight = std::size_t (*)(const T&);

    explicit WorkQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max(),
                       std::size_t byte_capacity = std::numeric_limits<std::size_t>::max(), Weight weight = nullptr)
        : capacity_(capacity), byte_capacity_(byte_capacity), weight_(weight) {}

    // Adds a value unless `capacity` values wait already or it would take the weight of the
    // waiting values past `byte_capacity`; never blocks.
    bool try_put(T value) {
        const std::size_t w = weight_ != nullptr ? weight_(value) : 0;
        {
            std::lock_guard lock(mutex_);
            if (values_ >= capacity_ || w > byte_capacity_ - bytes_) return false;
            items_.emplace_back(std::move(value));
            ++values_;
            bytes_ += w;
            assert(values_ <= capacity_ && bytes_ <= byte_capacity_);
        }
        cv_.notify_one();
        return true;
    }

    void put_end() {
        {
            std::lock_guard lock(mutex_);
            items_.emplace_back(std::nullopt);
        }
        cv_.notify_one();
    }

    // The next item, waiting as long as needed.
    std::optional<T> take() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !items_.empty(); });
        return pop_locked();
    }

    // The next item when there is one. The outer optional is empty when the queue is empty.
    std::optional<std::optional<T>> try_take() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        return pop_locked();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    // The weight of the values waiting.
    std::size_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    std::optional<T> pop_locked() {
        assert(!items_.empty() && values_ <= items_.size());
        std::optional<T> item = std::move(items_.front());
        items_.pop_front();
        if (item) {
            const std::size_t w = weight_ != nullptr ? weight_(*item) : 0;
            // A value weighs at the end what it weighed when it was put.
            assert(values_ > 0 && bytes_ >= w);
            --values_;
            bytes_ -= w;
        }
        return item;
    }

    const std::size_t capacity_;
    const std::size_t byte_capacity_;
    const Weight weight_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::optional<T>> items_;
    std::size_t values_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace vesk::broker_span
