// The UI thread's blocking work runs on the default executor: 64 threads named "tvesk-exec"
// and never more at once, however many workers are started; each carries its group's name
// while it runs.
#include <dirent.h>

#include <fstream>
#include <set>

#include "app/shell/tests/shell_fixture.h"

namespace vesk::shell::testing {
namespace {

// Threads of this process by their kernel name.
int threads_named(const std::string& name) {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string comm;
        std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
        if (comm == name) ++n;
    }
    ::closedir(dir);
    return n;
}

TEST(Workers, BlockingWorkRunsOnTheBoundedDefaultPool) {
    constexpr int kPool = 64;
    constexpr int kWorkers = 80;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int running = 0;
    int most = 0;
    std::set<std::thread::id> threads;
    std::set<std::string> names;
    {
        Workers workers;
        for (int i = 0; i < kWorkers; ++i) {
            workers.run(i % 2 ? "startup-connect" : "device-close", false, [&](std::stop_token) {
                std::unique_lock lock(mu);
                ++running;
                most = std::max(most, running);
                threads.insert(std::this_thread::get_id());
                names.insert(thread_name());
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
                --running;
            });
        }
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return running == kPool; })) << running;
        }
        EXPECT_TRUE(workers.running("startup-connect"));
        // The rest wait in the pool's queue until a thread is free.
        std::this_thread::sleep_for(200ms);
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(running, kPool);
            release = true;
        }
        cv.notify_all();
        workers.join_all();
        EXPECT_FALSE(workers.running("startup-connect"));
        EXPECT_FALSE(workers.running("device-close"));
    }
    EXPECT_EQ(most, kPool);
    EXPECT_LE(threads.size(), static_cast<std::size_t>(kPool));
    EXPECT_EQ(names, (std::set<std::string>{"startup-connect", "device-close"}));
    // Idle again, every pool thread has its own name back.
    EXPECT_EQ(threads_named("tvesk-exec"), kPool);
}

}  // namespace
}  // namespace vesk::shell::testing
