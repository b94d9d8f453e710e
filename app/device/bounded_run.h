#pragma once
// A call into a board or its driver that may hang (an open, a close, a BLE disconnect), run on a
// thread of its own so that its caller waits no longer than a bound.

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>

#include "platform/clock/clock.h"

namespace vesk::device {

// Runs `work` on a thread named `name` and waits for it at most `timeout` seconds of `clock`.
// True when it ended in time; its thread is joined then. `work` must hold what it uses by value
// or shared ownership: it may outlive the caller.
template <class Work>
bool run_bounded(const char* name, const std::shared_ptr<clock::Clock>& clock, double timeout, Work work) {
    struct Done {
        std::mutex mu;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread thread([name, done, clock, work = std::move(work)]() mutable {
        pthread_setname_np(pthread_self(), name);
        work();
        {
            std::lock_guard lock(done->mu);
            done->done = true;
        }
        clock->notify();
    });
    const bool finished = clock->wait_for(timeout, 0.05, [&] {
        std::lock_guard lock(done->mu);
        return done->done;
    });
    if (finished) {
        thread.join();  // past its last use of `done`: returns at once
        return true;
    }
    // Not joined: the call it makes into the board client or the Bluetooth stack has no way to be
    // cancelled, and joining would hold the caller (a reconnect, a board switch, the shutdown) for
    // as long as the board or its driver hangs. What it uses it owns: `work` by value (the link
    // and the clock by shared ownership) and `done` shared with nobody who could go first.
    thread.detach();
    return false;
}

}  // namespace vesk::device
