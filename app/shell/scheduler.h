#pragma once
// Timers and thread workers of the UI thread.
//
// Scheduler: one-shot and interval timers whose callbacks run on the UI thread. A thread of its
// own ("tvesk-timers") waits for the next deadline and hands the callback to the UI thread
// through `post`. An interval timer has at most one tick waiting on the UI thread, so a frozen
// UI does not pile up ticks. A timer cancelled on the UI thread never fires afterwards, even
// when its tick was already handed over.
//
// Workers: blocking work started from the UI thread, grouped by name, runs on an executor: by
// default the UI loop's default executor, a pool of 64 threads named "tvesk-exec", which bounds
// how many run at once (more wait in its queue). A group marked exclusive cancels its previous
// worker (its stop token) when a new one starts; work already running finishes. While it runs,
// a pool thread carries the group's name.
//
// Lock: each class has one plain leaf lock, never held while a callback runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"

namespace vesk::shell {

using PostFn = std::function<bool(std::function<void()>)>;

class Scheduler {
public:
    using Id = std::uint64_t;

    // `clock`: the timers' monotonic time. Tests pass a clock they advance themselves, so a 4 s
    // debounce runs in no time.
    explicit Scheduler(PostFn post, std::shared_ptr<clock::Clock> clock = clock::system_clock());
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    Id set_timer(double delay, std::function<void()> fn);
    Id set_interval(double period, std::function<void()> fn);
    // Safe for an id that already fired or was cancelled.
    void cancel(Id id);
    bool active(Id id) const;
    void stop();
    double now() const;

private:
    struct Entry;
    void run();

    PostFn post_;
    std::shared_ptr<clock::Clock> clock_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<Id, std::shared_ptr<Entry>> entries_;
    Id next_id_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs one task; the task never throws.
using Executor = std::function<void(std::function<void()>)>;

// The UI loop's default executor: 64 threads named "tvesk-exec", started on the first call and
// kept for the life of the process. `start_default_executor` only starts them.
void start_default_executor();
void run_on_default_executor(std::function<void()> task);

class Workers {
public:
    // `executor` empty: the default executor.
    explicit Workers(Executor executor = {});
    ~Workers();  // waits for every worker
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void run(const std::string& group, bool exclusive, std::function<void(std::stop_token)> fn);
    // Whether a worker of the group is queued or still running.
    bool running(const std::string& group) const;
    // Waits until no worker is queued or running (also those started meanwhile).
    void join_all();

private:
    struct Group {
        std::stop_source current;
        int running = 0;
    };
    Executor executor_;
    mutable std::mutex mu_;
    std::condition_variable idle_cv_;
    std::map<std::string, Group> groups_;
    int active_ = 0;  // queued or running, under mu_
};

// A 15-character thread name for the calling thread.
void set_thread_name(const std::string& name);
// The calling thread's name (empty when unknown).
std::string thread_name();

}  // namespace vesk::shell
