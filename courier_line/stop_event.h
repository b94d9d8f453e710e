// A thread-safe event: set once, waited on with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vesk::courier_line {

class StopEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // Waits at most `seconds`; true when the event is set.
  bool wait(double seconds) {
    std::unique_lock lock(mutex_);
    if (seconds < 0) seconds = 0;
    const auto limit = std::chrono::duration<double>(seconds > 1e9 ? 1e9 : seconds);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace vesk::courier_line
