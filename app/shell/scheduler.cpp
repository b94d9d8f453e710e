/*
 * Runs timer callbacks and background jobs. The scheduler's own thread waits for the earliest
 * deadline and passes due entries to the post function given at construction, which decides where
 * the callbacks run. Workers hands jobs to an executor, by default a process-wide pool, with a
 * stop token, and counts them per group until they end. Both classes release their mutex before
 * calling a callback or job, so that code may call back into them.
 */
#include "app/shell/scheduler.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <latch>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "core/locale_manager.h"
#include "core/logging.h"

namespace vesk::shell {

// The platform limits a name to 15 characters plus the terminator and refuses a longer one, so it
// is cut here.
void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

std::string thread_name() {
    char buf[16] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0) return {};
    return buf;
}

namespace {

// Each pool thread takes exactly one naming task first (they wait for one another), so every
// thread gets its name before any work runs on it.
asio::thread_pool& default_pool() {
    static asio::thread_pool* pool = [] {
        constexpr int n = 64;
        auto* p = new asio::thread_pool(n);
        auto gate = std::make_shared<std::latch>(n);
        // A thread waiting at the latch cannot take a second task, so n tasks reach n threads.
        // Fewer tasks than the latch's count would block the pool for good.
        for (int i = 0; i < n; ++i) {
            asio::post(*p, [gate] {
                set_thread_name("tvesk-exec");
                gate->arrive_and_wait();
            });
        }
        return p;
    }();
    return *pool;
}

}  // namespace

void start_default_executor() { (void)default_pool(); }

void run_on_default_executor(std::function<void()> task) { asio::post(default_pool(), std::move(task)); }

// Shared by the map and the wrappers already posted, so an entry outlives its removal; the flags
// change under `mu_`.
struct Scheduler::Entry {
    double due = 0.0;     // on the scheduler's clock
    double period = 0.0;  // zero: one-shot
    std::function<void()> fn;
    bool alive = true;
    // Set from the hand-off of an interval until its callback is about to start.
    bool in_flight = false;
};

namespace {
// A clock that is not the steady clock may jump at any moment (a test advances it), so the
// thread looks at it again this often instead of sleeping until the deadline.
constexpr auto INJECTED_CLOCK_POLL = std::chrono::milliseconds(2);
}  // namespace

Scheduler::Scheduler(PostFn post, std::shared_ptr<clock::Clock> clock)
    : post_(std::move(post)), clock_(clock ? std::move(clock) : clock::system_clock()) {
    thread_ = std::thread([this] {
        set_thread_name("tvesk-timers");
        run();
    });
}

Scheduler::~Scheduler() {
    stop();
    if (thread_.joinable()) thread_.join();
}

double Scheduler::now() const { return clock_->now(); }

void Scheduler::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (auto& [id, e] : entries_) e->alive = false;
        entries_.clear();
    }
    cv_.notify_all();
}

Scheduler::Id Scheduler::set_timer(double delay, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->due = now() + (delay < 0 ? 0 : delay);
    e->fn = std::move(fn);
    std::lock_guard lock(mu_);
    const Id id = next_id_++;
    if (!stopping_) entries_[id] = e;
    cv_.notify_all();
    return id;
}

Scheduler::Id Scheduler::set_interval(double period, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    // Zero marks a one-shot, so a period of zero or less becomes 1 ms.
    e->period = period > 0 ? period : 0.001;
    e->due = now() + e->period;
    e->fn = std::move(fn);
    std::lock_guard lock(mu_);
    const Id id = next_id_++;
    if (!stopping_) entries_[id] = e;
    cv_.notify_all();
    return id;
}

void Scheduler::cancel(Id id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // The flag reaches an interval's wrapper that is already posted; erasing the entry alone would
    // not stop it.
    it->second->alive = false;
    entries_.erase(it);
    cv_.notify_all();
}

bool Scheduler::active(Id id) const {
    std::lock_guard lock(mu_);
    return entries_.count(id) > 0;
}

