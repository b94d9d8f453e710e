// First-in-first-out hand-off between one or more producers and one worker.
//
// An item is a value or the end marker (nothing). `capacity` bounds the values a producer may
// put with `try_put`; the end marker is always accepted, whatever the fill, so that a worker
// always learns that it is to end. Every operation takes the queue's own mutex (a leaf lock).
#pragma once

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
    explicit WorkQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}

    // Adds a value unless `capacity` values wait already; never blocks.
    bool try_put(T value) {
        {
            std::lock_guard lock(mutex_);
            if (values_ >= capacity_) return false;
            items_.emplace_back(std::move(value));
            ++values_;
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

private:
    std::optional<T> pop_locked() {
        std::optional<T> item = std::move(items_.front());
        items_.pop_front();
        if (item) --values_;
        return item;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::optional<T>> items_;
    std::size_t values_ = 0;
};

}  // namespace vesk::broker_span