void Scheduler::run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        const double t = now();
        double next = t + 3600.0;
        std::vector<std::pair<Id, std::shared_ptr<Entry>>> due;
        for (auto& [id, e] : entries_) {
            // A slow receiver thus gets at most one pending call per interval, not a backlog.
            if (e->in_flight) continue;
            if (e->due <= t) {
                due.emplace_back(id, e);
            } else if (e->due < next) {
                next = e->due;
            }
        }
        for (auto& [id, e] : due) {
            if (e->period == 0.0) {
                entries_.erase(id);
            } else {
                // Missed periods are skipped and the phase is kept: due 10, period 2, time 15
                // gives 16, with one call instead of three.
                e->in_flight = true;
                while (e->due <= t) e->due += e->period;
                if (e->due < next) next = e->due;
            }
        }
        if (!due.empty()) {
            // The post function may run the wrapper at once, and the wrapper locks `mu_`.
            lock.unlock();
            for (auto& [id, e] : due) {
                auto wrapper = [this, e] {
                    std::function<void()> fn;
                    {
                        std::lock_guard l(mu_);
                        e->in_flight = false;
                        if (!e->alive) return;
                        if (e->period == 0.0) e->alive = false;
                        fn = e->fn;
                    }
                    // While in flight the interval was left out of the wait's deadline; without
                    // this wake-up the thread could sleep past its next turn, up to an hour.
                    cv_.notify_all();
                    try {
                        fn();
                    } catch (const std::exception& ex) {
                        logging::get_logger("app")->error(
                            "{}", locale::LocaleManager::tr("log_timer_callback_failed", {{"error", ex.what()}}));
                    }
                };
                bool posted = false;
                try {
                    posted = post_(wrapper);
                } catch (const std::exception&) {}
                // A refused interval stays in the map and is tried again at its next due time; a
                // one-shot is already erased and is dropped.
                if (!posted) {
                    std::lock_guard l(mu_);
                    e->in_flight = false;
                }
            }
            lock.lock();
            // Entries may have changed while the lock was free, with nobody waiting for the
            // notification, so everything is examined again before sleeping.
            continue;
        }
        if (clock_ != clock::system_clock()) {
            cv_.wait_for(lock, INJECTED_CLOCK_POLL);
        } else {
            cv_.wait_for(lock, std::chrono::duration<double>(next - t));
        }
    }
}

Workers::Workers(Executor executor) : executor_(std::move(executor)) {
    if (!executor_) executor_ = run_on_default_executor;
}

Workers::~Workers() { join_all(); }

void Workers::run(const std::string& group, bool exclusive, std::function<void(std::stop_token)> fn) {
    std::stop_token token;
    {
        std::lock_guard lock(mu_);
        auto& g = groups_[group];
        if (exclusive) g.current.request_stop();
        // A stop source cannot be reset; reusing a stopped one would start the new job already
        // cancelled.
        g.current = std::stop_source();
        token = g.current.get_token();
        // Counted before the hand-off, so a job still queued in the executor counts as running and
        // `join_all` waits for it.
        ++g.running;
        ++active_;
    }
    executor_([this, group, token, fn = std::move(fn)] {
        const std::string pool_name = thread_name();
        set_thread_name(group);
        try {
            fn(token);
        } catch (const std::exception& e) {
            logging::get_logger("app")->error(
                "{}", locale::LocaleManager::tr("log_worker_failed", {{"group", group}, {"error", e.what()}}));
        }
        // The thread goes back to the pool and must not carry the group's name into other work.
        set_thread_name(pool_name);
        std::lock_guard l(mu_);
        --groups_[group].running;
        // Notified under the lock, so a destructor waiting in `join_all` cannot destroy the
        // condition variable during the call.
        if (--active_ == 0) idle_cv_.notify_all();
    });
}

bool Workers::running(const std::string& group) const {
    std::lock_guard lock(mu_);
    auto it = groups_.find(group);
    return it != groups_.end() && it->second.running > 0;
}

// Requests no stop, only waits. A job must not call it: the job itself is counted, so the wait
// would never end.
void Workers::join_all() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return active_ == 0; });
}

}  // namespace vesk::shell
